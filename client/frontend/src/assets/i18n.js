// The page's own texts in English, Russian and Simplified Chinese, chosen by the program's locale
// state (the preference, else the system's language). Missing keys fall back to English.
import { formatNumber } from './format.js';

const en = {
  'app.name': 'Vesperlyn',
  'nav.label': 'Sections', 'nav.skip': 'Skip to content',
  'nav.library': 'Library', 'nav.record': 'Record', 'nav.trash': 'Trash', 'nav.models': 'Models', 'nav.settings': 'Settings',
  'nav.recorder': 'Voice recorder',
  'recorder.heading': 'Voice recorder', 'recorder.scan': 'Scan for recorders', 'recorder.disconnect': 'Disconnect',
  'recorder.found': 'Recorders nearby', 'recorder.connect': 'Connect', 'recorder.unnamed': 'Unnamed recorder',
  'recorder.signal': 'Signal {n} dBm', 'recorder.noSignal': 'Signal unknown',
  'recorder.phase.disconnected': 'Not connected', 'recorder.phase.connecting': 'Connecting…', 'recorder.phase.connected': 'Connected',
  'recorder.phase.ready': 'Connected and ready', 'recorder.phase.auth_required': 'This recorder asks for its binding key',
  'recorder.key': 'Binding key', 'recorder.keyHint': 'The key the recorder was bound with (1–16 letters or digits).', 'recorder.bind': 'Bind',
  'recorder.device': 'Recorder', 'recorder.storage': 'Storage', 'recorder.storageFree': '{free} free of {total}',
  'recorder.battery': 'Battery', 'recorder.unknown': 'Not reported',
  'recorder.files': 'Files on the recorder', 'recorder.listing': 'Reading the file list…', 'recorder.noFiles': 'No files on the recorder',
  'recorder.fileCount': { one: '{n} file', other: '{n} files' }, 'recorder.readAt': 'Read {date}',
  'status.heading': 'Status', 'status.application': 'Application', 'status.language': 'Interface language',
  'status.running': 'Running', 'status.connecting': 'Connecting…', 'status.system': 'system', 'status.systemTag': '(system: {tag})',
  'status.unknown': 'Unknown', 'status.damaged': 'Damaged', 'status.paused': 'Paused', 'status.queued': 'Queued',
  'status.queuedAt': 'Queued · {n}', 'status.checking': 'Checking', 'status.diarizing': 'Identifying speakers',
  'status.summarizing': 'Writing notes', 'status.transcribing': 'Transcribing', 'status.failed': 'Failed',
  'status.ready': 'Transcribed', 'status.stopped': 'Stopped', 'status.notesReady': 'Notes ready', 'status.recording': 'Recording', 'status.waiting': 'Waiting',
  'library.heading': 'Recordings', 'library.loading': 'Loading recordings…', 'library.empty': 'No recordings yet',
  'library.count': { one: '{n} recording', other: '{n} recordings' }, 'library.noMatch': 'No recordings match “{q}”',
  'library.search': 'Search titles', 'library.sort': 'Sort', 'library.folder': 'Folder', 'library.allFolders': 'All folders',
  'library.filter': 'Show', 'library.filterAll': 'All', 'library.filterBusy': 'Processing', 'library.filterFailed': 'Failed',
  'sort.newest': 'Newest first', 'sort.oldest': 'Oldest first', 'sort.title': 'Title', 'sort.longest': 'Longest first',
  'library.untitled': 'Untitled recording', 'library.damagedTitle': 'Damaged recording', 'library.damagedMeta': 'Its details cannot be read',
  'library.select': 'Select {title}', 'library.selected': '{n} selected', 'library.clear': 'Clear selection',
  'library.trashSelected': 'Move to Trash', 'library.stopSelected': 'Stop processing', 'library.batchDone': '{ok} done, {failed} refused',
  'import.button': 'Import audio or video…', 'import.drop': 'Drop audio or video files to import them',
  'import.progress': 'Importing {name} · {pct}', 'import.cancel': 'Cancel import', 'import.done': 'Imported {name}',
  'import.cancelled': 'Import of {name} cancelled', 'import.refused': 'Could not import {name}: {reason}',
  'import.notMedia': 'This file is not audio or video', 'import.empty': 'This file is empty',
  'trash.heading': 'Trash', 'trash.empty': 'The Trash is empty', 'trash.count': { one: '{n} recording in the Trash', other: '{n} recordings in the Trash' },
  'trash.restore': 'Restore', 'trash.delete': 'Delete permanently', 'trash.emptyAll': 'Empty Trash',
  'trash.confirmDelete': 'Delete “{title}” for good? This cannot be undone.', 'trash.confirmEmpty': 'Delete every recording in the Trash for good? This cannot be undone.',
  'trash.retention': 'Keep recordings in the Trash for', 'trash.never': 'Until I empty it', 'trash.days': { one: '{n} day', other: '{n} days' },
  'trash.left': { one: '{n} day left', other: '{n} days left' }, 'trash.deletedOn': 'Moved to the Trash {date}',
  'detail.back': 'Back to the library', 'detail.loading': 'Opening the recording…', 'detail.title': 'Title',
  'detail.created': 'Recorded', 'detail.duration': 'Duration', 'detail.language': 'Language', 'detail.source': 'Source',
  'detail.play': 'Play', 'detail.pause': 'Pause', 'detail.noAudio': 'This recording has no audio file on this computer',
  'detail.cannotPlay': 'This audio format cannot be played here',
  'detail.waveform': 'Waveform', 'detail.processing': 'Processing', 'detail.transcribe': 'Transcribe', 'detail.retranscribe': 'Transcribe again',
  'detail.confirmRetranscribe': 'Replace the current transcript with a new one?',
  'detail.waitingModel': 'The notes wait for a language model.', 'detail.openModels': 'Open Models',
  'detail.summarize': 'Write notes', 'detail.retry': 'Retry', 'detail.cancel': 'Cancel', 'detail.pauseWork': 'Pause', 'detail.resumeWork': 'Resume',
  'detail.transcript': 'Transcript', 'detail.noTranscript': 'No transcript yet', 'detail.lines': { one: '{n} line', other: '{n} lines' },
  'detail.edit': 'Edit line', 'detail.save': 'Save', 'detail.discard': 'Discard', 'detail.editHint': 'Enter saves, Escape discards',
  'detail.find': 'Find', 'detail.replaceWith': 'Replace with', 'detail.replaceAll': 'Replace all', 'detail.matches': { one: '{n} match', other: '{n} matches' },
  'detail.replaced': '{n} replaced', 'detail.speakers': 'Speakers', 'detail.rename': 'Rename', 'detail.mergeInto': 'Merge into',
  'detail.merge': 'Merge', 'detail.speakerN': 'Speaker {n}', 'detail.noSpeakers': 'No speakers identified',
  'detail.speakersUnavailable': 'Speakers were not told apart: this version cannot install the speaker models. The transcript and notes are complete; update Vesperlyn to a version that includes the speaker models, then process the recording again.',
  'detail.speakersWaiting': 'Speakers will be identified once the speaker models are installed.',
  'detail.speakersRunning': 'Identifying speakers…',
  'detail.speakersFailed': 'Speakers could not be identified. Process the recording again to retry.',
  'detail.notes': 'Notes', 'detail.noNotes': 'No notes yet', 'detail.editNotes': 'Edit notes', 'detail.saveNotes': 'Save notes',
  'detail.sources': 'Sources', 'detail.citation': 'Source {n}: line at {time}', 'detail.exports': 'Export',
  'redaction.heading': 'Personal data', 'redaction.check': 'Check the transcript', 'redaction.checking': 'Looking for personal data…',
  'redaction.preview': 'Preview redacted copy', 'redaction.export': 'Export redacted copy…', 'redaction.exported': 'Redacted copy exported.',
  'redaction.save': 'Save choices', 'redaction.saved': 'Choices saved.',
  'redaction.none': 'Nothing found. Automatic checks can miss things; read the export before sharing it.',
  'redaction.found': { one: '{n} item found; automatic checks can miss things. Check what should be hidden.', other: '{n} items found; automatic checks can miss things. Check what should be hidden.' },
  'redaction.category.person': 'People', 'redaction.category.contact.phone': 'Phone numbers', 'redaction.category.contact.email': 'Email addresses',
  'redaction.category.contact.social': 'Social accounts', 'redaction.category.address.full': 'Addresses', 'redaction.category.identifier.government': 'ID numbers',
  'redaction.category.identifier.financial': 'Account numbers', 'redaction.category.credential.secret': 'Secrets', 'redaction.category.credential.token': 'Tokens',
  'redaction.category.url.private': 'Private links', 'redaction.category.organization': 'Organizations', 'redaction.category.money': 'Amounts',
  'redaction.category.custom': 'Custom terms', 'redaction.category.other': 'Other items',
  'detail.exported': 'Saved {path}', 'detail.reveal': 'Show in folder', 'detail.exporting': 'Exporting…',
  'detail.bookmarks': 'Bookmarks', 'detail.notFound': 'This recording is no longer available',
  'export.md': 'Markdown', 'export.txt': 'Text', 'export.srt': 'Subtitles (SRT)', 'export.mindmap': 'Mind map', 'export.pdf': 'PDF', 'export.audio': 'Audio',
  'export.dialog': 'Export {title}',
  'record.heading': 'New recording', 'record.microphone': 'Microphone', 'record.systemAudio': 'Record system audio',
  'record.micDefault': 'System default', 'record.micOff': 'No microphone', 'record.start': 'Start recording', 'record.stop': 'Stop',
  'record.pause': 'Pause', 'record.resume': 'Resume', 'record.mark': 'Add bookmark', 'record.note': 'Note',
  'record.noteSave': 'Save note', 'record.elapsed': 'Elapsed', 'record.levels': 'Input levels', 'record.mic': 'Microphone',
  'record.system': 'System audio', 'record.live': 'Live transcript', 'record.liveOff': 'Live transcript is off',
  'record.idle': 'Ready to record', 'record.marked': 'Bookmark added',
  'record.phaseStarting': 'Starting…', 'record.phaseRecording': 'Recording', 'record.phasePaused': 'Paused',
  'record.phaseSaving': 'Saving…', 'record.phaseSaveFailed': 'The recording could not be saved. Its audio remains on disk.',
  'record.retrySave': 'Retry saving',
  'models.heading': 'Models', 'models.speech': 'Speech recognition', 'models.ai': 'Language models', 'models.runtime': 'Runtime',
  'models.download': 'Download', 'models.cancel': 'Cancel', 'models.remove': 'Remove', 'models.installed': 'Installed',
  'models.verifying': 'Verifying', 'models.notInstalled': 'Not installed', 'models.size': 'Size', 'models.refresh': 'Check again',
  'models.none': 'No models in this list', 'models.runtimeReady': 'Installed, version {version}', 'models.runtimeSpeech': 'Speech recognition', 'models.runtimeAi': 'Language models',
  'models.guidanceSpeech': 'To transcribe recordings, download {name} ({size}) below.', 'models.guidanceNotes': 'To write notes, download {name} ({size}) below.',
  'diag.heading': 'Diagnostics', 'diag.intro': 'Prepare a diagnostics ZIP for support. It holds states, counts, times and digests, never your recordings or their text.',
  'diag.scope': 'Time span', 'diag.scope.24h': 'Last 24 hours', 'diag.scope.7d': 'Last 7 days',
  'diag.redact': 'Also remove personal details', 'diag.preview': 'Check what it holds', 'diag.export': 'Save ZIP…',
  'diag.size': 'Estimated size', 'diag.recordings': 'Recordings', 'diag.tasks': 'Tasks', 'diag.omitted': 'Sources left out',
  'diag.previewing': 'Preparing the ZIP…', 'diag.ready': 'The ZIP is ready to save.', 'diag.exporting': 'Saving…',
  'diag.exported': 'Saved to {path}', 'diag.dialog': 'Save diagnostics', 'diag.zip': 'ZIP archive',
  'settings.heading': 'Settings', 'settings.autoTranscribe': 'Transcribe new recordings automatically',
  'settings.autoSummarize': 'Write notes automatically after transcription', 'settings.transcriptionLanguage': 'Transcription language',
  'settings.summaryLanguage': 'Notes language', 'settings.interfaceLanguage': 'Interface language',
  'settings.followInterface': 'Same as the interface', 'settings.auto': 'Detect automatically', 'settings.saved': 'Settings saved',
  'whatsNew.current': 'A calmer library that stays quick with thousands of recordings, transcripts you can correct in place, and notes whose sources take you to the moment they cite.',
  'settings.whatsNew': 'What’s new', 'settings.version': 'Version {v}', 'settings.markSeen': 'Mark as read',
  'lang.system': 'System language', 'lang.en': 'English', 'lang.ru': 'Русский', 'lang.zh-CN': '简体中文',
  'notice.recordingSaved': 'The recording was saved', 'notice.dismiss': 'Dismiss',
  'notice.notesReady': 'The notes of “{title}” are ready', 'notice.notesReadyUntitled': 'The notes are ready',
  'error.shell': 'The application shell is not available', 'error.view': 'This view could not be opened', 'error.listForm': 'The recordings list has an unexpected form',
  'common.close': 'Close', 'common.loading': 'Loading…', 'common.retry': 'Try again', 'common.ok': 'OK', 'common.cancel': 'Cancel',
  'phase.stopping': 'Stopping…',
  'value.unknown': 'Unknown', 'status.draft': 'Not transcribed', 'common.notAvailable': 'Not available yet',
  'error.failed': 'This could not be done.', 'settings.about': 'About',
  'mcp.heading': 'AI assistants (MCP)',
  'mcp.intro': 'AI assistants on this computer can read your recordings through the Vesperlyn bridge program: they search and read recordings, notes and transcripts, and never change anything.',
  'mcp.on': 'Connections from AI assistants are on.',
  'mcp.off': 'Connections from AI assistants cannot be switched on in this version.',
  'mcp.helperPresent': 'The bridge program is installed beside Vesperlyn.',
  'mcp.helperMissing': 'The bridge program is missing from this installation: install Vesperlyn again to use AI assistants.',
  'mcp.tools': 'What an assistant can do',
  'mcp.tool.vesperlyn_get_status': 'Check the connection', 'mcp.toolHint.vesperlyn_get_status': 'whether Vesperlyn is open and the connection allowed',
  'mcp.tool.vesperlyn_list_workspaces': 'List workspaces', 'mcp.toolHint.vesperlyn_list_workspaces': 'only those allowed for the connection',
  'mcp.tool.vesperlyn_search_recordings': 'Search recordings', 'mcp.toolHint.vesperlyn_search_recordings': 'titles, notes and transcripts',
  'mcp.tool.vesperlyn_get_recording': 'Read a recording', 'mcp.toolHint.vesperlyn_get_recording': 'its overview, notes, actions or mind map',
  'mcp.tool.vesperlyn_get_transcript': 'Read a transcript', 'mcp.toolHint.vesperlyn_get_transcript': 'lines with speakers and times',
  'mcp.activity': 'Activity',
  'mcp.noActivity': 'No activity yet.',
  'mcp.event.mcp_disabled': 'Connections switched off', 'mcp.event.connection_revoked': 'A connection was removed',
  'mcp.event.history_cleared': 'Activity history cleared', 'mcp.event.other': 'Connection activity',
  'export.pdfFailed': 'The PDF could not be made. Try again.', 'export.pdfBusy': 'Another PDF is being made. Try again when it is done.',
  'export.pdfTimeout': 'Making the PDF took too long. Try again.', 'export.pdfOriginalOnly': 'Only the notes themselves can be saved as a PDF.',
  'export.pdfLayoutUnsupported': 'These notes cannot be laid out as a PDF. Try another format.',
  'export.pdfTextAmbiguous': 'The text of the PDF could not be checked. Try another format.',
  'library.emptyHint': 'Record a meeting or import audio or video to begin. You can also drop files here.',
  'library.recordCta': 'Start a recording', 'record.liveShow': 'Show the live transcript', 'record.indicator': 'Recording · {time}',
  'models.linkModels': 'Open Models',
  'record.liveBusy': 'The live transcript cannot be switched right now. Try again in a moment.',
  'record.liveStale': 'This recording has already ended.', 'record.liveFailed': 'The live transcript could not be switched.',
  'record.liveCloud': 'The live transcript cannot be switched on during this recording.',
  'models.started': 'Download requested…', 'models.speechMissing': 'The speech model is not downloaded yet. Download it in Models.',
  'models.forSearch': 'Finds passages across your recordings', 'models.forNotes': 'Writes notes and answers questions',
  'models.askOnly': 'Answers questions only; not used for notes',
  'models.engineMissing': 'The speech recognition engine is not installed. Install it in Models.',
  'models.engineDamaged': 'The speech recognition engine is damaged. Install it again in Models.',
  'models.engineNoStart': 'The speech recognition engine could not start. Try again.',
  'models.engineYields': 'Transcription waits until the recording ends.',
  'models.speechMissingNamed': 'The speech model “{name}” is not downloaded yet. Download it in Models.',
};

const ru = {
  'nav.label': 'Разделы', 'nav.skip': 'Перейти к содержимому',
  'nav.library': 'Библиотека', 'nav.record': 'Запись', 'nav.trash': 'Корзина', 'nav.models': 'Модели', 'nav.settings': 'Настройки',
  'nav.recorder': 'Диктофон',
  'recorder.heading': 'Диктофон', 'recorder.scan': 'Найти диктофоны', 'recorder.disconnect': 'Отключить',
  'recorder.found': 'Диктофоны рядом', 'recorder.connect': 'Подключить', 'recorder.unnamed': 'Диктофон без имени',
  'recorder.signal': 'Сигнал {n} дБм', 'recorder.noSignal': 'Сигнал неизвестен',
  'recorder.phase.disconnected': 'Не подключён', 'recorder.phase.connecting': 'Подключение…', 'recorder.phase.connected': 'Подключён',
  'recorder.phase.ready': 'Подключён и готов', 'recorder.phase.auth_required': 'Диктофон просит ключ привязки',
  'recorder.key': 'Ключ привязки', 'recorder.keyHint': 'Ключ, с которым привязан диктофон (1–16 латинских букв или цифр).', 'recorder.bind': 'Привязать',
  'recorder.device': 'Диктофон', 'recorder.storage': 'Память', 'recorder.storageFree': 'Свободно {free} из {total}',
  'recorder.battery': 'Батарея', 'recorder.unknown': 'Нет данных',
  'recorder.files': 'Файлы на диктофоне', 'recorder.listing': 'Читается список файлов…', 'recorder.noFiles': 'На диктофоне нет файлов',
  'recorder.fileCount': { one: '{n} файл', few: '{n} файла', many: '{n} файлов', other: '{n} файла' }, 'recorder.readAt': 'Прочитано {date}',
  'status.heading': 'Состояние', 'status.application': 'Приложение', 'status.language': 'Язык интерфейса',
  'status.running': 'Работает', 'status.connecting': 'Подключение…', 'status.system': 'системный', 'status.systemTag': '(система: {tag})',
  'status.unknown': 'Неизвестно', 'status.damaged': 'Повреждена', 'status.paused': 'Приостановлено', 'status.queued': 'В очереди',
  'status.queuedAt': 'В очереди · {n}', 'status.checking': 'Проверка', 'status.diarizing': 'Определение говорящих',
  'status.summarizing': 'Пишутся заметки', 'status.transcribing': 'Расшифровка', 'status.failed': 'Ошибка',
  'status.ready': 'Расшифровано', 'status.stopped': 'Остановлено', 'status.notesReady': 'Заметки готовы', 'status.recording': 'Идёт запись', 'status.waiting': 'Ожидает',
  'library.heading': 'Записи', 'library.loading': 'Загрузка записей…', 'library.empty': 'Записей пока нет',
  'library.count': { one: '{n} запись', few: '{n} записи', many: '{n} записей', other: '{n} записи' }, 'library.noMatch': 'Нет записей по запросу «{q}»',
  'library.search': 'Поиск по названиям', 'library.sort': 'Порядок', 'library.folder': 'Папка', 'library.allFolders': 'Все папки',
  'library.filter': 'Показать', 'library.filterAll': 'Все', 'library.filterBusy': 'В обработке', 'library.filterFailed': 'С ошибкой',
  'sort.newest': 'Сначала новые', 'sort.oldest': 'Сначала старые', 'sort.title': 'По названию', 'sort.longest': 'Сначала длинные',
  'library.untitled': 'Запись без названия', 'library.damagedTitle': 'Повреждённая запись', 'library.damagedMeta': 'Её сведения не читаются',
  'library.select': 'Выбрать «{title}»', 'library.selected': 'Выбрано: {n}', 'library.clear': 'Снять выбор',
  'library.trashSelected': 'В корзину', 'library.stopSelected': 'Остановить обработку', 'library.batchDone': 'Готово: {ok}, отказано: {failed}',
  'import.button': 'Импорт аудио или видео…', 'import.drop': 'Перетащите аудио- или видеофайлы для импорта',
  'import.progress': 'Импорт {name} · {pct}', 'import.cancel': 'Отменить импорт', 'import.done': 'Импортировано: {name}',
  'import.cancelled': 'Импорт {name} отменён', 'import.refused': 'Не удалось импортировать {name}: {reason}',
  'import.notMedia': 'Это не аудио- и не видеофайл', 'import.empty': 'Файл пуст',
  'trash.heading': 'Корзина', 'trash.empty': 'Корзина пуста', 'trash.count': { one: 'В корзине {n} запись', few: 'В корзине {n} записи', many: 'В корзине {n} записей', other: 'В корзине {n} записи' },
  'trash.restore': 'Восстановить', 'trash.delete': 'Удалить навсегда', 'trash.emptyAll': 'Очистить корзину',
  'trash.confirmDelete': 'Удалить «{title}» навсегда? Это нельзя отменить.', 'trash.confirmEmpty': 'Удалить навсегда все записи из корзины? Это нельзя отменить.',
  'trash.retention': 'Хранить записи в корзине', 'trash.never': 'Пока я её не очищу', 'trash.days': { one: '{n} день', few: '{n} дня', many: '{n} дней', other: '{n} дня' },
  'trash.left': { one: 'Остался {n} день', few: 'Осталось {n} дня', many: 'Осталось {n} дней', other: 'Осталось {n} дня' }, 'trash.deletedOn': 'Перемещена в корзину {date}',
  'detail.back': 'Назад к библиотеке', 'detail.loading': 'Открытие записи…', 'detail.title': 'Название',
  'detail.created': 'Записано', 'detail.duration': 'Длительность', 'detail.language': 'Язык', 'detail.source': 'Источник',
  'detail.play': 'Воспроизвести', 'detail.pause': 'Пауза', 'detail.noAudio': 'У этой записи нет аудиофайла на этом компьютере',
  'detail.cannotPlay': 'Этот аудиоформат здесь воспроизвести нельзя',
  'detail.waveform': 'Звуковая волна', 'detail.processing': 'Обработка', 'detail.transcribe': 'Расшифровать', 'detail.retranscribe': 'Расшифровать заново',
  'detail.confirmRetranscribe': 'Заменить текущую расшифровку новой?',
  'detail.waitingModel': 'Заметкам нужна языковая модель.', 'detail.openModels': 'Открыть модели',
  'detail.summarize': 'Написать заметки', 'detail.retry': 'Повторить', 'detail.cancel': 'Отменить', 'detail.pauseWork': 'Приостановить', 'detail.resumeWork': 'Продолжить',
  'detail.transcript': 'Расшифровка', 'detail.noTranscript': 'Расшифровки пока нет', 'detail.lines': { one: '{n} строка', few: '{n} строки', many: '{n} строк', other: '{n} строки' },
  'detail.edit': 'Изменить строку', 'detail.save': 'Сохранить', 'detail.discard': 'Отменить', 'detail.editHint': 'Enter — сохранить, Escape — отменить',
  'detail.find': 'Найти', 'detail.replaceWith': 'Заменить на', 'detail.replaceAll': 'Заменить все', 'detail.matches': { one: '{n} совпадение', few: '{n} совпадения', many: '{n} совпадений', other: '{n} совпадения' },
  'detail.replaced': 'Заменено: {n}', 'detail.speakers': 'Говорящие', 'detail.rename': 'Переименовать', 'detail.mergeInto': 'Объединить с',
  'detail.merge': 'Объединить', 'detail.speakerN': 'Говорящий {n}', 'detail.noSpeakers': 'Говорящие не определены',
  'detail.speakersUnavailable': 'Говорящие не разделены: эта версия не может установить модели говорящих. Расшифровка и заметки готовы; обновите Vesperlyn до версии с моделями говорящих и обработайте запись снова.',
  'detail.speakersWaiting': 'Говорящие будут определены после установки моделей говорящих.',
  'detail.speakersRunning': 'Определение говорящих…',
  'detail.speakersFailed': 'Не удалось определить говорящих. Обработайте запись снова, чтобы повторить.',
  'detail.notes': 'Заметки', 'detail.noNotes': 'Заметок пока нет', 'detail.editNotes': 'Изменить заметки', 'detail.saveNotes': 'Сохранить заметки',
  'detail.sources': 'Источники', 'detail.citation': 'Источник {n}: строка в {time}', 'detail.exports': 'Экспорт',
  'redaction.heading': 'Личные данные', 'redaction.check': 'Проверить расшифровку', 'redaction.checking': 'Поиск личных данных…',
  'redaction.preview': 'Просмотреть копию', 'redaction.export': 'Экспортировать копию…', 'redaction.exported': 'Копия со скрытыми данными экспортирована.',
  'redaction.save': 'Сохранить выбор', 'redaction.saved': 'Выбор сохранён.',
  'redaction.none': 'Ничего не найдено. Автоматическая проверка может что-то пропустить; прочитайте экспорт, прежде чем делиться им.',
  'redaction.found': { one: 'Найден {n} элемент. Автоматическая проверка может что-то пропустить; отметьте то, что нужно скрыть.', few: 'Найдено {n} элемента. Автоматическая проверка может что-то пропустить; отметьте то, что нужно скрыть.', many: 'Найдено {n} элементов. Автоматическая проверка может что-то пропустить; отметьте то, что нужно скрыть.', other: 'Найдено {n} элемента. Автоматическая проверка может что-то пропустить; отметьте то, что нужно скрыть.' },
  'redaction.category.person': 'Люди', 'redaction.category.contact.phone': 'Телефоны', 'redaction.category.contact.email': 'Адреса почты',
  'redaction.category.contact.social': 'Аккаунты соцсетей', 'redaction.category.address.full': 'Адреса', 'redaction.category.identifier.government': 'Номера документов',
  'redaction.category.identifier.financial': 'Номера счетов', 'redaction.category.credential.secret': 'Секреты', 'redaction.category.credential.token': 'Токены',
  'redaction.category.url.private': 'Закрытые ссылки', 'redaction.category.organization': 'Организации', 'redaction.category.money': 'Суммы',
  'redaction.category.custom': 'Свои термины', 'redaction.category.other': 'Прочее',
  'detail.exported': 'Сохранено: {path}', 'detail.reveal': 'Показать в папке', 'detail.exporting': 'Экспорт…',
  'detail.bookmarks': 'Закладки', 'detail.notFound': 'Эта запись больше недоступна',
  'export.md': 'Markdown', 'export.txt': 'Текст', 'export.srt': 'Субтитры (SRT)', 'export.mindmap': 'Карта мыслей', 'export.pdf': 'PDF', 'export.audio': 'Аудио',
  'export.dialog': 'Экспорт: {title}',
  'record.heading': 'Новая запись', 'record.microphone': 'Микрофон', 'record.systemAudio': 'Записывать системный звук',
  'record.micDefault': 'Системный по умолчанию', 'record.micOff': 'Без микрофона', 'record.start': 'Начать запись', 'record.stop': 'Остановить',
  'record.pause': 'Пауза', 'record.resume': 'Продолжить', 'record.mark': 'Добавить закладку', 'record.note': 'Заметка',
  'record.noteSave': 'Сохранить заметку', 'record.elapsed': 'Прошло', 'record.levels': 'Уровни входа', 'record.mic': 'Микрофон',
  'record.system': 'Системный звук', 'record.live': 'Живая расшифровка', 'record.liveOff': 'Живая расшифровка выключена',
  'record.idle': 'Готово к записи', 'record.marked': 'Закладка добавлена',
  'record.phaseStarting': 'Запуск…', 'record.phaseRecording': 'Идёт запись', 'record.phasePaused': 'Пауза',
  'record.phaseSaving': 'Сохранение…', 'record.phaseSaveFailed': 'Не удалось сохранить запись. Её звук остаётся на диске.',
  'record.retrySave': 'Повторить сохранение',
  'models.heading': 'Модели', 'models.speech': 'Распознавание речи', 'models.ai': 'Языковые модели', 'models.runtime': 'Среда выполнения',
  'models.download': 'Скачать', 'models.cancel': 'Отменить', 'models.remove': 'Удалить', 'models.installed': 'Установлена',
  'models.verifying': 'Проверка', 'models.notInstalled': 'Не установлена', 'models.size': 'Размер', 'models.refresh': 'Проверить снова',
  'models.none': 'В этом списке нет моделей', 'models.runtimeReady': 'Установлена, версия {version}', 'models.runtimeSpeech': 'Распознавание речи', 'models.runtimeAi': 'Языковые модели',
  'models.guidanceSpeech': 'Чтобы расшифровывать записи, загрузите ниже {name} ({size}).', 'models.guidanceNotes': 'Чтобы составлять заметки, загрузите ниже {name} ({size}).',
  'diag.heading': 'Диагностика', 'diag.intro': 'Подготовьте ZIP с диагностикой для поддержки. В нём состояния, счётчики, время и хеши, но не ваши записи и не их текст.',
  'diag.scope': 'Период', 'diag.scope.24h': 'Последние 24 часа', 'diag.scope.7d': 'Последние 7 дней',
  'diag.redact': 'Убрать и личные данные', 'diag.preview': 'Проверить содержимое', 'diag.export': 'Сохранить ZIP…',
  'diag.size': 'Примерный размер', 'diag.recordings': 'Записи', 'diag.tasks': 'Задачи', 'diag.omitted': 'Не включено источников',
  'diag.previewing': 'Готовим ZIP…', 'diag.ready': 'ZIP готов к сохранению.', 'diag.exporting': 'Сохраняем…',
  'diag.exported': 'Сохранено: {path}', 'diag.dialog': 'Сохранить диагностику', 'diag.zip': 'Архив ZIP',
  'settings.heading': 'Настройки', 'settings.autoTranscribe': 'Автоматически расшифровывать новые записи',
  'settings.autoSummarize': 'Автоматически писать заметки после расшифровки', 'settings.transcriptionLanguage': 'Язык расшифровки',
  'settings.summaryLanguage': 'Язык заметок', 'settings.interfaceLanguage': 'Язык интерфейса',
  'settings.followInterface': 'Как в интерфейсе', 'settings.auto': 'Определять автоматически', 'settings.saved': 'Настройки сохранены',
  'whatsNew.current': 'Спокойная библиотека, которая остаётся быстрой и с тысячами записей, расшифровки, которые можно исправлять на месте, и заметки, чьи источники ведут к нужному моменту.',
  'settings.whatsNew': 'Что нового', 'settings.version': 'Версия {v}', 'settings.markSeen': 'Отметить как прочитанное',
  'lang.system': 'Язык системы',
  'notice.recordingSaved': 'Запись сохранена', 'notice.dismiss': 'Закрыть',
  'notice.notesReady': 'Заметки к «{title}» готовы', 'notice.notesReadyUntitled': 'Заметки готовы',
  'error.shell': 'Оболочка приложения недоступна', 'error.view': 'Этот раздел не удалось открыть', 'error.listForm': 'Список записей пришёл в неожиданном виде',
  'common.close': 'Закрыть', 'common.loading': 'Загрузка…', 'common.retry': 'Повторить', 'common.ok': 'OK', 'common.cancel': 'Отмена',
  'phase.stopping': 'Остановка…',
  'value.unknown': 'Неизвестно', 'status.draft': 'Не расшифрована', 'common.notAvailable': 'Пока недоступно',
  'error.failed': 'Это не удалось сделать.', 'settings.about': 'О программе',
  'mcp.heading': 'ИИ-ассистенты (MCP)',
  'mcp.intro': 'ИИ-ассистенты на этом компьютере могут читать ваши записи через программу-мост Vesperlyn: они ищут и читают записи, заметки и расшифровки и ничего не изменяют.',
  'mcp.on': 'Подключения ИИ-ассистентов включены.',
  'mcp.off': 'В этой версии подключения ИИ-ассистентов включить нельзя.',
  'mcp.helperPresent': 'Программа-мост установлена рядом с Vesperlyn.',
  'mcp.helperMissing': 'Программа-мост отсутствует в этой установке: установите Vesperlyn заново, чтобы пользоваться ИИ-ассистентами.',
  'mcp.tools': 'Что может ассистент',
  'mcp.tool.vesperlyn_get_status': 'Проверить подключение', 'mcp.toolHint.vesperlyn_get_status': 'открыт ли Vesperlyn и разрешено ли подключение',
  'mcp.tool.vesperlyn_list_workspaces': 'Список рабочих пространств', 'mcp.toolHint.vesperlyn_list_workspaces': 'только разрешённые для подключения',
  'mcp.tool.vesperlyn_search_recordings': 'Искать записи', 'mcp.toolHint.vesperlyn_search_recordings': 'названия, заметки и расшифровки',
  'mcp.tool.vesperlyn_get_recording': 'Читать запись', 'mcp.toolHint.vesperlyn_get_recording': 'обзор, заметки, задачи или карту',
  'mcp.tool.vesperlyn_get_transcript': 'Читать расшифровку', 'mcp.toolHint.vesperlyn_get_transcript': 'строки с говорящими и временем',
  'mcp.activity': 'Активность',
  'mcp.noActivity': 'Активности пока нет.',
  'mcp.event.mcp_disabled': 'Подключения выключены', 'mcp.event.connection_revoked': 'Подключение удалено',
  'mcp.event.history_cleared': 'История активности очищена', 'mcp.event.other': 'Активность подключения',
  'export.pdfFailed': 'Не удалось создать PDF. Попробуйте ещё раз.', 'export.pdfBusy': 'Уже создаётся другой PDF. Повторите, когда он будет готов.',
  'export.pdfTimeout': 'Создание PDF заняло слишком много времени. Попробуйте ещё раз.', 'export.pdfOriginalOnly': 'В PDF можно сохранить только сами заметки.',
  'export.pdfLayoutUnsupported': 'Эти заметки нельзя сверстать как PDF. Выберите другой формат.',
  'export.pdfTextAmbiguous': 'Текст PDF не удалось проверить. Выберите другой формат.',
  'library.emptyHint': 'Запишите встречу или импортируйте аудио или видео, чтобы начать. Файлы можно и перетащить сюда.',
  'library.recordCta': 'Начать запись', 'record.liveShow': 'Показывать живую расшифровку', 'record.indicator': 'Запись · {time}',
  'models.linkModels': 'Открыть модели',
  'record.liveBusy': 'Сейчас нельзя переключить живую расшифровку. Попробуйте чуть позже.',
  'record.liveStale': 'Эта запись уже закончилась.', 'record.liveFailed': 'Не удалось переключить живую расшифровку.',
  'record.liveCloud': 'Во время этой записи живую расшифровку включить нельзя.',
  'models.started': 'Скачивание запрошено…', 'models.speechMissing': 'Модель распознавания речи ещё не скачана. Скачайте её в разделе «Модели».',
  'models.forSearch': 'Находит фрагменты во всех записях', 'models.forNotes': 'Пишет заметки и отвечает на вопросы',
  'models.askOnly': 'Только отвечает на вопросы; для заметок не используется',
  'models.engineMissing': 'Модуль распознавания речи не установлен. Установите его в разделе «Модели».',
  'models.engineDamaged': 'Модуль распознавания речи повреждён. Установите его заново в разделе «Модели».',
  'models.engineNoStart': 'Модуль распознавания речи не запустился. Попробуйте ещё раз.',
  'models.engineYields': 'Расшифровка начнётся, когда закончится запись.',
  'models.speechMissingNamed': 'Модель распознавания речи «{name}» ещё не скачана. Скачайте её в разделе «Модели».',
};

const zh = {
  'nav.label': '分区', 'nav.skip': '跳到内容',
  'nav.library': '资料库', 'nav.record': '录音', 'nav.trash': '废纸篓', 'nav.models': '模型', 'nav.settings': '设置',
  'nav.recorder': '录音笔',
  'recorder.heading': '录音笔', 'recorder.scan': '搜索录音笔', 'recorder.disconnect': '断开连接',
  'recorder.found': '附近的录音笔', 'recorder.connect': '连接', 'recorder.unnamed': '未命名录音笔',
  'recorder.signal': '信号 {n} dBm', 'recorder.noSignal': '信号未知',
  'recorder.phase.disconnected': '未连接', 'recorder.phase.connecting': '正在连接…', 'recorder.phase.connected': '已连接',
  'recorder.phase.ready': '已连接，可以使用', 'recorder.phase.auth_required': '此录音笔需要绑定密钥',
  'recorder.key': '绑定密钥', 'recorder.keyHint': '录音笔绑定时使用的密钥（1–16 个字母或数字）。', 'recorder.bind': '绑定',
  'recorder.device': '录音笔', 'recorder.storage': '存储空间', 'recorder.storageFree': '可用 {free}，共 {total}',
  'recorder.battery': '电量', 'recorder.unknown': '未报告',
  'recorder.files': '录音笔上的文件', 'recorder.listing': '正在读取文件列表…', 'recorder.noFiles': '录音笔上没有文件',
  'recorder.fileCount': { other: '{n} 个文件' }, 'recorder.readAt': '读取于 {date}',
  'status.heading': '状态', 'status.application': '应用', 'status.language': '界面语言',
  'status.running': '运行中', 'status.connecting': '正在连接…', 'status.system': '跟随系统', 'status.systemTag': '（系统：{tag}）',
  'status.unknown': '未知', 'status.damaged': '已损坏', 'status.paused': '已暂停', 'status.queued': '排队中',
  'status.queuedAt': '排队中 · {n}', 'status.checking': '检查中', 'status.diarizing': '正在识别说话人',
  'status.summarizing': '正在撰写笔记', 'status.transcribing': '正在转写', 'status.failed': '失败',
  'status.ready': '已转写', 'status.stopped': '已停止', 'status.notesReady': '笔记已就绪', 'status.recording': '正在录音', 'status.waiting': '等待中',
  'library.heading': '录音', 'library.loading': '正在载入录音…', 'library.empty': '还没有录音',
  'library.count': '共 {n} 条录音', 'library.noMatch': '没有与“{q}”匹配的录音',
  'library.search': '搜索标题', 'library.sort': '排序', 'library.folder': '文件夹', 'library.allFolders': '所有文件夹',
  'library.filter': '显示', 'library.filterAll': '全部', 'library.filterBusy': '处理中', 'library.filterFailed': '失败',
  'sort.newest': '最新优先', 'sort.oldest': '最早优先', 'sort.title': '按标题', 'sort.longest': '最长优先',
  'library.untitled': '未命名录音', 'library.damagedTitle': '已损坏的录音', 'library.damagedMeta': '无法读取其详细信息',
  'library.select': '选择“{title}”', 'library.selected': '已选择 {n} 条', 'library.clear': '取消选择',
  'library.trashSelected': '移到废纸篓', 'library.stopSelected': '停止处理', 'library.batchDone': '完成 {ok} 条，拒绝 {failed} 条',
  'import.button': '导入音频或视频…', 'import.drop': '将音频或视频文件拖到此处导入',
  'import.progress': '正在导入 {name} · {pct}', 'import.cancel': '取消导入', 'import.done': '已导入 {name}',
  'import.cancelled': '已取消导入 {name}', 'import.refused': '无法导入 {name}：{reason}',
  'import.notMedia': '此文件不是音频或视频', 'import.empty': '此文件为空',
  'trash.heading': '废纸篓', 'trash.empty': '废纸篓是空的', 'trash.count': '废纸篓中有 {n} 条录音',
  'trash.restore': '恢复', 'trash.delete': '永久删除', 'trash.emptyAll': '清空废纸篓',
  'trash.confirmDelete': '永久删除“{title}”？此操作无法撤销。', 'trash.confirmEmpty': '永久删除废纸篓中的所有录音？此操作无法撤销。',
  'trash.retention': '录音在废纸篓中保留', 'trash.never': '直到我清空', 'trash.days': '{n} 天',
  'trash.left': '剩余 {n} 天', 'trash.deletedOn': '于 {date} 移到废纸篓',
  'detail.back': '返回资料库', 'detail.loading': '正在打开录音…', 'detail.title': '标题',
  'detail.created': '录制于', 'detail.duration': '时长', 'detail.language': '语言', 'detail.source': '来源',
  'detail.play': '播放', 'detail.pause': '暂停', 'detail.noAudio': '此录音在本机上没有音频文件',
  'detail.cannotPlay': '此处无法播放这种音频格式',
  'detail.waveform': '波形', 'detail.processing': '处理', 'detail.transcribe': '转写', 'detail.retranscribe': '重新转写',
  'detail.confirmRetranscribe': '用新的转写替换当前转写？',
  'detail.waitingModel': '笔记需要语言模型。', 'detail.openModels': '打开模型',
  'detail.summarize': '撰写笔记', 'detail.retry': '重试', 'detail.cancel': '取消', 'detail.pauseWork': '暂停', 'detail.resumeWork': '继续',
  'detail.transcript': '转写', 'detail.noTranscript': '还没有转写', 'detail.lines': '{n} 行',
  'detail.edit': '编辑此行', 'detail.save': '保存', 'detail.discard': '放弃', 'detail.editHint': '回车保存，Esc 放弃',
  'detail.find': '查找', 'detail.replaceWith': '替换为', 'detail.replaceAll': '全部替换', 'detail.matches': '{n} 处匹配',
  'detail.replaced': '已替换 {n} 处', 'detail.speakers': '说话人', 'detail.rename': '重命名', 'detail.mergeInto': '合并到',
  'detail.merge': '合并', 'detail.speakerN': '说话人 {n}', 'detail.noSpeakers': '未识别出说话人',
  'detail.speakersUnavailable': '未区分说话人：此版本无法安装说话人模型。转写和笔记已完成；请将 Vesperlyn 更新到包含说话人模型的版本，然后重新处理该录音。',
  'detail.speakersWaiting': '安装说话人模型后将识别说话人。',
  'detail.speakersRunning': '正在识别说话人…',
  'detail.speakersFailed': '无法识别说话人。请重新处理该录音以重试。',
  'detail.notes': '笔记', 'detail.noNotes': '还没有笔记', 'detail.editNotes': '编辑笔记', 'detail.saveNotes': '保存笔记',
  'detail.sources': '来源', 'detail.citation': '来源 {n}：{time} 处的行', 'detail.exports': '导出',
  'redaction.heading': '个人信息', 'redaction.check': '检查转写稿', 'redaction.checking': '正在查找个人信息…',
  'redaction.preview': '预览隐去后的副本', 'redaction.export': '导出隐去后的副本…', 'redaction.exported': '已导出隐去后的副本。',
  'redaction.save': '保存选择', 'redaction.saved': '已保存选择。',
  'redaction.none': '未发现内容。自动检查可能有遗漏，分享前请阅读导出内容。',
  'redaction.found': { other: '发现 {n} 项；自动检查可能有遗漏。请勾选需要隐去的内容。' },
  'redaction.category.person': '人名', 'redaction.category.contact.phone': '电话号码', 'redaction.category.contact.email': '电子邮件地址',
  'redaction.category.contact.social': '社交账号', 'redaction.category.address.full': '地址', 'redaction.category.identifier.government': '证件号码',
  'redaction.category.identifier.financial': '账号', 'redaction.category.credential.secret': '密钥', 'redaction.category.credential.token': '令牌',
  'redaction.category.url.private': '私密链接', 'redaction.category.organization': '机构', 'redaction.category.money': '金额',
  'redaction.category.custom': '自定义词语', 'redaction.category.other': '其他',
  'detail.exported': '已保存 {path}', 'detail.reveal': '在文件夹中显示', 'detail.exporting': '正在导出…',
  'detail.bookmarks': '书签', 'detail.notFound': '此录音已不可用',
  'export.md': 'Markdown', 'export.txt': '文本', 'export.srt': '字幕（SRT）', 'export.mindmap': '思维导图', 'export.pdf': 'PDF', 'export.audio': '音频',
  'export.dialog': '导出 {title}',
  'record.heading': '新录音', 'record.microphone': '麦克风', 'record.systemAudio': '录制系统音频',
  'record.micDefault': '系统默认', 'record.micOff': '不使用麦克风', 'record.start': '开始录音', 'record.stop': '停止',
  'record.pause': '暂停', 'record.resume': '继续', 'record.mark': '添加书签', 'record.note': '笔记',
  'record.noteSave': '保存笔记', 'record.elapsed': '已录制', 'record.levels': '输入电平', 'record.mic': '麦克风',
  'record.system': '系统音频', 'record.live': '实时转写', 'record.liveOff': '实时转写已关闭',
  'record.idle': '可以开始录音', 'record.marked': '已添加书签',
  'record.phaseStarting': '正在开始…', 'record.phaseRecording': '正在录音', 'record.phasePaused': '已暂停',
  'record.phaseSaving': '正在保存…', 'record.phaseSaveFailed': '录音未能保存，音频仍保留在磁盘上。',
  'record.retrySave': '重试保存',
  'models.heading': '模型', 'models.speech': '语音识别', 'models.ai': '语言模型', 'models.runtime': '运行时',
  'models.download': '下载', 'models.cancel': '取消', 'models.remove': '移除', 'models.installed': '已安装',
  'models.verifying': '正在校验', 'models.notInstalled': '未安装', 'models.size': '大小', 'models.refresh': '重新检查',
  'models.none': '此列表中没有模型', 'models.runtimeReady': '已安装，版本 {version}', 'models.runtimeSpeech': '语音识别', 'models.runtimeAi': '语言模型',
  'models.guidanceSpeech': '要转写录音，请在下方下载 {name}（{size}）。', 'models.guidanceNotes': '要生成笔记，请在下方下载 {name}（{size}）。',
  'diag.heading': '诊断', 'diag.intro': '为技术支持准备诊断 ZIP。其中只有状态、计数、时间和摘要值，不含你的录音或其文字。',
  'diag.scope': '时间范围', 'diag.scope.24h': '最近 24 小时', 'diag.scope.7d': '最近 7 天',
  'diag.redact': '同时移除个人信息', 'diag.preview': '查看包含内容', 'diag.export': '保存 ZIP…',
  'diag.size': '预计大小', 'diag.recordings': '录音', 'diag.tasks': '任务', 'diag.omitted': '未包含的来源',
  'diag.previewing': '正在准备 ZIP…', 'diag.ready': 'ZIP 已可保存。', 'diag.exporting': '正在保存…',
  'diag.exported': '已保存到 {path}', 'diag.dialog': '保存诊断', 'diag.zip': 'ZIP 压缩包',
  'settings.heading': '设置', 'settings.autoTranscribe': '自动转写新录音',
  'settings.autoSummarize': '转写后自动撰写笔记', 'settings.transcriptionLanguage': '转写语言',
  'settings.summaryLanguage': '笔记语言', 'settings.interfaceLanguage': '界面语言',
  'settings.followInterface': '与界面相同', 'settings.auto': '自动检测', 'settings.saved': '设置已保存',
  'whatsNew.current': '更从容的资料库，即使有成千上万条录音也依然流畅；转写可以就地修改；笔记中的来源可直接跳到所引用的时刻。',
  'settings.whatsNew': '新功能', 'settings.version': '版本 {v}', 'settings.markSeen': '标记为已读',
  'lang.system': '系统语言',
  'notice.recordingSaved': '录音已保存', 'notice.dismiss': '关闭',
  'notice.notesReady': '“{title}”的笔记已生成', 'notice.notesReadyUntitled': '笔记已生成',
  'error.shell': '应用外壳不可用', 'error.view': '无法打开此视图', 'error.listForm': '录音列表的格式不符合预期',
  'common.close': '关闭', 'common.loading': '正在载入…', 'common.retry': '重试', 'common.ok': '确定', 'common.cancel': '取消',
  'phase.stopping': '正在停止…',
  'value.unknown': '未知', 'status.draft': '未转写', 'common.notAvailable': '暂不可用',
  'error.failed': '无法完成此操作。', 'settings.about': '关于',
  'mcp.heading': 'AI 助手（MCP）',
  'mcp.intro': '本机上的 AI 助手可以通过 Vesperlyn 桥接程序读取你的录音：它们只搜索和读取录音、笔记和转写，从不更改任何内容。',
  'mcp.on': 'AI 助手的连接已开启。',
  'mcp.off': '此版本无法开启 AI 助手的连接。',
  'mcp.helperPresent': '桥接程序已安装在 Vesperlyn 旁边。',
  'mcp.helperMissing': '此安装中缺少桥接程序：请重新安装 Vesperlyn 以使用 AI 助手。',
  'mcp.tools': '助手可以做什么',
  'mcp.tool.vesperlyn_get_status': '检查连接', 'mcp.toolHint.vesperlyn_get_status': 'Vesperlyn 是否已打开、连接是否被允许',
  'mcp.tool.vesperlyn_list_workspaces': '列出工作区', 'mcp.toolHint.vesperlyn_list_workspaces': '仅限该连接允许的工作区',
  'mcp.tool.vesperlyn_search_recordings': '搜索录音', 'mcp.toolHint.vesperlyn_search_recordings': '标题、笔记和转写',
  'mcp.tool.vesperlyn_get_recording': '读取录音', 'mcp.toolHint.vesperlyn_get_recording': '概览、笔记、待办或思维导图',
  'mcp.tool.vesperlyn_get_transcript': '读取转写', 'mcp.toolHint.vesperlyn_get_transcript': '带说话人和时间的句子',
  'mcp.activity': '活动',
  'mcp.noActivity': '暂无活动。',
  'mcp.event.mcp_disabled': '连接已关闭', 'mcp.event.connection_revoked': '已移除一个连接',
  'mcp.event.history_cleared': '活动记录已清除', 'mcp.event.other': '连接活动',
  'export.pdfFailed': '无法生成 PDF，请重试。', 'export.pdfBusy': '正在生成另一个 PDF，完成后再试。',
  'export.pdfTimeout': '生成 PDF 用时过长，请重试。', 'export.pdfOriginalOnly': '只有笔记本身可以保存为 PDF。',
  'export.pdfLayoutUnsupported': '这些笔记无法排版为 PDF，请换一种格式。',
  'export.pdfTextAmbiguous': '无法校验 PDF 中的文字，请换一种格式。',
  'library.emptyHint': '录制一次会议，或导入音频或视频即可开始。也可以把文件拖到这里。',
  'library.recordCta': '开始录音', 'record.liveShow': '显示实时转写', 'record.indicator': '录音中 · {time}',
  'models.linkModels': '打开模型',
  'record.liveBusy': '现在无法切换实时转写，请稍后再试。',
  'record.liveStale': '此录音已经结束。', 'record.liveFailed': '无法切换实时转写。',
  'record.liveCloud': '此次录音期间无法开启实时转写。',
  'models.started': '已请求下载…', 'models.speechMissing': '语音识别模型尚未下载。请在“模型”中下载。',
  'models.forSearch': '在所有录音中查找片段', 'models.forNotes': '撰写笔记并回答问题',
  'models.askOnly': '仅用于回答问题，不用于笔记',
  'models.engineMissing': '语音识别引擎未安装。请在“模型”中安装。',
  'models.engineDamaged': '语音识别引擎已损坏。请在“模型”中重新安装。',
  'models.engineNoStart': '语音识别引擎无法启动，请重试。',
  'models.engineYields': '录音结束后才会开始转写。',
  'models.speechMissingNamed': '语音识别模型“{name}”尚未下载。请在“模型”中下载。',
};

// The native side's fixed English refusals that the page shows most, in the page's language.
const nativeRu = {
  'That file already exists. Choose a new diagnostic ZIP filename.': 'Такой файл уже есть. Выберите новое имя для ZIP с диагностикой.',
  "Save diagnostics outside Vesperlyn's application data folder": 'Сохраните диагностику вне папки данных Vesperlyn.',
  'Diagnostics changed or have not been reviewed. Refresh the estimate before exporting.': 'Диагностика изменилась или ещё не проверена. Проверьте содержимое заново перед сохранением.',
  'Choose an absolute .zip destination': 'Выберите файл .zip для сохранения',
  'The diagnostic ZIP could not be verified. Choose another folder and retry.': 'ZIP с диагностикой не прошёл проверку. Выберите другую папку и повторите.',
  'The diagnostic ZIP could not be written. Choose another folder and retry.': 'Не удалось записать ZIP с диагностикой. Выберите другую папку и повторите.',
  'The destination disk is full. Free space and retry.': 'Диск заполнен. Освободите место и повторите.',
  'The destination is not writable or the new ZIP file is in use. Choose another folder and retry.': 'В эту папку нельзя записать, или файл занят. Выберите другую папку и повторите.',
  'The destination folder is no longer available. Choose another folder and retry.': 'Папка больше недоступна. Выберите другую папку и повторите.',
  'The selected diagnostics exceed 256 MiB. Choose one task or turn off source media.': 'Диагностика больше 256 МиБ. Выберите меньший период.',
  'Local diagnostics location is unavailable': 'Папка для диагностики недоступна',
  'Binding key was rejected': 'Ключ привязки не подошёл',
  'Enter the existing binding key (1–16 ASCII characters); resetting hardware binding is not supported': 'Введите действующий ключ привязки (1–16 латинских символов); сброс привязки не поддерживается',
  'Scan again and select a discovered recorder': 'Повторите поиск и выберите найденный диктофон',
  'Your recorder is still recording. End the recording on your device, then reconnect and retry': 'Диктофон ещё записывает. Остановите запись на устройстве, затем подключитесь снова',
  'A recorder operation is still running. Wait for it to finish': 'Диктофон занят другой операцией. Дождитесь её окончания',
  'Vesperlyn is handling a quit request': 'Vesperlyn завершает работу',
  'Connect a recorder first': 'Сначала подключите диктофон',
  'Recorder authentication is required': 'Диктофон просит ключ привязки',
  'Record not found': 'Запись не найдена',
  'Wait for processing to finish or pause it first': 'Дождитесь окончания обработки или сначала приостановите её',
  'Confirm before replacing the transcript': 'Подтвердите замену расшифровки',
  'This transcript changed. Reopen it before saving.': 'Расшифровка изменилась. Откройте её заново перед сохранением.',
  'Invalid transcript text': 'Недопустимый текст расшифровки',
  'Name must be text': 'Имя должно быть текстом',
  'Recorder is unavailable': 'Запись недоступна',
  'This recording has no file on this device': 'У этой записи нет файла на этом устройстве',
  'This export format is not supported': 'Этот формат экспорта не поддерживается',
  'Choose an export location outside the app data folder': 'Выберите место экспорта вне папки данных приложения',
  'File is not valid audio': 'Файл не содержит допустимого аудио',
  'This recording has no mind map yet': 'У этой записи пока нет карты мыслей',
  'Transcribing': 'Расшифровка', 'Transcript ready': 'Расшифровка готова', 'Writing summary': 'Пишутся заметки',
  'Loading local summary model': 'Загружается языковая модель', 'Saving summary': 'Заметки сохраняются', 'Saved locally': 'Сохранено на этом компьютере',
  'Summary not found': 'Заметки не найдены',
  'This summary changed. Reopen it before exporting.': 'Заметки изменились. Откройте их заново перед экспортом.',
  'A file with that name already exists. Choose a different export filename': 'Файл с таким именем уже есть. Выберите другое имя.',
  'This file has no audio track': 'В этом файле нет звуковой дорожки',
};
const nativeZh = {
  'That file already exists. Choose a new diagnostic ZIP filename.': '该文件已存在。请为诊断 ZIP 选择新的文件名。',
  "Save diagnostics outside Vesperlyn's application data folder": '请将诊断保存到 Vesperlyn 应用数据文件夹之外。',
  'Diagnostics changed or have not been reviewed. Refresh the estimate before exporting.': '诊断已更改或尚未查看。请在保存前重新查看包含内容。',
  'Choose an absolute .zip destination': '请选择要保存的 .zip 文件',
  'The diagnostic ZIP could not be verified. Choose another folder and retry.': '诊断 ZIP 未通过校验。请选择其他文件夹后重试。',
  'The diagnostic ZIP could not be written. Choose another folder and retry.': '无法写入诊断 ZIP。请选择其他文件夹后重试。',
  'The destination disk is full. Free space and retry.': '磁盘已满。请释放空间后重试。',
  'The destination is not writable or the new ZIP file is in use. Choose another folder and retry.': '无法写入该位置或文件正被使用。请选择其他文件夹后重试。',
  'The destination folder is no longer available. Choose another folder and retry.': '该文件夹已不可用。请选择其他文件夹后重试。',
  'The selected diagnostics exceed 256 MiB. Choose one task or turn off source media.': '所选诊断超过 256 MiB。请选择更短的时间范围。',
  'Local diagnostics location is unavailable': '本地诊断位置不可用',
  'Binding key was rejected': '绑定密钥被拒绝',
  'Enter the existing binding key (1–16 ASCII characters); resetting hardware binding is not supported': '请输入现有的绑定密钥（1–16 个 ASCII 字符）；不支持重置硬件绑定',
  'Scan again and select a discovered recorder': '请重新搜索并选择找到的录音笔',
  'Your recorder is still recording. End the recording on your device, then reconnect and retry': '录音笔仍在录音。请在设备上结束录音，然后重新连接',
  'A recorder operation is still running. Wait for it to finish': '录音笔的另一项操作仍在进行，请等待其完成',
  'Vesperlyn is handling a quit request': 'Vesperlyn 正在退出',
  'Connect a recorder first': '请先连接录音笔',
  'Recorder authentication is required': '录音笔需要绑定密钥',
  'Record not found': '找不到记录',
  'Wait for processing to finish or pause it first': '请等待处理完成，或先暂停处理',
  'Confirm before replacing the transcript': '替换转写前请先确认',
  'This transcript changed. Reopen it before saving.': '此转写已更改。请重新打开后再保存。',
  'Invalid transcript text': '转写文本无效',
  'Name must be text': '名称必须是文本',
  'Recorder is unavailable': '录音功能不可用',
  'This recording has no file on this device': '此录音在本设备上没有文件',
  'This export format is not supported': '不支持此导出格式',
  'Choose an export location outside the app data folder': '请选择应用数据文件夹之外的导出位置',
  'File is not valid audio': '此文件不是有效的音频',
  'This recording has no mind map yet': '此录音还没有思维导图',
  'Transcribing': '正在转写', 'Transcript ready': '转写完成', 'Writing summary': '正在撰写笔记',
  'Loading local summary model': '正在载入语言模型', 'Saving summary': '正在保存笔记', 'Saved locally': '已保存在本机',
  'Summary not found': '找不到笔记',
  'This summary changed. Reopen it before exporting.': '笔记已更改。请重新打开后再导出。',
  'A file with that name already exists. Choose a different export filename': '已有同名文件，请换一个文件名。',
  'This file has no audio track': '此文件没有音轨',
};

// The player, the transcript's find, speakers, action items and what was captured while recording.
Object.assign(en, {
  'detail.player': 'Player', 'detail.seek': 'Position', 'detail.speed': 'Playback speed', 'detail.skipBack': 'Back {n} seconds', 'detail.skipForward': 'Forward {n} seconds',
  'detail.follow': 'Follow playback', 'detail.findPrevious': 'Previous match', 'detail.findNext': 'Next match',
  'detail.noMatches': 'No matches', 'detail.matchOf': '{i} of {n}',
  'detail.noExactMatch': 'Nothing is written exactly as “{find}”: Replace all matches letter case',
  'detail.confirmReplace': { one: 'Replace {n} occurrence of “{find}” with “{replace}”?', other: 'Replace {n} occurrences of “{find}” with “{replace}”?' },
  'detail.undo': 'Undo', 'detail.undone': 'The replacement was undone',
  'detail.renameSpeaker': 'Name of {name}', 'detail.mergeSpeaker': 'Merge {name} into another speaker', 'detail.mergeInto': 'Merge into…',
  'detail.confirmMerge': 'Merge “{from}” into “{into}”? Every line of “{from}” becomes a line of “{into}”.',
  'detail.captured': 'Captured while recording', 'detail.bookmark': 'Bookmark', 'detail.capturedNote': 'Note', 'detail.screenshot': 'Screenshot',
  'detail.waitingSpeechModel': 'The transcript waits for a speech model.',
  'export.md': 'Markdown (notes and transcript)',
});
Object.assign(ru, {
  'detail.player': 'Проигрыватель', 'detail.seek': 'Позиция', 'detail.speed': 'Скорость воспроизведения', 'detail.skipBack': { one: 'Назад на {n} секунду', few: 'Назад на {n} секунды', many: 'Назад на {n} секунд', other: 'Назад на {n} секунды' },
  'detail.skipForward': { one: 'Вперёд на {n} секунду', few: 'Вперёд на {n} секунды', many: 'Вперёд на {n} секунд', other: 'Вперёд на {n} секунды' },
  'detail.follow': 'Следить за воспроизведением', 'detail.findPrevious': 'Предыдущее совпадение', 'detail.findNext': 'Следующее совпадение',
  'detail.noMatches': 'Совпадений нет', 'detail.matchOf': '{i} из {n}',
  'detail.noExactMatch': 'Нигде не написано в точности «{find}»: «Заменить все» учитывает регистр букв',
  'detail.confirmReplace': { one: 'Заменить {n} вхождение «{find}» на «{replace}»?', few: 'Заменить {n} вхождения «{find}» на «{replace}»?',
    many: 'Заменить {n} вхождений «{find}» на «{replace}»?', other: 'Заменить {n} вхождения «{find}» на «{replace}»?' },
  'detail.undo': 'Отменить', 'detail.undone': 'Замена отменена',
  'detail.renameSpeaker': 'Имя: {name}', 'detail.mergeSpeaker': 'Объединить {name} с другим говорящим', 'detail.mergeInto': 'Объединить с…',
  'detail.confirmMerge': 'Объединить «{from}» с «{into}»? Все реплики «{from}» станут репликами «{into}».',
  'detail.captured': 'Отмечено во время записи', 'detail.bookmark': 'Закладка', 'detail.capturedNote': 'Заметка', 'detail.screenshot': 'Снимок экрана',
  'detail.waitingSpeechModel': 'Расшифровке нужна модель распознавания речи.',
  'export.md': 'Markdown (заметки и расшифровка)',
});
Object.assign(zh, {
  'detail.player': '播放器', 'detail.seek': '播放位置', 'detail.speed': '播放速度', 'detail.skipBack': '后退 {n} 秒', 'detail.skipForward': '前进 {n} 秒',
  'detail.follow': '跟随播放', 'detail.findPrevious': '上一个匹配', 'detail.findNext': '下一个匹配',
  'detail.noMatches': '没有匹配', 'detail.matchOf': '第 {i} 处，共 {n} 处',
  'detail.noExactMatch': '没有与“{find}”完全相同的文字：全部替换区分大小写',
  'detail.confirmReplace': '将 {n} 处“{find}”替换为“{replace}”？',
  'detail.undo': '撤销', 'detail.undone': '已撤销替换',
  'detail.renameSpeaker': '{name} 的名称', 'detail.mergeSpeaker': '将 {name} 合并到另一位说话人', 'detail.mergeInto': '合并到…',
  'detail.confirmMerge': '将“{from}”合并到“{into}”？“{from}”的每一行都将归于“{into}”。',
  'detail.captured': '录音时记下的内容', 'detail.bookmark': '书签', 'detail.capturedNote': '笔记', 'detail.screenshot': '截图',
  'detail.waitingSpeechModel': '转写需要语音识别模型。',
  'export.md': 'Markdown（笔记和转写）',
});

const catalogs = { en, ru, 'zh-CN': zh };
const natives = { en: {}, ru: nativeRu, 'zh-CN': nativeZh };
let current = 'en';

// "ru-RU" -> "ru", "zh-Hans-CN" -> "zh-CN", anything else -> "en".
export function normalizeLocale(tag) {
  const t = typeof tag === 'string' ? tag.trim().toLowerCase().replace('_', '-') : '';
  if (t === 'ru' || t.startsWith('ru-')) return 'ru';
  if (t === 'zh' || t.startsWith('zh-')) return 'zh-CN';
  return 'en';
}

// The locale the page follows for a locale state of the program.
export function localeOfState(state) {
  const pref = state && typeof state.preference === 'string' ? state.preference : 'system';
  if (pref && pref !== 'system') return normalizeLocale(pref);
  return normalizeLocale(state && (state.systemTag || state.system_tag || state.effective));
}

export function setLocale(code) {
  current = catalogs[code] ? code : 'en';
  document.documentElement.lang = current;
}

export function locale() { return current; }

// A text with a count has a form per plural category of the language ({one, few, many, other});
// the count "n" chooses it, and every number is shown with the language's digit grouping.
const pluralRules = new Map();
function pluralForm(forms, n) {
  if (typeof forms === 'string') return forms;
  let rules = pluralRules.get(current);
  if (!rules) { rules = new Intl.PluralRules(current); pluralRules.set(current, rules); }
  const category = typeof n === 'number' && isFinite(n) ? rules.select(n) : 'other';
  return forms[category] ?? forms.other ?? '';
}

export function t(key, vars) {
  const entry = (catalogs[current] && catalogs[current][key]) ?? en[key] ?? key;
  let text = pluralForm(entry, vars ? vars.n : undefined);
  if (vars) {
    text = text.replace(/\{(\w+)\}/g, (m, name) => {
      const v = vars[name];
      if (v === undefined) return m;
      return typeof v === 'number' ? formatNumber(v, current) : String(v);
    });
  }
  return text;
}

// A refusal of the native side in the page's language where its text is one of the known ones.
export function nativeText(text) {
  const s = typeof text === 'string' ? text : String(text ?? '');
  const key = PAGE_KEYS[s] || patternKey(s);
  if (key) return t(key);
  if (/^Not available in this build yet \(subsystem \d+/.test(s)) return t('common.notAvailable');
  return (natives[current] && natives[current][s]) || s;
}

// Whether the page can say a refusal in its own language (else it shows it under a sentence of its own).
export function knownNative(text) {
  const s = typeof text === 'string' ? text : '';
  if (PAGE_KEYS[s] || patternKey(s) || /^Not available in this build yet \(subsystem \d+/.test(s)) return true;
  return current === 'en' || !!(natives[current] && natives[current][s]);
}

// The codes some refusals are: the page's own words for them.
const PAGE_KEYS = {
  'recording.export.pdfFailed': 'export.pdfFailed', 'recording.export.pdfBusy': 'export.pdfBusy',
  'recording.export.pdfTimeout': 'export.pdfTimeout', 'recording.export.pdfOriginalOnly': 'export.pdfOriginalOnly',
  'recording.export.pdfLayoutUnsupported': 'export.pdfLayoutUnsupported', 'recording.export.pdfTextAmbiguous': 'export.pdfTextAmbiguous',
  live_transcription_busy: 'record.liveBusy', live_transcription_stale: 'record.liveStale', live_transcription_failed: 'record.liveFailed',
  live_transcription_cloud_mid_session_unsupported: 'record.liveCloud',
  'Model is not downloaded': 'models.speechMissing', 'The speech model is not installed': 'models.speechMissing',
};

// The speech engine's refusals name its files and manifest: a person reads one sentence instead.
const PATTERNS = [
  [/^Local ASR runtime is not installed/, 'models.engineMissing'],
  [/^(Installed whisper-server (does not match|is outside|not found)|Invalid Local AI runtime manifest|Unsupported Local AI runtime manifest|Unsafe Local AI runtime path|Invalid installed Local AI runtime metadata|Local AI runtime package )/, 'models.engineDamaged'],
  [/^(The local AI runtime could not start|Failed to start local AI runtime|whisper-server (did not become ready|exited during startup))/, 'models.engineNoStart'],
  [/^Yielding transcription startup to live recording/, 'models.engineYields'],
];
function patternKey(text) {
  for (const [re, key] of PATTERNS) if (re.test(text)) return key;
  return '';
}

// Refusals that Models mends: shown with the way there.
export function leadsToModels(text) {
  const key = typeof text === 'string' ? PAGE_KEYS[text] || patternKey(text) : '';
  return key === 'models.speechMissing' || key === 'models.engineMissing' || key === 'models.engineDamaged';
}

// A program value shown on the page, as words: `kind.value` when the page knows it, else "Unknown";
// never the value itself.
export function valueText(kind, value) {
  const key = `${kind}.${value}`;
  return typeof value === 'string' && Object.prototype.hasOwnProperty.call(en, key) ? t(key) : t('value.unknown');
}

// A language code or name of the program ("en", "zh-CN", "auto", "follow-interface") in words.
export function languageName(code) {
  if (typeof code !== 'string' || !code.trim()) return t('value.unknown');
  const c = code.trim();
  if (c === 'auto') return t('settings.auto');
  if (c === 'follow-interface') return t('settings.followInterface');
  if (c === 'system') return t('lang.system');
  if (!/^[A-Za-z]{2,3}([-_][A-Za-z0-9]{2,8})*$/.test(c)) return c;  // already a name ("English", "Русский")
  try {
    const name = new Intl.DisplayNames([current], { type: 'language' }).of(c.replace('_', '-'));
    if (name && name.toLowerCase() !== c.toLowerCase()) return name;
  } catch { /* not a language code after all */ }
  return t('value.unknown');
}

// Replaces the text of every element marked data-i18n (and the labels marked data-i18n-label).
export function translatePage(root = document) {
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of root.querySelectorAll('[data-i18n-label]')) el.setAttribute('aria-label', t(el.dataset.i18nLabel));
  for (const el of root.querySelectorAll('[data-i18n-placeholder]')) el.setAttribute('placeholder', t(el.dataset.i18nPlaceholder));
  for (const el of root.querySelectorAll('[data-i18n-title]')) el.setAttribute('title', t(el.dataset.i18nTitle));
}

export const KEYS = Object.keys(en);
export function catalogKeys(code) { return Object.keys(catalogs[code] || {}); }

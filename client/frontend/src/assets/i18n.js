// The page's own texts in English, Russian and Simplified Chinese, chosen by the program's locale
// state (the preference, else the system's language). Missing keys fall back to English.
import { NOT_OFFERED } from './bridge.js';
import { isSaveError, SAVE_ERRORS } from './events.js';
import { formatNumber } from './format.js';

const en = {
  // Conversations regrouped from recorder fragments.
  "recorder.reconstruction.heading": "Conversations from recorder fragments",
  "recorder.reconstruction.intro": "Recordings the recorder split at pauses are combined into one conversation each. You can split a combined conversation back into its recordings.",
  "recorder.reconstruction.thisRecorder": "This recorder",
  "recorder.reconstruction.running": "Regrouping recordings into conversations…",
  "recorder.reconstruction.cancel": "Stop regrouping",
  "recorder.reconstruction.run": "Regroup now",
  "recorder.reconstruction.retry": "Try again",
  "recorder.reconstruction.restore": "Restore",
  "recorder.reconstruction.conversations": "Combined conversations",
  "recorder.reconstruction.undo": "Split back",
  "recorder.reconstruction.undoConfirm": "Split it back",
  "recorder.reconstruction.undoKeep": "Keep it combined",
  "recorder.reconstruction.undoWait": "Can be split back once speakers and notes are done",
  "recorder.reconstruction.undoQuestion": { one: "Split this conversation back into its {n} recording? The combined recording goes to the Trash.", other: "Split this conversation back into its {n} recordings? The combined recording goes to the Trash." },
  "recorder.reconstruction.fragments": { one: "{n} recording", other: "{n} recordings" },
  "recorder.reconstruction.groups": { one: "{n} conversation combined", other: "{n} conversations combined" },
  "recorder.reconstruction.pending": { one: "{n} recording waiting", other: "{n} recordings waiting" },
  "recorder.reconstruction.unqualified": { one: "{n} recording to combine by hand: the recorder's clock is not set up", other: "{n} recordings to combine by hand: the recorder's clock is not set up" },
  "recorder.reconstruction.filtered": { one: "{n} silent recording set aside", other: "{n} silent recordings set aside" },
  "recorder.reconstruction.status.none": "Waiting to regroup",
  "recorder.reconstruction.status.idle": "Nothing to regroup",
  "recorder.reconstruction.status.waiting_for_transcripts": "Waiting for the transcripts",
  "recorder.reconstruction.status.deciding": "Finding where conversations begin",
  "recorder.reconstruction.status.waiting_for_model": "Waiting for a local language model",
  "recorder.reconstruction.status.needs_attention": "Needs your attention",
  "recorder.reconstruction.status.failed": "Could not regroup",
  "recorder.reconstruction.status.merging": "Combining conversations",
  "recorder.reconstruction.status.completed": "Done",
  "recorder.reconstruction.status.canceled": "Stopped",
  "recorder.reconstruction.showFragments": "Show its recordings",
  "recorder.reconstruction.hideFragments": "Hide its recordings",
  "recorder.reconstruction.fragmentsLoading": "Reading its recordings…",
  "recorder.reconstruction.open": "Open",
  "recorder.regroup.action": "Regroup into conversations",
  "recorder.regroup.hint": "Find the conversations in these recorder recordings and combine each one",
  "recorder.regroup.oneRecorder": "Choose recordings from one recorder",
  "recorder.regroup.oneFolder": "Choose recordings in one workspace",
  "recorder.regroup.started": "Regrouping started. The Voice recorder view shows how it goes.",
  "recorder.settings.heading": "Sync and clean-up",
  "recorder.settings.auto_sync": "Import new recordings automatically",
  "recorder.settings.auto_transcribe": "Transcribe imported recordings",
  "recorder.settings.auto_summarize": "Write notes for imported recordings",
  "recorder.settings.delete_after_import": "Delete originals on the recorder once they are safely imported",
  "recorder.settings.deleteConfirm": "Originals are deleted from the recorder only after the saved copy is checked against them. Other computers or apps will no longer be able to import them. Delete originals after import?",
  "recorder.settings.deleteConfirmButton": "Delete after import",
  "recorder.imports.heading": "Import queue",
  "recorder.imports.importAll": "Import all recordings",
  "recorder.imports.empty": "Nothing imported from the recorder yet",
  "recorder.imports.automatic": "Automatic sync",
  "recorder.imports.manual": "Your import",
  "recorder.imports.unnamed": "Unnamed recording",
  "recorder.imports.progress": "{done} of {n} imported",
  "recorder.imports.resume": "Resume",
  "recorder.imports.retry": "Retry",
  "recorder.imports.cancel": "Cancel",
  "recorder.imports.status.running": "Running",
  "recorder.imports.status.paused": "Paused",
  "recorder.imports.status.completed": "Done",
  "recorder.imports.status.completed_with_errors": "Done with problems",
  "recorder.imports.status.canceled": "Canceled",
  "recorder.imports.step.download": "Download",
  "recorder.imports.step.import": "Import",
  "recorder.imports.step.transcription": "Transcript",
  "recorder.imports.step.cleanup": "Original",
  "recorder.imports.download.pending": "waiting",
  "recorder.imports.download.running": "in progress",
  "recorder.imports.download.saved": "saved",
  "recorder.imports.download.failed": "failed",
  "recorder.imports.download.skipped": "skipped",
  "recorder.imports.import.pending": "waiting",
  "recorder.imports.import.running": "in progress",
  "recorder.imports.import.imported": "done",
  "recorder.imports.import.failed": "failed",
  "recorder.imports.import.skipped": "skipped",
  "recorder.imports.transcription.pending": "waiting",
  "recorder.imports.transcription.running": "in progress",
  "recorder.imports.transcription.completed": "done",
  "recorder.imports.transcription.failed": "failed",
  "recorder.imports.transcription.skipped": "not requested",
  "recorder.imports.transcription.queued": "queued",
  "recorder.imports.transcription.checking": "checking the audio",
  "recorder.imports.transcription.transcribing": "transcribing",
  "recorder.imports.transcription.diarizing": "identifying speakers",
  "recorder.imports.transcription.summarizing": "writing notes",
  "recorder.imports.transcription.waiting_for_model": "waiting for a speech model",
  "recorder.imports.cleanup.deleted": "deleted from the recorder",
  "recorder.imports.cleanup.not_attempted": "kept on the recorder",
  "recorder.imports.cleanup.failed": "the recorder refused to delete it",
  "recorder.imports.cleanup.unknown": "check the recorder",
  "recorder.deletion.heading": "Delete from the recorder",
  "recorder.deletion.start": "Delete from the recorder…",
  "recorder.deletion.startCount": "Delete from the recorder ({n})…",
  "recorder.deletion.pick": "Choose for deletion from the recorder",
  "recorder.deletion.intro": "Nothing is deleted until you confirm. Each saved copy is checked against its original again right before the original is deleted.",
  "recorder.deletion.verified": "A verified copy is on this computer",
  "recorder.deletion.unverified": "No verified copy on this computer: deleting it loses this recording",
  "recorder.deletion.acknowledge": "I understand that recordings without a verified copy are lost for good",
  "recorder.deletion.confirm": "Delete originals ({n})",
  "recorder.deletion.close": "Keep them",
  "recorder.deletion.running": "Deleting from the recorder…",
  "recorder.deletion.done": "Deletion finished",
  "recorder.deletion.status.deleted": "deleted from the recorder",
  "recorder.deletion.status.failed": "kept on the recorder: it could not be deleted safely",
  "recorder.deletion.status.unknown": "check the recorder: the deletion could not be confirmed",
  "recorder.deletion.status.not_attempted": "kept on the recorder",
  'app.name': 'Vesperlyn',
  'nav.label': 'Sections', 'nav.skip': 'Skip to content',
  'nav.library': 'Library', 'nav.record': 'Record', 'nav.trash': 'Trash', 'nav.models': 'Models', 'nav.settings': 'Settings',
  'nav.recorder': 'Voice recorder',
  'recorder.heading': 'Voice recorder', 'recorder.scan': 'Scan for recorders', 'recorder.disconnect': 'Disconnect',
  'recorder.found': 'Recorders nearby', 'recorder.connect': 'Connect', 'recorder.unnamed': 'Unnamed recorder',
  'recorder.signal': 'Signal {n} dBm', 'recorder.noSignal': 'Signal unknown',
  'recorder.phase.disconnected': 'Not connected', 'recorder.phase.connecting': 'Connecting…', 'recorder.phase.connected': 'Connected',
  'recorder.phase.ready': 'Connected and ready', 'recorder.phase.auth_required': 'This recorder asks for its binding key',
  'recorder.phase.capturing': 'Connected; the recorder is recording. End the recording on the device to download',
  'recorder.key': 'Binding key', 'recorder.keyHint': 'The key the recorder was bound with (1–16 letters or digits).', 'recorder.bind': 'Bind',
  'recorder.device': 'Recorder', 'recorder.storage': 'Storage', 'recorder.storageFree': '{free} free of {total}',
  'recorder.battery': 'Battery', 'recorder.unknown': 'Not reported',
  'recorder.copyDiagnostics': 'Copy diagnostics', 'recorder.diagnosticsCopied': 'Diagnostics copied', 'recorder.copyFailed': 'Could not copy the diagnostics',
  'firmware.heading': 'Firmware update',
  'firmware.installed': 'Installed version',
  'firmware.offered': 'Offered version',
  'firmware.checked': 'Version found after the update',
  'firmware.phase.idle': 'No firmware package chosen',
  'firmware.phase.analyzing': 'Checking the firmware package…',
  'firmware.phase.ready': 'Ready to update',
  'firmware.phase.blocked': 'The update cannot start yet',
  'firmware.phase.failed': 'The update did not start',
  'firmware.phase.canceled': 'The update was cancelled',
  'firmware.phase.preparing': 'Preparing the update…',
  'firmware.phase.transferring': 'Sending the firmware to the recorder…',
  'firmware.phase.staged_ack': 'The recorder received the firmware',
  'firmware.phase.finalizing': 'Finishing the write…',
  'firmware.phase.awaiting_verification': 'Waiting for the firmware check',
  'firmware.phase.verifying': 'Checking the recorder’s firmware…',
  'firmware.phase.succeeded': 'The firmware was updated',
  'firmware.phase.recovered_unverified': 'The recorder runs the new firmware; the update could not be proven',
  'firmware.phase.uncertain': 'The result of the last update is uncertain',
  'firmware.sent': '{done} of {total} sent',
  'firmware.uncertain': 'The last firmware update was interrupted. Other recorder work stays paused until the recorder’s firmware has been checked.',
  'firmware.awaiting': 'The firmware was sent. Check the recorder’s firmware to finish the update.',
  'firmware.key': 'Binding key (if the recorder asks)',
  'firmware.verify': 'Check firmware',
  'firmware.choose': 'Choose package…',
  'firmware.start': 'Update firmware',
  'firmware.cancel': 'Cancel',
  'firmware.reset': 'Clear',
  'firmware.dialog': 'Choose a firmware package',
  'firmware.confirm': 'Update the recorder’s firmware to {version}? Keep the recorder close and charged until the update has finished.',
  'firmware.code.other': 'The firmware update could not continue',
  'firmware.code.recorder_not_connected': 'Connect the recorder first',
  'firmware.code.recorder_not_ready': 'The recorder is not ready yet',
  'firmware.code.recorder_busy': 'The recorder is busy with other work',
  'firmware.code.recorder_recording': 'The recorder is recording',
  'firmware.code.recorder_disconnected': 'The recorder disconnected',
  'firmware.code.battery_low': 'The recorder’s battery is too low',
  'firmware.code.package_target_unsupported': 'This package has no firmware for the recorder',
  'firmware.code.package_conversion_required': 'This package has to be converted before it can be sent',
  'firmware.code.package_not_ota': 'This package cannot be sent over Bluetooth',
  'firmware.code.ota_board_missing': 'This package does not say which recorder it is for',
  'firmware.code.unrecognized_package': 'Vesperlyn does not recognise this package',
  'firmware.code.factory_source_unrecognized': 'Vesperlyn does not recognise this package',
  'firmware.code.firmware_package_corrupt': 'The firmware package is damaged',
  'firmware.code.firmware_package_unavailable': 'The firmware package could not be read',
  'firmware.code.firmware_package_changed': 'The firmware package changed on disk; choose it again',
  'firmware.code.firmware_upgrade_no_package': 'Choose a firmware package first',
  'firmware.code.firmware_upgrade_confirmation_required': 'Confirm the update first',
  'firmware.code.firmware_upgrade_confirmation_stale': 'The recorder or the package changed; confirm again',
  'firmware.code.firmware_upgrade_device_unavailable': 'The recorder cannot be reached',
  'firmware.code.firmware_upgrade_operation_in_progress': 'A firmware update is already running',
  'firmware.code.firmware_upgrade_verification_required': 'Check the recorder’s firmware first',
  'firmware.code.firmware_upgrade_verification_not_required': 'There is no update to check',
  'firmware.code.firmware_upgrade_cancelled': 'The update was cancelled',
  'firmware.code.firmware_receiver_profile_mismatch': 'The recorder model does not match the recorder',
  'firmware.code.firmware_recovery_required': 'An earlier update must be checked first',
  'firmware.code.firmware_recovery_record_invalid': 'The record of the last update could not be read',
  'firmware.code.firmware_recovery_record_unavailable': 'Vesperlyn cannot keep the update’s record in its data folder',
  'firmware.code.firmware_fresh_session_required': 'Reconnect the recorder, then check again',
  'firmware.code.firmware_same_device_not_found': 'The same recorder was not found',
  'firmware.code.firmware_binding_key_invalid': 'The recorder refused its binding key',
  'firmware.code.firmware_binding_key_required': 'The recorder asks for its binding key: enter it and check again',
  'firmware.code.firmware_version_mismatch': 'The recorder reports a different firmware version',
  'firmware.code.firmware_version_unproven': 'The recorder already had this version; the update could not be proven',
  'firmware.code.firmware_ota_timeout': 'The recorder stopped answering during the transfer',
  'firmware.transport': 'Send the firmware over', 'firmware.transport.ble': 'Bluetooth', 'firmware.transport.usb': 'USB cable',
  'firmware.usb.devices': 'Recorders on USB', 'firmware.usb.device': 'Recorder on USB', 'firmware.usb.deviceNumbered': 'Recorder on USB {n}',
  'firmware.usb.chosen': 'Chosen', 'firmware.usb.none': 'No recorder on USB', 'firmware.usb.authorize': 'Allow access',
  'firmware.usb.checkedLabel': 'Check', 'firmware.usb.readBack': 'Read back from the recorder: matches the package',
  'firmware.usb.confirm': 'Update the recorder’s firmware to {version} over the USB cable? Leave the recorder plugged in and unused, and keep the computer on power, until the update has finished.',
  'firmware.code.usb_package_unsupported': 'This package cannot be written over USB',
  'firmware.code.usb_device_required': 'Connect the recorder with its USB cable and choose it',
  'firmware.code.usb_device_ambiguous': 'More than one recorder is on USB: leave only one plugged in',
  'firmware.code.usb_device_changed': 'A different recorder is on USB now; choose it again',
  'firmware.code.usb_provisioning_required': 'The system does not let Vesperlyn open the recorder on USB yet. Install Vesperlyn’s device rule for the recorder (the installer does it; an administrator can add it to the system’s udev rules), then unplug the recorder and plug it in again.',
  'firmware.code.usb_authorization_required': 'Allow access to the recorder on USB first',
  'firmware.code.usb_attachment_required': 'Waiting for the recorder on USB; if it does not appear, plug it in again',
  'firmware.code.usb_authorization_failed': 'The system refused access to the recorder on USB',
  'firmware.code.usb_platform_unsupported': 'Updates over USB are not available on this system',
  'firmware.code.usb_os_version_unsupported': 'Updates over USB are not available on this system',
  'firmware.code.usb_library_unavailable': 'Updates over USB are not available in this installation',
  'firmware.code.usb_idle_confirmation_required': 'Confirm the update first',
  'firmware.code.usb_power_confirmation_required': 'Confirm the update first',
  'firmware.code.usb_transport_failed': 'The USB connection to the recorder failed',
  'firmware.code.usb_release_required': 'Unplug the recorder and plug it in again before the next try',
  'firmware.code.usb_layout_mismatch': 'The recorder’s memory does not match this firmware',
  'firmware.code.usb_readback_failed': 'The firmware read back from the recorder does not match the package',
  'firmware.code.usb_recovery_required': 'The write over USB was interrupted: check the recorder’s firmware',
  'firmware.code.usb_backup_failed': 'Vesperlyn cannot keep the update’s record in its data folder',
  'recorder.firmware': 'Firmware', 'recorder.phase.scanning': 'Looking for recorders…',
  'recorder.bluetoothUnavailable': 'Bluetooth is not available on this computer, so recorders cannot be found. Turn Bluetooth on or connect an adapter, then scan again.',
  'recorder.scanFailed': 'The search for recorders stopped before it finished. Scan again.',
  'recorder.noneFound': 'No recorder was found nearby. Turn the recorder on, keep it close and scan again.',
  'recorder.files': 'Files on the recorder', 'recorder.listing': 'Reading the file list…', 'recorder.noFiles': 'No files on the recorder',
  'recorder.fileCount': { one: '{n} file', other: '{n} files' }, 'recorder.readAt': 'Read {date}',
  'status.heading': 'Status', 'status.language': 'Interface language',
  'status.connecting': 'Connecting…', 'status.system': 'system', 'status.systemTag': '(system: {tag})',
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
  'merge.action': 'Merge', 'merge.cancel': 'Cancel merge', 'merge.needTwo': 'Select at least two recordings to merge',
  'merge.tooMany': 'Merge at most 64 recordings at once', 'merge.unavailable': 'A selected recording cannot be merged',
  'merge.oneFolder': 'Merge recordings from one folder only', 'merge.running': 'Merging {n} recordings…', 'merge.done': 'Merged',
  'merge.sources': 'Merged from', 'merge.sourceMissing': 'No longer available', 'merge.sourceTrashed': 'In Trash',
  'merge.sourceNoAudio': 'Audio missing', 'merge.sourceChanged': 'Changed since the merge', 'merge.sourceCurrent': 'Unchanged',
  'merge.staleNote': 'Some sources changed since this recording was merged.', 'merge.currentNote': 'The sources have not changed since the merge.',
  'merge.update': 'Update from sources', 'merge.updateCopy': 'Create an updated copy', 'merge.updating': 'Updating from the sources…',
  'merge.updated': 'Updated from the sources',
  'merge.copied': 'An updated copy was saved as a new recording. This one is unchanged.',
  'merge.openCopy': 'Open the copy',
  'import.button': 'Import audio or video…', 'import.drop': 'Drop audio or video files to import them',
  'import.progress': 'Importing {name} · {pct}', 'import.cancel': 'Cancel import', 'import.done': 'Imported {name}',
  'import.cancelled': 'Import of {name} cancelled', 'import.listRunning': 'Importing: {done} of {n} done', 'import.listDone': 'Imported {ok} of {n}', 'import.listFailed': 'Imported {ok} of {n}; {failed} could not be imported', 'import.refused': 'Could not import {name}: {reason}',
  'import.notMedia': 'This file is not audio or video', 'import.empty': 'This file is empty', 'import.missing': 'This file does not exist',
  'import.duplicateName': 'A recording with this file name is already in the library or in Trash. Rename the file and import it again.',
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
  'detail.mergedSpeakersLost': { one: 'The speaker names of {titles} were not carried into this merged recording: the program could not match that audio exactly here. The original recording keeps its names.',
    other: 'The speaker names of {titles} were not carried into this merged recording: the program could not match their audio exactly here. The original recordings keep their names.' },
  'detail.quotedTitle': '“{title}”',
  'detail.merge': 'Merge', 'detail.speakerN': 'Speaker {n}', 'detail.noSpeakers': 'No speakers identified',
  'detail.speakersUnavailable': 'Speakers were not told apart: this build carries no verified speaker models. Everything else works without them: the transcript can be read, searched, edited and exported, and notes written from it.',
  'detail.speakersWaiting': 'Speakers will be identified once the speaker models are installed.',
  'detail.speakersRunning': 'Identifying speakers…',
  'detail.speakersFailed': 'Speakers could not be identified. Process the recording again to retry.',
  'detail.notes': 'Notes', 'detail.noNotes': 'No notes yet', 'detail.editNotes': 'Edit notes', 'detail.saveNotes': 'Save notes',
  'detail.sources': 'Sources', 'detail.citation': 'Source {n}: line at {time}', 'detail.exports': 'Export',
  'redaction.heading': 'Personal data', 'redaction.check': 'Check the transcript', 'redaction.checking': 'Looking for personal data…',
  'redaction.preview': 'Preview redacted copy', 'redaction.export': 'Export redacted copy…', 'redaction.exported': 'Redacted copy exported.',
  'redaction.save': 'Save choices', 'redaction.saved': 'Choices saved.',
  'redaction.saveFirst': 'Save your choices first: the redacted copy hides only what is saved.',
  'redaction.checkFirst': 'Check the transcript and save your choices first: nothing is chosen to hide yet.',
  'redaction.noTranscript': 'This recording has no transcript yet, so there is nothing to check or hide. Transcribe it first.',
  'redaction.notesHeading': 'Personal data in the notes', 'redaction.checkNotes': 'Check the notes',
  'redaction.checkNotesFirst': 'Check the notes and save your choices first: nothing is chosen to hide in them yet.',
  'redaction.noNotes': 'This recording has no notes yet, so there is nothing to check or hide.',
  'redaction.notesFile': 'Markdown notes',
  'redaction.none': 'Nothing found. Automatic checks can miss things; read the export before sharing it.',
  'redaction.found': { one: '{n} item found; automatic checks can miss things. Check what should be hidden.', other: '{n} items found; automatic checks can miss things. Check what should be hidden.' },
  'translation.heading': 'Translation', 'translation.target': 'Language', 'translation.layout': 'Show',
  'translation.language.en': 'English', 'translation.language.zh': 'Chinese (Simplified)',
  'translation.sideBySide': 'Side by side', 'translation.translationOnly': 'Translation only',
  'translation.start': 'Translate', 'translation.again': 'Translate again',
  'translation.status.pending': 'Waiting to translate…', 'translation.status.running': 'Translating…',
  'translation.status.ready': 'Translation ready.', 'translation.status.failed': 'The translation could not be finished.',
  'translation.status.stale': 'The transcript changed; translating again…',
  'translation.lines': { one: '{n} line done', other: '{n} lines done' },
  'translation.exportText': 'Export translation…', 'translation.exportBilingual': 'Export both languages…',
  'translation.exportSubtitles': 'Export translated subtitles…', 'translation.exported': 'Translation exported.',
  'translation.incomplete': 'Some lines of the transcript have no translation; an empty line never gets one. Remove empty lines from the transcript or translate again, then export.',
  'redaction.category.person': 'People', 'redaction.category.contact.phone': 'Phone numbers', 'redaction.category.contact.email': 'Email addresses',
  'redaction.category.contact.social': 'Social accounts', 'redaction.category.address.full': 'Addresses', 'redaction.category.identifier.government': 'ID numbers',
  'redaction.category.identifier.financial': 'Account numbers', 'redaction.category.credential.secret': 'Secrets', 'redaction.category.credential.token': 'Tokens',
  'redaction.category.url.private': 'Private links', 'redaction.category.organization': 'Organizations', 'redaction.category.money': 'Amounts',
  'redaction.category.custom': 'Custom terms', 'redaction.category.other': 'Other items',
  'redactionEditor.open': 'Edit the copy', 'redactionEditor.heading': 'Redacted copy, by block', 'redactionEditor.opening': 'Opening the copy…',
  'redactionEditor.undo': 'Undo', 'redactionEditor.redo': 'Redo', 'redactionEditor.preview': 'Preview edited copy',
  'redactionEditor.rebase': 'Use the current recording', 'redactionEditor.block': 'Text of this part of the copy', 'redactionEditor.titleBlock': 'File name and title', 'redactionEditor.orphan': 'Your edit of a part the copy no longer has', 'redactionEditor.dropOrphan': 'Drop this edit',
  'redactionEditor.reset': 'Undo my edit of this part', 'redactionEditor.useAutomatic': 'Use the new copy', 'redactionEditor.keepMine': 'Keep my edit',
  'redactionEditor.blockConflict': 'The hidden items changed after you edited this part.',
  'redactionEditor.blockError': 'This edit brings back a hidden item. Change the edit, or keep that item in the review first.',
  'redactionEditor.stale': 'The recording changed since this copy was made (its title or its transcript). Use the current recording to go on.',
  'redactionEditor.autoError': 'The hidden items cannot be applied to this copy. Change the choices in the review.',
  'redaction.choiceGone': 'Something chosen to hide is no longer where it was chosen. Check again and save your choices: the copy is made from them.',
  'redactionEditor.blockErrors': 'Some edits bring back hidden items. Fix them before the preview.',
  'redactionEditor.conflicts': 'Some parts need a decision before the preview.',
  'redactionEditor.ready': 'Edit any part; the preview shows the file as it will be written.',
  'detail.exported': 'Saved {path}', 'detail.reveal': 'Show in folder', 'detail.exporting': 'Exporting…',
  'detail.bookmarks': 'Bookmarks', 'detail.notFound': 'This recording is no longer available',
  'export.md': 'Markdown', 'export.txt': 'Text', 'export.srt': 'Subtitles (SRT)', 'export.mindmap': 'Mind map', 'export.pdf': 'PDF', 'export.audio': 'Audio',
  'export.dialog': 'Export {title}',
  'record.heading': 'New recording', 'record.microphone': 'Microphone', 'record.systemAudio': 'Record system audio',
  'record.micDefault': 'System default', 'record.micOff': 'No microphone', 'record.start': 'Start recording', 'record.stop': 'Stop',
  'record.pause': 'Pause', 'record.resume': 'Resume', 'record.mark': 'Add bookmark', 'record.note': 'Note',
  'record.noteSave': 'Save note', 'record.elapsed': 'Elapsed', 'record.levels': 'Input levels', 'record.mic': 'Microphone',
  'record.system': 'System audio', 'record.live': 'Live transcript', 'record.liveOff': 'Live transcript is off', 'record.liveBeforeStart': 'The live transcript can be switched on once a recording has started.',
  'record.idle': 'Ready to record', 'record.marked': 'Bookmark added',
  'record.cannotStart': 'Recording cannot start:', 'record.devicesAgain': 'Check the audio devices again',
  'record.phaseStarting': 'Starting…', 'record.phaseRecording': 'Recording', 'record.phasePaused': 'Paused',
  'record.phaseSaving': 'Saving…', 'record.phaseSaveFailed': 'The recording could not be saved. Its audio remains on disk.',
  'record.retrySave': 'Retry saving',
  'models.heading': 'Models', 'models.speech': 'Speech recognition', 'models.ai': 'Language models', 'models.runtime': 'Runtime',
  'models.download': 'Download', 'models.cancel': 'Cancel', 'models.remove': 'Remove', 'models.installed': 'Installed',
  'models.verifying': 'Verifying', 'models.notInstalled': 'Not installed', 'models.size': 'Size', 'models.refresh': 'Check again',
  'models.none': 'No models in this list', 'models.runtimeReady': 'Installed, version {version}', 'models.runtimeInstalled': 'Installed', 'models.runtimeAbsent': 'Not installed', 'models.runtimeSpeech': 'Speech recognition', 'models.runtimeAi': 'Language models',
  'models.guidanceSpeech': 'To transcribe recordings, download {name} ({size}) below.', 'models.guidanceNotes': 'To write notes, download {name} ({size}) below.',
  'analytics.heading': 'Usage statistics', 'analytics.toggle': 'Share anonymous usage statistics',
  'analytics.intro': 'When on, the app counts which features you use, such as recordings, imports, exports and model downloads. It never includes your recordings, transcripts or notes. It stays off until you turn it on.',
  'analytics.loading': 'Checking usage statistics…', 'analytics.on': 'Usage statistics are on.', 'analytics.off': 'Usage statistics are off.',
  'analytics.attention': 'Usage statistics are off. Choose whether to share them.',
  'analytics.policyOff': 'Usage statistics are turned off for this version of the app.',
  'analytics.unavailable': 'Usage statistics are not available right now.', 'analytics.applying': 'Applying…',
  'analytics.error.analytics_disabled_by_policy': 'Usage statistics are turned off for this version of the app.',
  'analytics.error.analytics_unavailable': 'Usage statistics are not available right now.',
  'analytics.error.analytics_apply_failed': 'The setting could not be applied, so usage statistics stay off. Try again later.',
  'analytics.error.analytics_save_failed': 'The setting could not be saved. Check that the app can write to its data folder and try again.',
  'analytics.error.other': 'The setting could not be changed. Try again.',
  'diag.heading': 'Diagnostics', 'diag.intro': 'Prepare a diagnostics ZIP for support. It holds states, counts, times and digests, never the text of your recordings, and their audio and video only if you include them.',
  'diag.scope': 'Time span', 'diag.scope.24h': 'Last 24 hours', 'diag.scope.7d': 'Last 7 days',
  'diag.redact': 'Also remove personal details', 'diag.preview': 'Check what it holds', 'diag.export': 'Save ZIP…',
  'diag.size': 'Estimated size', 'diag.recordings': 'Recordings', 'diag.tasks': 'Tasks', 'diag.omittedSentence': { one: 'The report notes {n} part it could not include, each with the reason.', other: 'The report notes {n} parts it could not include, each with the reason.' },
  'diag.previewing': 'Preparing the ZIP…', 'diag.ready': 'The ZIP is ready to save.', 'diag.exporting': 'Saving…',
  'diag.exported': 'Saved to {path}', 'diag.dialog': 'Save diagnostics', 'diag.zip': 'ZIP archive',
  'diag.media': 'Also include the recordings\' original audio and video (not redacted)', 'diag.mediaCount': 'Media files',
  'diag.reports': 'Allow error reports that include transcripts and audio',
  'diag.reportsHint': 'When processing fails, a report with that recording\'s transcript and audio is prepared for support and kept on this computer; the choice applies from the next start.',
  'settings.heading': 'Settings', 'settings.autoTranscribe': 'Transcribe new recordings automatically',
  'settings.autoSummarize': 'Write notes automatically after transcription', 'settings.transcriptionLanguage': 'Transcription language',
  'settings.summaryLanguage': 'Notes language', 'settings.interfaceLanguage': 'Interface language',
  'settings.followInterface': 'Same as the interface', 'settings.auto': 'Detect automatically', 'settings.saved': 'Settings saved',
  'whatsNew.current': 'A calmer library that stays quick with thousands of recordings, transcripts you can correct in place, and notes whose sources take you to the moment they cite.',
  'settings.whatsNew': 'What’s new', 'settings.version': 'Version {v}', 'settings.markSeen': 'Mark as read',
  'lang.system': 'System language', 'lang.en': 'English', 'lang.ru': 'Русский', 'lang.zh-CN': '简体中文',
  // The languages the speech models transcribe, by their codes.
  'speechLang.zh': 'Chinese', 'speechLang.en': 'English', 'speechLang.ja': 'Japanese', 'speechLang.ko': 'Korean',
  'speechLang.de': 'German', 'speechLang.fr': 'French', 'speechLang.es': 'Spanish', 'speechLang.ru': 'Russian',
  'settings.commonLanguages': 'Languages you speak', 'settings.commonLanguagesHint': 'Choose 1 to 8; they come first in the transcription language.',
  'settings.common.notList': 'These languages could not be saved. Choose them again.',
  'settings.common.count': 'Choose from 1 to 8 languages.',
  'settings.common.notCode': 'One of these languages is not known to the app. Choose them again.',
  'settings.common.notOffered': 'None of the speech models transcribes this language.',
  'notice.recordingSaved': 'The recording was saved', 'notice.dismiss': 'Dismiss',
  'notice.notesReady': 'The notes of “{title}” are ready', 'notice.notesReadyUntitled': 'The notes are ready',
  'error.shell': 'The application shell is not available', 'error.view': 'This view could not be opened', 'error.listForm': 'The recordings list has an unexpected form',
  'speakers.listen': 'Listen', 'speakers.listenTo': 'Listen to {name}', 'speakers.noClip': 'Nothing to play for this speaker',
  'speakers.notLinked': 'Not linked to a person', 'speakers.linkTo': 'Person for {name}', 'speakers.enrol': 'Save voice…',
  'speakers.enrolVoice': "Save {name}'s voice", 'speakers.enrolTitle': "Save {name}'s voice",
  'speakers.enrolHint': 'Listen to the excerpts, tick 5 to 30 seconds in which only this person speaks, then name the person. Later recordings will recognise them.',
  'speakers.person': 'Person', 'speakers.newPerson': 'A new person', 'speakers.newName': 'Name of the new person',
  'speakers.confirm': 'I listened to the ticked excerpts and only this person speaks in them', 'speakers.saveVoice': 'Save voice',
  'speakers.selected': 'Selected: {time}', 'speakers.play': 'Play', 'speakers.playExcerpt': 'Play excerpt {n}',
  'speakers.excerpt': 'Excerpt {n} ({time})', 'speakers.noExcerpts': 'No clean excerpts are available for this speaker.',
  'speakers.chooseSeconds': 'Tick 5 to 30 seconds of excerpts', 'speakers.choosePerson': 'Choose a person or enter a name',
  'speakers.noSpeakerModels': 'Speakers cannot be told apart in this build: it carries no verified speaker models. Transcripts, notes, search and exports work without them.',
  'speakers.mergedRecording': 'Voices cannot be saved from a merged recording. Use one of its original recordings.',
  'speakers.audioUnavailable': "This recording's processed audio is missing or changed; process it again.",
  'speakers.confirmFirst': 'Confirm that you listened to the excerpts',
  'common.close': 'Close', 'common.loading': 'Loading…', 'common.retry': 'Try again', 'common.ok': 'OK', 'common.cancel': 'Cancel',
  'phase.stopping': 'Stopping…',
  'value.unknown': 'Unknown', 'status.draft': 'Not transcribed', 'common.notAvailable': 'Not available yet',
  'common.updateDraining': 'Vesperlyn is getting ready to install an update. Try again once it has restarted.',
  'error.failed': 'This could not be done.', 'settings.about': 'About',
  'updates.heading': 'Updates',
  'updates.check': 'Check for updates',
  'updates.prepare': 'Download the update',
  'updates.restartAsk': 'The update is ready. Restart Vesperlyn now to install it?',
  'updates.restartNow': 'Restart now',
  'updates.restartLater': 'Later',
  'updates.restartQuit': 'An update is waiting. Install it now as Vesperlyn quits?',
  'updates.required': 'Version {version} is required. Check for updates to download and install it.',
  'updates.noticeOffer': 'Vesperlyn {version} is available.',
  'updates.noticeLater': 'Not now',
  'updates.state.idle': 'You have Vesperlyn {current}.',
  'updates.state.checking': 'Checking for updates…',
  'updates.state.up_to_date': 'Vesperlyn is up to date.',
  'updates.state.available': 'Version {version} is available.',
  'updates.state.downloading': 'Downloading version {version}…',
  'updates.state.verifying': 'Checking the downloaded update…',
  'updates.state.ready': 'Version {version} is ready to install.',
  'updates.state.waiting': 'Waiting for the restart to install version {version}.',
  'updates.state.recovering': 'An update is being completed.',
  'updates.state.succeeded': 'The update was installed.',
  'updates.state.cancelled': 'The download was stopped.',
  'updates.state.failed': 'The update did not complete.',
  'updates.notInBuild': 'Updates are not available in this build: it has no update service to ask. A newer version is installed the way this one was.',
  'updates.unreachable': 'The update service could not be reached. Check the internet connection and try again.',
  'updates.error.update_candidate_missing': 'Check for updates first.',
  'updates.error.update_helper_missing': 'This installation cannot update itself.',
  'updates.error.update_install_blocked': 'The update cannot start now.',
  'updates.error.update_state_unavailable': 'The update service is not ready.',
  'updates.error.update_download_failed': 'The download did not complete.',
  'updates.error.update_install_failed': 'The update could not be installed.',
  'updates.error.other': 'The update service could not be reached.',
  "updates.installNow": "Install now",
  "updates.cancelDownload": "Stop the download",
  "updates.stopHandoff": "Stop the update",
  "updates.auto": "Download and install updates automatically",
  "updates.installHeld": "The update installs once the recording and processing under way are done.",
  "updates.error.update_platform_unsupported": "This installation cannot update itself automatically.",
  "updates.error.update_preferences_invalid": "The update setting could not be changed.",
  "mcp.copy": "Copy the configuration for an AI client",
  "mcp.copyManual": "Configuration for an AI client",
  "mcp.copied": "Configuration copied. Paste it into your AI client's MCP settings.",
  "mcp.copyFailed": "The configuration could not be copied. Select the text below and copy it.",
  "libraryFolder.heading": "Library folder",
  "libraryFolder.intro": "Your recordings, transcripts and notes are kept in one folder. You can move them to another one; the move takes effect when Vesperlyn starts again.",
  "libraryFolder.move": "Move the library to another folder…",
  "libraryFolder.dialogTitle": "Choose a folder for the library",
  "libraryFolder.dialogExplanation": "Choose an empty folder. The library moves there when Vesperlyn starts again.",
  "libraryFolder.dialogConfirm": "Use this folder",
  "libraryFolder.moved": "The library moves to {path} when Vesperlyn starts again.",
  "libraryFolder.error.blocked": "The library cannot move while a recording or its processing is under way. Try again when it is done.",
  "libraryFolder.error.unavailable": "The library cannot be moved in this installation.",
  "libraryFolder.error.folder_not_empty": "That folder is not empty. Choose an empty folder.",
  "libraryFolder.error.failed": "The library could not be moved to that folder. Choose another one.",
  "libraryFolder.error.other": "The library could not be moved.",
  "settings.website": "Open Vesperlyn's website",
  "settings.websiteFailed": "The website could not be opened in your browser.",
  "models.hardwareMachine": "This computer: {memory} of memory, {n} processor threads.",
  "models.hardwareTier.unsupported": "It cannot run local language models.",
  "models.hardwareTier.constrained": "It can run local language models, slowly or the smaller ones.",
  "models.hardwareTier.full": "It can run the local language models.",
  "models.spaceShort": "Not enough free space for this model: it needs {size}, and {free} is free.",
  "models.openStorage": "Open the data folder",
  "models.openStorageFailed": "The folder could not be opened.",
  "models.projectPage": "Model page",
  "models.projectPageNone": "This model has no page to open.",
  "models.projectPageFailed": "The page could not be opened in your browser.",
  'crash.heading': 'Crash reports',
  'crash.intro': 'Reports of crashes stay on this computer until you choose to send them.',
  'crash.send': 'Send crash reports',
  'crash.sent': 'Crash reports sent: {n}.',
  'crash.none': 'No crash reports were waiting.',
  'crash.failed': 'The crash reports could not be sent.',
  'crash.waiting': 'Crash reports waiting to be sent: {n}.',
  'crash.noneWaiting': 'No crash reports are waiting to be sent.',
  'cloud.heading': 'Cloud AI connections',
  'cloud.intro': 'Connect your own account at a cloud AI service to write notes with its model. The key is kept in the system keyring, never in your recordings.',
  'cloud.storeMissing': 'The system keyring is not available, so a cloud key cannot be saved.',
  'cloud.none': 'No cloud connections yet.', 'cloud.name': 'Connection name', 'cloud.protocol': 'Service type',
  'cloud.address': 'Service address', 'cloud.key': 'API key', 'cloud.add': 'Add connection', 'cloud.saved': 'Connection saved.',
  'cloud.keySaved': 'Key saved (••••)', 'cloud.keyMissing': 'No key saved', 'cloud.remove': 'Remove',
  'cloud.modelName': 'Model name', 'cloud.modelId': 'Model identifier', 'cloud.addModel': 'Add model',
  'cloud.verify': 'Check model', 'cloud.verifying': 'Checking the model…', 'cloud.verified': 'Checked', 'cloud.notVerified': 'Not checked yet',
  'cloud.useForNotes': 'Use for notes', 'cloud.checkFirst': 'Check this model first: the check shows what it can do here.', 'cloud.notesFailed': 'The check did not confirm that this model can write notes, so it cannot be used for them. Check it again or choose another model.', 'cloud.questionsFailed': 'The check did not confirm that this model can answer questions, so it cannot be used for them. Check it again or choose another model.', 'cloud.usedForNotes': 'Writes the notes',
  'cloud.protocol.openai-chat': 'OpenAI-compatible chat', 'cloud.protocol.anthropic-messages': 'Anthropic messages',
  'cloud.protocol.openai-embeddings': 'OpenAI-compatible embeddings',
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
  'meeting.window': 'Vesperlyn Recording', 'meeting.title': '{app} is using the microphone',
  'meeting.ask': 'Record this meeting?', 'meeting.record': 'Record', 'meeting.later': 'Not now',
  'meeting.starting': 'Starting the recording…', 'meeting.replacing': 'A recording is already in progress.',
  'meeting.browser': 'A browser',
  'popover.window': 'Vesperlyn Quick Recording', 'popover.open': 'Open Vesperlyn',
  'mcp.activityMore': 'Show earlier activity', 'mcp.activityClear': 'Clear completed activity',
  'mcp.activityClearConfirm': 'Clear the completed activity from the history? Activity still in progress stays.',
  'mcp.activityCleared': 'Completed activity cleared.', 'mcp.activityExport': 'Export history',
  'mcp.activityExported': 'History exported to {path}',
  'mcp.event.mcp_disabled': 'Connections switched off', 'mcp.event.connection_revoked': 'A connection was removed',
  'mcp.event.history_cleared': 'Activity history cleared', 'mcp.event.other': 'Connection activity',
  'export.pdfFailed': 'Could not save the PDF. Try exporting again.', 'export.pdfBusy': 'Another PDF is being made. Try again when it is done.',
  'export.pdfTimeout': 'Making the PDF took too long. Try again.', 'export.pdfOriginalOnly': 'Only the notes themselves can be saved as a PDF.',
  'export.pdfLayoutUnsupported': 'These notes cannot be laid out as a PDF. Try another format.',
  'export.pdfTextAmbiguous': 'The text of the PDF could not be checked. Try another format.',
  'library.emptyHint': 'Record a meeting or import audio or video to begin. You can also drop files here.',
  'library.recordCta': 'Start a recording', 'record.liveShow': 'Show the live transcript', 'record.indicator': 'Recording · {time}',
  'models.linkModels': 'Open Models',
  'record.liveBusy': 'The live transcript cannot be switched right now. Try again in a moment.',
  'record.liveStale': 'This recording has already ended.', 'record.liveFailed': 'The live transcript could not be switched.',
  'record.liveCloud': 'Live transcription with the cloud model starts only with a recording, not in the middle of one. This recording can be transcribed after Stop; the next one starts with its live transcript when the model is allowed in Settings.',
  'models.started': 'Download requested…', 'models.speechMissing': 'The speech model is not downloaded yet. Download it in Models.',
  'models.forSearch': 'Finds passages across your recordings', 'models.forNotes': 'Writes notes and answers questions',
  'models.askOnly': 'Answers questions only; not used for notes',
  'models.languageMissing': 'The local language model is not downloaded yet. Download it in Models.',
  'models.engineMissing': 'The speech recognition engine is not installed. Install it in Models.',
  'models.downloadOffline': 'The download server cannot be reached. Check the internet connection, then try again; what was already saved is kept.',
  'models.engineNotOffered': 'This build has no speech recognition engine for this computer, so speech models cannot be installed yet.',
  'models.llmEngineNotOffered': 'This build has no language model engine for this computer, so language models cannot be installed yet.',
  'models.downloadFailed': 'The model could not be downloaded. Try again; what was already saved is kept.',
  'models.engineDamaged': 'The speech recognition engine is damaged. Install it again in Models.',
  'models.engineNoStart': 'The speech recognition engine could not start. Try again.',
  'models.engineYields': 'Transcription waits until the recording ends.',
  'models.speechMissingNamed': 'The speech model “{name}” is not downloaded yet. Download it in Models.',
  'nav.assistant': 'Kelm AI', 'assistant.heading': 'Kelm AI', 'assistant.scope': 'Ask about', 'assistant.scopeAll': 'All recordings',
  'assistant.clear': 'New chat', 'assistant.question': 'Your question',
  'assistant.placeholder': 'Ask about what was said in your recordings…', 'assistant.ask': 'Ask', 'assistant.stop': 'Stop',
  'assistant.attach': 'Attach media…', 'assistant.attachDialog': 'Attach audio or an image', 'assistant.you': 'You',
  'assistant.name': 'Kelm AI', 'assistant.thinking': 'Thinking…', 'assistant.stopped': 'Stopped.',
  'assistant.noMatch': 'There are no recordings to answer from yet.', 'assistant.sources': 'Sources',
  'assistant.fromNotes': 'from the notes', 'assistant.empty': 'Ask a question about your recordings. The answer names the lines it rests on.',
  'assistant.removeAttachment': 'Remove attachment', 'assistant.attachment': 'Attachment',
  'assistant.stage.received': 'Reading the question…', 'assistant.stage.reading': 'Gathering the recordings…',
  'assistant.stage.classifying': 'Understanding the question…', 'assistant.stage.plan': 'Planning the answer…',
  'assistant.stage.retrieval': 'Searching the recordings…', 'assistant.stage.materials': 'Choosing the passages…',
  'assistant.stage.context': 'Starting the local model…', 'assistant.stage.generating': 'Writing the answer…',
  'assistant.stage.validating': 'Checking the sources…', 'assistant.stage.waiting': 'Waiting for other work to finish…',
  'assistant.stage.waiting-realtime': 'Waiting until the recording ends…',
  'assistant.scopeOne': 'One recording', 'assistant.recording': 'Recording',
  'assistant.noNotes': 'Questions about one recording rest on its saved notes. Make notes for this recording first.',
  'nav.memory': 'Memory', 'memory.heading': 'Memory',
  'memory.intro': 'Facts remembered from the recordings you choose, each with the lines it comes from.',
  'memory.sources': 'Recordings to remember', 'memory.saveSources': 'Save choice', 'memory.extract': 'Extract facts',
  'memory.cancel': 'Stop', 'memory.clear': 'Clear memory', 'memory.facts': 'Facts',
  'memory.noFacts': 'No facts yet. Choose recordings and extract facts.', 'memory.chat': 'Ask the memory',
  'memory.question': 'Question', 'memory.questionHint': 'Ask about what your recordings said', 'memory.ask': 'Ask', 'memory.newChat': 'New chat',
  'memory.answering': 'Answering…', 'memory.loading': 'Loading memory…', 'memory.sourceUnavailable': 'not available',
  'memory.sourceChanged': 'changed since the last extraction', 'memory.untitled': 'Untitled recording',
  'memory.keepThis': 'Keep this one', 'memory.conflictsWith': 'Disagrees with: {other}', 'memory.confirm': 'Confirm',
  'memory.review': 'Mark for review', 'memory.forget': 'Forget',
  'memory.status.idle': 'Not extracted', 'memory.status.working': 'Extracting', 'memory.status.ready': 'Up to date',
  'memory.status.failed': 'Could not finish', 'memory.status.cancelled': 'Stopped', 'memory.status.interrupted': 'Interrupted',
  'memory.state.extracted': 'New', 'memory.state.confirmed': 'Confirmed', 'memory.state.review': 'To review',
  'memory.state.superseded': 'Replaced', 'memory.state.stale': 'Out of date',
  'memory.category.fact': 'Fact', 'memory.category.decision': 'Decision', 'memory.category.constraint': 'Constraint',
  'memory.category.action': 'Action', 'memory.category.preference': 'Preference',
};

// Russian and Chinese come in parts (translations.js), loaded with the first language other than
// English and each made when the page first shows its language: a start in English neither
// fetches nor compiles them. A part: later.<catalog>.push(() => ({…})).
const later = { ru: [], zh: [], nativeRu: [], nativeZh: [] };
const ru = {};
const zh = {};
const nativeRu = {};
const nativeZh = {};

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
  'detail.interruptedAtClose': 'This work stopped when the app closed and was not finished. Run it again to finish it.',
  'detail.runAgain': 'Run again',
  'export.md': 'Markdown (notes and transcript)', 'export.mindmapName': 'mind map',
});

// Questions to a cloud model about one recording, and the cloud summary's progress.
Object.assign(en, {
  'cloud.allowAutomaticNotes': 'Write notes automatically', 'cloud.stopAutomaticNotes': 'Stop automatic notes',
  'detail.waitingCloudPermission': 'The notes wait for your permission to send this recording to the cloud model automatically.',
  'detail.openSettings': 'Open Settings',
  'cloud.useForQuestions': 'Use for questions', 'cloud.usedForQuestions': 'Answers questions',
  'cloudAsk.heading': 'Ask the cloud model', 'cloudAsk.question': 'Your question',
  'cloudAsk.destination': 'Your question and the parts of this transcript that match it go to {model} at {address}. The service may charge for it.',
  'cloudAsk.ask': 'Ask', 'cloudAsk.stop': 'Stop waiting', 'cloudAsk.waiting': 'Waiting for the cloud model…',
  'cloudAsk.you': 'You', 'cloudAsk.model': 'Cloud model', 'cloudAsk.none': 'No questions yet.',
  'cloudAsk.cited': 'Cited lines',
  'cloudAsk.unavailable': 'The cloud model for questions is not available. Choose it again in Settings.',
  'detail.cloudSummaryPart': 'Writing the notes with the cloud model: part {i} of {n}',
  'detail.transcribingSeconds': 'Transcribing: {done} of {total} seconds', 'detail.loadingSpeechModel': 'Loading the speech model',
  'cloud.redaction': 'Hide personal data before sending text to a cloud model: names, contacts and what you chose to hide in a recording',
  'cloudPrivacy.questions': 'Hiding before sending is off: what you chose to hide in this recording goes to the cloud model as it stands.',
  'cloudPrivacy.notes': 'Hiding before sending is off: the notes model in the cloud gets what you chose to hide in this recording as it stands.',
  'cloudPrivacy.turnOn': 'Hide before sending',
  'cloud.redactionNames': 'Names are found only among a recording\'s speaker names and the words you chose to hide: finding other names needs a local privacy model, and none is ready.',
  'redaction.namesNeedModel': 'Names are looked for only among this recording\'s speaker names and the words you chose to hide: finding other names needs a local privacy model, and none is ready.',
  'redaction.hidesNothing': 'Nothing in this copy would be hidden: tick what to hide and save your choices.',
  'redactionEditor.hidesNothing': 'Nothing in this copy is hidden yet: tick what to hide and save your choices, or edit a part by hand.',
  'redactionEditor.fileName': 'The file is named “{name}” after the copy\'s title; you choose the folder it is saved in.',
  'redactionEditor.exportFolder': 'Choose the folder for the redacted copy',
});

// Sending a recording to the cloud speech model, and that model's check in Settings.
Object.assign(en, {
  'cloud.protocol.deepgram': 'Cloud speech (recordings and live audio)',
  'cloudSpeech.heading': 'Transcribe with the cloud speech model',
  'cloudSpeech.intro': 'The whole recording can be sent to your cloud speech model. You see what leaves before anything is sent.',
  'cloudSpeech.review': 'Review what would be sent', 'cloudSpeech.preparing': 'Measuring the audio; nothing is sent yet…',
  'cloudSpeech.what': 'The entire audio of “{title}” leaves this computer: {duration}.',
  'cloudSpeech.where': 'It goes to {model} at {address}. The service may charge for it.',
  'cloudSpeech.replaceRule': 'The transcript is replaced only when the answer covers the whole recording.',
  'cloudSpeech.send': 'Send the audio', 'cloudSpeech.sending': 'Sending the audio to the cloud speech model…',
  'cloudSpeech.unavailable': 'The cloud speech model is not available. Choose it again in Settings.',
  'cloudSpeech.replaced': 'The cloud transcript covers the whole recording and replaced the transcript.',
  'cloudSpeech.notReplaced': 'The cloud service answered, but the transcript was not replaced.',
  'cloudSpeech.partial': 'The cloud answer did not cover the whole recording; the transcript was kept.',
  'cloudSpeech.running': 'The audio is being sent.',
  'cloudSpeech.cancelled': 'Sending was stopped; the transcript was kept.',
  'cloudSpeech.failed': 'The cloud transcription did not finish; the transcript was kept.',
  'cloudSpeech.notSent': 'No audio was sent.', 'cloudSpeech.maybeSent': 'The audio may already have reached the service.',
  'cloudSpeech.sent': 'The audio was sent.',
  'cloudSpeech.checked': 'Checked on a recording', 'cloudSpeech.checkFailed': 'The check did not pass',
  'cloudSpeech.checkWith': 'Recording to check with', 'cloudSpeech.chooseRecording': 'Choose a recording…',
  'cloudSpeech.check': 'Check with this recording', 'cloudSpeech.sendCheck': 'Send for the check',
  'cloudSpeech.checking': 'The model is transcribing the whole recording for the check…',
  'cloudSpeech.verdictOk': 'The model returned the whole recording with word times and speakers. It can transcribe recordings.',
  'cloudSpeech.verdictFailed': 'The model did not pass the check.',
  'cloudSpeech.use': 'Use for transcription', 'cloudSpeech.used': 'Transcribes recordings',
});

// The recorder's downloads: progress, channel and speed, and the transfer failures in words.
Object.assign(en, {
  'recorder.transfer.heading': 'Download from the recorder', 'recorder.transfer.download': 'Download',
  'recorder.transfer.cancel': 'Cancel download',
  'recorder.transfer.phase.preparing': 'Preparing', 'recorder.transfer.phase.downloading': 'Downloading over {channel}',
  'recorder.transfer.phase.verifying': 'Checking the copy', 'recorder.transfer.phase.saving': 'Saving',
  'recorder.transfer.phase.canceling': 'Canceling…', 'recorder.transfer.phase.saved': 'Saved',
  'recorder.transfer.phase.canceled': 'Canceled', 'recorder.transfer.phase.failed': 'Failed',
  'recorder.transfer.channel.wifi': 'Wi-Fi', 'recorder.transfer.channel.bluetooth': 'Bluetooth',
  'recorder.transfer.over': 'Over {channel}',
  'recorder.transfer.bytesOf': '{got} of {total} ({percent})', 'recorder.transfer.bytes': '{got} received',
  'recorder.transfer.speed': '{rate}/s', 'recorder.transfer.files': '{done} of {n} downloaded',
  'recorder.transfer.failedCount': '{n} failed',
  'recorder.transfer.canceledByYou': 'The download was canceled',
  'recorder.transfer.notAudio': 'File is not valid audio',
  'recorder.transfer.updateDraining': 'An update is being prepared. Try again once it is ready.',
});

// Settings → a cloud speech model's live transcription: its check, its choice and the standing
// permission live sends need; why the Record view's live transcript is off and where to set it up.
Object.assign(en, {
  'cloudLive.heading': 'Live transcription while recording',
  'cloudLive.intro': 'While you record, the audio streams to this model and its lines appear as it answers. Check it once on a recording: the whole recording is streamed for the check.',
  'cloudLive.checked': 'Checked for live transcription', 'cloudLive.notChecked': 'Not checked for live transcription yet',
  'cloudLive.checkFailed': 'The live check did not pass',
  'cloudLive.check': 'Check live transcription with this recording',
  'cloudLive.what': 'The entire audio of “{title}” is streamed from this computer as during a recording: {duration}.',
  'cloudLive.checking': 'The recording is streamed to the model as during a recording…',
  'cloudLive.verdictOk': 'The model transcribed the whole recording live, with word times and speakers. It can transcribe while you record.',
  'cloudLive.use': 'Use for live transcription', 'cloudLive.used': 'Transcribes while recording',
  'cloudLive.needsCheck': 'Check it for live transcription first; then it can be used while you record.',
  'cloudLive.allow': 'Allow live audio to this model', 'cloudLive.revoke': 'Stop sending live audio',
  'cloudLive.allowWhy': 'Live transcription sends the audio while you record, so it needs your standing permission for this model. Without it, the live transcript stays off.',
  'cloudLive.allowed': 'Recordings now stream their audio to this model while the live transcript is on.',
  'cloudLive.revoked': 'Live audio no longer goes to this model. The live transcript stays off until you allow it again.',
  'cloudSpeech.failedDrops': 'A model that does not pass a check is no longer used where it was chosen; choose it again once a check passes.',
  'cloud.addressScheme': 'Enter the service address starting with https://. Only a test service on this computer (localhost or 127.0.0.1) may use http://. Addresses starting with ws:// or wss:// are not accepted: the live transcript connects to the same https:// address by itself.',
  'record.liveCloudNeedsPermission': 'The live transcript is off: the cloud model chosen for live transcription needs your permission to receive the audio while you record. Allow it in Settings; the next recording then starts with its live transcript.',
  'record.liveCloudUnusable': 'The live transcript is off: the cloud model chosen for live transcription has not passed its live check. Check it again in Settings.',
  'record.liveCloudFailed': 'The live transcript is off: the cloud model chosen for live transcription could not be used for this recording. Check the model in Settings; this recording can be transcribed after Stop.',
  'record.livePartial': 'The live transcript covers only part of the recording’s audio. Its lines are kept as a draft: the saved recording keeps them, is not transcribed by itself, and can be transcribed in full from the recording.',
});

// Settings → recording preferences; the cloud audio confirmation's buttons; what the Memory says
// of a recording it has not read yet; showing an export in its folder.
Object.assign(en, {
  'recSettings.heading': 'Recording', 'recSettings.intro': 'How Vesperlyn records: meetings it watches for, keyboard shortcuts, notifications and the live transcript.',
  'recSettings.mode': 'When a meeting starts', 'recSettings.mode.ask': 'Ask me whether to record',
  'recSettings.mode.automatic': 'Start recording by itself', 'recSettings.mode.manual': 'Do nothing (I start recordings myself)',
  'recSettings.apps': 'Meeting applications to watch',
  'recSettings.app.zoom': 'Zoom', 'recSettings.app.teams': 'Microsoft Teams', 'recSettings.app.google-meet': 'Google Meet',
  'recSettings.app.webex': 'Webex', 'recSettings.app.slack': 'Slack huddles', 'recSettings.app.discord': 'Discord',
  'recSettings.app.browser': 'Meetings in a web browser',
  'recSettings.shortcuts': 'Keyboard shortcuts while recording', 'recSettings.flagShortcut': 'Add a flag',
  'recSettings.screenshotShortcut': 'Take a screenshot',
  'recSettings.shortcutHint': 'Write the keys joined by “+”, for example Alt+Shift+H. They work while a recording runs, on desktops that allow global shortcuts.',
  'recSettings.savedNotification': 'Tell me when a recording is saved', 'recSettings.readyNotification': 'Tell me when notes are ready',
  'recSettings.launchAtLogin': 'Start Vesperlyn when I log in', 'recSettings.liveDefault': 'Show the live transcript when a recording starts',
  'recSettings.saving': 'Saving…',
  'recSettings.loginUnavailable': 'Vesperlyn cannot be set to start at login on this computer.',
  'cloudSpeech.reviewToSend': 'Review the audio and send it', 'cloudSpeech.allowAutomatic': 'Always send this model new recordings',
  'cloudSpeech.allowed': 'New recordings now go to this model by themselves.',
  'memory.sourceAwaiting': 'waiting to be read',
  'detail.revealFailed': 'The folder could not be shown: no file manager answered.',
  'record.shortcutInvalid': 'This shortcut is not a key combination Vesperlyn can use. Write it like Alt+Shift+H.',
  'record.shortcutTaken': 'Another program already uses this shortcut. Choose another combination.',
});

// Where each capability's language model runs: the cloud model chosen for notes, and what runs
// only on this computer.
Object.assign(en, {
  'detail.notesByCloud': '“Write notes” sends the transcript to {model} at {address}, the cloud model chosen for notes.',
  'localOnly.assistant': 'Kelm AI answers with the language model on this computer; cloud models are not used here. The cloud model chosen for questions answers in a recording’s view, under “Ask the cloud model”.',
  'localOnly.translation': 'Translation uses the language model on this computer; cloud models are not used for it.',
  'localOnly.memory': 'Memory is built and answered by the language model on this computer; cloud models are not used for it.',
  'models.notesNeedModel': 'Notes need a language model: download the local one in Models, or choose a cloud model to write them in Settings.',
  'models.llmEngineMissing': 'The language model engine is not installed. Install it in Models.',
});

// The cloud search of a recording: the embeddings model chosen for search, its index and its build.
Object.assign(en, {
  'cloud.useForSearch': 'Use for search',
  'cloud.usedForSearch': 'Used for search',
  'cloud.searchNeedsCheck': 'Check the model first: only a checked model can build search indexes.',
  'cloudIndex.heading': 'Cloud search',
  'cloudIndex.intro': 'An index of this recording’s transcript, built by the embeddings model chosen for search, lets questions to the cloud model send the closest excerpts.',
  'cloudIndex.destination': 'The index is built by {model} at {address}.',
  'cloudIndex.noDestination': 'No embeddings model is chosen for search.',
  'cloudIndex.toSettings': 'Choose one in Settings',
  'cloudIndex.use': 'Search this recording through its cloud index',
  'cloudIndex.review': 'Review what the index sends',
  'cloudIndex.clear': 'Clear the index',
  'cloudIndex.build': 'Send and build the index',
  'cloudIndex.dismiss': 'Not now',
  'cloudIndex.stop': 'Stop the build',
  'cloudIndex.previewScope': { one: 'The entire transcript leaves this computer: {n} line, {chars} characters.', other: 'The entire transcript leaves this computer: {n} lines, {chars} characters.' },
  'cloudIndex.previewDestination': 'It goes to {model} at {address}.',
  'cloudIndex.previewProtected': 'What you chose to hide is hidden before it is sent.',
  'cloudIndex.previewUnprotected': 'Hiding before sending is off: the text goes as it stands.',
  'cloudIndex.previewCost': 'The service may charge for it.',
  'cloudIndex.building': 'Building the index: {n} of {total} pieces sent.',
  'cloudIndex.ready': { one: 'The index is ready: {n} piece of the transcript.', other: 'The index is ready: {n} pieces of the transcript.' },
  'cloudIndex.stale': 'The transcript, the hiding or the model changed since the index was built: build it again before asking.',
  'cloudIndex.missing': 'Cloud search is on, but the recording has no index yet: review what it sends and build it.',
  'cloudIndex.offKept': 'Cloud search is off; the index is kept until you clear it.',
  'cloudIndex.off': 'Cloud search is off: questions send the excerpts that match their words.',
  'cloudIndex.built': 'The index was built.',
  'cloudIndex.stopped': 'The build stopped; the earlier index is kept. Pieces already sent may have been charged.',
  'cloudIndex.cleared': 'The index was cleared.',
  'cloudIndex.questionToSearch': 'With cloud search on, the question also goes to {model} at {address} to find the closest excerpts.',
  'cloudIndex.notReady': 'Cloud search is on for this recording but its index is not ready: build it, or switch the search off to ask with the default excerpts.',
});

// The program's reason codes and the system's file errors, in words: a refusal is never shown as
// its code or its error number.
Object.assign(en, {
  "code.audio_control_timeout": "The audio source did not answer in time. Try again.",
  "code.audio_control_cancelled": "The change of audio source was called off.",
  "code.audio_control_permission": "Vesperlyn may not use this audio source. Allow it in the system settings, then try again.",
  "code.audio_control_unavailable": "This audio source is not available. Check that it is connected, or choose another one.",
  "code.audio_control_recovery_failed": "The audio source stopped and could not be started again. Choose it again or another one.",
  "code.audio_control_stale": "The recording changed meanwhile. Try again.",
  "code.device_query_failed": "The audio devices could not be read. Check that the sound system of this computer is running, then try again.",
  "code.device_query_timeout": "The sound system did not list the audio devices in time. Try again.",
  "code.device_query_busy": "The audio devices are being read. Try again in a moment.",
  "code.device_query_stale": "The audio devices changed meanwhile. Try again.",
  "code.device_recovery_save_failed": "The audio source was changed, but the choice could not be saved for the next recording.",
  "code.recording_session_changed": "This recording has ended or another one has started. Try again.",
  "code.clipboard_write_failed": "The text could not be copied to the clipboard.",
  "code.chunk_generation_failed": "Part of the notes could not be written. Try again.",
  "code.assistant_history_invalid": "The saved conversations could not be read.",
  "code.assistant_history_unsupported_version": "The saved conversations come from a newer version of Vesperlyn.",
  "code.thread_spawn_failed": "Vesperlyn could not start this work. Try again.",
  "code.task_panicked": "This work stopped because of an internal fault. Try again.",
  "code.read_pool_saturated": "The library is busy. Try again in a moment.",
  "code.read_pool_backoff": "The library is busy. Try again in a moment.",
  "code.read_pool_open_failed": "The library could not be read. Try again in a moment.",
  "code.secret_store_unavailable": "No keyring is available on this computer to keep the key. Start the desktop’s keyring, then try again.",
  "code.secret_store_failed": "The key could not be kept in the keyring of this computer.",
  "code.playback_output_busy": "The audio is still being prepared for playback. Try again in a moment.",
  "code.playback_output_stale": "The recording changed meanwhile. Open it again to play it.",
  "error.diskFull": "The disk is full. Free some space, then try again.",
  "error.noAccess": "Vesperlyn may not read or write this file or folder.",
  "error.fileMissing": "The file or folder is no longer there.",
  "error.fileTooLarge": "The file is larger than this disk allows.",
  "error.fileSystem": "The computer could not read or write the file.",
  "firmware.code.firmware_battery_low": "The recorder’s battery is too low for an update. Charge it, then try again.",
  "firmware.code.firmware_battery_unknown": "The recorder did not report its battery level. Charge it and reconnect, then try again.",
  "firmware.code.firmware_inspect_missing": "Choose the firmware package again before updating.",
  "firmware.code.firmware_ota_start_failed": "The recorder did not accept the start of the update. Try again.",
  "firmware.code.firmware_ota_complete_failed": "The recorder did not confirm the end of the update. Reconnect it and check its version.",
  "firmware.code.firmware_usb_active": "The recorder is connected by cable. Unplug it to update over the air.",
  "firmware.code.firmware_usb_unknown": "It is not known whether the recorder is connected by cable. Reconnect it, then try again.",
  "firmware.code.firmware_write_failed": "The firmware could not be sent to the recorder. Try again.",
  "firmware.code.device_changed": "Another recorder answered. Connect the recorder you started with.",
  "firmware.code.package_too_large": "This firmware package is too large for the recorder.",
});

// Dead ends said in words: why the live transcript stayed off, where a cloud model does the work a
// download would, a model's one checked state, the translation pair, a transcript waiting for a model.
Object.assign(en, {
  'code.device_recovery_failed': 'The audio device stopped and could not be used again, so the recording ended. What was recorded until then is saved.',
  'record.liveNeedsModel': 'The live transcript needs a speech model on this computer, and it is not downloaded yet. Download it in Models, then switch the live transcript on again.',
  'record.liveNeedsEngine': 'The live transcript needs the speech engine on this computer, and it is not installed yet. Install it in Models, then switch the live transcript on again.',
  'record.liveProvisional': 'may still change', 'record.liveListening': 'Listening. Lines appear here as they are transcribed.',
  'record.livePaused': 'The live transcript is paused with the recording.',
  'record.liveStopped': 'The live transcript stopped. The recording goes on, and its audio can be transcribed afterward.',
  'record.liveTranslation': 'Live translation', 'record.translating': 'Translating…',
  'record.translationFailed': 'This line could not be translated.', 'record.liveSpeaker': 'Speaker {label}',
  'record.translationStopped': 'The live translation stopped. The recording and its live transcript go on.',
  'detail.transcribeByCloud': '“Transcribe” sends the recording’s audio to {model} at {address}, the cloud model chosen for transcription.',
  'detail.retranscribeByCloud': '“Transcribe again” sends the recording’s audio to {model} at {address}, the cloud model chosen for transcription.',
  'models.speechByCloud': 'Recordings are transcribed by {model} at {address}, the cloud model chosen for transcription in Settings.',
  'models.notesByCloud': 'Notes are written by {model} at {address}, the cloud model chosen for notes in Settings.',
  'cloud.bothFailed': 'The check did not confirm that this model can write notes or answer questions, so it cannot be used for them. Check it again or choose another model.',
  'translation.pairOnly': 'Transcripts are translated between English and Chinese (Simplified).',
  'status.waitingSpeechModel': 'Waiting for a speech model',
  'status.waitingSpeakers': 'Waiting for speaker identification', 'status.trashed': 'In Trash',
});

// While a source of a running recording has lost its device: nothing is taken from it until it is back.
Object.assign(en, {
  'record.sourceLost': 'A microphone or audio output in use went away, so its sound is not being recorded now. The recording goes on and takes it again as soon as it is back.',
});

// Said before new notes take the place of hand-edited ones, a disk that fills during the audio's
// preparation, a transcript that waits for the person's word to send its audio, and a cloud service
// that cannot be reached.
Object.assign(en, {
  'detail.confirmRewriteNotes': 'New notes will take the place of the notes you edited. Write new notes?',
  'detail.audioDiskFull': 'The audio could not be prepared for transcription: the disk is full or cannot be written. Free some space, then try again.',
  'status.waitingCloudAudio': 'Waiting for your permission to send the audio',
  'detail.waitingCloudAudio': 'Automatic transcription waits for your permission to send the audio to {model} at {address}.',
  'cloud.unreachable': 'The service could not be reached at {address}, so the model was not checked. Check the address and this computer’s connection, then check the model again.',
  'cloud.noAnswerInTime': 'The service at {address} did not answer in time, so the model was not checked. Check the model again later.',
});

// What a recording whose audio cannot be prepared is: audio no decoder here takes, none at all, or
// audio that could not be read.
Object.assign(en, {
  'detail.audioUndecodable': 'This recording’s audio is in a form that cannot be decoded here, so it cannot be transcribed.',
  'detail.audioEmpty': 'This recording holds no audio, so there is nothing to transcribe.',
  'detail.audioUnreadable': 'This recording’s audio could not be read, so it was not transcribed. Try again; if it fails again, import the file again.',
});

// A sentence after the reason a recording cannot start, a label with its state, notes the person
// edited that a new transcript left in place.
Object.assign(en, {
  'record.cannotStartWhy': 'Recording cannot start: {why}',
  'models.labelled': '{label}: {value}',
  'detail.editedNotesKept': 'The notes you edited were kept. They were written from an earlier transcript; “Write notes” makes new ones from this one.',
  'detail.speakersStopped': 'Speakers were not identified: the processing stopped before that step. Process the recording again to identify them.',
});

// Lines corrected by hand that a new transcript replaces, notes written from an earlier transcript,
// and transcribed recordings whose notes wait for the permission to send the transcript.
Object.assign(en, {
  'detail.confirmRetranscribeEdited': {
    one: 'Replace the current transcript with a new one? The line you corrected by hand is not kept: the new transcript takes its place.',
    other: 'Replace the current transcript with a new one? The {n} lines you corrected by hand are not kept: the new transcript takes their place.' },
  'detail.notesFromEarlier': 'These notes were written from an earlier version of the transcript. “Write notes” makes new ones from this one.',
  'status.waitingNotesPermission': 'Notes wait for your permission',
});

// A cloud transcription that waits for the person's word to send the audio, said as a way on.
Object.assign(en, {
  'detail.confirmCloudAudio': 'Nothing has been sent yet: the cloud model gets this recording’s audio once you review it and send it, or once you let it get new recordings by itself.',
  'detail.pausedStep': 'Transcription is paused. “Resume” goes on from where it stopped.',
  'record.liveSwitchedOff': 'The live transcript is off: the lines above were heard before it was switched off. Switch it on to go on.',
  'detail.sourceMerged': { one: 'Combined from {n} recording', other: 'Combined from {n} recordings' },
  'detail.sourceCombined': 'Combined from several recordings',
});

// Where a model download stands, as its row says it.
Object.assign(en, {
  'models.fileWeights': 'Model file', 'models.fileRuntime': 'Model runtime', 'models.fileProjector': 'Image support file',
  'models.fileBilingualPunctuation': 'Punctuation model', 'models.fileRuntimeManifest': 'List of runtime packages',
  'models.stageConnecting': 'Connecting', 'models.stageReceiving': 'Receiving', 'models.stageWaiting': 'Waiting to try again',
  'models.stageVerifying': 'Checking the file', 'models.attempt': 'attempt {n}', 'models.pass': 'round {n} of 3',
  'models.elapsed': '{time} so far', 'models.retryIn': 'next try in {time}', 'models.httpStatus': 'server answered {status}',
  'models.host': 'from {host}', 'models.routeDirect': 'direct connection', 'models.routeSystemProxy': 'through the system proxy',
  'models.routeDirectOverride': 'direct connection, proxy bypassed',
  'models.resume': 'Resume download', 'models.retry': 'Try again', 'models.experimental': 'Experimental',
  'models.bytesOf': '{done} of {total}', 'models.bytesSaved': '{done} of {total} saved',
  'models.downloadBusy': 'The download server did not hand out the file just now. Try again later; what was already saved is kept.',
  'models.downloadStalled': 'The download stopped making progress. Try again; what was already saved is kept.',
  'models.downloadCancelled': 'The download was stopped. What was already saved is kept.',
  'models.downloadDamaged': 'The downloaded file was damaged and has been discarded. Try again to download it anew.',
  'models.downloadNotSaved': 'The model could not be saved in its folder. Check the model folder, then try again.',
  'models.downloadRedirect': 'The download server sent the download to an address that is not trusted, so it was stopped.',
  'models.alreadyDownloading': 'This model is already downloading.',
  'models.otherDownloading': 'Another language model is downloading. Try again when it has finished.',
  'models.noLongerRunning': 'This download has already ended.',
  'models.cancelFirst': 'Cancel this download before removing the model.',
  'models.waitLocalAi': 'Wait until the local AI work has finished, then remove the model.',
  'models.waitProcessing': 'Wait until the queued processing has finished, then remove the model.',
  'models.inUse': 'This model is chosen for some work. Choose a different model for it in Settings, then remove this one.',
  'models.stopRecording': 'Stop recording before removing models.',
  'models.retired': 'This model is no longer offered for download.',
  'models.fileDamaged': 'The model file is damaged or incomplete. Download it again.',
});

// A recording's smaller actions: copy, its audio file, earlier results, the mind map, speakers again;
// a translation's replacement and an answer's trace.
Object.assign(en, {
  'tools.copyTranscript': 'Copy transcript', 'tools.copyNotes': 'Copy notes',
  'tools.transcriptCopied': 'The transcript is on the clipboard.', 'tools.notesCopied': 'The notes are on the clipboard.',
  'tools.copyFailed': 'The text could not be put on the clipboard. Try again.',
  'tools.revealAudio': 'Show audio file in folder',
  'tools.revealElsewhere': 'This recording is kept on network storage, not on this computer.',
  'tools.revealNoFile': 'This recording has no audio file on this computer.',
  'tools.revealMoved': 'The audio file is no longer where the recording keeps it.',
  'tools.restoreNote': 'The transcript, speakers and notes from before the last transcription are kept.',
  'tools.restore': 'Bring back earlier results',
  'tools.confirmRestore': 'Bring back the transcript, speakers and notes from before the last transcription? They replace the ones shown now.',
  'tools.restored': 'The earlier transcript, speakers and notes are back.',
  'tools.restoreBusy': 'Wait until the work on this recording has finished, or stop it, then bring back the earlier results.',
  'tools.restoreTrashed': 'Restore this recording from the Trash first.',
  'tools.restoreNone': 'There are no earlier results to bring back.',
  'tools.mindmap': 'Mind map', 'tools.mindmapMake': 'Make a mind map', 'tools.mindmapAgain': 'Make the mind map again',
  'tools.mindmapStale': 'The notes or the transcript changed after this mind map was made.',
  'tools.mindmapStarted': 'The mind map is being made from the notes…',
  'tools.mindmapNoNotes': 'Write notes first: the mind map is made from them.',
  'tools.mindmapGone': 'These notes are no longer saved. Open the recording again.',
  'tools.speakerCount': 'Number of speakers', 'tools.speakersAgain': 'Identify speakers again',
  'tools.confirmSpeakersAgain': { one: 'Identify the speaker of this recording again, as {n} speaker? Each line is given its speaker anew.', other: 'Identify the speakers of this recording again, as {n} speakers? Each line is given its speaker anew.' },
  'tools.speakersStarted': 'The speakers are being identified again…',
  'tools.speakerCountRange': 'Choose from 1 to 20 speakers.',
  'tools.speakersChanged': 'The recording changed since it was shown. It has been read again: try once more.',
  'translation.find': 'Find in the translation', 'translation.replaceWith': 'Replace with', 'translation.replaceAll': 'Replace in translation',
  'translation.noMatch': '“{find}” does not occur in the translation.',
  'translation.confirmReplace': { one: 'Replace {n} occurrence of “{find}” with “{replace}” in the translation?', other: 'Replace {n} occurrences of “{find}” with “{replace}” in the translation?' },
  'translation.replaced': { one: 'Replaced {n} occurrence in the translation.', other: 'Replaced {n} occurrences in the translation.' },
  'translation.editChanged': 'The translation changed since it was shown. It has been read again: try once more.',
  'translation.editSourceChanged': 'The transcript changed since this translation was made. Translate again, then correct it.',
  'merge.check': 'Check sources again',
  'merge.checkedCurrent': 'Checked now: the merged recording is up to date with its sources.',
  'merge.checkedStale': 'Checked now: some sources changed since the merge.',
  'assistant.traceShow': 'How this answer was made', 'assistant.traceSave': 'Save how it was made',
  'assistant.traceFile': 'answer trace',
  'assistant.traceTook': 'Took {s} s', 'assistant.traceRecordings': { one: 'read {n} recording', other: 'read {n} recordings' },
  'assistant.traceStepAt': '{step} · at {s} s',
  'assistant.traceStep.received': 'Question received', 'assistant.traceStep.classifying': 'Question understood',
  'assistant.traceStep.plan': 'Search planned', 'assistant.traceStep.retrieval': 'Passages searched',
  'assistant.traceStep.reading': 'Recordings read', 'assistant.traceStep.context': 'Context put together',
  'assistant.traceStep.generating': 'Answer written', 'assistant.traceStep.validating': 'Citations checked',
  'assistant.traceMissing': 'How this answer was made is no longer kept.',
  'assistant.traceSaved': 'Saved to {path}.',
});

// Makes `code`'s parts, once. An entry already there came from an Object.assign below the parts in
// this file, so it stays.
const made = new Set(['en']);
let partsAdded = false;
function makeLanguage(code) {
  if (made.has(code) || !partsAdded) return;
  made.add(code);
  const catalog = { ru: [ru, later.ru, nativeRu, later.nativeRu], 'zh-CN': [zh, later.zh, nativeZh, later.nativeZh] }[code];
  if (!catalog) return;
  const [texts, textParts, native, nativeParts] = catalog;
  for (const [into, parts] of [[texts, textParts], [native, nativeParts]]) {
    const eager = { ...into };
    Object.assign(into, ...parts.map((part) => part()), eager);
  }
}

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
  return normalizeLocale(state && state.systemTag);
}

// Loads the texts `code` needs before setLocale(code) shows them; a failed load is tried again on
// the next call (the page meanwhile shows English).
let partsLoad = null;
export function loadLanguage(code) {
  if (code === 'en' || !catalogs[code] || partsAdded) return Promise.resolve();
  if (!partsLoad) {
    partsLoad = import('./translations.js').then((m) => {
      m.addParts(later);
      partsAdded = true;
    }, (error) => {
      partsLoad = null;
      throw error;
    });
  }
  return partsLoad;
}

export function setLocale(code) {
  current = catalogs[code] ? code : 'en';
  makeLanguage(current);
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
  const saveFailed = saveFailedText(s);
  if (saveFailed) return saveFailed;
  const numbered = numberedText(s);
  if (numbered) return numbered;
  if (NOT_OFFERED.test(s)) return t('common.notAvailable');
  return (natives[current] && natives[current][s]) || internalText(s) || s;
}

// Whether the page can say a refusal in its own language (else it shows it under a sentence of its own).
export function knownNative(text) {
  const s = typeof text === 'string' ? text : '';
  if (PAGE_KEYS[s] || patternKey(s) || isSaveError(s) || numberedText(s) || NOT_OFFERED.test(s) || OS_ERROR.test(s) || codeSentence(s)) return true;
  if (internalText(s)) return false;  // a code without a sentence, or data
  return current === 'en' || !!(natives[current] && natives[current][s]);
}

// What the program says in its own terms: a reason code ("device_query_failed"), data, or a text
// with the system's error number ("No space left on device (os error 28)"). The page's sentence
// for it, or a plain failure; never the code or the number. Empty for a sentence of the program.
const CODE = /^[a-z][a-z0-9]*(?:[_.-][a-z0-9]+)+$/i;
const OS_ERROR = /\(os error (\d+)\)/;
const OS_ERROR_KEYS = { 28: 'error.diskFull', 122: 'error.diskFull', 1: 'error.noAccess', 13: 'error.noAccess',
  30: 'error.noAccess', 2: 'error.fileMissing', 27: 'error.fileTooLarge' };
const codeSentence = (s) => CODE.test(s) && Object.prototype.hasOwnProperty.call(en, `code.${s}`);
function internalText(s) {
  const number = OS_ERROR.exec(s);
  if (number) return t(OS_ERROR_KEYS[number[1]] || 'error.fileSystem');
  if (codeSentence(s)) return t(`code.${s}`);
  if (CODE.test(s) || /^\s*[{[]/.test(s)) return t('error.failed');
  return '';
}

// A save that failed and kept its audio names the reason after the recorder's words: the page's
// sentence, then the reason in words where it has them (a code or an error number never shows).
function saveFailedText(s) {
  const opening = SAVE_ERRORS.find((p) => s.startsWith(p));
  if (!opening) return '';
  const reason = s.slice(opening.length).trim();
  let words = internalText(reason) || (natives[current] && natives[current][reason]) || (current === 'en' ? reason : '');
  // A code with no sentence of its own adds nothing to the sentence.
  if (words === t('error.failed')) words = '';
  return words ? `${t('record.phaseSaveFailed')} ${words}` : t('record.phaseSaveFailed');
}

// Step texts that carry numbers: the page's sentence with those numbers.
const NUMBERED = [[/^Writing cloud summary \u00b7 source part (\d+)\/(\d+)$/, 'detail.cloudSummaryPart', ['i', 'n']],
  [/^Transcribing (\d+) \/ (\d+) seconds$/, 'detail.transcribingSeconds', ['done', 'total']]];
function numberedText(text) {
  for (const [re, key, names] of NUMBERED) {
    const m = re.exec(text);
    if (m) return t(key, Object.fromEntries(names.map((name, i) => [name, Number(m[i + 1])])));
  }
  return '';
}

// The codes some refusals are: the page's own words for them.
const PAGE_KEYS = {
  'recording.export.pdfFailed': 'export.pdfFailed', 'recording.export.pdfBusy': 'export.pdfBusy',
  'recording.export.pdfTimeout': 'export.pdfTimeout', 'recording.export.pdfOriginalOnly': 'export.pdfOriginalOnly',
  'recording.export.pdfLayoutUnsupported': 'export.pdfLayoutUnsupported', 'recording.export.pdfTextAmbiguous': 'export.pdfTextAmbiguous',
  live_transcription_busy: 'record.liveBusy', live_transcription_stale: 'record.liveStale', live_transcription_failed: 'record.liveFailed',
  live_transcription_cloud_mid_session_unsupported: 'record.liveCloud',
  'Use an HTTPS service address': 'cloud.addressScheme',
  'Common languages must be a list': 'settings.common.notList', 'Choose 1 to 8 common languages': 'settings.common.count',
  'Each common language must be a code': 'settings.common.notCode',
  'This language is not offered by any integrated transcription model': 'settings.common.notOffered',
  'Translation is incomplete': 'translation.incomplete',
  'Model is not downloaded': 'models.speechMissing', 'The speech model is not installed': 'models.speechMissing',
  firmware_upgrade_verification_required: 'firmware.code.firmware_upgrade_verification_required',
  import_duplicate_name: 'import.duplicateName', version_access_update_draining: 'common.updateDraining',
  // The local language model's refusals name Settings; Models is where it is installed.
  'Install and verify the selected AI model in Settings first': 'models.notesNeedModel',
  'Prepare the local language model in Settings first': 'models.languageMissing',
  'Local LLM runtime is not installed; download it in Settings': 'models.llmEngineMissing',
  // The model installation's and removal's refusals.
  'This model is already downloading': 'models.alreadyDownloading',
  'This model is already downloading in the background': 'models.alreadyDownloading',
  'Gemma assets are already downloading': 'models.otherDownloading',
  'An Ask AI model installation is already running': 'models.otherDownloading',
  'This download is no longer running': 'models.noLongerRunning',
  'Cancel this download before removing it': 'models.cancelFirst',
  'Wait for active local AI work to finish': 'models.waitLocalAi',
  'Wait for queued processing to finish': 'models.waitProcessing',
  'Choose a different model for every affected selection before removing this model': 'models.inUse',
  'Stop recording before removing models': 'models.stopRecording',
  'This model is no longer available': 'models.retired',
};

// The speech engine's refusals name its files and manifest: a person reads one sentence instead.
const PATTERNS = [
  // A cloud live transcript that did not cover the saved audio: what becomes of its lines.
  [/[;,] (the (saved )?)?transcript remains partial$/, 'record.livePartial'],
  // The media library's own words for a file it cannot decode carry its codes: the words the import
  // uses for the same file instead.
  [/^Recording audio validation (failed \(|returned invalid metadata)/, 'recorder.transfer.notAudio'],
  // The media library's conversion cut off by the disk (no space, or the write refused): what failed
  // in words, not the library's function and the system's error text.
  [/audio (conversion|extraction) failed: .*(No space left on device|Disk quota exceeded|Input\/output error)/i, 'detail.audioDiskFull'],
  // The media library's bare codes for audio it cannot decode, or that holds nothing: what the
  // recording is, in words.
  [/^(bounded )?audio extraction failed: -(6|7)$/, 'detail.audioUndecodable'],
  [/^(bounded )?audio extraction failed: -10$/, 'detail.audioEmpty'],
  [/^(bounded )?audio extraction failed: -\d+$/, 'detail.audioUnreadable'],
  // The workspace's own store refused a write for want of space.
  [/^database or disk is full$/, 'error.diskFull'],
  // The local language model's name with its quantisation ("Qwen3.5 4B · Q4_K_M is not installed").
  [/^\S.* \u00b7 \S+ is not installed$/, 'models.languageMissing'],
  [/^Local ASR runtime is not installed/, 'models.engineMissing'],
  [/^(Installed whisper-server (does not match|is outside|not found)|Invalid Local AI runtime manifest|Unsupported Local AI runtime manifest|Unsafe Local AI runtime path|Invalid installed Local AI runtime metadata|Local AI runtime package )/, 'models.engineDamaged'],
  [/^(The local AI runtime could not start|Failed to start local AI runtime|whisper-server (did not become ready|exited during startup))/, 'models.engineNoStart'],
  [/^Yielding transcription startup to live recording/, 'models.engineYields'],
  // The step before recognition names the model's file: the page says which kind of model loads.
  [/^Loading \S+$/, 'detail.loadingSpeechModel'],
  // A failed or paused model download names the file, its byte counts, the host and the route,
  // bare or after the file it was ("Failed to download … : "): one sentence instead, saying why.
  [/^(Failed to download .*|Download paused after \d+ of \d+ bytes; .*)(server cannot be reached|connection, DNS, TLS or proxy failure|network timeout|proxy resolution\/redirects timed out)/, 'models.downloadOffline'],
  [/^(Failed to download [^:]*: )?Download cancelled; [Rr]etry resumes saved bytes$/, 'models.downloadCancelled'],
  [/^(Failed to download [^:]*: )?Download paused after \d+ seconds without saved byte progress/, 'models.downloadStalled'],
  [/^(Failed to download [^:]*: )?(Download paused after \d+ of \d+ bytes; )?(Downloaded file|Saved complete file|Replacement full body) failed SHA-256 verification/, 'models.downloadDamaged'],
  [/^(Failed to download [^:]*: )?(Download paused after \d+ of \d+ bytes; )?Download destination is not a regular file of this user/, 'models.downloadNotSaved'],
  [/^(Failed to download [^:]*: )?(Download paused after \d+ of \d+ bytes; )?Download (rejected an insecure|redirect|exceeded \d+ redirects|URL (is invalid|must be))/, 'models.downloadRedirect'],
  [/^(Failed to download [^:]*: )?(Download paused after \d+ of \d+ bytes; )?(HTTP \d{3}\b|Runtime manifest HTTP \d{3}\b)/, 'models.downloadBusy'],
  [/^(Failed to download [^:]*: )?Download paused after \d+ of \d+ bytes; /, 'models.downloadFailed'],
  [/^Failed to download [^:]*: .*\(os error (28|122)\)$/, 'error.diskFull'],
  [/^(Local model installation|Whisper model download) task failed: /, 'models.downloadFailed'],
  // A model file on disk that no longer verifies: downloading it again mends it.
  [/^(Model file has an unexpected size|Model failed SHA-256 verification); retry download$/, 'models.fileDamaged'],
  [/^\S.* \u00b7 \S+ (is missing or has an unexpected size|failed SHA-256 verification; reinstall it)$/, 'models.fileDamaged'],
  [/^Whisper \S+ model is not installed or failed verification; download it in Settings$/, 'models.speechMissing'],
  [/^Failed to download (Whisper |speaker model )?\S.*: /, 'models.downloadFailed'],
  [/^(Runtime manifest (is too large|must be fetched over HTTPS|does not match a trusted digest)|Local AI runtime download lock failed: )/, 'models.downloadFailed'],
  // This build carries no engine package for the computer: the page says so, not the manifest's terms.
  [/^No release-approved asr runtime package is available/, 'models.engineNotOffered'],
  [/^No release-approved \S+ runtime package is available/, 'models.llmEngineNotOffered'],
  // A refused shortcut names the parser's reason: one sentence instead.
  [/^Invalid (flag|screenshot) shortcut: /, 'record.shortcutInvalid'],
  [/^A shortcut is unavailable: /, 'record.shortcutTaken'],
  [/^launch at login is unavailable: /, 'recSettings.loginUnavailable'],
  [/^The desktop could not (open|show) the saved /, 'detail.revealFailed'],
  // A saved choice names an occurrence the copy no longer holds: the way on, never its id.
  [/^A protected occurrence \(.*\) changed or disappeared\./, 'redaction.choiceGone'],
];
function patternKey(text) {
  for (const [re, key] of PATTERNS) if (re.test(text)) return key;
  return '';
}

// Refusals that Models mends: shown with the way there.
export function leadsToModels(text) {
  const key = typeof text === 'string' ? PAGE_KEYS[text] || patternKey(text) : '';
  return ['models.speechMissing', 'models.engineMissing', 'models.engineDamaged', 'models.languageMissing', 'models.notesNeedModel',
    'models.llmEngineMissing', 'models.fileDamaged'].includes(key);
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
  if (Object.prototype.hasOwnProperty.call(en, `speechLang.${c}`)) return t(`speechLang.${c}`);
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
export function catalogKeys(code) {
  makeLanguage(code);
  return Object.keys(catalogs[code] || {});
}

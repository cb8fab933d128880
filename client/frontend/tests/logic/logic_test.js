// Page-logic cases of the front end's modules, run in a real browser. Each case records its name
// and, when it fails, what it saw; the whole list ends up as JSON in #results for the test.
import { assetUrl, errorText, isPending } from '/assets/bridge.js';
import { createStore, initialState, reduce } from '/assets/events.js';
import { asrPauseState, daysLeft, formatBytes, formatDuration, formatTimecode, segmentAt, speakerName, statusBadge, visibleMemos } from '/assets/format.js';
import { KEYS, catalogKeys, knownNative, languageName, leadsToModels, loadLanguage, localeOfState, nativeText, normalizeLocale, setLocale, t, valueText } from '/assets/i18n.js';
import { parseMarkdown, renderMarkdown, toggleTask } from '/assets/markdown.js';
import { clearState, confirmDialog, h, resayStates, sayState, showError } from '/assets/ui.js';
import { ROW_HEIGHT, SEARCH_DELAY_MS, chunkText, createImportList, createLibrary, importSummary } from '/assets/views/library.js';
import { audioType, capturedItems, createDetail, mergeSourcesWithoutSpeakers, speakerStateKey, exactCount, exportArgs, exportFileName, exportFormats, matchRanges, pdfExportArgs, printPage, playerErrorKey, speakerColours,
  undoEdits, waveformPeaks } from '/assets/views/detail.js';
import { catalogEntries, createModels, downloadAction, downloadBytes, downloadDetails, downloadFraction, firstRunGuidance, isExperimental, languageEntries, modelPurposeKey, modelState } from '/assets/views/models.js';
import { createViewLoader, loadInto } from '/assets/views/lazy.js';
import { updateLineKey } from '/assets/views/updates.js';
import { createRecord, noteBelongs, phaseText, translationRows } from '/assets/views/record.js';
import { CATEGORY_KEYS, contextSnippet, hiddenInPlan, keptInPlan, namesLookedFor, notesDocument, planWithChoices, previewHides, previewRefusal, redactedExportArgs, redactionRequest, reviewGroups } from '/assets/views/redaction.js';
import { copyHides, createExportEditor, editedExportDestination, editedExportRequest, editorChange, editorStatus } from '/assets/views/redaction_editor.js';
import { TARGETS, bilingualRows, createTranslationPanel, inProgress, linesDone, recordFor, statusKey, translationExport } from '/assets/views/translation.js';
import { createMergeAction, createMergeSources, mergeableSelection, offersCopy, sourceStateKey } from '/assets/views/merge.js';
import { regroupableSelection } from '/assets/views/recorder_regroup.js';
import { analyticsErrorKey, analyticsStatusKey } from '/assets/views/analytics.js';
import { createSpeakerTools, enrolBody, enrolReadiness, enrolledPeople, excerptsMissingKey, selectionSeconds } from '/assets/views/speakers.js';
import { createCloudQuestions, reviewedDestination } from '/assets/views/cloud_questions.js';
import { notesWaitBadge } from '/assets/views/notes_wait.js';
import { roleReasonKey } from '/assets/views/cloud_connections.js';
import { planHides, sendsUnprotected } from '/assets/views/cloud_privacy.js';
import { audioConfirmation, latestAudioRun, runSentences } from '/assets/views/cloud_speech.js';
import { MAX_HISTORY_BYTES, categoryKey, chatHistory, conflictsOf, createMemory, sourceNoteKey, stateKey, statusKey as memoryStatusKey } from '/assets/views/memory.js';
import { createRecorderDeletion } from '/assets/views/recorder_deletion.js';
import { createRecorder, scanNoteKey } from '/assets/views/recorder.js';
import { createRecorderImports } from '/assets/views/recorder_imports.js';
import { PHASES as FIRMWARE_PHASES, codeText as firmwareCodeText, offeredVersion } from '/assets/views/firmware.js';
import { batchTransfer, createSpeedMeter, createTransferPanel, transferChannel, transferFailureText } from '/assets/views/recorder_download.js';
import { MEETING_APPS, withMeetingApp } from '/assets/views/recording_settings.js';
import { createSettings } from '/assets/views/settings.js';
import { liveCloudKey } from '/assets/views/record.js';
import { liveCardKeys } from '/assets/views/cloud_speech_settings.js';
import { recordingToolsCases } from '/__test/recording_tools_test.js';
import { settingsControlsCases } from '/__test/settings_controls_cases.js';
import { settingsLanguagesCases } from '/__test/settings_languages_cases.js';

const results = [];
function check(name, fn) {
  try {
    const detail = fn();
    results.push({ name, ok: detail === undefined || detail === true, detail: detail === undefined || detail === true ? '' : String(detail) });
  } catch (e) {
    results.push({ name, ok: false, detail: `threw ${e && e.stack ? e.stack : e}` });
  }
}
const eq = (a, b) => {
  const x = JSON.stringify(a);
  const y = JSON.stringify(b);
  return x === y ? true : `got ${x}, expected ${y}`;
};
const all = (...r) => r.find((x) => x !== true) ?? true;

// The Russian and Chinese texts come with the first language other than English: before that the
// page shows English, and that early choice does not keep the language without its texts.
check('i18n: the other languages are loaded on their first use', () => {
  setLocale('ru');
  const before = [t('nav.library'), nativeText('Recording is not available locally')];
  setLocale('en');
  return eq(before, ['Library', 'Recording is not available locally']);
});
await loadLanguage('ru');
await loadLanguage('zh-CN');
check('i18n: a loaded language shows its own texts', () => {
  setLocale('ru');
  const ru = [t('nav.library'), nativeText('Recording is not available locally')];
  setLocale('zh-CN');
  const zh = t('nav.library');
  setLocale('en');
  return all(eq(ru, ['Библиотека', 'Записи нет на этом компьютере']), eq(zh, '资料库'));
});

// A timer the case advances itself: set/clear as the views take them, flush runs what waits.
function manualTimer() {
  let next = 1;
  const waiting = new Map();
  return {
    set(fn, ms) { const id = next++; waiting.set(id, { fn, ms }); return id; },
    clear(id) { waiting.delete(id); },
    pending() { return [...waiting.values()].map((w) => w.ms); },
    flush() { const all = [...waiting.values()]; waiting.clear(); for (const w of all) w.fn(); },
  };
}

check('format: durations and transcript times', () => all(
  eq([0, 5, 59.4, 59.6, 125, 3600, 3725].map(formatDuration), ['0:00', '0:05', '0:59', '1:00', '2:05', '1:00:00', '1:02:05']),
  eq([-1, NaN, Infinity, '3', null].map(formatDuration), ['', '', '', '', '']),
  // A line's time is floored: 59.9 s is still in the first minute.
  eq([59.9, 0, -3, undefined].map(formatTimecode), ['0:59', '0:00', '0:00', '0:00'])));

check('format: sizes', () => eq([0, 1023, 1024, 1536, 5 * 1024 * 1024, 3.2e9, -1].map(formatBytes),
  ['0 B', '1023 B', '1.0 KB', '1.5 KB', '5.0 MB', '3.0 GB', '']));

check('format: status badges', () => all(
  eq(statusBadge({ status: 'transcribing', progress: 42 }), { key: 'status.transcribing', tone: 'busy', progress: 0.42 }),
  // Whole percents: one percent is a hundredth of the bar, never the whole of it.
  eq(statusBadge({ status: 'transcribing', progress: 1 }).progress, 0.01),
  eq(statusBadge({ status: 'waiting_speakers' }), { key: 'status.waitingSpeakers', tone: 'muted', progress: null }),
  eq(statusBadge({ status: 'transcribing', progress: 250 }).progress, 1),
  eq(statusBadge({ status: 'queued', queue_position: 3 }).position, 3),
  eq(statusBadge({ status: 'ready', summary_count: 2 }).key, 'status.notesReady'),
  eq(statusBadge({ status: 'ready', summary_count: 0 }).key, 'status.ready'),
  eq(statusBadge({ status: 'failed' }).tone, 'error'),
  eq(statusBadge({ damaged: true, status: 'ready' }).key, 'status.damaged'),
  // A status this page does not know is never shown as the program's word.
  eq(statusBadge({ status: 'reconstructing' }), { key: 'status.unknown', tone: 'muted', progress: null }),
  eq(statusBadge({ status: 'draft' }).key, 'status.draft'),
  eq(statusBadge(null).key, 'status.unknown')));

const memos = [
  { id: 'a', title: 'Budget review', created_at: '2024-05-03T10:00:00Z', duration: 60, status: 'ready' },
  { id: 'b', title: 'Hiring sync', created_at: '2024-05-02T10:00:00Z', duration: 300, status: 'transcribing', folder_id: 'f1' },
  { id: 'c', title: 'Budget planning', created_at: '2024-05-04T10:00:00Z', duration: 120, status: 'failed', notes: 'Q3 numbers' },
  { id: 'd', title: 'Old budget', created_at: '2024-05-01T10:00:00Z', deleted_at: '2024-05-05T10:00:00Z' },
  { id: 'e', title: 'Ёлка', created_at: 'not a date' },
  null,
];
const ids = (list) => list.map((m) => m.id);

check('merge: a selection merges when it holds two to 64 recordings of one folder, none in Trash', () => {
  const memos = [{ id: 'a', folder_id: 'f' }, { id: 'b', folder_id: 'f' }, { id: 'c', folder_id: 'g' },
    { id: 'd', folder_id: 'f', deleted_at: '2026-01-01T00:00:00Z' }, { id: 'e' }, { id: 'f2', folder_id: 5 }];
  const many = Array.from({ length: 65 }, (_, i) => ({ id: `m${i}` }));
  return all(
    eq(mergeableSelection(memos, ['a', 'b']), { ok: true, reason: '' }),
    eq(mergeableSelection(memos, ['a']).reason, 'merge.needTwo'),
    eq(mergeableSelection(memos, ['a', 'c']).reason, 'merge.oneFolder'),
    eq(mergeableSelection(memos, ['a', 'd']).reason, 'merge.unavailable'),
    eq(mergeableSelection(memos, ['a', 'gone']).reason, 'merge.unavailable'),
    eq(mergeableSelection(memos, ['e', 'f2']).ok, true),
    eq(mergeableSelection(many, many.map((m) => m.id)).reason, 'merge.tooMany'),
    eq(mergeableSelection(many, many.slice(0, 64).map((m) => m.id)).ok, true));
});

check('regroup: offered for recorder recordings alone, started only for one recorder and one folder', () => {
  const memos = [{ id: 'a', recorder_device_id: 'D', folder_id: 'F' }, { id: 'b', recorder_device_id: 'D', folder_id: 'F' },
    { id: 'c', recorder_device_id: 'E', folder_id: 'F' }, { id: 'd', recorder_device_id: 'D', folder_id: 'G' },
    { id: 'e', folder_id: 'F' }, { id: 'f', recorder_device_id: 'D' }, { id: 'g', recorder_device_id: '', folder_id: 'F' },
    { id: 'h', recorder_device_id: 'D', folder_id: 'F', merged: true }];
  return all(
    eq(regroupableSelection(memos, ['a', 'b']), { offered: true, ok: true, device: 'D', folder: 'F' }),
    eq(regroupableSelection(memos, ['a']).ok, true),
    eq(regroupableSelection(memos, ['a', 'c']).reason, 'recorder.regroup.oneRecorder'),
    eq(regroupableSelection(memos, ['a', 'd']).reason, 'recorder.regroup.oneFolder'),
    eq(regroupableSelection(memos, ['f']).reason, 'recorder.regroup.oneFolder'),
    eq(regroupableSelection(memos, ['a', 'e']).offered, false),
    eq(regroupableSelection(memos, ['g']).offered, false),
    eq(regroupableSelection(memos, ['a', 'h']).offered, false),
    eq(regroupableSelection(memos, ['a', 'gone']).offered, false),
    eq(regroupableSelection(memos, []).offered, false));
});

check('merge: each source says its state, and the refusals that keep both versions offer a copy', () => all(
  eq([{ availability: 'missing' }, { availability: 'trashed' }, { availability: 'audio-missing' },
    { availability: 'available', stale: true }, { availability: 'available', stale: false }, null].map(sourceStateKey),
  ['merge.sourceMissing', 'merge.sourceTrashed', 'merge.sourceNoAudio', 'merge.sourceChanged', 'merge.sourceCurrent', 'merge.sourceCurrent']),
  eq(offersCopy("A source recording's audio changed. Create an updated copy instead of overwriting this one."), true),
  eq(offersCopy('This merged recording changed while updating. Try again'), false)));

check('merge: the sources panel shows on merged recordings only, with the update when stale', () => {
  setLocale('en');
  const { panel, render } = createMergeSources({ updated: () => {} });
  render({ id: 'p', title: 'Plain', segments: [] });
  const hiddenPlain = panel.hidden;
  render({ id: 'm', merged: true, merge_status: { stale: true },
    merge_sources: [{ memo_id: 'a', title: 'Standup', source_duration: 65, availability: 'available', stale: true },
      { memo_id: 'b', title: 'Review', source_duration: 5, availability: 'trashed', stale: true }] });
  const staleText = panel.textContent;
  const staleButton = panel.querySelector('#merge-update').hidden;
  render({ id: 'm', merged: true, merge_status: { stale: false }, merge_sources: [{ memo_id: 'a', title: 'Standup', availability: 'available', stale: false }] });
  return all(eq(hiddenPlain, true), eq(staleButton, false), eq(panel.querySelector('#merge-update').hidden, true),
    eq(staleText.includes('Standup') && staleText.includes('In Trash') && staleText.includes('Changed since the merge'), true),
    eq(panel.textContent.includes('The sources have not changed since the merge.'), true));
});

check('events: a recording the program ended itself says why, in the page\'s language; one the person stopped says nothing', () => {
  const fell = 'Audio capture fell behind. The recording was saved; start a new session.';
  const event = (st, name, payload) => reduce(st, { type: 'event', name, payload });
  const run = (error, saving = false) => {
    let st = event(initialState(), 'recording-state', { phase: 'recording', error: null });
    // The recorder says "saving", with the reason, before the end.
    if (saving) st = event(st, 'recording-state', { phase: 'saving', error });
    st = event(st, 'recording-saved', { id: 'r1', title: 'Standup' });
    st = event(st, 'recording-state', { phase: 'idle', error });
    st = event(st, 'recording-state', { phase: 'idle', error });
    return st.notices.filter((n) => n.kind === 'error').map((n) => n.text);
  };
  const shown = [];
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    shown.push(nativeText(fell) !== fell || code === 'en', nativeText('device_recovery_failed') !== t('error.failed'));
  }
  setLocale('en');
  return all(eq(run(fell), [fell]), eq(run('device_recovery_failed'), ['device_recovery_failed']), eq(run(null), []),
    eq(run(fell, true), [fell]), eq(run(null, true), []),
    eq(shown.every(Boolean), true));
});

check('library: trashed memos stay out, the program order breaks ties', () => all(
  eq(ids(visibleMemos(memos, {})), ['c', 'a', 'b', 'e']),
  eq(ids(visibleMemos(memos, { sort: 'oldest' })), ['e', 'b', 'a', 'c']),
  eq(ids(visibleMemos(memos, { sort: 'longest' })), ['b', 'c', 'a', 'e']),
  eq(ids(visibleMemos(memos, { sort: 'title' })), ['c', 'a', 'b', 'e'])));

check('library: search folds case and needs every word, and reads the notes', () => all(
  eq(ids(visibleMemos(memos, { query: 'BUDGET' })), ['c', 'a']),
  eq(ids(visibleMemos(memos, { query: 'budget  review' })), ['a']),
  eq(ids(visibleMemos(memos, { query: 'q3' })), ['c']),
  eq(ids(visibleMemos(memos, { query: 'ёлка' })), ['e']),
  eq(ids(visibleMemos(memos, { query: 'old' })), [])));

check('library: folder and status filters', () => all(
  eq(ids(visibleMemos(memos, { folder: 'f1' })), ['b']),
  eq(ids(visibleMemos(memos, { status: 'busy' })), ['b']),
  eq(ids(visibleMemos(memos, { status: 'failed' })), ['c'])));

check('trash: days left of the retention period', () => {
  const now = Date.parse('2024-05-10T00:00:00Z');
  return all(
    eq(daysLeft('2024-05-05T00:00:00Z', 30, now), 25),
    eq(daysLeft('2024-05-05T00:00:00Z', 7, now), 2),
    eq(daysLeft('2024-04-01T00:00:00Z', 7, now), 0),
    eq(daysLeft('2024-05-05T00:00:00Z', 0, now), null),
    eq(daysLeft('garbage', 30, now), null));
});

check('transcript: the line that plays and speaker names', () => {
  const segs = [{ start: 0 }, { start: 2.5 }, { start: 7 }, { start: 7 }, { start: 10 }];
  const memo = { speaker_names: { SPEAKER_01: 'Alice', SPEAKER_02: '  ' } };
  const n = (k) => `Speaker ${k}`;
  return all(
    eq([-1, 0, 2.4, 2.5, 7, 8, 99].map((s) => segmentAt(segs, s)), [-1, 0, 0, 1, 3, 3, 4]),
    eq(segmentAt([], 3), -1),
    eq([speakerName(memo, 'SPEAKER_01', n), speakerName(memo, 'SPEAKER_00', n), speakerName(memo, 'SPEAKER_02', n),
      speakerName(memo, 'guest', n), speakerName(memo, '', n), speakerName(memo, 'cloud-speaker-1', n)],
      ['Alice', 'Speaker 1', 'Speaker 3', 'guest', '', 'Speaker 2']),
    // A merged recording's speakers keep their labels, each source's apart, never the raw key.
    eq(((merged) => ['m0:SPEAKER_00', 'm1:SPEAKER_00', 'm0:SPEAKER_01', 'm1:SPEAKER_01', 'm2:SPEAKER_03', 'm0:guest'].map((k) => speakerName(merged, k, n)))({
      speaker_names: { 'm0:SPEAKER_01': 'Ana' },
      segments: [{ speaker: 'm1:SPEAKER_00' }, { speaker: 'm0:SPEAKER_00' }, { speaker: null }, { speaker: 'm1:SPEAKER_00' }, { speaker: 'm1:SPEAKER_01' }],
    }), ['Speaker 2', 'Speaker 1', 'Ana', 'Speaker 3', 'Speaker 4', 'guest']));
});

check('events: the list reply in each form, and a reply of another form is an error', () => {
  const s0 = initialState();
  return all(
    eq(reduce(s0, { type: 'memos/loaded', reply: { memos: [{ id: 'x' }] } }).memos, [{ id: 'x' }]),
    eq(reduce(s0, { type: 'memos/loaded', reply: [{ id: 'y' }] }).memos, [{ id: 'y' }]),
    eq(reduce(s0, { type: 'memos/loaded', reply: { memos: 3 } }).memosError, 'error.listForm'),
    eq(reduce(s0, { type: 'memos/failed', error: 'Record not found' }).memosError, 'Record not found'));
});

check('events: the reducer never changes the state it is given', () => {
  const s0 = reduce(initialState(), { type: 'memos/loaded', reply: { memos: [{ id: 'x', title: 'A' }] } });
  const frozen = JSON.stringify(s0);
  const s1 = reduce(s0, { type: 'memo/updated', memo: { id: 'x', title: 'B' } });
  const s2 = reduce(s1, { type: 'event', name: 'trash-changed', payload: null });
  const s3 = reduce(s2, { type: 'event', name: 'whisper-model-download-progress', payload: { model: 'm', receivedBytes: 5, totalBytes: 10, progress: 0.5, message: 'Downloading speech recognition model', source: null } });
  return all(eq(JSON.stringify(s0), frozen), eq(s1.memos[0].title, 'B'), eq(s0.memos[0].title, 'A'),
    eq(s3.downloads.m.fraction, 0.5), eq(s2.trashRevision, 1), eq(s2.libraryRevision, 1));
});

check('events: unknown actions and events keep the same state object', () => {
  const s0 = initialState();
  return all(eq(reduce(s0, { type: 'nonsense' }) === s0, true),
    eq(reduce(s0, { type: 'event', name: 'no-such-event', payload: {} }) === s0, true),
    eq(reduce(s0, { type: 'memo/updated', memo: { id: 'missing' } }) === s0, true),
    eq(reduce(s0, { type: 'event', name: 'asset-download', payload: { progress: 3 } }) === s0, true),
    eq(reduce(s0, { type: 'download/settled', id: 'none' }) === s0, true));
});

check('events: a saved recording opens and the list is read again', () => {
  const s = reduce(initialState(), { type: 'event', name: 'recording-saved', payload: { id: 'm9' } });
  const again = reduce(s, { type: 'event', name: 'recording-state', payload: { phase: 'idle', seconds: 0 } });
  return all(eq(s.openMemoId, 'm9'), eq(s.libraryRevision, 1), eq(s.notices.length, 1),
    eq(again.recording.phase, 'idle'), eq(again.openMemoId, 'm9'));
});

check('events: a recording copied from the recorder is listed, not opened', () => {
  const saved = (payload) => reduce(initialState(), { type: 'event', name: 'recording-saved', payload });
  const imported = saved({ id: 'r1', recorder_device_id: 'AA:01' });
  const wrapped = saved({ memo: { id: 'r2', recorder_device_id: 'AA:01' } });
  const unnamed = saved({ id: 'm3', recorder_device_id: '' });
  return all(eq(imported.openMemoId, null), eq(imported.libraryRevision, 1), eq(imported.notices.length, 1),
    eq(wrapped.openMemoId, null), eq(unnamed.openMemoId, 'm3'));
});

check('events: saved notes are announced by the title, a saved transcript only refreshes', () => {
  const ev = (payload) => ({ type: 'event', name: 'recording-result-ready', payload });
  const listed = reduce(initialState(), { type: 'memos/loaded', reply: { memos: [{ id: 'm1', title: ' Budget review ' }, { id: 'm2', title: '' }] } });
  const transcript = reduce(listed, ev({ id: 'm1', summary_id: null }));
  const notes = reduce(transcript, ev({ id: 'm1', summary_id: 's1' }));
  const untitled = reduce(listed, ev({ id: 'm2', summary_id: 's2' }));
  const unknown = reduce(listed, ev({ id: 'zz', summary_id: 's3' }));
  setLocale('en');
  const shown = t(notes.notices[0].text, notes.notices[0].vars);
  setLocale('ru');
  const ru = t(notes.notices[0].text, notes.notices[0].vars);
  setLocale('en');
  return all(eq(transcript.notices.length, 0), eq(transcript.results, 1), eq(transcript.libraryRevision, 1),
    eq(transcript.lastResult, { id: 'm1', summaryId: null }),
    eq(notes.notices.length, 1), eq(notes.lastResult, { id: 'm1', summaryId: 's1' }), eq(notes.results, 2),
    eq(shown, 'The notes of “Budget review” are ready'), eq(ru, 'Заметки к «Budget review» готовы'),
    eq(untitled.notices[0].text, 'notice.notesReadyUntitled'), eq(unknown.notices[0].text, 'notice.notesReadyUntitled'),
    eq(reduce(listed, ev(null)).notices.length, 0));
});

check('format: a recording with notes is badged so in the list and in its own view', () => all(
  eq(statusBadge({ status: 'ready', summaries: [{ id: 's1' }] }).key, 'status.notesReady'),
  eq(statusBadge({ status: 'ready', summaries: [] }).key, 'status.ready'),
  eq(statusBadge({ status: 'ready', summaries: 'x' }).key, 'status.ready'),
  // The list's count wins over a view's list.
  eq(statusBadge({ status: 'ready', summary_count: 0, summaries: [{}] }).key, 'status.ready')));

check('detail: the audio type of the copy the player falls back to', () => eq(
  ['/a/audio.wav', '/a/B.MP3', '/a/c.m4a', '/x.opus', '/x.flac', '/noext', '/x.wav.bak', null].map(audioType),
  ['audio/wav', 'audio/mpeg', 'audio/mp4', 'audio/ogg', 'audio/flac', '', '', '']));

// A merged recording names the sources whose named people none of its lines carries: one kept
// wholly or in part is not named, nor one that named nobody, nor a recording that is no merge.
check('detail: the merged sources whose speaker names did not come along', () => {
  const sources = [
    { title: 'Standup', speaker_map: { 'm0:SPEAKER_00': 'Alice' } },
    { title: 'Review', speaker_map: { 'm1:SPEAKER_00': 'Carol', 'm1:SPEAKER_01': 'Dan' } },
    { title: 'Retro', speaker_map: {} },
    { title: ' ', speaker_map: { 'm3:SPEAKER_00': 'Eve' } },
  ];
  const merged = (speakers) => ({ merged: true, merge_sources: sources, segments: speakers.map((speaker, id) => ({ id, speaker })) });
  return all(
    eq(mergeSourcesWithoutSpeakers(merged(['', null, ''])), ['Standup', 'Review', '']),
    eq(mergeSourcesWithoutSpeakers(merged(['m0:SPEAKER_00', 'm1:SPEAKER_01', 'm3:SPEAKER_00'])), []),
    eq(mergeSourcesWithoutSpeakers(merged(['m1:SPEAKER_00'])), ['Standup', '']),
    eq(mergeSourcesWithoutSpeakers({ ...merged([]), merged: false }), []),
    eq(mergeSourcesWithoutSpeakers({ merged: true, segments: [] }), []));
});

check('events: both download events, an error, the end, and a settled download', () => {
  const ev = (name, payload) => ({ type: 'event', name, payload });
  let s = reduce(initialState(), ev('whisper-model-download-progress', { model: 'base', receivedBytes: 40, totalBytes: 100, progress: 0.4, message: 'Downloading' }));
  const speech = s.downloads.base;
  s = reduce(s, ev('ask-ai-model-download-progress', { model: 'g', running: true, received_bytes: 1, total_bytes: 4, phase: 'weights', error: null }));
  const running = s.downloads.g;
  s = reduce(s, ev('ask-ai-model-download-progress', { model: 'g', running: false, received_bytes: 2, total_bytes: 4, error: 'Installation failed; retry to resume' }));
  const failed = s.downloads.g;
  const done = reduce(s, ev('ask-ai-model-download-progress', { model: 'g', running: false, received_bytes: 4, total_bytes: 4, error: null })).downloads.g;
  const settled = reduce(s, { type: 'download/settled', id: 'g' });
  return all(eq(speech.fraction, 0.4), eq(speech.received, 40), eq(speech.state, 'downloading'),
    eq(running.fraction, 0.25), eq(running.phase, 'weights'), eq(running.state, 'downloading'),
    eq(failed.state, 'failed'), eq(failed.error, 'Installation failed; retry to resume'), eq(failed.fraction, 0.5),
    eq(done.state, 'done'), eq(done.error, ''), eq('g' in settled.downloads, false), eq('base' in settled.downloads, true),
    eq(reduce(s, ev('whisper-model-download-progress', { receivedBytes: 1 })) === s, true));
});

check('events: the store tells subscribers only about changes', () => {
  const store = createStore();
  let calls = 0;
  store.subscribe(() => calls++);
  store.dispatch({ type: 'nonsense' });
  store.dispatch({ type: 'library/stale' });
  return eq([calls, store.state.libraryRevision], [1, 1]);
});

check('errors: texts of every kind the bridge can reject with', () => all(
  eq(errorText('Record not found'), 'Record not found'),
  eq(errorText(new Error('boom')), 'boom'),
  eq(errorText({ code: 7 }), '{"code":7}'),
  eq(errorText(undefined), ''),
  eq(isPending('This page operation is not offered by the program'), true),
  eq(isPending('Record not found'), false)));

check('errors: shown as their text, in the page language when known, markers calmly', () => {
  const el = document.createElement('p');
  setLocale('ru');
  showError(el, 'Wait for processing to finish or pause it first');
  const ru = [el.textContent, el.dataset.state, el.getAttribute('role')];
  showError(el, 'Some refusal the page does not know');
  const unknown = [...el.children].map((c) => c.textContent);
  setLocale('en');
  showError(el, 'Some refusal the page does not know');
  const english = el.textContent;
  showError(el, 'This page operation is not offered by the program');
  const pending = [el.textContent, el.dataset.state];
  showError(el, 'Installed whisper-server does not match its installed package; reinstall it in Settings');
  const engine = [el.childNodes[0].textContent, (el.querySelector('a.models-link') || {}).textContent];
  showError(el, '<img src=x onerror="window.__owned=1">');
  return all(eq(ru, ['Дождитесь окончания обработки или сначала приостановите её', 'error', 'alert']),
    // In Russian a refusal the page cannot translate stands under a sentence it can.
    eq(unknown, ['Это не удалось сделать.', 'Some refusal the page does not know']),
    eq(english, 'Some refusal the page does not know'),
    eq(pending, ['Not available yet', 'unavailable']),
    eq(engine, ['The speech recognition engine is damaged. Install it again in Models.', 'Open Models']),
    eq([el.children.length, el.textContent.startsWith('<img')], [0, true]));
});

// Every reason code the program answers a page request or sends in an event with, through the
// page's own path (the state line and the notices): a sentence in each language, never the code.
check('errors: every reason code of the program has its sentence in every language', () => {
  const codes = [
    // The recorder: audio sources, the device query, the recording session and the live transcript.
    'audio_control_timeout', 'audio_control_cancelled', 'audio_control_permission', 'audio_control_unavailable',
    'audio_control_recovery_failed', 'audio_control_stale', 'device_query_failed', 'device_query_timeout',
    'device_query_busy', 'device_query_stale', 'device_recovery_save_failed', 'recording_session_changed',
    'live_transcription_busy', 'live_transcription_stale', 'live_transcription_failed',
    'live_transcription_cloud_mid_session_unsupported', 'playback_output_busy', 'playback_output_stale',
    // Commands and routes: the clipboard, the notes, the assistant's history, the library's reads,
    // the keyring, background work, an update being prepared, a duplicate import.
    'clipboard_write_failed', 'chunk_generation_failed', 'assistant_history_invalid', 'assistant_history_unsupported_version',
    'read_pool_saturated', 'read_pool_backoff', 'read_pool_open_failed', 'secret_store_unavailable', 'secret_store_failed',
    'thread_spawn_failed', 'task_panicked', 'version_access_update_draining', 'import_duplicate_name'];
  const firmware = ['firmware_battery_low', 'firmware_battery_unknown', 'firmware_inspect_missing', 'firmware_ota_start_failed',
    'firmware_ota_complete_failed', 'firmware_usb_active', 'firmware_usb_unknown', 'firmware_write_failed', 'device_changed',
    'package_too_large', 'recorder_busy', 'recorder_not_ready', 'package_target_unsupported', 'firmware_upgrade_device_unavailable',
    'firmware_package_changed', 'firmware_upgrade_cancelled', 'usb_backup_failed', 'usb_library_unavailable', 'usb_recovery_required'];
  const problems = [];
  const el = document.createElement('p');
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    const foreign = (x) => code !== 'en' && /[A-Za-z]{3}/.test(x.replace(/Vesperlyn|Bluetooth|Wi-Fi|USB/g, ''));
    for (const c of codes) {
      showError(el, c);
      const shown = el.textContent;
      if (shown === t('error.failed') || shown.includes(c) || /_/.test(shown) || foreign(shown)) problems.push(`${code}: ${c} shows as "${shown}"`);
      // A notice says the same.
      if (nativeText(c) !== shown) problems.push(`${code}: the notice of ${c} says "${nativeText(c)}"`);
    }
    for (const c of firmware) {
      const shown = firmwareCodeText(c);
      if (shown === firmwareCodeText('no_such_code') || /_/.test(shown) || foreign(shown)) problems.push(`${code}: firmware ${c} shows as "${shown}"`);
    }
    // A code the page has no sentence for, and data, read as a plain failure with nothing after it.
    for (const raw of ['some_new_reason', 'media-probe-failed', '{"audio_control_error":"permission"}']) {
      showError(el, raw);
      if (el.textContent !== t('error.failed')) problems.push(`${code}: ${raw} shows as "${el.textContent}"`);
    }
    // The system's error numbers: the full disk of an import in words, no number after it.
    const disk = t('import.refused', { name: 'a.wav', reason: nativeText('No space left on device (os error 28)') });
    if (disk.includes('os error') || !disk.includes(t('error.diskFull'))) problems.push(`${code}: full disk says "${disk}"`);
    // A Cancel the workspace could not write for a full disk, and the conversion the disk cut off,
    // as the program answers and stores them.
    showError(el, 'database or disk is full');
    if (el.textContent !== t('error.diskFull')) problems.push(`${code}: a full workspace says "${el.textContent}"`);
    showError(el, 'audio extraction failed: extract_audio_wav: cannot write audio output: No space left on device (os error 28)');
    if (el.textContent !== t('detail.audioDiskFull')) problems.push(`${code}: a conversion the disk cut off says "${el.textContent}"`);
    showError(el, 'Permission denied (os error 13)');
    if (el.textContent !== t('error.noAccess')) problems.push(`${code}: no access says "${el.textContent}"`);
    showError(el, 'Input/output error (os error 5)');
    if (el.textContent !== t('error.fileSystem')) problems.push(`${code}: i/o error says "${el.textContent}"`);
    // A failed save names its reason after the recorder's words: the page's sentence, never the code.
    for (const [reason, words] of [['recording_integrity_unavailable', ''], ['No space left on device (os error 28)', ` ${t('error.diskFull')}`]]) {
      const said = nativeText(`Your audio remains on disk. Retry saving: ${reason}`);
      if (said !== `${t('record.phaseSaveFailed')}${words}` || foreign(said)) problems.push(`${code}: a failed save says "${said}"`);
    }
    // Sizes in the language's own units.
    const size = formatBytes(574041195);
    if (size !== { en: '547 MB', ru: '547 МБ', 'zh-CN': '547 MB' }[code] || formatBytes(1536) !== { en: '1.5 KB', ru: '1,5 КБ', 'zh-CN': '1.5 KB' }[code]) {
      problems.push(`${code}: sizes read "${size}", "${formatBytes(1536)}"`);
    }
  }
  setLocale('en');
  return problems.length ? problems.join('; ') : true;
});

check('redaction: found items by category, in the category table order', () => {
  const c = (id, category, text) => ({ id, category, text, start: 0, end: text.length });
  const groups = reviewGroups([c('a', 'money', '$5'), c('b', 'person', 'Ann'), c('c', 'weird', 'x'), c('d', 'person', 'Bo'), { id: 7 }]);
  return all(
    eq(groups.map((g) => g.category), ['person', 'money', 'other']),
    eq(groups[0].items.map((i) => i.id), ['b', 'd']),
    eq(CATEGORY_KEYS.length, 13),
    eq(CATEGORY_KEYS.every((k) => t(`redaction.category.${k}`) !== `redaction.category.${k}`), true));
});

check('redaction: choices become one occurrence decision each, earlier review choices replaced', () => {
  const cands = [{ id: 'n:1', category: 'person', text: 'Ann' }, { id: 'n:2', category: 'money', text: '$5' }];
  const plan = { custom_terms: ['Falcon'], entities: [
    { id: 'review-n:1', action: 'hide', occurrence_ids: ['n:1'] }, { id: 'e1', action: 'keep', occurrence_ids: ['n:2'] }] };
  const next = planWithChoices(plan, cands, new Set(['n:1']));
  return all(
    eq(next.custom_terms, ['Falcon']),
    eq(next.entities.map((d) => [d.id, d.action || '']), [['e1', 'keep'], ['review-n:1', 'hide'], ['review-n:2', 'keep']]),
    eq(next.entities[1], { id: 'review-n:1', category: 'person', values: ['Ann'], action: 'hide', scope: 'occurrences', occurrence_ids: ['n:1'] }),
    eq(keptInPlan(plan, cands[1]), true),
    eq(keptInPlan(plan, cands[0]), false));
});

check('redaction: the preview waits until the ticks are the saved plan, and for a first choice', () => {
  const phone = { id: 'p:1', category: 'contact.phone', text: '555 1234' };
  const mail = { id: 'm:1', category: 'contact.email', text: 'alice@example.com' };
  const none = { custom_terms: [], entities: [] };
  const saved = planWithChoices(none, [phone, mail], new Set(['p:1', 'm:1']));
  const everywhere = { entities: [{ action: 'hide', scope: 'values', values: ['555 1234'], excluded_occurrence_ids: ['m:9'] }] };
  const cases = [
    [{ candidates: [phone, mail], plan: none }, ['p:1', 'm:1'], null, 'redaction.saveFirst'],
    [{ candidates: [phone, mail], plan: saved }, ['p:1', 'm:1'], null, null],
    [{ candidates: [phone, mail], plan: saved }, ['p:1'], null, 'redaction.saveFirst'],
    [{ candidates: [phone], plan: everywhere }, ['p:1'], null, null],
    // Unticked while a rule hides it everywhere: waits until saved as kept, then the rule may hide it still.
    [{ candidates: [phone], plan: everywhere }, [], null, 'redaction.saveFirst'],
    [{ candidates: [phone], plan: planWithChoices(everywhere, [phone], new Set()) }, [], null, null],
    [{ candidates: [], plan: none }, [], null, null],
    [null, [], none, 'redaction.checkFirst'],
    [null, [], saved, null],
  ];
  return all(
    ...cases.map(([review, ticked, plan, want]) => eq(previewRefusal(review, new Set(ticked), plan), want)),
    eq(hiddenInPlan(everywhere, { id: 'm:9', text: '555 1234' }), false),
    eq(hiddenInPlan({ entities: [{ action: 'keep', occurrence_ids: ['p:1'] }] }, phone), false),
    eq(['redaction.saveFirst', 'redaction.checkFirst'].every((k) => t(k) !== k), true));
});

check('cloud sends: a recording with saved hide choices goes unprotected only while redaction is off', () => {
  const hides = { entities: [{ action: 'keep' }, { action: 'hide' }] };
  const keeps = { entities: [{ action: 'keep' }] };
  const on = { redaction: { enabled: true } };
  const off = { redaction: { enabled: false } };
  const cases = [[off, hides, true], [on, hides, false], [off, keeps, false], [off, { entities: [] }, false],
    [{}, hides, true], [null, hides, true], [off, null, false], [{ redaction: { enabled: 'yes' } }, hides, true]];
  return all(
    ...cases.map(([config, plan, want]) => eq(sendsUnprotected(config, plan), want)),
    eq(planHides({ entities: [{ action: 'pseudonym' }] }), true),
    eq(['cloudPrivacy.questions', 'cloudPrivacy.notes', 'cloudPrivacy.turnOn', 'cloud.redaction'].every((k) => t(k) !== k), true));
});

check('redaction: a found item is shown within its line, no word cut in two', () => {
  // As the program sends them: 24 characters of each side, unchanged.
  const item = (text, before, after, start) => ({ text, context_before: before, context_after: after, start });
  const lines = ['Hello, this is Maria Lopez.', 'Call me at 555 0100 after the review.', 'Write later, or mail ana@example.com.',
    'We will ship the order on Monday.'];
  const cases = [
    // The heading line of the reading text stays out; the window's cut word is dropped with a mark.
    [item('alice@example.com', 'aker 2 · 00:03\nwrite to ', ' or call +1 555 0100 aft', 40), 'write to alice@example.com or call +1 555 0100…'],
    [item('555 0100', 'me at ', '.\n\nSpeaker 1 · 00:09', 6), 'me at 555 0100.'],
    [item('Ann', 'that the budget goes to ', ' tomorrow', 60), '…the budget goes to Ann tomorrow'],
    [item('Ann', '', '', 0), 'Ann'],
    // Chinese has no spaces: the window is kept whole, marked where it was cut.
    [item('张三', '今天下午我们开会讨论预算的事情然后请大家把意见发给', '负责整理成文档再发给所有参会的同事们看一下然后确认', 40),
      '…今天下午我们开会讨论预算的事情然后请大家把意见发给张三负责整理成文档再发给所有参会的同事们看一下然后确认…'],
    // One speaker's lines are joined in the reading text: the window stops where the item's own
    // transcript line does, on both sides.
    [item('555 0100', 'Maria Lopez. Call me at ', ' after the review. We wi', 40), 'Call me at 555 0100 after the review.', lines],
    [item('ana@example.com', 'Write later, or mail ', '. We will ship the order', 21), 'Write later, or mail ana@example.com.', lines],
    [item('Lopez', 'Hello, this is Maria ', '. Call me at 555 0100 af', 21), 'Hello, this is Maria Lopez.', lines],
  ];
  return all(...cases.map(([c, want, own = []]) => eq(contextSnippet(c, own), want)));
});

check('redaction: a copy that hides nothing is not offered as redacted; names need the privacy model', () => all(
  eq(previewHides({ applied: [{ start: 0, end: 3 }] }), true),
  eq(previewHides({ applied: [] }), false),
  eq(previewHides({}), false),
  eq(copyHides({ applied: [], blocks: [{ manual: false }] }), false),
  eq(copyHides({ applied: [], blocks: [{ manual: true }] }), true),
  eq(copyHides({ applied: [{ start: 1 }], blocks: [] }), true),
  eq(namesLookedFor({ providers: [{ id: 'rules', status: 'ran' }, { id: 'local_model', status: 'not-configured' }] }), false),
  eq(namesLookedFor({ providers: [{ id: 'local_model', status: 'ran' }] }), true),
  // The edited copy goes to the chosen folder under the previewed name, and nowhere without both.
  eq(editedExportDestination('/home/a/Documents/', 'Team call.txt'), '/home/a/Documents/Team call.txt'),
  eq(editedExportDestination(null, 'Team call.txt'), null),
  eq(editedExportDestination('/tmp', ''), null),
  eq(['redaction.hidesNothing', 'redactionEditor.hidesNothing', 'redactionEditor.fileName', 'redactionEditor.exportFolder',
    'redaction.namesNeedModel', 'cloud.redactionNames'].every((k) => t(k) !== k), true)));

check('redaction: the export hands back the previewed selection with its token', () => all(
  eq(redactionRequest(null, 'ru'), { kind: 'transcript', format: 'txt', include_sources: false, summary_id: '', locale: 'ru' }),
  eq(redactionRequest({ token: 'abc' }, 'en').token, 'abc'),
  eq('token' in redactionRequest({ token: 5 }, 'en'), false)));

check('redaction: the notes are checked, previewed and exported as their own Markdown document', () => all(
  eq(redactionRequest({ token: 't' }, 'zh', notesDocument('s1')),
    { kind: 'summary', format: 'md', include_sources: false, summary_id: 's1', locale: 'zh', token: 't' }),
  eq(notesDocument(undefined).summary_id, ''),
  eq(redactedExportArgs('m1', notesDocument('s1'), '/tmp/Notes.md', { token: 't' }, 'en'),
    { id: 'm1', format: 'md', destination: '/tmp/Notes.md', locale: 'en', includeSources: false, summaryId: 's1',
      redaction: { kind: 'summary', format: 'md', include_sources: false, summary_id: 's1', locale: 'en', token: 't' } }),
  eq('summaryId' in redactedExportArgs('m1', { kind: 'transcript', format: 'txt', include_sources: false, summary_id: '' }, '/tmp/a.txt', null, 'en'), false),
  eq(previewRefusal(null, new Set(), { entities: [] }, 'redaction.checkNotesFirst'), 'redaction.checkNotesFirst'),
  eq(['redaction.notesHeading', 'redaction.checkNotes', 'redaction.checkNotesFirst', 'redaction.noNotes', 'redaction.notesFile']
    .every((k) => t(k) !== k), true)));

check('redaction editor: changes carry what the view was made on; the export names its draft and preview', () => {
  const view = { revision: 3, plan_digest: 'p', source_digest: 's', key: 'k' };
  return all(
    eq(editorChange(view, { type: 'undo' }, 'ru'), { kind: 'transcript', format: 'txt', include_sources: false, summary_id: '',
      locale: 'ru', expected_revision: 3, expected_plan_digest: 'p', source_digest: 's', action: { type: 'undo' } }),
    eq(editedExportRequest(view, 'en'), { kind: 'transcript', format: 'txt', include_sources: false, summary_id: '', locale: 'en',
      editor: true, editor_version: 1, draft_key: 'k', draft_revision: 3 }),
    eq(editedExportRequest(view, 'en', { token: 't', filename: 'f.txt' }).filename, 'f.txt'),
    eq('token' in editedExportRequest(view, 'en', { token: 5 }), false));
});

// A saved choice whose occurrence is gone: the page says the way on in each language, never the
// program's id; the next save drops that review choice, and its value is chosen anew.
check('redaction: a choice whose occurrence is gone is said in words and dropped at the next save', () => {
  const raw = 'A protected occurrence (af61ade9f231:9d589ce561bf5ca6) changed or disappeared. Re-check, then explicitly remove or reselect this choice before previewing.';
  const said = {};
  for (const lang of ['en', 'ru', 'zh-CN']) {
    setLocale(lang);
    said[lang] = [nativeText(raw) === t('redaction.choiceGone'), nativeText(raw).includes('af61ade9f231'), knownNative(raw)];
  }
  setLocale('en');
  const plan = { entities: [
    { id: 'review-t:gone', action: 'hide', category: 'contact.email', values: ['pez@example.com'], occurrence_ids: ['t:gone'] },
    { id: 'review-t:other', action: 'hide', category: 'contact.phone', values: ['555 0100'], occurrence_ids: ['t:other'] },
    { id: 'rule-1', action: 'hide', values: ['Falcon'], occurrence_ids: ['t:rule'] }] };
  const mail = { id: 't:mail', category: 'contact.email', text: 'maria.lopez@example.com' };
  const next = planWithChoices(plan, [mail], new Set(['t:mail']),
    [{ entity_id: 'review-t:gone', occurrence_id: 't:gone' }, { entity_id: 'rule-1', occurrence_id: 't:rule' }]);
  return all(
    eq(said, { en: [true, false, true], ru: [true, false, true], 'zh-CN': [true, false, true] }),
    eq(next.entities.map((d) => d.id), ['review-t:other', 'rule-1', 'review-t:mail']),
    eq(editorStatus({ stale: false, auto_error: raw }), 'redaction.choiceGone'),
    eq(planWithChoices(plan, [mail], new Set()).entities.length, 4));
});

check('redaction editor: what holds the preview back, first the stale source', () => all(
  eq(editorStatus({ stale: true, conflict_count: 2 }), 'redactionEditor.stale'),
  eq(editorStatus({ stale: false, auto_error: 'x' }), 'redactionEditor.autoError'),
  eq(editorStatus({ stale: false, auto_error: null, errors: ['e'] }), 'redactionEditor.blockErrors'),
  eq(editorStatus({ stale: false, auto_error: null, errors: [], conflict_count: 1 }), 'redactionEditor.conflicts'),
  eq(editorStatus({ stale: false, auto_error: null, errors: [], conflict_count: 0 }), 'redactionEditor.ready'),
  eq(['redactionEditor.stale', 'redactionEditor.ready', 'redactionEditor.blockError'].every((k) => t(k) !== k), true)));

check('translation: one record per language, progress from the checkpoint, both readings and the export options', () => {
  const ready = { id: 'translation:a', object: 'transcript', target_language: 'en', status: 'ready', revision: 2, source_hash: 'h',
    segments: [{ id: '0', source_text: '你好', text: 'Hello' }, { id: '1', source_text: '再见', text: 'Goodbye' }, { id: '2' }] };
  const running = { id: 'translation:b', object: 'transcript', target_language: 'zh', status: 'running', segments: [],
    work_checkpoint: { segments: [{ id: '0' }, { id: '1' }, { id: '2' }] } };
  return all(
    eq(recordFor([running, ready, { object: 'summary', target_language: 'en' }], 'en'), ready),
    eq(recordFor([running], 'en'), null),
    eq([linesDone(running), linesDone(ready), linesDone(null)], [3, 3, 0]),
    eq(bilingualRows(ready), [{ id: '0', source: '你好', text: 'Hello' }, { id: '1', source: '再见', text: 'Goodbye' }]),
    eq(translationExport(ready, 'bilingual'), { mode: 'bilingual', translation_id: 'translation:a', source_hash: 'h', translation_revision: 2 }),
    eq([statusKey(running), statusKey({ status: 'odd' })], ['translation.status.running', 'translation.status.pending']),
    eq(TARGETS.every((code) => t(`translation.language.${code}`) !== `translation.language.${code}`), true),
    eq(['pending', 'running', 'ready', 'failed', 'stale'].every((s) => t(`translation.status.${s}`) !== `translation.status.${s}`), true));
});

check('speakers: the enrolment counts the ticked excerpts and names one person', () => {
  const samples = [{ id: 'sample-0', start: 0, end: 4 }, { id: 'sample-1', start: 10, end: 11.5 }, { id: 'x', start: 1, end: NaN }];
  return all(
    eq(selectionSeconds(samples, ['sample-0', 'sample-1', 'x']), 5.5),
    eq(selectionSeconds(null, ['sample-0']), 0),
    eq(enrolReadiness({ seconds: 4.99, confirmed: true, name: 'Ann' }), 'speakers.chooseSeconds'),
    eq(enrolReadiness({ seconds: 30.01, confirmed: true, name: 'Ann' }), 'speakers.chooseSeconds'),
    eq(enrolReadiness({ seconds: 5, confirmed: true, name: '  ' }), 'speakers.choosePerson'),
    eq(enrolReadiness({ seconds: 30, confirmed: false, name: 'Ann' }), 'speakers.confirmFirst'),
    eq(enrolReadiness({ seconds: 30, confirmed: true, personId: 'p1' }), ''),
    eq(enrolBody({ requestId: 'r', revision: 'v', ids: ['sample-1'], name: ' Ann ', personId: '' }),
      { confirmed: true, request_id: 'r', revision: 'v', sample_ids: ['sample-1'], name: 'Ann' }),
    eq(enrolBody({ requestId: 'r', revision: 'v', ids: [], name: 'ignored', personId: 'p1' }).speaker_id, 'p1'),
    eq('name' in enrolBody({ requestId: 'r', revision: 'v', ids: [], name: 'x', personId: 'p1' }), false),
    eq(enrolledPeople({ speakers: [{ id: 'a', enrolled: true, name: 'A' }, { id: 'b', enrolled: false }, null] }).map((p) => p.id), ['a']),
    eq(enrolledPeople(null), []),
    eq(excerptsMissingKey({ sourceReady: false, reason: 'speaker-preview-needs-identification' }), 'speakers.noSpeakerModels'),
    eq(excerptsMissingKey({ sourceReady: false, reason: 'Install and verify speaker diarization models in Settings to preview voice samples' }), 'speakers.noSpeakerModels'),
    eq(excerptsMissingKey({ sourceReady: false, reason: 'anything else' }), 'speakers.audioUnavailable'),
    eq(excerptsMissingKey({ sourceReady: true, reason: 'No clean excerpts' }), 'speakers.noExcerpts'),
    eq(['listen', 'enrol', 'saveVoice', 'confirm', 'notLinked'].every((k) => t(`speakers.${k}`) !== `speakers.${k}`), true));
});

async function speakersCase() {
  const calls = [];
  const wav = btoa(String.fromCharCode(...new Uint8Array(44)));
  const memo = { id: 'm9', revision: 3, speaker_identities: { SPEAKER_00: { speakerId: 'p1' } } };
  const answers = {
    'GET speakers': () => ({ speakers: [{ id: 'p1', name: 'Ann', enrolled: true }, { id: 'p2', name: 'Bob', enrolled: false }] }),
    'GET memos/m9/speaker-previews': () => ({ speakers: { SPEAKER_00: { duration: 1, peaks: [], wav } } }),
    'POST memos/m9/speakers/SPEAKER_00/association': (body) => ({ ...memo, linked: body }),
  };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      calls.push(`${args.method} ${args.path}`);
      const answer = answers[`${args.method} ${args.path}`];
      if (!answer) return Promise.reject('Record not found');
      return Promise.resolve(answer(args.body));
    },
    listen() { return () => {}; },
  } });
  let saved = null;
  const tools = createSpeakerTools({ memo: () => memo, updated: (m) => { saved = m; } });
  const el = tools.controls('SPEAKER_00', 'Speaker 1');
  document.body.append(el);
  await new Promise((r) => setTimeout(r, 20));
  const select = el.querySelector('.speaker-person');
  check('speakers: only enrolled people are offered and the current link is shown', () => all(
    eq([...select.options].map((o) => o.value), ['', 'p1']),
    eq(select.value, 'p1')));
  select.value = '';
  select.dispatchEvent(new Event('change'));
  await new Promise((r) => setTimeout(r, 20));
  check('speakers: choosing no person removes the link through the association route', () => all(
    eq(saved && saved.linked, { speaker_id: null }),
    eq(calls.includes('POST memos/m9/speakers/SPEAKER_00/association'), true)));
  el.querySelector('.speaker-listen').click();
  await new Promise((r) => setTimeout(r, 50));
  el.querySelector('.speaker-listen').click();
  await new Promise((r) => setTimeout(r, 50));
  tools.reset();
  check('speakers: the listening clips are asked for once per revision', () =>
    eq(calls.filter((c) => c === 'GET memos/m9/speaker-previews').length, 1));
  el.remove();
  // A recording with no speaker turns has no clips: Listen says why and what would make them, and
  // a speaker missing from clips of others says there is nothing of theirs.
  const said = [];
  for (const [speakers, code] of [[{}, 'en'], [{}, 'ru'], [{}, 'zh-CN'], [{ SPEAKER_01: { wav } }, 'en']]) {
    setLocale(code);
    answers['GET memos/m9/speaker-previews'] = () => ({ speakers });
    tools.reset();
    const line = tools.controls('SPEAKER_00', 'Speaker 1');
    document.body.append(line);
    line.querySelector('.speaker-listen').click();
    await new Promise((r) => setTimeout(r, 20));
    const st = line.querySelector('.inline-state');
    said.push(st.hidden ? '' : st.textContent);
    line.remove();
  }
  setLocale('en');
  check('speakers: Listen with no clips says why instead of doing nothing', () => all(
    eq(said[0].startsWith('Speakers cannot be told apart in this build: it carries no verified speaker models.'), true),
    eq(said[1].startsWith('В этой сборке говорящих нельзя различить'), true),
    eq(said[2].startsWith('此版本无法区分说话人'), true),
    eq(said[3], 'Nothing to play for this speaker')));
}

check('recorder: an ended scan says why nothing was found, in every language', () => {
  const ended = (status, extra = {}) => ({ phase: 'disconnected', scan: { id: 's1', status }, candidates: [], ...extra });
  const keys = [ended('failed', { bluetooth: 'unavailable' }), ended('failed'), ended('completed'),
    ended('completed', { candidates: [{ id: 'a' }] }), { phase: 'scanning', scan: { id: 's1', status: 'running' } },
    ended('completed', { device: { id: 'a' } }), {}, null].map(scanNoteKey);
  const untranslated = [];
  for (const code of ['ru', 'zh-CN']) {
    setLocale(code);
    for (const k of keys.filter(Boolean)) if (t(k) === k || /[A-Za-z]{4}/.test(t(k).replace(/Bluetooth/g, ''))) untranslated.push(`${code} ${k}`);
  }
  setLocale('en');
  return all(
    eq(keys, ['recorder.bluetoothUnavailable', 'recorder.scanFailed', 'recorder.noneFound', '', '', '', '', '']),
    eq(t(keys[0]), 'Bluetooth is not available on this computer, so recorders cannot be found. Turn Bluetooth on or connect an adapter, then scan again.'),
    eq(untranslated, []));
});

check('analytics: the line under the switch and the refusal texts never show the program\'s words', () => all(
  eq([null, { policy_allowed: false, available: true, enabled: false }, { available: false, policy_allowed: true },
    { available: true, policy_allowed: true, enabled: false, needs_attention: true },
    { available: true, policy_allowed: true, enabled: true, needs_attention: true },
    { available: true, policy_allowed: true, enabled: false, needs_attention: false }].map(analyticsStatusKey),
  ['analytics.loading', 'analytics.policyOff', 'analytics.unavailable', 'analytics.attention', 'analytics.on', 'analytics.off']),
  eq([{ message: 'analytics_apply_failed' }, 'analytics_save_failed', { message: 'boom' }, null].map(analyticsErrorKey),
    ['analytics.error.analytics_apply_failed', 'analytics.error.analytics_save_failed', 'analytics.error.other', 'analytics.error.other']),
  eq(['analytics.error.analytics_apply_failed', 'analytics.error.other', 'analytics.attention'].every((k) => t(k) !== k), true)));

check('firmware: a version is offered only for a package recognised as firmware', () => {
  const job = (phase, extra = {}) => ({ phase, expected_version: 'V1.3.2', ...extra });
  return eq([
    { analysis: { role: 'factory_flash_container' }, job: job('ready') },
    { analysis: { role: 'ota_image' }, job: job('blocked', { blocker: 'direct_aota_inspection_only' }) },
    { analysis: { role: 'unknown', format: 'mp3' }, job: job('blocked', { blocker: 'unrecognized_package' }) },
    { analysis: {}, job: job('blocked', { blocker: 'unrecognized_package' }) },
    { analysis: null, job: job('failed', { error: 'package_unreadable' }) },
    { analysis: null, job: job('analyzing') },
    { analysis: null, job: job('uncertain') },
    { analysis: null, job: job('succeeded') },
    { analysis: null, job: { phase: 'idle' } },
    null,
  ].map(offeredVersion), ['V1.3.2', 'V1.3.2', '', '', '', '', 'V1.3.2', 'V1.3.2', '', '']);
});

check('memory: statuses, states and categories are words in every language, disagreements name current facts', () => {
  const facts = [{ id: 'a', text: 'A', conflicts: [{ id: 'b', reason: 'why' }, { id: 'gone', reason: 'x' }] }, { id: 'b', text: 'B' }];
  const turns = Array.from({ length: 8 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `m${i}`, citations: [] }));
  const keys = [...['idle', 'working', 'ready', 'failed', 'cancelled', 'interrupted', 'other'].map((s) => memoryStatusKey({ status: s })),
    ...['extracted', 'confirmed', 'review', 'superseded', 'stale', 'x'].map((s) => stateKey({ state: s })),
    ...['fact', 'decision', 'constraint', 'action', 'preference', 'x'].map((c) => categoryKey({ category: c }))];
  const untranslated = [];
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    for (const k of keys) if (t(k) === k) untranslated.push(`${code} ${k}`);
  }
  setLocale('en');
  return all(
    eq(untranslated, []),
    eq(memoryStatusKey({ status: 'other' }), 'memory.status.idle'),
    eq(conflictsOf(facts[0], facts).map((c) => [c.other.id, c.reason]), [['b', 'why']]),
    eq(chatHistory(turns).map((m) => m.content), ['m2', 'm3', 'm4', 'm5', 'm6', 'm7']),
    eq(Object.keys(chatHistory(turns)[0]), ['role', 'content']));
});

check('texts: every language has every key, and no catalogue has keys English lacks', () => {
  const en = new Set(KEYS);
  const problems = [];
  for (const code of ['ru', 'zh-CN']) {
    const keys = new Set(catalogKeys(code));
    for (const k of keys) if (!en.has(k)) problems.push(`${code} has unknown ${k}`);
    for (const k of en) if (!keys.has(k) && !k.startsWith('lang.') && !k.startsWith('export.') && k !== 'app.name') problems.push(`${code} lacks ${k}`);
  }
  return problems.length ? problems.join('; ') : true;
});

check('firmware: every phase and every code of the update in words, an unknown code as a plain failure', () => {
  const problems = [];
  const codes = ['recorder_not_connected', 'recorder_busy', 'recorder_recording', 'firmware_recovery_required',
    'firmware_upgrade_device_unavailable', 'firmware_upgrade_verification_required', 'factory_source_unrecognized',
    'firmware_package_changed', 'firmware_version_mismatch', 'package_target_unsupported',
    // The USB path's waits and refusals.
    'usb_package_unsupported', 'usb_device_required', 'usb_provisioning_required', 'usb_authorization_required',
    'usb_attachment_required', 'usb_authorization_failed', 'usb_platform_unsupported', 'usb_library_unavailable',
    'usb_layout_mismatch', 'usb_release_required', 'usb_recovery_required'];
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    for (const p of FIRMWARE_PHASES) if (t(`firmware.phase.${p}`).startsWith('firmware.')) problems.push(`${code}: phase ${p}`);
    for (const c of codes) {
      const shown = firmwareCodeText(c);
      if (shown === firmwareCodeText('no_such_code') || /_/.test(shown)) problems.push(`${code}: ${c} shows as "${shown}"`);
    }
    if (firmwareCodeText('no_such_code') !== t('firmware.code.other')) problems.push(`${code}: unknown code`);
    if (firmwareCodeText(undefined) !== t('firmware.code.other')) problems.push(`${code}: no code`);
  }
  setLocale('en');
  return problems.length ? problems.join('; ') : true;
});

check('recorder imports: each batch with its steps, and only the actions its state allows', () => {
  setLocale('en');
  const calls = [];
  const view = createRecorderImports((action, body) => calls.push([action, body]));
  const item = (name, extra) => ({ id: `i-${name}`, file: { name }, download_status: 'saved', import_status: 'imported',
    transcription_status: 'pending', ...extra });
  // The queue's order: the older batch first; the view shows the newer one first.
  view.render({ phase: 'ready', session_id: 's-7', device: { id: 'AA:01' }, files: [{ id: 'f1' }, { id: 'f2' }], batches: [
    { id: 'b2', status: 'completed', automatic: false, items: [item('C.wav', { transcription_status: 'skipped' })] },
    { id: 'b1', status: 'paused', automatic: true, error: 'The recorder disconnected. Reconnect the same device and resume',
      items: [item('A.wav', { cleanup_status: 'deleted' }), item('B.wav', { download_status: 'pending', import_status: 'pending' })] }] }, false);
  const rows = [...view.element.querySelectorAll('.recorder-batch')];
  const actions = (row) => [...row.querySelectorAll('button')].map((b) => b.dataset.action);
  rows[0].querySelector('button[data-action="batch/resume"]').click();
  view.element.querySelector('#recorder-import-all').click();
  const started = calls[1];
  return all(
    eq(rows.map((r) => r.querySelector('.recorder-batch-state').textContent), ['Paused · 1 of 2 imported', 'Done · 1 of 1 imported']),
    eq(rows.map(actions), [['batch/resume', 'batch/retry', 'batch/cancel'], []]),
    eq([...rows[0].querySelectorAll('.recorder-item-steps')].map((e) => e.textContent), [
      'Download: saved · Import: done · Transcript: waiting · Original: deleted from the recorder',
      'Download: waiting · Import: waiting · Transcript: waiting']),
    eq(rows[1].querySelector('.recorder-item-steps').textContent, 'Download: saved · Import: done · Transcript: not requested'),
    eq(rows[0].querySelector('.recorder-batch-error').textContent, 'The recorder disconnected. Reconnect the same device and resume'),
    eq(calls[0], ['batch/resume', { batch_id: 'b1', session_id: 's-7' }]),
    eq([started[0], started[1].file_ids, /^[0-9a-f-]{36}$/.test(started[1].request_id), started[1].session_id, started[1].device_id],
      ['batch/start', ['f1', 'f2'], true, 's-7', 'AA:01']));
});

check('recorder imports: a long queue lists its newest fifty batches, newest first', () => {
  setLocale('en');
  const view = createRecorderImports(() => {});
  const batches = Array.from({ length: 60 }, (_, i) => ({ id: `b${i}`, status: 'completed', items: [] }));
  view.render({ phase: 'ready', files: [], batches }, false);
  const ids = [...view.element.querySelectorAll('.recorder-batch')].map((r) => r.dataset.id);
  return all(eq(ids.length, 50), eq(ids[0], 'b59'), eq(ids[49], 'b10'));
});

check('recorder downloads: the speed from the received bytes over time, afresh for another job', () => {
  const m = createSpeedMeter(3000);
  const seen = [m.sample('j1', 0, 0), m.sample('j1', 100_000, 400), m.sample('j1', 200_000, 1000), m.sample('j1', 800_000, 4000),
    m.sample('j1', 1_100_000, 5000)];
  // Another job, or a counter that went back (a restarted file), is not measured against the old bytes.
  const other = [m.sample('j2', 50_000, 5100), m.sample('j2', 10, 5700), m.sample('j2', 60_010, 6300)];
  return all(eq(seen.slice(0, 2), [null, null]), eq(seen[2], 200_000), eq(Math.round(seen[3]), 200_000),
    // Measured from the newest sample that is at least a window old (1 s): 900 000 bytes in 4 s.
    eq(Math.round(seen[4]), 225_000),
    eq(other, [null, null, 100_000]), eq(m.sample('j2', 'x', 7000), null));
});

check('recorder downloads: the channel, the failure words and a batch as a whole', () => {
  setLocale('en');
  const wifiReady = { wifi: { phase: 'ready', owned: true } };
  const channels = [transferChannel({ id: 'j' }, {}), transferChannel({ id: 'j' }, wifiReady),
    transferChannel({ id: 'j' }, { wifi: { phase: 'closed', owned: false } }), transferChannel({ id: 'j' }, { wifi: { phase: 'ready', owned: false } }),
    transferChannel({ id: 'j', batch_id: 'b' }, { ...wifiReady, batches: [{ id: 'b', transport: 'ble' }] }),
    transferChannel({ id: 'j', batch_id: 'b' }, { batches: [{ id: 'b', transport: 'wifi' }] })];
  const notAudio = 'Recording audio validation failed (-1094995529): Invalid data found when processing input';
  const texts = ['canceled', 'Recorder sent more bytes than the declared file size', 'version_access_update_draining', '', null,
    notAudio, 'Recording audio validation returned invalid metadata'].map(transferFailureText);
  setLocale('ru');
  const ru = [transferFailureText('canceled'), transferFailureText('The recorder could not open this file'), transferFailureText(notAudio)];
  setLocale('zh-CN');
  const zh = [transferFailureText('canceled'), transferFailureText('The recorder could not open this file'), transferFailureText(notAudio)];
  setLocale('en');
  const batch = { id: 'b', transport: 'wifi', status: 'running', items: [
    { file: { size_bytes: 1000 }, download_status: 'saved' }, { file: { size_bytes: 3000 }, download_status: 'running', received_bytes: 1500 },
    { file: { size_bytes: 6000 }, download_status: 'pending' }] };
  // The item arriving carries the live job's bytes, as the recorder's snapshot writes them.
  const live = batchTransfer(batch);
  const unsized = batchTransfer({ id: 'c', items: [{ file: {}, download_status: 'saved', received_bytes: 7 }] });
  // The item already stored as saved while its live job still says downloading: counted once.
  const stored = batchTransfer({ id: 'd', items: [{ id: 'i1', file: { size_bytes: 4000 }, download_status: 'saved', received_bytes: 4000 }] });
  return all(eq(channels, ['bluetooth', 'wifi', 'bluetooth', 'bluetooth', 'bluetooth', 'wifi']),
    eq(texts, ['The download was canceled', 'Recorder sent more bytes than the declared file size',
      'An update is being prepared. Try again once it is ready.', '', '',
      'File is not valid audio',
      'File is not valid audio']),
    eq(ru, ['Загрузка отменена', 'Диктофон не смог открыть этот файл', 'Файл не содержит допустимого аудио']),
    eq(zh, ['下载已取消', '录音笔无法打开此文件', '此文件不是有效的音频']),
    eq(live, { received: 2500, handled: 2500, total: 10000, saved: 1, failed: 0, ended: 0, count: 3, channel: 'wifi' }),
    eq(unsized, { received: 7, handled: 7, total: null, saved: 1, failed: 0, ended: 0, count: 1, channel: 'bluetooth' }),
    eq(stored, { received: 4000, handled: 4000, total: 4000, saved: 1, failed: 0, ended: 0, count: 1, channel: 'bluetooth' }));
});

// Three recordings received one after another, the middle one failing once it has come whole (the
// recorder's snapshots as the program writes them: the live job's bytes on the running item only).
check('recorder downloads: a batch line only grows, through a failed recording, and each row has its own bytes', () => {
  setLocale('en');
  const file = (name, size) => ({ name, size_bytes: size });
  const item = (id, size, download, received, more = {}) => ({ id, file: file(`${id}.wav`, size), download_status: download,
    received_bytes: received, total_bytes: size, import_status: download === 'saved' ? 'imported' : 'pending', transcription_status: 'pending', ...more });
  const batch = (items, status = 'running') => ({ id: 'b', status, transport: 'ble', items });
  const walk = [
    [item('a', 1000, 'running', 600), item('b', 500, 'pending', 0), item('c', 1000, 'pending', 0)],
    [item('a', 1000, 'saved', 1000), item('b', 500, 'running', 400), item('c', 1000, 'pending', 0)],
    [item('a', 1000, 'saved', 1000), item('b', 500, 'failed', 0, { download_error: 'Recording audio validation returned invalid metadata' }),
      item('c', 1000, 'pending', 0)],
    [item('a', 1000, 'saved', 1000), item('b', 500, 'failed', 0), item('c', 1000, 'running', 300)],
    [item('a', 1000, 'saved', 1000), item('b', 500, 'failed', 0), item('c', 1000, 'saved', 1000)]];
  const views = createRecorderImports(() => {});
  const seen = walk.map((items, i) => {
    views.render({ phase: 'ready', batches: [batch(items, i === walk.length - 1 ? 'completed_with_errors' : 'running')] }, false);
    const row = views.element.querySelector('.recorder-batch');
    return { value: row.querySelector('progress').value, line: row.querySelector('.recorder-batch-bytes').textContent.split(' · ').slice(1).join(' · '),
      rows: [...row.querySelectorAll('.recorder-item')].map((e) => [e.querySelector('.recorder-item-steps').textContent,
        (e.querySelector('.recorder-item-bytes') || { textContent: '' }).textContent]) };
  });
  const values = seen.map((x) => x.value);
  const stepsOf = (one) => {
    views.render({ phase: 'ready', batches: [batch([one], 'completed_with_errors')] }, false);
    return views.element.querySelector('.recorder-item-steps').textContent;
  };
  return all(
    eq(values.every((v, i) => i === 0 || v >= values[i - 1]), true),
    eq(values.map((v) => Math.round(v * 100)), [24, 56, 60, 72, 100]),
    eq(seen[1].line, '1 of 3 downloaded · 1.4 KB of 2.4 KB (56%)'),
    eq(seen[3].line, '1 of 3 downloaded · 1 failed · 1.3 KB received'),
    eq(seen[1].rows[1], ['Download: in progress · Import: waiting · Transcript: waiting', '400 B of 500 B (80%)']),
    eq(seen[0].rows[2], ['Download: waiting · Import: waiting · Transcript: waiting', '1000 B']),
    // The failed one says where it stopped; the steps that will not come are not listed.
    eq(seen[4].rows[1], ['Download: failed', '500 B']),
    eq(stepsOf({ id: 'x', file: { name: 'x.wav' }, download_status: 'saved', import_status: 'failed', transcription_status: 'pending' }),
      'Download: saved · Import: failed'));
});

check('recorder downloads: the panel shows the job, cancels it by its id and says the failure as given', () => {
  setLocale('en');
  const calls = [];
  const timer = manualTimer();
  const panel = createTransferPanel((id) => calls.push(id), timer);
  const el = panel.element;
  const q = (sel) => el.querySelector(sel);
  panel.render({ job: null }, false);
  const hiddenWithout = el.hidden;
  const job = { id: 'j1', request_id: 'r', name: 'REC1.wav', phase: 'downloading', received_bytes: 0, total_bytes: 2 * 1024 * 1024 };
  panel.render({ job }, false, 1000);
  const half = { ...job, received_bytes: 1024 * 1024 };
  panel.render({ job: half }, false, 2000);
  const running = [q('#recorder-transfer-name').textContent, q('#recorder-transfer-state').textContent, q('#recorder-transfer-cancel').hidden,
    q('#recorder-transfer-progress').value, el.dataset.channel];
  // No news for a second: the speed falls, measured again on the page's own timer.
  const waiting = timer.pending();
  timer.flush();
  const stalled = q('#recorder-transfer-state').textContent;
  q('#recorder-transfer-cancel').click();
  panel.render({ job: { ...half, phase: 'failed', error: 'The recorder aborted the download' } }, false, 2500);
  const failed = [q('#recorder-transfer-problem').textContent, q('#recorder-transfer-problem').getAttribute('role'), q('#recorder-transfer-cancel').hidden];
  // The clean-up's problems show in both of their forms, also beside a saved file.
  const warnings = (warning, phase) => {
    panel.render({ job: { ...half, phase, error: phase === 'failed' ? 'The recorder aborted the download' : null, warning } }, false, 2600);
    return [q('#recorder-transfer-problem').hidden,
      [...el.querySelectorAll('.recorder-transfer-warning')].map((w) => w.textContent)];
  };
  const shown = [warnings(['Temporary folder kept', 'Receipt kept'], 'failed'), warnings('Temporary folder kept\nReceipt kept', 'failed'),
    warnings('Receipt kept', 'saved'), warnings(null, 'saved')];
  panel.render({ job: { ...half, phase: 'canceled', error: 'canceled' } }, false, 3000);
  const canceled = [q('#recorder-transfer-state').textContent, q('#recorder-transfer-problem').textContent];
  // A batch's live job belongs to the import queue, not to this panel.
  panel.render({ job: { ...job, batch_id: 'b' } }, false, 3500);
  return all(eq(hiddenWithout, true),
    eq(running, ['REC1.wav', 'Downloading over Bluetooth · 1.0 MB of 2.0 MB (50%) · 1.0 MB/s', false, 0.5, 'bluetooth']),
    eq(waiting, [1000]), eq(stalled, 'Downloading over Bluetooth · 1.0 MB of 2.0 MB (50%) · 512 KB/s'), eq(timer.pending(), []),
    eq(calls, ['j1']), eq(failed, ['The recorder aborted the download', 'alert', true]),
    eq(shown, [[false, [' Temporary folder kept', ' Receipt kept']], [false, [' Temporary folder kept', ' Receipt kept']],
      [false, [' Receipt kept']], [true, []]]),
    eq(canceled, ['Canceled · 1.0 MB of 2.0 MB (50%)', 'The download was canceled']), eq(el.hidden, true));
});

check('recorder deletion: the ticked files become a plan, unverified ones need the risk acknowledged', () => {
  setLocale('en');
  const calls = [];
  const view = createRecorderDeletion((action, body) => calls.push([action, body]));
  const files = [{ id: 'f1', name: 'A.wav' }, { id: 'f2', name: 'B.wav' }, { id: 'f3', name: 'C.wav' }];
  const ready = { phase: 'ready', session_id: 's1', files };
  view.render(ready, false);
  const startDisabledFirst = view.start.disabled;
  const boxes = files.map((f) => view.toggle(f.id));
  boxes[0].checked = true; boxes[0].dispatchEvent(new Event('change'));
  boxes[2].checked = true; boxes[2].dispatchEvent(new Event('change'));
  const startLabel = view.start.textContent;
  view.start.click();
  const prepared = calls[0];
  const plan = { id: 'p1', request_id: prepared[1].request_id, items: [
    { file_id: 'f1', name: 'A.wav', verified_copy: true, reason: 'A complete recorder archive and live workspace audio were verified' },
    { file_id: 'f3', name: 'C.wav', verified_copy: false, reason: 'internal' }] };
  view.render({ ...ready, deletion_plan: plan }, false);
  const el = view.element;
  const confirm = el.querySelector('#recorder-deletion-confirm');
  const lockedWithoutAck = confirm.disabled;
  const texts = [...el.querySelectorAll('#recorder-deletion-items .memo-meta')].map((e) => e.textContent);
  const ack = el.querySelector('#recorder-deletion-ack');
  ack.checked = true; ack.dispatchEvent(new Event('change'));
  confirm.click();
  el.querySelector('#recorder-deletion-close').click();
  view.render({ ...ready, deletion_plan: null, deletion_result: { plan_id: 'p1', phase: 'completed', error: null, items: [
    { file_id: 'f1', name: 'A.wav', status: 'deleted', error: null }, { file_id: 'f3', name: 'C.wav', status: 'unknown', error: 'x' }] } }, false);
  const results = [...el.querySelectorAll('#recorder-deletion-results .memo-meta')].map((e) => e.textContent);
  return all(
    eq(startDisabledFirst, true), eq(startLabel, 'Delete from the recorder (2)…'),
    eq([prepared[0], prepared[1].file_ids, prepared[1].session_id, /^[0-9a-f-]{36}$/.test(prepared[1].request_id)],
      ['deletion/prepare', ['f1', 'f3'], 's1', true]),
    eq(lockedWithoutAck, true), eq(el.querySelector('.recorder-deletion-ack').hidden, false),
    eq(texts, ['A verified copy is on this computer', 'No verified copy on this computer: deleting it loses this recording']),
    eq(calls[1], ['deletion/confirm', { plan_id: 'p1', session_id: 's1', file_ids: ['f1', 'f3'], acknowledge_unverified: true }]),
    eq(calls[2], ['deletion/close', { request_id: prepared[1].request_id }]),
    eq(el.querySelector('#recorder-deletion-result-heading').textContent, 'Deletion finished'),
    eq(results, ['deleted from the recorder', 'check the recorder: the deletion could not be confirmed']),
    eq(el.querySelector('#recorder-deletion-plan').hidden, true));
});

check('recorder deletion: a plan of verified copies only needs no acknowledgement', () => {
  setLocale('en');
  const view = createRecorderDeletion(() => {});
  view.render({ phase: 'ready', session_id: 's', files: [{ id: 'f1' }],
    deletion_plan: { id: 'p', request_id: 'r', items: [{ file_id: 'f1', name: 'A.wav', verified_copy: true }] } }, false);
  const el = view.element;
  return all(eq(el.querySelector('.recorder-deletion-ack').hidden, true), eq(el.querySelector('#recorder-deletion-confirm').disabled, false),
    eq(view.start.hidden, true), eq(el.hidden, false));
});

check('recorder imports: the sync settings show the stored choices and store a change', () => {
  setLocale('en');
  const calls = [];
  const view = createRecorderImports((action, body) => calls.push([action, body]));
  const box = view.element.querySelector('#recorder-settings');
  view.render({ phase: 'disconnected', batches: [] }, false);
  const hiddenWithout = box.hidden;
  view.render({ phase: 'ready', files: [], batches: [], trusted_device: { id: 'AA:01' },
    preferences: { auto_sync: true, auto_transcribe: true, auto_summarize: false, delete_after_import: false } }, false);
  const ticked = ['auto_sync', 'auto_transcribe', 'auto_summarize', 'delete_after_import']
    .map((n) => view.element.querySelector(`#recorder-setting-${n}`).checked);
  const sync = view.element.querySelector('#recorder-setting-auto_sync');
  sync.checked = false;
  sync.dispatchEvent(new Event('change'));
  return all(eq(hiddenWithout, true), eq(box.hidden, false), eq(view.element.hidden, false), eq(ticked, [true, true, false, false]),
    eq(calls, [['preferences/set', { auto_sync: false }]]),
    eq(box.querySelector('label').textContent, 'Import new recordings automatically'));
});

check('texts: locale choice and placeholders', () => {
  const out = all(
    eq(['ru-RU', 'RU', 'zh-Hans-CN', 'zh_TW', 'en-GB', 'fr', '', null].map(normalizeLocale), ['ru', 'ru', 'zh-CN', 'zh-CN', 'en', 'en', 'en', 'en']),
    eq(localeOfState({ preference: 'system', systemTag: 'ru-RU' }), 'ru'),
    eq(localeOfState({ preference: 'zh-CN', systemTag: 'ru-RU' }), 'zh-CN'),
    eq(localeOfState(null), 'en'),
    eq(t('library.count', { n: 3 }), '3 recordings'),
    eq(t('no.such.key'), 'no.such.key'),
    eq(t('library.noMatch', {}), 'No recordings match “{q}”'));
  setLocale('zh-CN');
  const zh = t('library.count', { n: 3 });
  const native = nativeText('Record not found');
  setLocale('en');
  return all(out, eq(zh, '共 3 条录音'), eq(native, '找不到记录'));
});

check('diagnostics: what the report left out is a sentence with its count in each language', () => {
  const said = {};
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    said[code] = [1, 3, 6].map((n) => t('diag.omittedSentence', { n }));
  }
  setLocale('en');
  return all(
    eq(said.en, ['The report notes 1 part it could not include, each with the reason.',
      'The report notes 3 parts it could not include, each with the reason.', 'The report notes 6 parts it could not include, each with the reason.']),
    eq(said.ru[1], 'В отчёте отмечены 3 части, которые не удалось включить, с причинами.'),
    eq(said.ru[2], 'В отчёте отмечено 6 частей, которые не удалось включить, с причинами.'),
    eq(said['zh-CN'][2], '报告中注明了 6 项未能包含的内容及各自的原因。'));
});

check('notes: headings, lists, tasks and citations', () => {
  const blocks = parseMarkdown('## Decisions\n\nShip in May [S3] and **hire** two.\nSecond line.\n\n- [ ] Draft plan [S12]\n- [x] Book room\n1. First\n2) Second');
  return all(
    eq(blocks.map((b) => b.type), ['h', 'p', 'list', 'list']),
    eq(blocks[1].inline, [{ type: 'text', text: 'Ship in May ' }, { type: 'cite', segment: 3 }, { type: 'text', text: ' and ' },
      { type: 'strong', text: 'hire' }, { type: 'text', text: ' two. Second line.' }]),
    eq(blocks[2].items.map((i) => i.task), [false, true]),
    eq(blocks[3].ordered, true),
    eq(parseMarkdown(''), []));
});

check('notes: rendering makes nodes, never markup', () => {
  const box = document.createElement('div');
  const cited = [];
  renderMarkdown(box, parseMarkdown('# <b>x</b>\n\n<img src=x onerror="window.__owned=2"> [S7]'), (id) => {
    cited.push(id);
    const b = document.createElement('button');
    b.className = 'cite';
    return b;
  });
  return all(eq(box.querySelectorAll('img, b').length, 0), eq(cited, [7]), eq(box.querySelectorAll('button.cite').length, 1),
    eq(box.querySelector('h3').textContent, '<b>x</b>'));
});

check('bridge: asset addresses encode each path component', () => all(
  eq(assetUrl('/data/uploads/a b#1?.wav'), 'asset://localhost/data/uploads/a%20b%231%3F.wav'),
  eq(assetUrl('relative/x.wav'), ''), eq(assetUrl(null), '')));

check('models: catalogue entries, states and progress as the catalogue states them', () => all(
  eq(catalogEntries({ models: [{ id: 'a' }, null, 3, { name: 'no id' }] }), [{ id: 'a' }]),
  eq(catalogEntries([{ id: 'b' }]), [{ id: 'b' }]),
  eq(catalogEntries({ items: [{ id: 'c' }] }), []),
  eq(catalogEntries('x'), []),
  eq(modelState({ downloaded: true, checking: false }, null), 'installed'),
  eq(modelState({ downloaded: false, checking: true }, null), 'verifying'),
  eq(modelState({ downloaded: false, download: { running: true } }, null), 'downloading'),
  eq(modelState({ downloaded: false }, { state: 'downloading', fraction: 0.2 }), 'downloading'),
  eq(modelState({ downloaded: true }, { state: 'downloading', fraction: 0.9 }), 'installed'),
  eq(modelState({ downloaded: false }, { state: 'failed', error: 'x' }), 'absent'),
  eq(modelState({ installed: true }, null), 'absent'),
  eq(downloadFraction({ received_bytes: 3, total_bytes: 12 }), 0.25),
  eq(downloadFraction({ receivedBytes: 5, totalBytes: 10, progress: 0.5 }), 0.5),
  eq(downloadFraction({ received_bytes: 0, total_bytes: 0 }), null),
  eq(downloadFraction(null), null)));

check('models: a failed download is a sentence of the page, never the program\'s text', () => {
  const offline = 'Failed to download Whisper small-q5_1 model: Download paused after 0 of 190085487 bytes; huggingface.co via system proxy: server cannot be reached. Retry resumes saved bytes';
  const tls = 'Failed to download Whisper small-q5_1 model: Download paused after 0 of 190085487 bytes; huggingface.co via system proxy: connection, DNS, TLS or proxy failure. Retry resumes saved bytes';
  const other = 'Failed to download Whisper small-q5_1 model: Download paused after 1024 of 190085487 bytes; HTTP 503. Retry resumes saved bytes';
  const speaker = 'Failed to download speaker model seg.onnx: Source returned wrong byte range or size';
  const engine = 'No release-approved asr runtime package is available for linux/x86_64 with backend preference auto; existing installed runtimes are retained. An explicit custom runtime endpoint can supply additional packages';
  const llm = 'No release-approved llm runtime package is available for linux/x86_64 with backend preference auto; existing installed runtimes are retained. An explicit custom runtime endpoint can supply additional packages';
  const shown = {};
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    shown[code] = [offline, tls, other, speaker, engine, llm].map(nativeText);
  }
  setLocale('en');
  const leaks = Object.entries(shown).flatMap(([code, texts]) => texts.filter((x) => /\d{3}|small-q5|huggingface|paused|onnx|runtime|x86/i.test(x)).map((x) => `${code}: ${x}`));
  return all(
    eq(shown.en, [t('models.downloadOffline'), t('models.downloadOffline'), t('models.downloadBusy'), t('models.downloadFailed'),
      t('models.engineNotOffered'), t('models.llmEngineNotOffered')]),
    eq(shown.ru[4], 'В этой сборке нет модуля распознавания речи для этого компьютера, поэтому модели речи пока нельзя установить.'),
    eq(shown.en[0], 'The download server cannot be reached. Check the internet connection, then try again; what was already saved is kept.'),
    eq(shown['zh-CN'][3], '模型下载失败。请重试；已下载的部分会保留。'),
    eq(leaks, []));
});

// Every refusal or pause a model download ends with, bare as a language model's install answers
// it or after the speech model's file, is one sentence of the page in each language: no byte count,
// host, route, source or file.
check('models: every download refusal and pause the program writes is a sentence of the page', () => {
  const paused = (reason) => `Download paused after 361955328 of 4590807392 bytes; ${reason}. Retry resumes saved bytes`;
  const cases = [
    [paused('127.0.0.1 via system proxy: connection, DNS, TLS or proxy failure'), 'models.downloadOffline'],
    [paused('huggingface.co via direct override: network timeout'), 'models.downloadOffline'],
    [paused('Download request including proxy resolution/redirects timed out'), 'models.downloadOffline'],
    [`Failed to download Whisper small-q5_1 model: ${paused('modelscope.cn via system proxy: network timeout')}`, 'models.downloadOffline'],
    [paused('HTTP 503'), 'models.downloadBusy'],
    [paused('HTTP 404'), 'models.downloadBusy'],
    ['Runtime manifest HTTP 502 Bad Gateway from assets.calbrest.invalid via system proxy', 'models.downloadBusy'],
    [paused('response body interrupted'), 'models.downloadFailed'],
    [paused('127.0.0.1 via system proxy: HTTP transport failure'), 'models.downloadFailed'],
    [paused('Source body ended early'), 'models.downloadFailed'],
    [paused('Source returned wrong byte range or size'), 'models.downloadFailed'],
    [paused('Source closed the response without delivering bytes'), 'models.downloadFailed'],
    [paused('Download redirect URL is invalid'), 'models.downloadRedirect'],
    [paused('Download rejected an insecure HTTPS redirect or unsupported protocol'), 'models.downloadRedirect'],
    [paused('Download exceeded 10 redirects'), 'models.downloadRedirect'],
    ['Download cancelled; retry resumes saved bytes', 'models.downloadCancelled'],
    ['Download cancelled; Retry resumes saved bytes', 'models.downloadCancelled'],
    ['Failed to download speaker model seg.onnx: Download cancelled; retry resumes saved bytes', 'models.downloadCancelled'],
    ['Download paused after 180 seconds without saved byte progress; retry resumes saved bytes', 'models.downloadStalled'],
    ['Downloaded file failed SHA-256 verification (last source huggingface, host 127.0.0.1); invalid partial removed; contributing sources: {"huggingface"}', 'models.downloadDamaged'],
    ['Saved complete file failed SHA-256 verification; invalid partial removed', 'models.downloadDamaged'],
    [paused('Replacement full body failed SHA-256 verification'), 'models.downloadDamaged'],
    ['Download destination is not a regular file of this user; nothing was written to it', 'models.downloadNotSaved'],
    ['This model is already downloading', 'models.alreadyDownloading'],
    ['This model is already downloading in the background', 'models.alreadyDownloading'],
    ['An Ask AI model installation is already running', 'models.otherDownloading'],
    ['Gemma assets are already downloading', 'models.otherDownloading'],
    ['This download is no longer running', 'models.noLongerRunning'],
    ['Cancel this download before removing it', 'models.cancelFirst'],
    ['Wait for active local AI work to finish', 'models.waitLocalAi'],
    ['Wait for queued processing to finish', 'models.waitProcessing'],
    ['Choose a different model for every affected selection before removing this model', 'models.inUse'],
    ['Stop recording before removing models', 'models.stopRecording'],
    ['This model is no longer available', 'models.retired'],
    ['Failed to download Whisper small-q5_1 model: No space left on device (os error 28)', 'error.diskFull'],
    ['Local model installation task failed: the blocking pool stopped', 'models.downloadFailed'],
    ['Whisper model download task failed: the blocking pool stopped', 'models.downloadFailed'],
    ['Model file has an unexpected size; retry download', 'models.fileDamaged'],
    ['Model failed SHA-256 verification; retry download', 'models.fileDamaged'],
    ['Qwen3 Embedding 0.6B \u00b7 Q8_0 is missing or has an unexpected size', 'models.fileDamaged'],
    ['Qwen3 Embedding 0.6B \u00b7 Q8_0 failed SHA-256 verification; reinstall it', 'models.fileDamaged'],
    ['Whisper small-q5_1 model is not installed or failed verification; download it in Settings', 'models.speechMissing'],
  ];
  const problems = [];
  setLocale('en');
  const english = Object.fromEntries(cases.map(([, key]) => [key, t(key)]));
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    for (const [text, key] of cases) {
      const shown = nativeText(text);
      if (shown !== t(key) || !knownNative(text)) problems.push(`${code}: ${text} -> ${shown}`);
      if (/\d{3}|127\.0|huggingface|modelscope|proxy|paused|Retry|onnx|Whisper|SHA/.test(shown)) problems.push(`${code}: ${shown} leaks`);
      if (code !== 'en' && shown === english[key]) problems.push(`${code}: ${key} untranslated`);
    }
  }
  setLocale('en');
  return eq(problems, []);
});

check('models: the search models are rows of the language models, with the bytes and the button a download stands at', () => {
  const answer = { id: 'qwen3.5-4b', display_name: 'Qwen3.5 4B', capabilities: ['summary', 'ask_ai'] };
  const search = { id: 'qwen3-embedding-0.6b', display_name: 'Qwen3 Embedding 0.6B', capabilities: ['retrieval'], size_bytes: 639150592 };
  const experimental = { id: 'embeddinggemma-2', display_name: 'EmbeddingGemma', capabilities: ['retrieval'] };
  const ai = { models: [answer], embedding: search, experimental_embedding: experimental, experimental_enabled: false };
  return all(
    eq(languageEntries(ai).map((m) => m.id), ['qwen3.5-4b', 'qwen3-embedding-0.6b']),
    eq(languageEntries({ ...ai, experimental_enabled: true }).map((m) => [m.id, isExperimental(ai, m)]),
      [['qwen3.5-4b', false], ['qwen3-embedding-0.6b', false], ['embeddinggemma-2', true]]),
    eq(languageEntries({ models: [answer], embedding: null }).map((m) => m.id), ['qwen3.5-4b']),
    // Its preference off, the experimental model is listed while its files are there, to be removed.
    eq(languageEntries({ ...ai, experimental_embedding: { ...experimental, downloaded: true } }).map((m) => m.id),
      ['qwen3.5-4b', 'qwen3-embedding-0.6b', 'embeddinggemma-2']),
    eq(languageEntries(null), []),
    eq(modelPurposeKey(languageEntries(ai)[1]), 'models.forSearch'),
    eq(downloadBytes({ received_bytes: 5, total_bytes: 10 }), { done: 5, total: 10 }),
    eq(downloadBytes({ receivedBytes: 7, totalBytes: 9 }), { done: 7, total: 9 }),
    eq(downloadBytes({ received_bytes: 12, total_bytes: 8 }), { done: 8, total: 8 }),
    eq(downloadBytes({ received_bytes: 0, total_bytes: 0 }), null),
    eq(downloadBytes(null), null),
    eq(downloadAction({ done: 4, total: 10 }, 'Download paused after 4 of 10 bytes; HTTP 503. Retry resumes saved bytes'), 'models.resume'),
    eq(downloadAction({ done: 4, total: 10 }, ''), 'models.resume'),
    eq(downloadAction({ done: 0, total: 10 }, 'Download paused after 0 of 10 bytes; HTTP 503. Retry resumes saved bytes'), 'models.retry'),
    eq(downloadAction(null, ''), 'models.download'),
    eq(downloadAction({ done: 10, total: 10 }, ''), 'models.download'));
});

// The Models view over a catalogue with a paused speech download, one under way, the search model's
// failed download and the experimental one with its preference off: each row says its bytes, the
// refusal in the page's words, and what its button does; a progress event of the search model then
// shows its bytes under way, and a switch of the language says all of it again.
async function modelsViewCase() {
  const stage = document.getElementById('stage');
  const root = document.createElement('section');
  root.id = 'view-models';
  stage.append(root);
  const search = { id: 'qwen3-embedding-0.6b', display_name: 'Qwen3 Embedding 0.6B', size_bytes: 639150592, downloaded: false,
    capabilities: ['retrieval'], download: { running: false, received_bytes: 0, total_bytes: 639150592,
      error: 'Download paused after 0 of 639150592 bytes; huggingface.co via system proxy: connection, DNS, TLS or proxy failure. Retry resumes saved bytes' } };
  const catalog = {
    speech: [
      { id: 'small-q5_1', name: 'Whisper small', size_bytes: 1000, downloaded: false, download: { running: false, receivedBytes: 250, totalBytes: 1000,
        error: 'Failed to download Whisper small-q5_1 model: Download paused after 250 of 1000 bytes; HTTP 503. Retry resumes saved bytes' } },
      { id: 'large', name: 'Whisper large', size_bytes: 4096, downloaded: false, download: { running: true, receivedBytes: 1024, totalBytes: 4096 } }],
    ai: { models: [{ id: 'qwen3.5-4b', display_name: 'Qwen3.5 4B', size_bytes: 2048, downloaded: true, capabilities: ['summary', 'ask_ai'] }],
      embedding: search, experimental_embedding: { id: 'embeddinggemma-2', display_name: 'EmbeddingGemma', downloaded: false, capabilities: ['retrieval'] },
      experimental_enabled: false, runtime_ready: true, runtime_version: '1' },
    preferences: {},
  };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name) => (name === 'voice_model_catalog' ? Promise.resolve(catalog) : name === 'voice_onboarding_sources' ? Promise.resolve(null) : Promise.reject('not offered here')),
    listen() { return () => {}; },
  } });
  const until = async (test) => { for (let i = 0; i < 100 && !test(); i++) await new Promise((r) => setTimeout(r, 10)); return test(); };
  const row = (id) => root.querySelector(`li.model[data-id="${id}"]`);
  const said = (id) => {
    const r = row(id);
    const part = (sel) => { const x = r && r.querySelector(sel); return x && !x.hidden ? x.textContent : ''; };
    return r ? { state: r.dataset.state, meta: part('.memo-meta'), bytes: part('.download-bytes'), button: part('.button-row .button'),
      action: (r.querySelector('.button.primary') || { dataset: {} }).dataset.action || '', line: part('.inline-state') } : null;
  };
  setLocale('en');
  const store = createStore();
  const view = createModels({ store });
  view.show();
  await until(() => row(search.id));
  const ids = [...root.querySelectorAll('#models-ai li.model')].map((li) => li.dataset.id);
  const before = { small: said('small-q5_1'), large: said('large'), search: said(search.id) };
  store.dispatch({ type: 'event', name: 'ask-ai-model-download-progress',
    payload: { model: search.id, running: true, received_bytes: 1048576, total_bytes: 639150592, phase: 'weights', error: null } });
  const running = said(search.id);
  setLocale('ru');
  view.relabel();
  const ru = { small: said('small-q5_1'), running: said(search.id) };
  setLocale('en');
  view.hide();
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('models view: the search model is a row, and each download says its bytes, why it stopped and what its button does', () => all(
    eq(ids, ['qwen3.5-4b', 'qwen3-embedding-0.6b']),
    eq(before.search, { state: 'absent', meta: '610 MB · Finds passages across your recordings', bytes: '', button: 'Try again', action: 'retry',
      line: t('models.downloadOffline') }),
    eq(before.small, { state: 'absent', meta: '1000 B', bytes: '250 B of 1000 B saved', button: 'Resume download', action: 'resume',
      line: t('models.downloadBusy') }),
    eq([before.large.state, before.large.bytes, before.large.button], ['downloading', '1.0 KB of 4.0 KB', 'Cancel']),
    eq([running.state, running.bytes, running.button], ['downloading', '1.0 MB of 610 MB', 'Cancel']),
    eq([ru.small.bytes, ru.small.button, ru.running.bytes], ['Сохранено 250 Б из 1000 Б', 'Продолжить загрузку', '1,0 МБ из 610 МБ'])));
}
await modelsViewCase();

check('models: the first run names the model to download for transcripts and for notes, with its size', () => {
  const speech = [{ id: 'turbo', name: 'Whisper large-v3 Turbo', recommended: true, size_bytes: 574041195, downloaded: false },
    { id: 'small', name: 'Whisper small', size_bytes: 190085487, downloaded: false }];
  const ai = { default_answer_model_id: 'qwen', selected_answer_model_id: 'qwen',
    models: [{ id: 'gemma', display_name: 'Gemma', size_bytes: 9, downloaded: false },
      { id: 'qwen', display_name: 'Qwen3.5 4B', size_bytes: 2740000000, downloaded: false },
      { id: 'ask-only', display_name: 'Ask only', size_bytes: 1, downloaded: true, summary_supported: false }] };
  const fresh = firstRunGuidance({ speech, ai, preferences: {} });
  const chosen = firstRunGuidance({ speech, ai: { ...ai, selected_answer_model_id: 'gemma' }, preferences: { batch_model: 'small' } });
  const done = firstRunGuidance({ speech: [{ ...speech[1], downloaded: true }, speech[0]],
    ai: { ...ai, models: [{ ...ai.models[0], downloaded: true }, ai.models[1]] }, preferences: {} });
  return all(
    eq(fresh, { speech: { id: 'turbo', name: 'Whisper large-v3 Turbo', size: 574041195 },
      notes: { id: 'qwen', name: 'Qwen3.5 4B', size: 2740000000 } }),
    eq(chosen.speech.id, 'small'), eq(chosen.notes.id, 'gemma'),
    // Any model of the kind already there: nothing to advise (an ask-only model writes no notes).
    eq(done, { speech: null, notes: null }),
    eq(firstRunGuidance({ speech: [], ai: {} }), { speech: null, notes: null }),
    eq(firstRunGuidance(null), { speech: null, notes: null }),
    eq(t('models.guidanceSpeech', { name: 'Whisper large-v3 Turbo', size: formatBytes(574041195) }).includes('Whisper large-v3 Turbo'), true));
});

check('models: a download\'s record is said in words, and a value the page has no words for is left out', () => {
  const waiting = { operation_id: 'x', phase: 'retrying', source: 'configured', final_host: 'mirror.example', reason: 'HTTP 503',
    route: 'system proxy', asset: 'sha256:0123456789ab', stage: 'backoff', attempt: 2, pass: 1, elapsed_ms: 65000,
    retry_after_seconds: 30, http_status: 503 };
  const cases = [
    [waiting, 'weights', ['Model file', 'Waiting to try again', 'attempt 2', 'round 1 of 3', '1:05 so far', 'next try in 0:30',
      'server answered 503', 'from mirror.example', 'through the system proxy']],
    // The retry delay is said only while the download waits for it.
    [{ ...waiting, stage: 'body_read', retry_after_seconds: 30, http_status: undefined, route: 'direct' }, 'runtime',
      ['Model runtime', 'Receiving', 'attempt 2', 'round 1 of 3', '1:05 so far', 'from mirror.example', 'direct connection']],
    [{ asset: 'bilingual_punctuation', stage: 'verify', route: 'direct override' }, 'weights',
      ['Punctuation model', 'Checking the file', 'direct connection, proxy bypassed']],
    [{ asset: 'runtime_manifest', stage: 'request_headers', final_host: 'unknown' }, '', ['List of runtime packages', 'Connecting']],
    [{ asset: 'sha256:', stage: 'something_new', route: 'tunnel', attempt: -1, http_status: 42 }, 'other', []],
    [null, 'weights', []],
  ];
  return all(...cases.map(([record, phase, said]) => eq(downloadDetails(record, phase, t), said)));
});

check('detail: the waveform preview reads its peaks as fractions of full scale', () => all(
  eq(waveformPeaks({ duration: 2.5, peaks: [0, 0.25, 1], rms: [0, 0.1, 0.5] }), [0, 0.25, 1]),
  eq(waveformPeaks({ duration: 1, peaks: [0.1, 'x', 2, -1] }), [0.1, 0, 1, 0]),
  eq(waveformPeaks([0.5]), []), eq(waveformPeaks(null), [])));

check('texts: counts take the plural form of each language and group their digits', () => {
  const counts = (code, key) => { setLocale(code); return [1, 2, 5, 21, 10000].map((n) => t(key, { n })); };
  const out = all(
    eq(counts('en', 'library.count'), ['1 recording', '2 recordings', '5 recordings', '21 recordings', '10,000 recordings']),
    eq(counts('ru', 'library.count'), ['1 запись', '2 записи', '5 записей', '21 запись', '10\u00a0000 записей']),
    eq(counts('zh-CN', 'library.count'), ['共 1 条录音', '共 2 条录音', '共 5 条录音', '共 21 条录音', '共 10,000 条录音']),
    eq(counts('en', 'detail.matches'), ['1 match', '2 matches', '5 matches', '21 matches', '10,000 matches']),
    eq(counts('ru', 'detail.lines'), ['1 строка', '2 строки', '5 строк', '21 строка', '10\u00a0000 строк']),
    eq(counts('ru', 'trash.left'), ['Остался 1 день', 'Осталось 2 дня', 'Осталось 5 дней', 'Остался 21 день', 'Осталось 10\u00a0000 дней']),
    eq(counts('en', 'trash.count')[0], '1 recording in the Trash'));
  setLocale('en');
  return out;
});

check('library: sorting reads each date once, and again not at all for the same list', () => {
  const list = Array.from({ length: 2000 }, (_, i) => ({ id: `s${i}`, title: `Memo ${i}`, created_at: new Date(Date.UTC(2024, 0, 1) + ((i * 7919) % 2000) * 60000).toISOString() }));
  const parse = Date.parse;
  let calls = 0;
  Date.parse = (x) => { calls++; return parse(x); };
  let newest;
  let oldest;
  try {
    newest = visibleMemos(list, {});
    oldest = visibleMemos(list, { sort: 'oldest', query: 'memo 1' });
  } finally {
    Date.parse = parse;
  }
  const sorted = (l, dir) => l.every((m, i) => i === 0 || dir * (parse(m.created_at) - parse(l[i - 1].created_at)) >= 0);
  return all(eq(calls, 2000), eq([sorted(newest, -1), sorted(oldest, 1), newest.length, oldest.length], [true, true, 2000, list.filter((m) => m.title.includes('1')).length]));
});

// Find counted "Budget" where Replace all (exact) did not replace it: one rule for both.
check('find: matches exactly what Replace all replaces, and its undo', () => {
  const before = [{ id: 0, text: 'The budget, the Budget.' }, { id: 1, text: 'Nothing here' }, { id: 2, text: 'budget budget' }];
  const after = [{ id: 0, text: 'The plan, the Budget.' }, { id: 1, text: 'Nothing here' }, { id: 2, text: 'plan plan' }];
  const found = (q) => before.reduce((n, s) => n + matchRanges(s.text, q).length, 0);
  return all(
    eq(matchRanges('Order, order, ORDER!', 'order'), [[7, 12]]),
    eq(matchRanges('a.b (c)', '.'), [[1, 2]]), eq(matchRanges('a.b (c)', '(c)'), [[4, 7]]), eq(matchRanges('aaaa', 'aa'), [[0, 2], [2, 4]]),
    eq(matchRanges('Ёлка и ёлка', 'ЁЛКА').length, 0), eq(matchRanges('Ёлка и ёлка', 'ёлка'), [[7, 11]]),
    eq(matchRanges('abc', ''), []), eq(matchRanges(null, 'a'), []),
    eq(exactCount(before, 'budget'), 3), eq(exactCount(before, 'Budget'), 1), eq(exactCount(before, 'aa'), 0),
    eq(['budget', 'Budget', 'BUDGET', 'the', 'e'].map(found), ['budget', 'Budget', 'BUDGET', 'the', 'e'].map((q) => exactCount(before, q))),
    eq(undoEdits(before, after, 'budget', 'plan'), [{ index: 0, text: 'The budget, the Budget.', id: 0 }, { index: 2, text: 'budget budget', id: 2 }]),
    // A line that changed otherwise in between: no undo, it would undo that change too.
    eq(undoEdits(before, [after[0], { id: 1, text: 'Changed' }, after[2]], 'budget', 'plan'), null),
    eq(undoEdits(before, after.slice(1), 'budget', 'plan'), null),
    eq(undoEdits(after, after, 'zzz', 'q'), null));
});

check('notes: an action item ticked changes only its marker', () => {
  const md = '## Tasks\n\n- [ ] Book the room [S1]\r\n- [x] Send the notes\n* [ ] Call Ana\n- [ ]\n1. [ ] Numbered\n# - [ ] heading';
  return all(
    eq(toggleTask(md, 0, true), md.replace('- [ ] Book', '- [x] Book')),
    eq(toggleTask(md, 1, false), md.replace('- [x] Send', '- [ ] Send')),
    eq(toggleTask(md, 2, true), md.replace('* [ ] Call', '* [x] Call')),
    eq(toggleTask(md, 3, true), md.replace('1. [ ] Numbered', '1. [x] Numbered')),
    eq(toggleTask(md, 4, true), null),
    // The items the page shows as checkboxes are the ones counted.
    eq(parseMarkdown(md).flatMap((b) => (b.items || []).filter((i) => i.task !== null)).length, 4));
});

check('detail: speakers keep one colour each, captured notes in time order', () => all(
  eq([...speakerColours([{ speaker: 'B' }, { speaker: 'A' }, { speaker: 'B' }, {}, null, { speaker: '' }])], [['B', 0], ['A', 1]]),
  eq(speakerColours(Array.from({ length: 10 }, (_, i) => ({ speaker: `S${i}` }))).get('S9'), 1),
  eq(capturedItems({ bookmarks: [{ kind: 'note', time: 30, text: ' Ask Ana ' }, { kind: 'flag', time: 5, text: '' }, { kind: 'screenshot', time: 12 },
    { kind: 'odd', time: 'x', text: 'later' }, null], notes: 'Left over' }), [
    { kind: 'flag', time: 5, text: '' }, { kind: 'screenshot', time: 12, text: '' }, { kind: 'note', time: 30, text: 'Ask Ana' },
    { kind: 'flag', time: null, text: 'later' }, { kind: 'note', time: null, text: 'Left over' }]),
  eq(capturedItems({}), []), eq(capturedItems(null), [])));
check('the speakers panel names the speaker step\'s state and what to do', () => all(
  eq(speakerStateKey({ speaker_diarization: { state: 'not_applicable', reason: 'speakers_unavailable' } }), 'detail.speakersUnavailable'),
  eq(speakerStateKey({ speaker_diarization: { state: 'not_applicable', reason: 'not_requested' } }), 'detail.noSpeakers'),
  eq(speakerStateKey({ speaker_diarization: { state: 'waiting-model' } }), 'detail.speakersWaiting'),
  eq(speakerStateKey({ speaker_diarization: { state: 'running' } }), 'detail.speakersRunning'),
  eq(speakerStateKey({ speaker_diarization: { state: 'failed', error: 'x' } }), 'detail.speakersFailed'),
  // A step its processing stopped before, as the program settles it now and as older versions left it.
  eq(speakerStateKey({ status: 'cancelled', speaker_diarization: { state: 'cancelled' } }), 'detail.speakersStopped'),
  eq(speakerStateKey({ status: 'failed', speaker_diarization: { state: 'pending' } }), 'detail.speakersStopped'),
  eq(speakerStateKey({ status: 'diarizing', speaker_diarization: { state: 'running' } }), 'detail.speakersRunning'),
  eq(speakerStateKey(null), 'detail.noSpeakers'),
  eq((() => {
    const named = ['en', 'ru', 'zh'].every((l) => { setLocale(l); return t('detail.speakersUnavailable') !== 'detail.speakersUnavailable'; });
    setLocale('en');
    return named;
  })(), true)));

// The library with ten thousand memos: only the rows in sight exist, and they follow the scroll.
async function libraryCase() {
  const stage = document.getElementById('stage');
  stage.innerHTML = `<section id="view-library" class="view"><div id="library-toolbar"></div><div id="library-import"></div>
    <div class="list-head"><p id="recordings-state" class="list-state"></p><div id="library-batch" class="batch" hidden></div></div>
    <div id="library-empty" class="empty-library" hidden></div>
    <div id="library-scroll" class="list-scroll" tabindex="0"><ul id="recordings" class="memo-list"></ul></div></section>`;
  const scroll = document.getElementById('library-scroll');
  scroll.style.height = '600px';
  const store = createStore();
  const many = Array.from({ length: 10000 }, (_, i) => ({ id: `m${i}`, title: `Meeting ${i}`, created_at: new Date(Date.UTC(2024, 0, 1) - i * 60000).toISOString(), status: i % 7 ? 'ready' : 'transcribing', progress: 30 }));
  const opened = [];
  const timer = manualTimer();
  const lib = createLibrary({ store, openMemo: (id) => opened.push(id), timer });
  store.dispatch({ type: 'memos/loaded', reply: { memos: many } });
  lib.refresh();
  const first = document.querySelectorAll('#recordings li').length;
  const state = document.getElementById('recordings-state').textContent;
  // Frames are not to be counted on in a headless page under virtual time: the scroll handler's
  // work is asked for directly.
  scroll.scrollTop = 5000 * ROW_HEIGHT;
  lib.show();
  const titles = [...document.querySelectorAll('#recordings .memo-title')].map((e) => e.textContent);
  const after = titles.length;
  scroll.focus();
  scroll.scrollTop = 0;
  lib.show();
  await new Promise((r) => setTimeout(r, 0));
  scroll.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
  scroll.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
  scroll.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  const listTop = scroll.getBoundingClientRect().top;
  scroll.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));
  const batchShown = !document.getElementById('library-batch').hidden;
  // The first tick shows the selection's actions without moving the rows under the pointer.
  const moved = scroll.getBoundingClientRect().top - listTop;
  const search = document.getElementById('library-search');
  search.value = 'Meeting 9999';
  search.dispatchEvent(new Event('input'));
  // Typing waits for a pause before the ten thousand are filtered again.
  const whileTyping = document.querySelectorAll('#recordings .memo-title').length;
  const waits = timer.pending();
  timer.flush();
  const found = [...document.querySelectorAll('#recordings .memo-title')].map((e) => e.textContent);
  search.value = 'Meeting 9998';
  search.dispatchEvent(new Event('input'));
  search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  const onEnter = [...document.querySelectorAll('#recordings .memo-title')].map((e) => e.textContent);
  const placeholder = search.placeholder;
  stage.replaceChildren();
  check('library: ten thousand memos render only the rows in sight', () => all(
    eq(state, '10,000 recordings'),
    first > 5 && first < 60 ? true : `first render made ${first} rows`,
    after > 5 && after < 60 ? true : `after scrolling ${after} rows`,
    titles.includes('Meeting 5005') ? true : `rows after scrolling: ${titles.slice(0, 3).join(', ')}…`,
    eq(opened, ['m1']), eq(batchShown, true), eq(moved, 0), eq(found, ['Meeting 9999']),
    whileTyping > 1 ? true : `the list was filtered at once (${whileTyping} rows)`, eq(waits, [SEARCH_DELAY_MS]),
    eq([onEnter, timer.pending()], [['Meeting 9998'], []]), eq(placeholder, 'Search titles')));
}

// An import over a fake command table: the file goes out in whole chunks of Base64 text, in order,
// and the chunks put together are the file.
async function importCase() {
  const stage = document.getElementById('stage');
  stage.innerHTML = `<section id="view-library" class="view"><div id="library-toolbar"></div><div id="library-import"></div>
    <p id="recordings-state"></p><div id="library-batch" hidden></div>
    <div id="library-scroll" class="list-scroll"><ul id="recordings" class="memo-list"></ul></div></section>`;
  const size = 2.5 * 1024 * 1024 + 1;
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 131 + (i >> 11)) & 255;
  const chunks = [];
  const names = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      if (name.startsWith('voice_upload')) names.push(name);
      if (name === 'voice_upload_begin') return Promise.resolve('u1');
      if (name === 'voice_upload_chunk') chunks.push(args);
      return Promise.resolve(null);
    },
    listen() { return () => {}; },
  } });
  const lib = createLibrary({ store: createStore(), openMemo: () => {} });
  await lib.importFiles([new File([bytes], 'long.m4a', { type: 'audio/mp4' })]);
  const line = document.querySelector('.import-line');
  const state = line ? [line.dataset.state, line.querySelector('.import-text').textContent] : null;
  // The finished imports close from their panel.
  const close = document.querySelector('.import-panel .import-head button');
  const closeState = close ? [close.textContent, close.disabled] : null;
  if (close) close.click();
  const closed = !document.querySelector('.import-line');
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  stage.replaceChildren();
  const joined = new Uint8Array(size);
  let at = 0;
  let same = true;
  for (const c of chunks) {
    const text = typeof c.bytes === 'string' ? atob(c.bytes) : '';
    if (c.offset !== at) same = false;
    for (let i = 0; i < text.length && at + i < size; i++) joined[at + i] = text.charCodeAt(i);
    at += text.length;
  }
  for (let i = 0; i < size && same; i++) if (joined[i] !== bytes[i]) same = `byte ${i} differs`;
  const empty = await chunkText(new Blob([]));
  const small = await chunkText(new Blob([new Uint8Array([0, 255, 77])]));
  check('library: an import sends its file as Base64 chunks of 1 MiB, in order, whole', () => all(
    eq(state, ['ok', 'Imported long.m4a']),
    eq([closeState, closed], [['Close', false], true]),
    eq(names, ['voice_upload_begin', 'voice_upload_chunk', 'voice_upload_chunk', 'voice_upload_chunk', 'voice_upload_finish']),
    eq(chunks.map((c) => [c.id, c.offset, typeof c.bytes]), [['u1', 0, 'string'], ['u1', 1048576, 'string'], ['u1', 2097152, 'string']]),
    eq([at, same], [size, true]),
    eq([empty, small], ['', 'AP9N'])));
}

// A refused import says why in words of the page's language, never the program's code for it.
async function refusedImportCase() {
  const stage = document.getElementById('stage');
  const refusals = [
    ['voice_upload_finish', 'import_duplicate_name', 'import.duplicateName'],
    ['voice_upload_begin', 'version_access_update_draining', 'common.updateDraining'],
  ];
  const shown = [];
  for (const locale of ['en', 'ru', 'zh-CN']) {
    setLocale(locale);
    for (const [command, code, key] of refusals) {
      stage.innerHTML = `<section id="view-library" class="view"><div id="library-toolbar"></div><div id="library-import"></div>
        <p id="recordings-state"></p><div id="library-batch" hidden></div>
        <div id="library-scroll" class="list-scroll"><ul id="recordings" class="memo-list"></ul></div></section>`;
      Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
        invoke(name) {
          if (name === command) return Promise.reject(code);
          return Promise.resolve(name === 'voice_upload_begin' ? 'u1' : null);
        },
        listen() { return () => {}; },
      } });
      const lib = createLibrary({ store: createStore(), openMemo: () => {} });
      await lib.importFiles([new File([new Uint8Array(64)], 'imp30.wav', { type: 'audio/wav' })]);
      const line = document.querySelector('.import-line');
      const text = line ? line.querySelector('.import-text').textContent : '';
      shown.push([locale, code, line && line.dataset.state, text === t('import.refused', { name: 'imp30.wav', reason: t(key) }),
        text.includes(code), t(key) !== key && t(key) !== '']);
    }
  }
  setLocale('en');
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  stage.replaceChildren();
  const expected = [];
  for (const locale of ['en', 'ru', 'zh-CN']) for (const [, code] of refusals) expected.push([locale, code, 'error', true, false, true]);
  check('library: a refused import names the reason in words in every language', () => eq(shown, expected));
  // A path typed in the chooser that names no file: the web view hands it over as an empty file whose
  // reading fails as not found. The line says the file does not exist, and nothing is uploaded.
  const vanished = (name) => {
    const f = new File([], name, { type: name.endsWith('.wav') ? 'audio/wav' : '' });
    const fail = () => Promise.reject(new DOMException('A requested file or directory could not be found', 'NotFoundError'));
    Object.defineProperty(f, 'arrayBuffer', { value: fail });
    Object.defineProperty(f, 'slice', { value: () => ({ arrayBuffer: fail }) });
    return f;
  };
  const missingShown = [];
  let uploads = 0;
  for (const locale of ['en', 'ru', 'zh-CN']) {
    setLocale(locale);
    for (const name of ['talk.wav', 'notes']) {
      stage.innerHTML = `<section id="view-library" class="view"><div id="library-toolbar"></div><div id="library-import"></div>
        <p id="recordings-state"></p><div id="library-batch" hidden></div>
        <div id="library-scroll" class="list-scroll"><ul id="recordings" class="memo-list"></ul></div></section>`;
      Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
        invoke(command) { if (String(command).startsWith('voice_upload')) uploads += 1; return Promise.resolve('u1'); },
        listen() { return () => {}; },
      } });
      const lib = createLibrary({ store: createStore(), openMemo: () => {} });
      await lib.importFiles([vanished(name)]);
      const line = document.querySelector('.import-line');
      missingShown.push(line ? [line.dataset.state, line.querySelector('.import-text').textContent === t('import.refused', { name, reason: t('import.missing') })] : null);
    }
  }
  setLocale('en');
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  stage.replaceChildren();
  check('library: a file that does not exist is said not to exist, and nothing is uploaded', () => all(
    eq(missingShown, Array(6).fill(['error', true])), eq(uploads, 0),
    eq(['en', 'ru', 'zh-CN'].map((l) => { setLocale(l); const w = t('import.missing') !== 'import.missing' && t('import.missing') !== t('import.notMedia'); setLocale('en'); return w; }), [true, true, true])));
  check('i18n: the import refusal words differ between the languages', () => {
    const words = ['en', 'ru', 'zh-CN'].map((l) => { setLocale(l); const w = t('import.duplicateName'); setLocale('en'); return w; });
    return eq(new Set(words).size, 3);
  });
}

check('detail: a player failure reads as a missing file or a format this player cannot play', () => eq(
  [[2, false], [2, true], [3, false], [4, false], [4, true], [0, false]].map(([code, read]) => playerErrorKey(code, read)),
  ['detail.noAudio', 'detail.noAudio', 'detail.cannotPlay', 'detail.noAudio', 'detail.cannotPlay', 'detail.noAudio']));

// The detail view over a fake command table: transcript lines with speakers and times, notes whose
// citations jump to their line, an edit in place sent as its route, and a refusal shown as its text.
async function detailCase() {
  const calls = [];
  const memo = {
    id: 'm1', title: 'Planning', status: 'ready', duration: 20, revision: 4,
    speaker_names: { SPEAKER_00: 'Alice' },
    segments: [
      { id: 0, start: 0, end: 5, text: 'Good morning.', speaker: 'SPEAKER_00' },
      { id: 1, start: 6.5, end: 11, text: 'The order is late.', speaker: 'SPEAKER_01' },
      { id: 2, start: 13, end: 18, text: 'We hire two engineers.', speaker: 'SPEAKER_01' },
    ],
  };
  const summary = { id: 's1', revision: 2, markdown: '## Decisions\n\nHire two [S2] and wait [S1].\n\n- [ ] Plan [S2]' };
  const answers = {
    'GET memos/m1': () => memo,
    'GET memos/m1/waveform': () => ({ duration: 20, peaks: [0.1, 0.5, 1] }),
    'GET memos/m1/summaries': () => ({ summaries: [summary], selected_summary_id: 's1' }),
    'PATCH memos/m1/segments/1': (body) => ({ ...memo, segments: memo.segments.map((s, i) => (i === 1 ? { ...s, text: body.text, edited: true } : s)) }),
    'POST memos/m1/replace': () => { throw 'Wait for processing to finish or pause it first'; },
  };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    shell(module, name, args) { calls.push([`${module}.${name}`, args]); return Promise.resolve(`/tmp/out/${args.defaultPath}`); },
    invoke(name, args) {
      calls.push([name, args]);
      if (name === 'voice_export') return Promise.resolve(null);
      if (name !== 'voice_api') return Promise.reject('This page operation is not offered by the program');
      const answer = answers[`${args.method} ${args.path}`];
      if (!answer) return Promise.reject('Record not found');
      try { return Promise.resolve(answer(args.body)); } catch (e) { return Promise.reject(e); }
    },
    listen() { return () => {}; },
  } });
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-detail" class="view"></section>';
  const detail = createDetail({ store: createStore(), back: () => {} });
  await detail.open('m1');
  await new Promise((r) => setTimeout(r, 50));
  const lineTexts = [...document.querySelectorAll('#transcript li')].map((li) =>
    [li.querySelector('.line-time').textContent, li.querySelector('.line-speaker').textContent, li.querySelector('.line-text').textContent]);
  const cites = [...document.querySelectorAll('#notes .cite')].map((c) => [c.textContent, c.dataset.segment]);
  const sources = [...document.querySelectorAll('.sources li')].map((li) => li.textContent);
  document.querySelector('#notes .cite[data-segment="1"]').click();
  const jumped = document.activeElement ? document.activeElement.id : '';
  // Edit line 1 in place: Enter saves through its route.
  document.querySelector('#line-1').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
  const editor = document.querySelector('#line-1 textarea');
  editor.value = 'The order is very late.';
  editor.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  await new Promise((r) => setTimeout(r, 50));
  const edited = document.querySelector('#line-1 .line-text').textContent;
  const patch = calls.find(([n, a]) => n === 'voice_api' && a.method === 'PATCH');
  // A refusal of replace-all is shown as the program's text.
  document.getElementById('detail-find').value = 'order';
  document.getElementById('detail-find').dispatchEvent(new Event('input'));
  const matches = document.querySelectorAll('#transcript li.match').length;
  [...document.querySelectorAll('button')].find((b) => b.textContent === 'Replace all').click();
  await new Promise((r) => setTimeout(r, 0));
  const question = document.querySelector('.dialog') ? document.querySelector('.dialog').textContent : '';
  [...document.querySelectorAll('.dialog button')].find((b) => b.textContent === 'Replace all').click();
  await new Promise((r) => setTimeout(r, 50));
  const refusal = [...document.querySelectorAll('.find-bar .inline-state')].map((e) => [e.textContent, e.dataset.state]);
  // Exports: what the recording can be saved as, and a PDF asked for without sources.
  const offered = [...document.querySelectorAll('.exports button[data-format]')].map((b) => b.dataset.format);
  document.querySelector('.exports button[data-format="pdf"]').click();
  await new Promise((r) => setTimeout(r, 50));
  const pdfCall = calls.find(([n]) => n === 'voice_export');
  const pdfArgs = pdfCall ? [pdfCall[1].includeSources, pdfCall[1].summaryId, pdfCall[1].expectedRevision, typeof pdfCall[1].pdfReadingText] : null;
  // Showing the file in its folder waits for a part this build lacks: it says so before it is pressed.
  const reveal = [...document.querySelectorAll('.export-result button')].map((b) => [b.textContent, b.disabled]);
  const revealNote = (document.querySelector('.export-result .not-available') || {}).textContent;
  // The next recording opens without the last one's Find text or refusal.
  await detail.open('m1');
  const reset = [document.getElementById('detail-find').value, [...document.querySelectorAll('.find-bar .inline-state')].filter((e) => !e.hidden).length];
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('detail: transcript, citations, edit in place and refusals', () => all(
    eq(lineTexts, [['0:00', 'Alice', 'Good morning.'], ['0:06', 'Speaker 2', 'The order is late.'], ['0:13', '', 'We hire two engineers.']]),
    eq(cites, [['[1]', '2'], ['[2]', '1'], ['[1]', '2']]),
    eq(sources, ['[1] We hire two engineers.', '[2] The order is late.']),
    eq(jumped, 'line-1'),
    eq(edited, 'The order is very late.'),
    eq(patch && patch[1].body, { text: 'The order is very late.' }),
    eq(matches, 1),
    question.includes('Replace 1 occurrence of “order” with “”?') ? true : `asked ${question}`,
    eq(refusal, [['Wait for processing to finish or pause it first', 'error']]),
    eq(reset, ['', 0]),
    eq(offered, ['md', 'txt', 'pdf']),
    eq(pdfArgs, [false, 's1', 2, 'string']),
    eq([reveal, revealNote], [[['Show in folder', false]], undefined])));
}

// Notes and a cloud answer that cite a line the recording does not have ("[S9]" of a one-line
// recording): the label is left out with the space before it, and no numbered source without a
// line is listed; a line known only from the lines the notes were written from stays cited.
async function unknownCitationCase() {
  setLocale('en');
  const memo = { id: 'u1', title: 'One line', status: 'ready', duration: 5, revision: 1,
    segments: [{ id: 0, start: 1, end: 4, text: 'Only this was said.' }] };
  const summary = { id: 's1', revision: 1, source_segments: [{ id: 5, start: 2, text: 'An earlier line.' }],
    markdown: 'Said once [S0] and [S0].\n\nNobody said that [S9].\n\nEarlier [S5], never [S9] [S8], then [S0].\n\n- [S9] Draft it' };
  const answers = {
    'GET memos/u1': () => memo,
    'GET memos/u1/waveform': () => ({ duration: 5, peaks: [0.1] }),
    'GET memos/u1/summaries': () => ({ summaries: [summary], selected_summary_id: 's1' }),
  };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    shell() { return Promise.resolve(''); },
    invoke(name, args) {
      if (name !== 'voice_api') return Promise.reject('This page operation is not offered by the program');
      const answer = answers[`${args.method} ${args.path}`];
      return answer ? Promise.resolve(answer(args.body)) : Promise.reject('Record not found');
    },
    listen() { return () => {}; },
  } });
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-detail" class="view"></section>';
  const detail = createDetail({ store: createStore(), back: () => {} });
  await detail.open('u1');
  await new Promise((r) => setTimeout(r, 50));
  const notes = [...document.querySelectorAll('#notes p, #notes li')].map((e) => e.textContent);
  const cites = [...document.querySelectorAll('#notes .cite')].map((c) => [c.textContent, c.dataset.segment]);
  const sources = [...document.querySelectorAll('.sources li')].map((li) => li.textContent);
  stage.replaceChildren();
  // The cloud answer of the same recording, as the conversation view shows it.
  const conversation = { id: 'c1', messages: [{ role: 'user', content: 'Who said it?' },
    { role: 'assistant', content: 'Nobody said that [S9]. It was said [S0, S9] once [S9, S0].' }] };
  const cloud = {
    'GET cloud/selection?scope=memo&scope_id=u1&role=chat': () => ({ resolved: { mode: 'cloud', available: true, destination: { model_name: 'M', base_url: 'https://x' } } }),
    'GET cloud/conversations?memo_id=u1': () => ({ conversations: [{ id: 'c1' }] }),
    'GET cloud/conversations/c1': () => conversation,
    'GET cloud/config': () => ({}),
  };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      const answer = name === 'voice_api' && cloud[`${args.method} ${args.path}`];
      return answer ? Promise.resolve(answer()) : Promise.reject('Record not found');
    },
    listen() { return () => {}; },
  } });
  const questions = createCloudQuestions({ cite: (segment, number) => (segment === 0
    ? { button: h('button', { class: 'cite', text: `[${number}]` }), start: 1, text: 'Only this was said.' } : null) });
  stage.append(questions.root);
  await questions.open('u1');
  const answer = questions.root.querySelector('.cloud-message.assistant .cloud-message-text');
  const answerText = answer ? answer.textContent : '';
  const cited = [...questions.root.querySelectorAll('.cloud-cited li')].map((li) => li.textContent);
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('notes and answers: a citation of no line is left out with its space, and no empty source is numbered', () => all(
    eq(notes, ['Said once [1] and [1].', 'Nobody said that.', 'Earlier [2], never, then [1].', 'Draft it']),
    eq(cites, [['[1]', '0'], ['[1]', '0'], ['[2]', '5'], ['[1]', '0']]),
    eq(sources, ['[1] Only this was said.', '[2] An earlier line.']),
    eq(answerText, 'Nobody said that. It was said [1] once [1].'),
    eq(cited, ['[1] 0:01 Only this was said.'])));
}

// "Transcribe again" over lines corrected by hand says that they go; notes written from an earlier
// transcript say so whether edited or not; a transcribed recording whose notes wait for the
// permission to send its transcript says so in its badge.
async function transcriptProvenanceCase() {
  const memos = {
    e1: { id: 'e1', title: 'Corrected', status: 'ready', duration: 9, revision: 6, summary_count: 1,
      segments: [{ id: 0, start: 0, end: 4, text: 'Good morning.', edited: true }, { id: 1, start: 4, end: 8, text: 'Hello.' },
        { id: 2, start: 8, end: 9, text: 'Bye.', edited: true }] },
    e2: { id: 'e2', title: 'Plain', status: 'ready', duration: 4, revision: 2, segments: [{ id: 0, start: 0, end: 4, text: 'Hi.' }] },
    e3: { id: 'e3', title: 'Waiting', status: 'ready', duration: 4, revision: 2, auto_processing: { summary: 'waiting-cloud-authorization' },
      segments: [{ id: 0, start: 0, end: 4, text: 'Hi.' }] },
    // A combined recording, whose file has the program's working name.
    e4: { id: 'e4', title: 'Combined', status: 'ready', duration: 4, revision: 2, merged: true, source_name: 'combined.wav',
      merge_sources: [{ memo_id: 'a' }, { memo_id: 'b' }, { memo_id: 'c' }], segments: [{ id: 0, start: 0, end: 4, text: 'Hi.' }] },
  };
  const summaries = {
    e1: [{ id: 's1', memo_id: 'e1', revision: 1, source_revision: 4, edited: false, markdown: 'Said hello [S1].' }],
    e2: [{ id: 's2', memo_id: 'e2', revision: 1, source_revision: 2, edited: false, markdown: 'Said hi [S0].' }],
    e3: [],
    e4: [],
  };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    shell() { return Promise.resolve(''); },
    invoke(name, args) {
      if (name !== 'voice_api') return Promise.reject('This page operation is not offered by the program');
      const m = /^memos\/(e\d)(\/summaries|\/waveform)?$/.exec(args.path);
      if (!m || args.method !== 'GET') return Promise.reject('Record not found');
      if (m[2] === '/summaries') return Promise.resolve({ summaries: summaries[m[1]], selected_summary_id: (summaries[m[1]][0] || {}).id });
      if (m[2] === '/waveform') return Promise.resolve({ duration: 4, peaks: [0.2] });
      return Promise.resolve(memos[m[1]]);
    },
    listen() { return () => {}; },
  } });
  const stage = document.getElementById('stage');
  const seen = {};
  for (const locale of ['en', 'ru', 'zh-CN']) {
    setLocale(locale);
    stage.innerHTML = '<section id="view-detail" class="view"></section>';
    const detail = createDetail({ store: createStore(), back: () => {} });
    const said = {};
    for (const id of ['e1', 'e2', 'e3', 'e4']) {
      await detail.open(id);
      await new Promise((r) => setTimeout(r, 50));
      const kept = document.getElementById('detail-notes-kept');
      said[id] = { kept: kept.hidden ? '' : kept.textContent, badge: document.querySelector('#view-detail .processing .badge').textContent,
        meta: document.querySelector('#view-detail .detail-meta').textContent };
      const again = document.querySelector('#view-detail .processing button[data-action="retranscribe"]');
      again.click();
      await new Promise((r) => setTimeout(r, 0));
      said[id].asked = document.getElementById('dialog-text') ? document.getElementById('dialog-text').textContent : '';
      const cancel = [...document.querySelectorAll('.dialog button')].find((b) => b.textContent === t('common.cancel'));
      if (cancel) cancel.click();
    }
    seen[locale] = said;
    stage.replaceChildren();
  }
  setLocale('en');
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  const row = (memo) => {
    const badge = notesWaitBadge(statusBadge(memo), memo);
    return [badge.key, badge.tone];
  };
  check('detail: a new transcript over corrected lines says they go, earlier notes say so, notes waiting for permission badge it', () => all(
    eq(seen.en.e1.asked, 'Replace the current transcript with a new one? The 2 lines you corrected by hand are not kept: the new transcript takes their place.'),
    eq(seen.en.e2.asked, 'Replace the current transcript with a new one?'),
    eq(seen.en.e1.kept, 'These notes were written from an earlier version of the transcript. “Write notes” makes new ones from this one.'),
    eq(seen.en.e2.kept, ''),
    eq([seen.en.e3.badge, seen.ru.e3.badge, seen['zh-CN'].e3.badge], ['Notes wait for your permission', 'Заметки ждут вашего разрешения', '笔记正在等待您的许可']),
    eq(seen.ru.e1.asked, 'Заменить текущую расшифровку новой? 2 строки, которые вы исправили вручную, не сохранятся: их заменит новая расшифровка.'),
    eq(seen['zh-CN'].e1.asked, '用新的转写替换当前转写？您手动更正过的 2 行不会保留，将由新的转写取代。'),
    eq([seen.ru.e1.kept, seen['zh-CN'].e1.kept], ['Эти заметки написаны по прежней версии расшифровки; «Написать заметки» сделает новые по этой.',
      '这些笔记是根据之前版本的转写稿撰写的；“撰写笔记”会根据当前转写稿撰写新笔记。']),
    eq([seen.en.e4.meta.includes('Combined from 3 recordings'), seen.ru.e4.meta.includes('Объединена из 3 записей'),
      seen['zh-CN'].e4.meta.includes('由 3 条录音合并而成'), ['en', 'ru', 'zh-CN'].some((l) => seen[l].e4.meta.includes('combined.wav'))],
    [true, true, true, false]),
    eq(row({ status: 'ready', auto_processing: { summary: 'waiting-cloud-authorization' } }), ['status.waitingNotesPermission', 'muted']),
    eq(row({ status: 'ready', auto_processing: { summary: 'waiting-model' } }), ['status.ready', 'ok']),
    eq(row({ status: 'transcribing', auto_processing: { summary: 'waiting-cloud-authorization' } }), ['status.transcribing', 'busy'])));
}

// The first start: an empty library says what to do.
// A title with line breaks (a file named so, imported) reads the same in the library, the title
// field, the export dialog's title and the name it offers.
async function lineBreakTitleCase() {
  const stage = document.getElementById('stage');
  setLocale('en');
  const memo = { id: 'n1', title: 'Weekly\nsync \r\n notes', status: 'ready', created_at: '2024-01-01T00:00:00Z', segments: [{ id: 0, start: 0, end: 2, text: 'Hello.' }] };
  const shellCalls = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    shell(module, name, args) { shellCalls.push(args); return Promise.resolve(''); },
    invoke(name, args) {
      if (name !== 'voice_api') return Promise.reject('This page operation is not offered by the program');
      if (args.path === 'memos/n1') return Promise.resolve(memo);
      if (args.path === 'memos/n1/summaries') return Promise.resolve({ summaries: [] });
      return Promise.reject('Record not found');
    },
    listen() { return () => {}; },
  } });
  stage.innerHTML = `<section id="view-library" class="view"><div id="library-toolbar"></div><div id="library-import"></div>
    <div class="list-head"><p id="recordings-state" class="list-state"></p><div id="library-batch" class="batch" hidden></div></div>
    <div id="library-empty" class="empty-library" hidden></div>
    <div id="library-scroll" class="list-scroll" tabindex="0"><ul id="recordings" class="memo-list"></ul></div></section>`;
  document.getElementById('library-scroll').style.height = '300px';
  const store = createStore();
  const lib = createLibrary({ store, openMemo: () => {}, timer: manualTimer() });
  store.dispatch({ type: 'memos/loaded', reply: { memos: [memo] } });
  lib.refresh();
  lib.show();
  const row = document.querySelector('#recordings .memo-title');
  const inLibrary = row ? row.innerText : '';
  stage.innerHTML = '<section id="view-detail" class="view"></section>';
  const detail = createDetail({ store: createStore(), back: () => {} });
  await detail.open('n1');
  await new Promise((r) => setTimeout(r, 50));
  const field = document.getElementById('detail-title').value;
  const txt = document.querySelector('.export-buttons button[data-format="txt"], button[data-format="txt"]');
  if (txt) txt.click();
  await new Promise((r) => setTimeout(r, 50));
  detail.hide();
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  const asked = shellCalls[0] || {};
  check('titles: a title with line breaks reads one way in the library, the title field and the export', () => eq(
    [inLibrary, field, asked.title, asked.defaultPath],
    ['Weekly sync notes', 'Weekly sync notes', 'Export Weekly sync notes', 'Weekly sync notes.txt']));
}

async function emptyLibraryCase() {
  const stage = document.getElementById('stage');
  stage.innerHTML = `<section id="view-library" class="view"><div id="library-toolbar"></div><div id="library-import"></div>
    <div class="list-head"><p id="recordings-state" class="list-state"></p><div id="library-batch" class="batch" hidden></div></div>
    <div id="library-empty" class="empty-library" hidden></div>
    <div id="library-scroll" class="list-scroll"><ul id="recordings" class="memo-list"></ul></div></section>`;
  const store = createStore();
  let recorded = 0;
  const lib = createLibrary({ store, openMemo: () => {}, record: () => { recorded++; } });
  store.dispatch({ type: 'memos/loaded', reply: { memos: [] } });
  lib.refresh();
  const empty = document.getElementById('library-empty');
  const shown = [empty.hidden, document.getElementById('library-scroll').hidden, [...empty.querySelectorAll('button')].map((b) => b.textContent),
    empty.querySelector('.drop-hint').textContent];
  document.getElementById('library-empty-record').click();
  stage.replaceChildren();
  check('library: an empty library offers Record and Import and says files can be dropped', () => all(
    eq(shown, [false, true, ['● Start a recording', 'Import audio or video…'], 'Drop audio or video files to import them']),
    eq(recorded, 1)));
}

// Processing in a recording's view: the step and progress of running work, and notes that wait for
// a language model.
async function processingCase() {
  const answers = {
    'GET memos/p1': () => ({ id: 'p1', title: 'Busy', status: 'transcribing', progress: 40, step: 'Transcribing', segments: [] }),
    'GET memos/p2': () => ({ id: 'p2', title: 'Waiting', status: 'ready', step: 'Transcript ready', auto_processing: { summary: 'waiting-model' },
      segments: [{ id: 0, start: 0, end: 2, text: 'Hello.' }] }),
    'GET memos/p3': () => ({ id: 'p3', title: 'Done', status: 'ready', auto_processing: { summary: 'waiting-model' },
      segments: [{ id: 0, start: 0, end: 2, text: 'Hello.' }] }),
    'GET memos/p1/summaries': () => ({ summaries: [] }),
    'GET memos/p2/summaries': () => ({ summaries: [] }),
    'GET memos/p3/summaries': () => ({ summaries: [{ id: 's1', markdown: 'Notes [S0].' }], selected_summary_id: 's1' }),
    'GET memos/p4': () => ({ id: 'p4', title: 'No model', status: 'failed', error: 'Model is not downloaded', segments: [] }),
    'GET memos/p4/summaries': () => ({ summaries: [] }),
    // A transcription the user asked for again, stopped by the app's close and parked at the next start.
    'GET memos/p5': () => ({ id: 'p5', title: 'Stopped', status: 'cancelled', processing_stopped: true, progress: 37,
      step: 'Interrupted when the app closed', segments: [{ id: 0, start: 0, end: 2, text: 'Hello.' }] }),
    'GET memos/p5/summaries': () => ({ summaries: [] }),
    'POST memos/p5/retry': (body) => { retried.push(body); return { id: 'p5', status: 'queued' }; },
    'GET settings': () => ({ batch_model: 'small' }),
  };
  // The steps the program writes while work runs: said in every language, never left to the badge alone.
  const steps = [['checking', 'Preparing audio'], ['diarizing', 'Identifying speakers'], ['queued', 'Waiting to identify speakers'],
    ['queued', 'Waiting to transcribe'], ['queued', 'Waiting to generate summary'], ['transcribing', 'Loading large-v3-turbo-q5_0'],
    ['transcribing', 'Transcribing 12 / 60 seconds'], ['transcribing', 'Transcribing with the selected cloud service']];
  steps.forEach(([status, step], i) => {
    answers[`GET memos/s${i}`] = () => ({ id: `s${i}`, title: 'Busy', status, step, segments: [] });
    answers[`GET memos/s${i}/summaries`] = () => ({ summaries: [] });
  });
  const retried = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      if (name === 'voice_model_catalog') return Promise.resolve({ speech: [{ id: 'small', display_name: 'Small (multilingual)' }] });
      const answer = name === 'voice_api' && answers[`${args.method} ${args.path}`];
      return answer ? Promise.resolve(answer(args.body)) : Promise.reject('Record not found');
    },
    listen() { return () => {}; },
  } });
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-detail" class="view"></section>';
  setLocale('en');
  const detail = createDetail({ store: createStore(), back: () => {} });
  const settle = () => new Promise((r) => setTimeout(r, 50));
  const seen = () => {
    const bar = document.querySelector('.processing .progress');
    const waiting = document.querySelector('.processing .proc-waiting');
    return {
      step: document.getElementById('detail-step').hidden ? null : document.getElementById('detail-step').textContent,
      progress: bar.hidden ? null : bar.getAttribute('aria-valuenow'),
      waiting: waiting.hidden ? null : waiting.textContent,
      link: waiting.hidden || !waiting.querySelector('a') ? null : waiting.querySelector('a').getAttribute('href'),
      actions: [...document.querySelectorAll('.processing button')].map((b) => b.dataset.action),
    };
  };
  await detail.open('p1'); await settle();
  const busy = seen();
  await detail.open('p2'); await settle();
  const waiting = seen();
  setLocale('ru'); detail.relabel();
  const waitingRu = seen().waiting;
  setLocale('en');
  await detail.open('p3'); await settle();
  const done = seen();
  // A missing speech model is named and leads to Models.
  await detail.open('p4'); await settle();
  const procLine = document.querySelector('.processing .inline-state');
  const missing = [procLine.childNodes[0].textContent, (procLine.querySelector('a') || {}).textContent];
  const stepLines = {};
  for (const lang of ['en', 'ru', 'zh-CN']) {
    setLocale(lang);
    stepLines[lang] = [];
    for (let i = 0; i < steps.length; ++i) { await detail.open(`s${i}`); await settle(); stepLines[lang].push(seen().step); }
  }
  setLocale('en');
  await detail.open('p5'); await settle();
  const interrupted = seen();
  setLocale('ru'); detail.relabel();
  const interruptedRu = seen().step;
  setLocale('en');
  document.querySelector('.processing button[data-action="runAgain"]').click();
  await settle();
  detail.hide();
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('detail: running work shows its step and progress; notes waiting for a model lead to the models', () => all(
    eq(busy, { step: 'Transcribing', progress: '40', waiting: null, link: null, actions: ['cancel', 'pauseWork'] }),
    eq(waiting, { step: null, progress: null, waiting: 'The notes wait for a language model. Open Models', link: '#/models',
      actions: ['summarize', 'retranscribe'] }),
    eq(waitingRu, 'Заметкам нужна языковая модель. Открыть модели'),
    // Notes that exist after all: nothing waits.
    eq(done.waiting, null),
    eq(missing, ['The speech model “Small (multilingual)” is not downloaded yet. Download it in Models.', 'Open Models'])));
  check('detail: the step of running work is said in the page\'s language', () => all(
    // The model's file name is the program's own: the line names the kind of model instead.
    eq(stepLines.en, [...steps.slice(0, 5).map(([, step]) => step), 'Loading the speech model', 'Transcribing: 12 of 60 seconds',
      'Transcribing with the selected cloud service']),
    eq(stepLines.ru, ['Подготовка аудио', 'Определение говорящих', 'Ждёт определения говорящих', 'Ждёт расшифровки', 'Ждёт составления заметок',
      'Загружается модель распознавания речи', 'Расшифровка: 12 из 60 с', 'Расшифровка в выбранном облачном сервисе']),
    eq(stepLines['zh-CN'], ['正在准备音频', '正在识别说话人', '等待识别说话人', '等待转写', '等待生成笔记', '正在载入语音识别模型', '正在转写：12 / 60 秒',
      '正在使用所选云服务转写'])));
  check('detail: work the app\'s close stopped says so, shows no frozen progress and runs again on request', () => all(
    eq(interrupted, { step: 'This work stopped when the app closed and was not finished. Run it again to finish it.', progress: null,
      waiting: null, link: null, actions: ['runAgain', 'summarize', 'retranscribe'] }),
    eq(interruptedRu, 'Работа остановилась при закрытии приложения и не завершена. Запустите её снова, чтобы завершить.'),
    eq(retried, [{}])));
}

// The player and the transcript of a long recording over a fake command table: the length before
// anything plays, a Play/Pause switch that keeps its width, the playing line kept in view until
// the person scrolls, find steps, Replace all asked first and undone through the lines' route, a
// colour per speaker, action items ticked through the notes' route, sources numbered once, what
// was captured while recording, Move to Trash, and a transcript that waits for a speech model.
async function playerCase() {
  const calls = [];
  const segments = Array.from({ length: 200 }, (_, i) => ({ id: i, start: i * 4, end: i * 4 + 3,
    text: i % 50 === 7 ? `Line ${i} about the Budget and the budget.` : `Line ${i} of the meeting.`, speaker: i % 3 ? 'SPEAKER_01' : 'SPEAKER_00' }));
  const memo = { id: 'q1', title: 'Long', status: 'ready', duration: 800, revision: 4, segments,
    bookmarks: [{ id: 'b2', kind: 'note', time: 62.5, text: 'Ask about the venue' }, { id: 'b1', kind: 'flag', time: 12, text: '' }] };
  const summary = { id: 's1', revision: 3, markdown: '## Tasks\n\n- [ ] Book the room [S7]\n- [x] Send the notes [S57]\n\nSee [S7].' };
  const replaced = { ...memo, revision: 5, replaced_count: 4, segments: segments.map((s) => ({ ...s, text: s.text.split('budget').join('plan') })) };
  const answers = {
    'GET memos/q1': () => memo,
    'GET memos/q1/waveform': () => ({ peaks: [0.2, 0.8, 0.4] }),
    'GET memos/q1/summaries': () => ({ summaries: [summary], selected_summary_id: 's1' }),
    'PATCH memos/q1/summaries/s1': (body) => ({ ...summary, markdown: body.markdown, revision: 4 }),
    'POST memos/q1/replace': () => replaced,
    'PATCH memos/q1/segments': () => ({ ...memo, revision: 6 }),
    'DELETE memos/q1': () => ({ ok: true }),
    'GET memos/q2': () => ({ id: 'q2', title: 'Waiting', status: 'pending', auto_processing: { transcription: 'waiting-model' }, segments: [] }),
    'GET memos/q2/summaries': () => ({ summaries: [] }),
  };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      calls.push([name, args]);
      const answer = name === 'voice_api' && answers[`${args.method} ${args.path}`];
      return answer ? Promise.resolve(answer(args.body)) : Promise.reject('Record not found');
    },
    listen() { return () => {}; },
  } });
  const stage = document.getElementById('stage');
  // Frames are not to be counted on under virtual time, and lines out of sight are laid out at an
  // estimated height until a frame renders them: here every line has its real height at once.
  stage.innerHTML = '<style>.line { content-visibility: visible; }</style><section id="view-detail" class="view"></section>';
  setLocale('en');
  let backs = 0;
  const detail = createDetail({ store: createStore(), back: () => { backs++; } });
  const settle = () => new Promise((r) => setTimeout(r, 50));
  await detail.open('q1'); await settle();
  const clock = document.getElementById('detail-clock').textContent;

  // The audio element answers as if it played.
  const audio = document.getElementById('detail-audio');
  let paused = true;
  let at = 0;
  Object.defineProperty(audio, 'paused', { configurable: true, get: () => paused });
  Object.defineProperty(audio, 'currentTime', { configurable: true, get: () => at, set: (v) => { at = v; } });
  const play = document.getElementById('detail-play');
  const widthPaused = play.getBoundingClientRect().width;
  paused = false;
  audio.dispatchEvent(new Event('play'));
  const widthPlaying = play.getBoundingClientRect().width;
  const playLabel = play.innerText.trim();
  const list = document.getElementById('transcript');
  const inView = (i) => {
    const li = document.getElementById(`line-${i}`);
    if (!li) return 'not built';
    const box = list.getBoundingClientRect();
    const r = li.getBoundingClientRect();
    return r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
  };
  const playTo = async (i) => { at = i * 4 + 1; audio.dispatchEvent(new Event('timeupdate')); await new Promise((r) => setTimeout(r, 30)); };
  await playTo(150);
  const followed = [inView(150), document.getElementById('line-150').classList.contains('playing')];
  list.dispatchEvent(new WheelEvent('wheel', { deltaY: 120, bubbles: true }));
  await playTo(20);
  const scrolledAway = [inView(20), document.getElementById('detail-follow').hidden];
  document.getElementById('detail-follow').click();
  await new Promise((r) => setTimeout(r, 30));
  const back = [inView(20), document.getElementById('detail-follow').hidden];
  paused = true;
  audio.dispatchEvent(new Event('pause'));

  // Find: marks, steps, and the count.
  const find = document.getElementById('detail-find');
  find.value = 'budget';
  find.dispatchEvent(new Event('input'));
  await settle();
  const marks = [...document.querySelectorAll('#line-7 mark.find-hit')].map((m) => m.textContent);
  const count0 = document.querySelector('.find-count').textContent;
  const current = () => [document.querySelector('.find-count').textContent, document.querySelector('li.current-match').id,
    document.querySelector('li.current-match mark.current').textContent];
  const press = (n, shiftKey = false) => { for (let i = 0; i < n; i++) find.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey, bubbles: true })); };
  press(2);
  const second = current();
  press(1);
  const third = [...current(), inView(107)];
  press(3, true);
  const wrapped = [...current(), inView(157)];
  document.getElementById('detail-find-next').click();
  const next = current();

  // Replace all: asked first (a no sends nothing), then done, then undone.
  document.getElementById('detail-replace').value = 'plan';
  const replaceAll = [...document.querySelectorAll('.find-bar button')].find((b) => b.textContent === 'Replace all');
  replaceAll.click();
  await new Promise((r) => setTimeout(r, 0));
  const asked = document.querySelector('.dialog') ? document.querySelector('.dialog p, .dialog').textContent : '';
  [...document.querySelectorAll('.dialog button')].find((b) => b.textContent === 'Cancel').click();
  await settle();
  const sentAfterNo = calls.filter(([, a]) => a && a.path === 'memos/q1/replace').length;
  replaceAll.click();
  await new Promise((r) => setTimeout(r, 0));
  [...document.querySelectorAll('.dialog button')].find((b) => b.textContent === 'Replace all').click();
  await settle();
  const afterReplace = document.querySelector('.find-state').textContent;
  const replaceBody = (calls.find(([, a]) => a && a.path === 'memos/q1/replace') || [])[1];
  document.getElementById('detail-undo-replace').click();
  await settle();
  const undoCall = calls.find(([, a]) => a && a.path === 'memos/q1/segments');
  const afterUndo = document.querySelector('.find-state').textContent;

  // Speakers, action items, sources, captured notes, and where Export sits.
  const speakerSpk = [...document.querySelectorAll('.speakers .speaker')].map((li) => li.dataset.spk);
  const lineColours = [0, 1].map((i) => getComputedStyle(document.querySelector(`#line-${i} .line-speaker`)).color);
  const checks = [...document.querySelectorAll('#notes .task-check')];
  const ticked = checks.map((c) => c.checked);
  checks[0].click();
  await settle();
  const notesCall = calls.find(([, a]) => a && a.method === 'PATCH' && a.path === 'memos/q1/summaries/s1');
  const sourceStyle = getComputedStyle(document.querySelector('.sources')).listStyleType;
  const sources = [...document.querySelectorAll('.sources li')].map((li) => li.textContent);
  const captured = [...document.querySelectorAll('#detail-captured li')].map((li) => li.textContent);
  const side = [...document.querySelector('.detail-side').children].map((el) => el.className.split(' ')[1]);

  // Move to Trash.
  document.getElementById('detail-trash').click();
  await settle();
  const trashed = calls.filter(([, a]) => a && a.method === 'DELETE').map(([, a]) => a.path);

  await detail.open('q2'); await settle();
  const waiting = document.querySelector('.processing .proc-waiting');
  const waitingText = waiting.hidden ? null : waiting.textContent;
  const clearedFind = document.querySelector('.find-state').hidden;
  detail.hide();
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('detail: player, following transcript, find steps, replace asked and undone, speakers, tasks, trash', () => all(
    eq(clock, '0:00 / 13:20'),
    eq([widthPlaying, playLabel], [widthPaused, '❚❚ Pause']),
    eq({ followed, scrolledAway, back }, { followed: [true, true], scrolledAway: [false, false], back: [true, true] }),
    // Find counts what Replace all replaces: "budget" as written, not "Budget".
    eq([marks, count0], [['budget'], '4 matches']),
    eq(second, ['2 of 4', 'line-57', 'budget']), eq(third, ['3 of 4', 'line-107', 'budget', true]),
    eq(wrapped, ['4 of 4', 'line-157', 'budget', true]), eq(next, ['1 of 4', 'line-7', 'budget']),
    asked.includes('Replace 4 occurrences of “budget” with “plan”?') ? true : `asked: ${asked}`,
    eq(sentAfterNo, 0), eq(replaceBody && replaceBody.body, { find: 'budget', replace: 'plan' }),
    afterReplace.startsWith('4 replaced') ? true : `after replace: ${afterReplace}`,
    eq(undoCall && undoCall[1].method, 'PATCH'),
    eq(undoCall && undoCall[1].body.expected_revision, 5),
    eq(undoCall && undoCall[1].body.edits.map((e) => [e.index, e.id, e.text]),
      [7, 57, 107, 157].map((i) => [i, i, `Line ${i} about the Budget and the budget.`])),
    eq(afterUndo, 'The replacement was undone'),
    eq(speakerSpk, ['0', '1']), lineColours[0] !== lineColours[1] ? true : `both speakers in ${lineColours[0]}`,
    eq(ticked, [false, true]),
    eq(notesCall && notesCall[1].body, { markdown: summary.markdown.replace('- [ ] Book', '- [x] Book'), expected_revision: 3 }),
    eq(sourceStyle, 'none'), eq(sources, ['[1] Line 7 about the Budget and the budget.', '[2] Line 57 about the Budget and the budget.']),
    eq(captured, ['0:12Bookmark', '1:02NoteAsk about the venue']),
    side.indexOf('exports') >= 0 && side.indexOf('exports') < side.indexOf('notes-panel') ? true : `side panels: ${side}`,
    eq([trashed, backs], [['memos/q1'], 1]),
    eq(waitingText, 'The transcript waits for a speech model. Open Models'),
    eq(clearedFind, true)));
}

// The one modal dialog: focus goes in, Escape answers no, and focus comes back where it was.
async function dialogCase() {
  const opener = document.createElement('button');
  document.body.append(opener);
  opener.focus();
  const asked = confirmDialog('Delete for good?', 'Delete', { danger: true });
  const inside = document.activeElement && document.activeElement.closest('.dialog') !== null;
  const role = document.querySelector('.dialog') && document.querySelector('.dialog').getAttribute('role');
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  const answer = await asked;
  const back = document.activeElement === opener;
  const gone = document.querySelector('.scrim') === null;
  const yes = confirmDialog('Again?', 'Yes');
  [...document.querySelectorAll('.dialog button')].find((b) => b.textContent === 'Yes').click();
  const answer2 = await yes;
  opener.remove();
  check('dialog: focus, Escape and the answer', () => all(eq([inside, role, answer, back, gone, answer2], [true, 'alertdialog', false, true, true, true])));
}

// The views loaded on first route: a real view module is made once however often it is asked
// for; a module that cannot be loaded shows its error in the section (never a blank view), and the
// next route tries again.
async function lazyViewCase() {
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-trash" class="view"></section><section id="view-gone" class="view"></section>';
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke() { return Promise.reject('This page operation is not offered by the program'); },
    listen() { return () => {}; },
  } });
  let made = 0;
  let tries = 0;
  let fixed = false;
  const library = { show() {} };
  const loader = createViewLoader({
    trash: () => import('/assets/views/trash.js').then((m) => { made += 1; return m.createTrash({ store: createStore() }); }),
    gone: () => { tries += 1; return fixed ? { show() {} } : import('/assets/views/no-such-view.js'); },
  }, { library });
  const known = ['library', 'trash', 'gone', 'detail'].map(loader.known);
  const before = loader.lazy();
  const trashSection = document.getElementById('view-trash');
  const [a, b] = await Promise.all([loadInto(loader, 'trash', trashSection), loadInto(loader, 'trash', trashSection)]);
  const again = await loadInto(loader, 'trash', trashSection);
  const trashShown = trashSection.querySelector('h2') !== null && trashSection.querySelector('.view-error') === null;
  const goneSection = document.getElementById('view-gone');
  const failed = await loadInto(loader, 'gone', goneSection);
  const box = goneSection.querySelector('.view-error');
  const shownError = box ? [box.hidden, box.dataset.state, box.getAttribute('role'), box.textContent.startsWith('This view could not be opened: ')] : null;
  await loadInto(loader, 'gone', goneSection);
  const oneBox = goneSection.querySelectorAll('.view-error').length;
  fixed = true;
  const recovered = await loadInto(loader, 'gone', goneSection);
  const cleared = goneSection.querySelector('.view-error') === null;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  stage.replaceChildren();
  check('views: loaded on first route, once, and a failed load says so', () => all(
    eq(known, [true, true, true, false]), eq(before, ['trash', 'gone']),
    eq([a === b, a === again, made, trashShown, loader.made.trash === a], [true, true, 1, true, true]),
    eq([failed, shownError, oneBox], [null, [false, 'error', 'alert', true], 1]),
    eq([tries, recovered !== null, cleared, loader.lazy()], [3, true, true, []]),
    eq(loader.load('library') instanceof Promise, true)));
}

// Before a recording starts the live-transcript switch cannot be used: it says why, in each language.
async function liveBeforeStartCase() {
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      if (args.action === 'devices') return Promise.resolve({ microphones: [], outputs: [], system_audio_supported: true });
      if (args.action === 'status') return Promise.resolve({ phase: 'idle', seconds: 0 });
      return Promise.reject('unexpected');
    },
    listen() { return () => {}; },
  } });
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-record" class="view"></section>';
  const store = createStore();
  const view = createRecord({ store, openMemo: () => {} });
  await view.show();
  await new Promise((r) => setTimeout(r, 0));
  const box = document.getElementById('record-live-on');
  const words = {};
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    view.relabel();
    words[code] = [document.getElementById('record-live-note').textContent, box.title];
  }
  const disabled = box.disabled;
  setLocale('en');
  store.dispatch({ type: 'event', name: 'recording-state', payload: { phase: 'recording', seconds: 1 } });
  const running = [box.disabled, box.title, document.getElementById('record-live-note').textContent];
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('record: the live-transcript switch says why it waits before a recording starts', () => all(
    eq(disabled, true),
    eq(words.en, ['The live transcript can be switched on once a recording has started.', 'The live transcript can be switched on once a recording has started.']),
    eq(words.ru[0], 'Живую расшифровку можно включить, когда запись начнётся.'),
    eq(words['zh-CN'][0], '录音开始后即可开启实时转写。'),
    eq(running, [false, '', 'Live transcript is off'])));
}

// A recording whose save failed (the disk filled): the page offers to save it again and to stop,
// in words of each language, and never a start that the recorder would refuse.
async function saveFailedCase() {
  const calls = [];
  let snapshot = { phase: 'save_failed', seconds: 12, error: 'Your audio remains on disk. Retry saving: No space left on device' };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      calls.push(args.action);
      if (args.action === 'devices') return Promise.resolve({ microphones: [], outputs: [], system_audio_supported: true });
      if (args.action === 'status') return Promise.resolve(snapshot);
      if (args.action === 'stop') {
        // The recorder keeps its last error until the next recording starts.
        snapshot = { phase: 'idle', seconds: 0, error: snapshot.error, saved: { id: 'm7' } };
        return Promise.resolve({ id: 'm7' });
      }
      return Promise.reject('A recording is already active.');
    },
    listen() { return () => {}; },
  } });
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-record" class="view"></section>';
  const store = createStore();
  const opened = [];
  const view = createRecord({ store, openMemo: (id) => opened.push(id) });
  await view.show();
  await new Promise((r) => setTimeout(r, 0));
  const byId = (id) => document.getElementById(id);
  const shown = (id) => !byId(id).hidden;
  const seen = [shown('record-start'), shown('record-retry'), shown('record-stop'), shown('record-pause')];
  const failedSaid = shown('record-state');
  const words = {};
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    view.relabel();
    words[code] = [byId('record-retry').textContent, byId('record-stop').textContent, byId('record-phase').textContent];
  }
  setLocale('en');
  view.relabel();
  byId('record-retry').click();
  await new Promise((r) => setTimeout(r, 0));
  store.dispatch({ type: 'event', name: 'recording-state', payload: snapshot });
  const after = [shown('record-start'), shown('record-retry'), shown('record-stop')];
  store.dispatch({ type: 'event', name: 'recording-saved', payload: { id: 'm7' } });
  // Once saved, the failure no longer stands beside "The recording was saved", nor when the view is shown again.
  const savedSaid = [shown('record-state'), byId('record-state').textContent];
  await view.show();
  await new Promise((r) => setTimeout(r, 0));
  const reshown = shown('record-state');
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  const noCode = Object.values(words).every(([retryText, stopText, phaseText]) =>
    retryText.trim() !== '' && stopText.trim() !== '' && !phaseText.includes('save_failed'));
  check('record: a failed save offers Retry saving and Stop in words, never a start', () => all(
    eq(seen, [false, true, true, false]),
    eq(words.en, ['Retry saving', '■ Stop', 'The recording could not be saved. Its audio remains on disk.']),
    noCode ? true : `the words were ${JSON.stringify(words)}`,
    new Set(Object.values(words).map((w) => w[0])).size === 3 ? true : `one language lacks its words: ${JSON.stringify(words)}`,
    eq(calls.filter((c) => c === 'stop' || c === 'start'), ['stop']),
    eq(opened, ['m7']),
    eq(after, [true, false, false]),
    eq([failedSaid, savedSaid, reshown], [true, [false, ''], false])));
}

// The list and the panels cover most of the window and repaint often: a blurred shadow on them
// costs about 80 ms a frame without a GPU, so theirs are drawn unblurred.
check('style: the large surfaces carry no blurred shadow', () => {
  const stage = document.getElementById('stage');
  stage.innerHTML = '<div class="list-scroll"></div><section class="panel"></section>';
  const blurs = [...stage.children].map((el) => {
    const shadow = getComputedStyle(el).boxShadow;
    if (!shadow || shadow === 'none') return 'none';
    // Each shadow reads "<colour> <x> <y> <blur> <spread>"; the colour may hold commas.
    return shadow.split(/,(?![^(]*\))/).map((one) => (one.replace(/rgba?\([^)]*\)/, '').match(/-?[\d.]+px/g) || [])[2]);
  });
  stage.replaceChildren();
  return eq(blurs, [['0px', '0px'], ['0px', '0px']]);
});

// Every program value the page shows, fed in each language: words of that language, never the
// value, a key or a marker. A value added to the program without words here fails this case.
check('texts: every program value the page shows is words in all three languages', () => {
  const problems = [];
  const phases = ['idle', 'starting', 'recording', 'paused', 'saving', 'stopping', 'save_failed'];
  const statuses = ['draft', 'ready', 'done', 'completed', 'queued', 'checking', 'diarizing', 'summarizing', 'transcribing', 'failed',
    'error', 'cancelled', 'stopped', 'recording', 'pending', 'new', 'imported', 'recorded', 'validated', 'reconstructing'];
  const languages = ['en', 'ru', 'zh', 'zh-CN', 'ja', 'de', 'auto', 'follow-interface', 'system'];
  const natives = ['This recording has no mind map yet', 'Model is not downloaded', 'This file name holds a broken character. Choose another name.',
    'This title holds a broken character. Choose another title.',
    'Nothing in this copy is hidden. Choose what to hide, save your choices and preview the copy again.',
    'This copy still shows personal data that no saved choice hides or keeps. Check the copy again, save your choices and preview it again.'];
  const refusals = ['recording.export.pdfFailed', 'recording.export.pdfBusy', 'recording.export.pdfTimeout', 'recording.export.pdfOriginalOnly',
    'recording.export.pdfLayoutUnsupported', 'recording.export.pdfTextAmbiguous', 'live_transcription_busy', 'live_transcription_stale',
    'live_transcription_failed', 'live_transcription_cloud_mid_session_unsupported', 'This page operation is not offered by the program',
    'Local ASR runtime is not installed; download it in Settings', 'Installed whisper-server not found: /r/bin/whisper-server',
    'Invalid Local AI runtime manifest: bad', 'The local AI runtime could not start. Try again.', 'Yielding transcription startup to live recording',
    'Qwen3.5 4B \u00b7 Q4_K_M is not installed'];
  const raw = (shown, value) => shown === value || /^[a-z]+\.[a-zA-Z.]+$/.test(shown) || /subsystem|_|whisper|manifest/i.test(shown) || !shown.trim();
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    const own = code === 'en' ? null : new Set(catalogKeys(code));
    const seen = [
      ...phases.map((v) => [v, phaseText(v), '']),
      ...statuses.map((v) => { const b = statusBadge({ status: v }); return [v, b.key ? t(b.key) : String(b.text), b.key]; }),
      ...languages.map((v) => [v, languageName(v), '']),
      ...refusals.map((v) => [v, nativeText(v), '']),
      ...[['retrieval'], ['summary', 'ask_ai'], ['ask_ai']].map((caps) => [caps.join(), t(modelPurposeKey({ capabilities: caps })), modelPurposeKey({ capabilities: caps })]),
      // The native side's English texts are words already in English.
      ...(code === 'en' ? [] : natives.map((v) => [v, nativeText(v), ''])),
    ];
    for (const [value, shown, key] of seen) {
      if (raw(shown, value)) problems.push(`${code}: ${value} shows as "${shown}"`);
      if (own && key && !own.has(key)) problems.push(`${code} has no words for ${key}`);
    }
    if (code !== 'en' && languageName('ru') === 'Russian') problems.push(`${code}: language names stay English`);
  }
  setLocale('en');
  return problems.length ? problems.join('; ') : true;
});

check('cloud: the summary\'s steps are words with their numbers, and a question names the destination it was shown', () => {
  const step = 'Writing cloud summary \u00b7 source part 2/5';
  const shown = {};
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    shown[code] = [nativeText(step), nativeText('Combining cloud summary')];
  }
  setLocale('en');
  const destination = { connection_id: 'c', connection_revision: 'r1', internal_model_id: 'm', model_revision: 'r2', key_ref: 'conn-x', base_url: 'https://x' };
  return all(
    eq(shown.en, ['Writing the notes with the cloud model: part 2 of 5', 'Combining cloud summary']),
    eq(shown.ru, ['Облачная модель пишет заметки: часть 2 из 5', 'Облачная модель сводит заметки воедино']),
    eq(shown['zh-CN'], ['云端模型正在撰写笔记：第 2 部分，共 5 部分', '云端模型正在合并笔记']),
    eq(reviewedDestination(destination), { mode: 'manual', connection_id: 'c', connection_revision: 'r1', internal_model_id: 'm', model_revision: 'r2' }));
});

check('cloud speech: the confirmation names the previewed audio and destination, and a run says what became of the audio', () => {
  const preview = { role: 'transcription_file', memo_id: 'm1', source_sha256: 'ab', duration_seconds: 4,
    resolved: { mode: 'cloud', destination: { connection_id: 'c', connection_revision: 'r1', internal_model_id: 'm', model_revision: 'r2',
      base_url: 'http://127.0.0.1:9', model_name: 'Speech' } } };
  const audio = (status, transmission, extra = {}) => ({ status, transmission, target: { role: 'transcription_file' }, ...extra });
  const runs = [{ run_id: 'q', status: 'complete', created_at: '2026-01-03' },
    audio('failed', 'not-sent', { run_id: 'r1', created_at: '2026-01-01' }),
    audio('complete', 'sent', { run_id: 'r2', created_at: '2026-01-02', local_result_saved: true })];
  setLocale('en');
  const said = (run) => runSentences(run).map((k) => t(k)).join(' ');
  return all(
    eq(audioConfirmation(preview), { mode: 'manual', media: 'audio', role: 'transcription_file', connection_id: 'c', connection_revision: 'r1',
      internal_model_id: 'm', model_revision: 'r2', source_sha256: 'ab' }),
    eq(latestAudioRun(runs).created_at, '2026-01-02'),
    eq(latestAudioRun(runs, new Set(['r2'])).run_id, 'r1'),
    eq(latestAudioRun(runs, new Set(['r1', 'r2'])), null),
    eq(latestAudioRun([{ status: 'complete' }]), null),
    eq(said(audio('complete', 'sent', { local_result_saved: true })), 'The cloud transcript covers the whole recording and replaced the transcript.'),
    eq(said(audio('complete', 'sent')), 'The cloud service answered, but the transcript was not replaced.'),
    eq(said(audio('partial', 'sent')), 'The cloud answer did not cover the whole recording; the transcript was kept. The audio was sent.'),
    eq(said(audio('failed', 'uncertain')), 'The cloud transcription did not finish; the transcript was kept. The audio may already have reached the service.'),
    eq(said(audio('cancelled', 'not-sent')), 'Sending was stopped; the transcript was kept. No audio was sent.'),
    eq(runSentences(null), []));
});

check('updates: a failed check says why, and never that an update did not complete', () => all(
  eq([{ state: 'failed', error_code: 'quarrix_configuration_invalid' }, { state: 'failed', error_code: 'update_service_timeout' },
    { state: 'failed', error_code: 'update_service_unavailable' }, { state: 'failed', error_code: 'update_install_failed' },
    { state: 'idle' }, { state: 'strange' }, null].map(updateLineKey),
  ['updates.notInBuild', 'updates.unreachable', 'updates.unreachable', 'updates.state.failed', 'updates.state.idle',
    'updates.state.idle', 'updates.state.idle']),
  eq(t('updates.notInBuild').startsWith('Updates are not available in this build'), true),
  eq(['ru', 'zh-CN'].map((c) => { setLocale(c); const k = [t('updates.notInBuild'), t('updates.unreachable')]; setLocale('en'); return k.every((x) => !/[A-Za-z]/.test(x)); }), [true, true])));

check('exports: only what can be made is offered, and a PDF is the notes without sources', () => {
  const lines = { source_path: '/r/a.wav', segments: [{ id: 0, start: 0, end: 1, text: 'Hi' }] };
  const notes = { id: 's1', revision: 3, markdown: '## Plan' };
  const args = pdfExportArgs({ id: 'm1', format: 'pdf', destination: '/tmp/n.pdf', includeSources: true }, notes, 'Plan');
  return all(
    eq(exportFormats(lines, null), ['md', 'txt', 'srt', 'audio']),
    eq(exportFormats({ segments: lines.segments }, null), ['md', 'txt']),
    eq(exportFormats(lines, notes), ['md', 'txt', 'srt', 'pdf', 'audio']),
    eq(exportFormats(lines, { ...notes, mindmap_state: 'current' }), ['md', 'txt', 'srt', 'mindmap.md', 'pdf', 'audio']),
    eq(exportFormats(lines, { ...notes, mindmap_state: 'missing' }), ['md', 'txt', 'srt', 'pdf', 'audio']),
    eq(exportFormats({ segments: [] }, { id: 's1', markdown: ' ' }), []),
    // Audio not transcribed yet is still the recording's to copy.
    eq(exportFormats({ source_path: '/r/a.m4a', segments: [] }, null), ['audio']),
    eq(exportFormats(null, notes), ['md', 'pdf']),
    eq(args, { id: 'm1', format: 'pdf', destination: '/tmp/n.pdf', includeSources: false, summaryId: 's1', pdfReadingText: 'Plan', expectedRevision: 3 }));
});

// Every export of a recording is proposed under the name the program gives its redacted copy of
// the same title: one rule, whichever way the file is saved.
check('exports: a saved file is named from the title by the one rule of the program\'s export names', () => {
  const cases = [
    [['Team meeting.wav', 'md', 'Untitled'], 'Team meeting.wav.md'],
    [['Call.MP3', 'srt', 'Untitled'], 'Call.MP3.srt'],
    [['Board review.mp4', 'pdf', 'Untitled'], 'Board review.mp4.pdf'],
    [['Plan v1.2', 'txt', 'Untitled'], 'Plan v1.2.txt'],
    [['Team: Q3/Q4 plan?', 'md', 'Untitled'], 'Team Q3Q4 plan.md'],
    [['a\tb  c', 'txt', 'Untitled'], 'ab c.txt'],
    [['[redacted] call', 'txt', 'Untitled'], '[redacted] call.txt'],
    [['Sync.m4a', 'md', 'Untitled', 'mind map'], 'Sync.m4a mind map.md'],
    [['  ', 'txt', 'Untitled'], 'Untitled.txt'],
    [['', 'srt', 'Recording'], 'Recording.srt'],
    [['x'.repeat(130) + '.wav', 'md', 'U'], 'x'.repeat(120) + '.md'],
  ];
  const bad = cases.map(([args, want]) => eq(exportFileName(...args), want)).find((r) => r !== true);
  return bad ?? true;
});

// The Markdown of a recording is its notes and its transcript: naming a summary made it the notes alone.
check('exports: the recording Markdown asks for the whole recording, not one summary', () => {
  const args = exportArgs({ format: 'md' }, { id: 'm1' }, '/tmp/a.md');
  return all(eq(Object.keys(args).sort(), ['destination', 'format', 'id', 'includeSources', 'locale']),
    eq([args.format, args.id, args.includeSources], ['md', 'm1', true]));
});

// The PDF is the print page alone: a title and a date over the notes, and nothing else of the
// window in print (whose hidden content took a second, blank page).
check('exports: the printed notes carry the title and the date, and print alone', () => {
  const notes = document.createElement('div');
  notes.id = 'notes';
  notes.innerHTML = '<h2>Plan</h2><p>We ship.</p>';
  const page = printPage('Weekly sync', '29 Dec 2026, 10:00', notes);
  const sheet = [...document.styleSheets].flatMap((x) => [...x.cssRules]);
  const printRules = sheet.filter((r) => r.media && [...r.media].includes('print')).flatMap((r) => [...r.cssRules].map((c) => c.cssText)).join(' ');
  return all(eq(page.className, 'print-page'), eq(page.querySelector('h1').textContent, 'Weekly sync'),
    eq(page.querySelector('.print-date').textContent, '29 Dec 2026, 10:00'),
    eq(page.textContent, 'Weekly sync29 Dec 2026, 10:00PlanWe ship.'), eq(page.querySelector('#notes'), null),
    eq(printPage('Untitled', '', notes).querySelector('.print-date'), null),
    eq(/body > \* \{ display: none !important; \}/.test(printRules), true), eq(/visibility: hidden/.test(printRules), false));
});

// Ten imports made ten banners that pushed the list off screen: one panel holds them all.
check('imports: one panel for every file, its summary, and a close that keeps what still runs', () => {
  const cases = [
    [['running', 'ok', 'error'], { key: 'import.listRunning', params: { done: 2, n: 3 } }],
    [['ok', 'ok'], { key: 'import.listDone', params: { ok: 2, n: 2, failed: 0 } }],
    [['ok', 'error', 'cancelled'], { key: 'import.listFailed', params: { ok: 1, n: 3, failed: 1 } }],
  ];
  const bad = cases.map(([states, want]) => eq(importSummary(states), want)).find((r) => r !== true);
  if (bad) return bad;
  const area = document.createElement('div');
  const list = createImportList(area);
  const settles = Array.from({ length: 10 }, (_, i) => list.add(Object.assign(document.createElement('div'), { textContent: `f${i}` })));
  const panels = area.querySelectorAll('.import-panel').length;
  settles.slice(0, 9).forEach((s, i) => s(i === 3 ? 'error' : 'ok'));
  const running = area.querySelector('.import-summary').textContent;
  const lines = area.querySelectorAll('.import-lines > *').length;
  const closeHidden = list.panel.querySelector('.import-head button').hidden;
  settles[9]('ok');
  const done = area.querySelector('.import-summary').textContent;
  list.panel.querySelector('.import-head button').click();
  return all(eq(panels, 1), eq(lines, 10), eq(running, 'Importing: 9 of 10 done'),
    eq(closeHidden, true), eq(done, 'Imported 9 of 10; 1 could not be imported'), eq(area.children.length, 0),
    eq(['import.listRunning', 'import.listDone', 'import.listFailed'].every((k) => ['ru', 'zh-CN'].every((c) => {
      setLocale(c); const x = t(k, { done: 1, n: 2, ok: 1, failed: 1 }); setLocale('en'); return x !== t(k, { done: 1, n: 2, ok: 1, failed: 1 }); })), true));
});

// A first check left "Use for notes" disabled with nothing said: each waiting role says why.
check('cloud: a model that cannot take a role yet says why', () => {
  const ok = { state: 'verified' };
  const failed = { state: 'failed', detail: 'This protocol does not provide this capability' };
  const cases = [
    [{}, 'summary', 'cloud.checkFirst'], [{ verified: {} }, 'chat', 'cloud.checkFirst'],
    [{ verified: { summary: ok, chat: ok } }, 'summary', ''], [{ verified: { summary: failed, chat: ok } }, 'summary', 'cloud.notesFailed'],
    [{ verified: { summary: ok, chat: failed } }, 'chat', 'cloud.questionsFailed'], [{ verified: { chat: ok } }, 'summary', ''],
  ];
  const bad = cases.map(([m, role, want]) => eq(roleReasonKey(m, role), want)).find((r) => r !== true);
  return bad ?? all(...['cloud.checkFirst', 'cloud.notesFailed', 'cloud.questionsFailed'].map((k) => eq(t(k) !== k, true)));
});

check('models: a language model that is not downloaded is named in words, with the way to Models', () => {
  const missing = 'Qwen3.5 4B \u00b7 Q4_K_M is not installed';
  const shown = {};
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    shown[code] = nativeText(missing);
  }
  setLocale('en');
  return all(
    eq(shown.en, 'The local language model is not downloaded yet. Download it in Models.'),
    eq(shown.ru, 'Локальная языковая модель ещё не скачана. Скачайте её в разделе «Модели».'),
    eq(shown['zh-CN'], '本地语言模型尚未下载。请在“模型”中下载。'),
    eq([leadsToModels(missing), leadsToModels('Asset scope is not installed')], [true, false]));
});

// The local language model's refusals say "in Settings"; the page says Models, where it is
// installed, and leads there, in every language.
check('models: a refusal about the local language model leads to Models, not Settings', () => {
  const refusals = ['Install and verify the selected AI model in Settings first', 'Prepare the local language model in Settings first',
    'Local LLM runtime is not installed; download it in Settings'];
  const models = { en: 'Models', ru: '«Модели»', 'zh-CN': '“模型”' };
  const problems = [];
  for (const code of ['en', 'ru', 'zh-CN']) {
    setLocale(code);
    for (const r of refusals) {
      const shown = nativeText(r);
      if (shown === r || !shown.includes(models[code])) problems.push(`${code}: ${r} shows as "${shown}"`);
      if (!leadsToModels(r)) problems.push(`${r} has no way to Models`);
    }
  }
  setLocale('en');
  return problems.length ? problems.join('; ') : true;
});

// The hover of a plain button must not outrank a primary button's colours: its label would
// vanish (near-white on near-white). The rules matching a hovered primary button are ranked as
// the cascade ranks them.
check('style: a hovered primary button keeps its own colours', () => {
  const button = document.createElement('button');
  button.className = 'button primary';
  document.getElementById('stage').append(button);
  const specificity = (sel) => {
    const ids = (sel.match(/#[\w-]+/g) || []).length;
    const classes = (sel.match(/\.[\w-]+|:(?!not\b)[\w-]+|\[[^\]]+\]/g) || []).length;
    return ids * 100 + classes;
  };
  let best = null;
  let order = 0;
  for (const sheet of document.styleSheets) {
    for (const rule of sheet.cssRules) {
      order++;
      if (!(rule instanceof CSSStyleRule) || !rule.style.background && !rule.style.backgroundColor) continue;
      for (const one of rule.selectorText.split(',')) {
        if (!one.includes(':hover')) { if (!button.matches(one.trim())) continue; } else if (!button.matches(one.replace(/:hover/g, '').trim())) continue;
        const rank = [specificity(one), order];
        if (!best || rank[0] > best.rank[0] || (rank[0] === best.rank[0] && rank[1] > best.rank[1])) best = { rank, rule, one: one.trim(), hover: one.includes(':hover') };
      }
    }
  }
  button.remove();
  if (!best) return 'no rule gives a primary button its background';
  const bg = best.rule.style.background || best.rule.style.backgroundColor;
  return /--hover/.test(bg) ? `a hovered primary button takes ${best.one} { background: ${bg} }` : true;
});

// Page state that must not outlive what it was about: state lines said again in a new language, a
// note that belongs to one recording, refusals of one recording or selection left behind, a
// recording the Memory has not read, and the watched meeting applications a newer version added.
check('state lines: a switch of language says every shown line and refusal again', () => {
  const saved = document.createElement('p');
  const refused = document.createElement('p');
  const cleared = document.createElement('p');
  document.getElementById('stage').append(saved, refused, cleared);
  setLocale('en');
  sayState(saved, 'settings.saved');
  showError(refused, 'Choose different shortcuts for flags and screenshots.');
  sayState(cleared, 'settings.saved');
  clearState(cleared);
  setLocale('ru');
  resayStates();
  const ru = [saved.textContent, saved.dataset.state, refused.textContent, refused.dataset.state, cleared.textContent, cleared.hidden];
  setLocale('zh-CN');
  resayStates();
  const zh = [saved.textContent, refused.textContent];
  setLocale('en');
  saved.remove(); refused.remove(); cleared.remove();
  return all(
    eq(ru, ['Настройки сохранены', 'ok', 'Выберите разные сочетания для флажков и снимков экрана.', 'error', '', true]),
    eq(zh, ['设置已保存', '请为标记和截图选择不同的快捷键。']));
});

check('record: a typed note belongs to its own recording only', () => {
  const cases = [
    ['', { phase: 'recording', session: { id: 's1' } }, true],
    ['s1', { phase: 'paused', session: { id: 's1' } }, true],
    ['s1', { phase: 'save_failed', session: { id: 's1' } }, true],
    ['s1', { phase: 'idle', session: null }, false],
    ['s1', { phase: 'recording', session: { id: 's2' } }, false],
    // The live switch's control names the session too.
    ['s1', { phase: 'recording', session: null, live_transcription_control: { session_id: 's2', enabled: false } }, false],
    ['', { phase: 'idle' }, false],
    ['', null, false],
  ];
  return all(...cases.map(([session, snap, kept]) => eq([session, snap, noteBelongs(session, snap)], [session, snap, kept])));
});

check('memory: only a recording whose facts the memory holds is said to have changed since its extraction', () => {
  const facts = [{ id: 'f1', memo_id: 'm1', state: 'stale' }, { id: 'f2', memo_id: 'm3', state: 'extracted' }];
  return all(
    eq(sourceNoteKey({ memo_id: 'm1', ready: true, stale: true }, facts), 'memory.sourceChanged'),
    eq(sourceNoteKey({ memo_id: 'm2', ready: true, stale: true }, facts), 'memory.sourceAwaiting'),
    eq(sourceNoteKey({ memo_id: 'm2', ready: true, stale: true }, undefined), 'memory.sourceAwaiting'),
    eq(sourceNoteKey({ memo_id: 'm3', ready: true, stale: false }, facts), ''),
    eq(sourceNoteKey({ memo_id: 'm1', ready: false, stale: true, error: 'gone' }, facts), 'memory.sourceUnavailable'),
    eq(sourceNoteKey(null, facts), ''),
    eq(['en', 'ru', 'zh-CN'].map((code) => { setLocale(code); return t('memory.sourceAwaiting'); })
      .filter((w) => w === 'memory.sourceAwaiting'), []),
    (setLocale('en'), true));
});

check('recording settings: ticking a meeting application keeps those the page does not know', () => all(
  eq(withMeetingApp(['zoom', 'future-app'], 'teams', true), ['zoom', 'future-app', 'teams']),
  eq(withMeetingApp(['zoom', 'future-app'], 'zoom', false), ['future-app']),
  eq(withMeetingApp(null, 'zoom', true), ['zoom']),
  eq(withMeetingApp(['zoom', 7], 'zoom', true), ['zoom']),
  // Every application the page offers has words in the three languages, never its key.
  eq(MEETING_APPS.flatMap((k) => ['en', 'ru', 'zh-CN'].map((code) => { setLocale(code); return t(`recSettings.app.${k}`); }))
    .filter((w) => w.startsWith('recSettings.')), []),
  (setLocale('en'), true)));

check('events: the live transcript keeps each session\'s lines by id, a later version in place of the earlier', () => {
  // As the recorder sends them: one changed line per update, or none for a change of status.
  const ev = (payload) => ({ type: 'event', name: 'recording-transcript', payload: { model: 'small', error: '', processed_seconds: 0, cloud: null, ...payload } });
  const seg = (id, start, text, finalized) => ({ id, start, end: start + 1, text, finalized, paragraphs: [], tokens: [] });
  const steps = [
    ev({ session_id: 's1', status: 'loading', revision: 1, segment: null }),
    ev({ session_id: 's1', status: 'listening', revision: 2, segment: seg(0, 0, 'Hello', false) }),
    ev({ session_id: 's1', status: 'listening', revision: 3, segment: seg(1, 2, 'Second line.', true) }),
    ev({ session_id: 's1', status: 'listening', revision: 4, segment: seg(0, 0, 'Hello everyone.', true) }),
    ev({ session_id: 's1', status: 'paused', revision: 5, segment: null }),
  ];
  const states = [];
  steps.reduce((st, a) => { const next = reduce(st, a); states.push(next.liveTranscript); return next; }, initialState());
  const last = states[states.length - 1];
  const lines = (lt) => lt.segments.map((x) => [x.id, x.text, x.finalized]);
  // An event that arrives late says nothing of the status; a new session starts empty.
  const late = reduce({ ...initialState(), liveTranscript: last }, ev({ session_id: 's1', status: 'listening', revision: 4, segment: null }));
  const next = reduce({ ...initialState(), liveTranscript: last }, ev({ session_id: 's2', status: 'loading', revision: 1, segment: null }));
  // The whole transcript the recorder answers, for a page opened during the recording: lines that
  // came by event since stay, a line the answer has newer replaces its older version.
  const opened = reduce({ ...initialState(), liveTranscript: states[1] }, { type: 'live/loaded', reply: {
    session_id: 's1', status: 'listening', error: '', revision: 3, model: 'small', segments: [seg(0, 0, 'Hello there', true), seg(1, 2, 'Second line.', true)] } });
  const stale = reduce({ ...initialState(), liveTranscript: last }, { type: 'live/loaded', reply: {
    session_id: 's1', status: 'listening', error: '', revision: 2, segments: [seg(0, 0, 'Hello', false), seg(7, 9, 'Only here', true)] } });
  return all(
    eq(lines(states[1]), [[0, 'Hello', false]]),
    eq(lines(last), [[0, 'Hello everyone.', true], [1, 'Second line.', true]]),
    eq([last.sessionId, last.status, last.revision], ['s1', 'paused', 5]),
    eq(late.liveTranscript.status, 'paused'),
    eq([next.liveTranscript.sessionId, next.liveTranscript.segments], ['s2', []]),
    eq(lines(opened.liveTranscript), [[0, 'Hello there', true], [1, 'Second line.', true]]),
    eq(lines(stale.liveTranscript), [[0, 'Hello everyone.', true], [1, 'Second line.', true], [7, 'Only here', true]]),
    eq(stale.liveTranscript.status, 'paused'),
    eq(reduce(initialState(), { type: 'live/loaded', reply: null }).liveTranscript, null));
});

check('events: a cloud session\'s publication holds all its lines, which replace the kept ones', () => {
  // As a cloud session publishes: its transcript so far, finals and then the latest provisional lines.
  const ev = (revision, segments) => ({ type: 'event', name: 'recording-transcript', payload: { session_id: 'c1', model: 'nova-3',
    status: 'listening', error: '', processed_seconds: revision, revision, segment: null, segments, cloud: {} } });
  const seg = (id, start, text, finalized) => ({ id, start, end: start + 1, text, finalized, paragraphs: [], tokens: [] });
  const lines = (st) => st.liveTranscript.segments.map((x) => [x.id, x.text, x.finalized]);
  const one = reduce(initialState(), ev(1, [seg(0, 0, 'Good morning', false), seg(1, 1, 'every', false)]));
  const two = reduce(one, ev(2, [seg(0, 0, 'Good morning everyone.', true)]));
  const three = reduce(two, ev(3, [seg(0, 0, 'Good morning everyone.', true), seg(1, 3, 'The hardware', false)]));
  // A publication that arrives late changes nothing.
  const late = reduce(three, ev(2, [seg(0, 0, 'Good morning everyone.', true)]));
  return all(
    eq(lines(one), [[0, 'Good morning', false], [1, 'every', false]]),
    eq(lines(two), [[0, 'Good morning everyone.', true]]),
    eq(lines(three), [[0, 'Good morning everyone.', true], [1, 'The hardware', false]]),
    eq(lines(late), lines(three)));
});

check('events: a recording saved again is an update, neither announced nor opened again', () => {
  const saved = (st, payload) => reduce(st, { type: 'event', name: 'recording-saved', payload });
  const first = saved(initialState(), { id: 'm1', title: 'Stand-up', updated_at: '2026-12-01T10:00:00Z' });
  // A late screenshot or the output check's late answer saves it once more.
  const again = saved(first, { id: 'm1', title: 'Stand-up', updated_at: '2026-12-01T10:00:09Z' });
  // After a reload the page knows the recording from the list.
  const listed = reduce(initialState(), { type: 'memos/loaded', reply: [{ id: 'm2', title: 'Old', updated_at: 'a' }] });
  const update = saved(listed, { id: 'm2', title: 'Old', updated_at: 'b' });
  const other = saved(again, { id: 'm3' });
  return all(
    eq([first.notices.length, first.openMemoId, first.libraryRevision], [1, 'm1', 1]),
    eq([again.notices.length, again.libraryRevision], [1, 2]),
    eq(reduce(first, { type: 'open/consumed' }).openMemoId, null),
    eq(saved(reduce(first, { type: 'open/consumed' }), { id: 'm1' }).openMemoId, null),
    eq([update.notices.length, update.openMemoId, update.libraryRevision, update.memos[0].updated_at], [0, null, 1, 'b']),
    eq([other.notices.length, other.openMemoId], [2, 'm3']));
});

check('events: "Open Recording" names no recording and brings the Record view', () => {
  const opened = reduce(initialState(), { type: 'event', name: 'recording-open', payload: null });
  const twice = reduce(opened, { type: 'event', name: 'recording-open', payload: null });
  return all(eq([opened.recordOpened, twice.recordOpened, opened.openMemoId], [1, 2, null]));
});

check('events: the live translation document stands whole, the newest of its session', () => {
  const ev = (payload) => ({ type: 'event', name: 'recording-translation', payload });
  const doc = (revision, segments) => ({ session_id: 's1', enabled: true, pair: 'zh-en', status: 'listening', error: '', revision, complete: false,
    segments, model: 'm', context_tokens: 4096 });
  const phrase = { id: '0:0', source_id: 0, source_text: '你好', text: 'Hello', status: 'ready', finalized: true, speaker: 'A', speaker_status: 'provisional' };
  const one = reduce(initialState(), ev(doc(1, [phrase])));
  const older = reduce(one, ev(doc(0, [])));
  const rows = translationRows(one.liveTranslation);
  const pending = translationRows(doc(2, [{ ...phrase, id: '1:0', text: '', status: 'pending', speaker: '' },
    { ...phrase, id: '2:0', text: '', status: 'failed', speaker: 'AB' }, { id: '3:0', source_text: '  ' }, null]));
  return all(
    eq(older.liveTranslation.revision, 1),
    eq(rows, [{ id: '0:0', source: '你好', text: 'Hello', state: 'ready', speaker: 'A', finalized: true }]),
    eq(pending.map((r) => [r.id, r.state, r.speaker]), [['1:0', 'pending', ''], ['2:0', 'failed', '']]));
});

check('format: a paused transcription shows as paused, whatever else its memo says', () => {
  const cases = [
    [{ status: 'transcribing', asr_pause: 'paused', progress: 30 }, 'paused', 'status.paused'],
    [{ status: 'transcribing', asr_pause: 'pausing' }, 'pausing', 'status.paused'],
    [{ status: 'transcribing', asr_pause: 'resuming' }, 'resuming', 'status.transcribing'],
    [{ status: 'transcribing', asr_pause: 'running' }, 'running', 'status.transcribing'],
    [{ status: 'transcribing' }, '', 'status.transcribing'],
    [{ status: 'transcribing', asr_pause: { paused: true } }, '', 'status.transcribing'],
  ];
  return all(...cases.map(([memo, state, key]) => eq([memo, asrPauseState(memo), statusBadge(memo).key], [memo, state, key])));
});

async function staleStateCases() {
  const settle = () => new Promise((r) => setTimeout(r, 50));
  const stage = document.getElementById('stage');
  setLocale('en');

  // The record view: the note typed during one recording is gone once it was saved.
  let snap = { phase: 'recording', seconds: 3, session: { id: 's1' } };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      if (args.action === 'devices') return Promise.resolve({ microphones: [], outputs: [], system_audio_supported: true });
      if (args.action === 'status') return Promise.resolve(snap);
      return Promise.reject('unexpected');
    },
    listen() { return () => {}; },
  } });
  stage.innerHTML = '<section id="view-record" class="view"></section>';
  const store = createStore();
  const record = createRecord({ store, openMemo: () => {} });
  await record.show();
  await settle();
  const note = document.getElementById('record-note');
  note.value = 'Ask finance';
  store.dispatch({ type: 'event', name: 'recording-state', payload: { ...snap, seconds: 4 } });
  const during = note.value;
  store.dispatch({ type: 'event', name: 'recording-state', payload: { phase: 'idle', seconds: 0 } });
  const after = note.value;
  note.value = 'typed before the start';
  store.dispatch({ type: 'event', name: 'recording-state', payload: { phase: 'recording', seconds: 1, session: { id: 's2' } } });
  note.value = 'second';
  store.dispatch({ type: 'event', name: 'recording-state', payload: { phase: 'recording', seconds: 1, session: { id: 's3' } } });
  const next = note.value;
  stage.replaceChildren();
  check('record: the previous recording\'s note does not stay in the Record view', () => all(
    eq(during, 'Ask finance'), eq(after, ''), eq(next, '')));

  // The translation panel: a readiness refusal of one recording is not shown on the next.
  const answers = {
    'GET translation/capabilities': () => Promise.resolve({ ready: false, error: 'Translation is not ready' }),
    'GET memos/t1/translations': () => Promise.resolve({ items: [] }),
    'GET memos/t2/translations': () => Promise.resolve({ items: [] }),
    'POST memos/t1/translations': () => Promise.reject('Translation is not ready'),
  };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      const answer = name === 'voice_api' && answers[`${args.method} ${args.path}`];
      return answer ? answer() : Promise.reject('Record not found');
    },
    listen() { return () => {}; },
  } });
  const translation = createTranslationPanel();
  stage.append(translation.root);
  translation.open('t1');
  await settle();
  document.getElementById('translation-start').click();
  await settle();
  const errorsT1 = [...translation.root.querySelectorAll('.inline-state')].filter((e) => !e.hidden).map((e) => e.dataset.state);
  translation.open('t2');
  await settle();
  const errorsT2 = [...translation.root.querySelectorAll('.inline-state')].filter((e) => !e.hidden).map((e) => e.textContent);
  stage.replaceChildren();
  check('translation: a refusal of one recording does not follow the person to the next', () => all(
    eq(errorsT1.includes('error'), true), eq(errorsT2, [])));

  // Start pressed while the readiness report and the refusal both lead to Models: both are said,
  // and the card offers the way to Models once.
  answers['GET translation/capabilities'] = () => Promise.resolve({ ready: false, error: 'Local LLM runtime is not installed; download it in Settings' });
  answers['POST memos/t3/translations'] = () => Promise.reject('Prepare the local language model in Settings first');
  answers['GET memos/t3/translations'] = () => Promise.resolve({ items: [] });
  const twice = createTranslationPanel();
  stage.append(twice.root);
  twice.open('t3');
  await settle();
  document.getElementById('translation-start').click();
  await settle();
  const shownLines = [...twice.root.querySelectorAll('.inline-state')].filter((e) => !e.hidden).map((e) => e.textContent.trim());
  const shownLinks = [...twice.root.querySelectorAll('a')].filter((a) => a.getClientRects().length > 0).map((a) => a.textContent);
  stage.replaceChildren();
  check('translation: two lines that lead to Models offer it once', () => all(
    eq(shownLines.length, 2), eq(shownLines.every((l) => l.includes('in Models')), true), eq(shownLinks, ['Open Models'])));

  // The copy editor as narrow as the recording's view at the window's minimum size: an edit that
  // brings back a hidden item is refused in a sentence shown whole, in each language.
  answers['POST memos/e1/redaction/editor'] = () => Promise.resolve({ blocks: [{ id: 0, type: 'body', text: 'Call 415 555 0132.',
    manual: true, error: 'restores a hidden value' }], errors: ['restores a hidden value'], can_preview: false, undo_count: 1, redo_count: 0 });
  const narrow = h('div', { style: 'width: 300px' });
  stage.append(narrow);
  const editor = createExportEditor();
  narrow.append(editor.root);
  const cut = {};
  for (const lang of ['en', 'ru', 'zh-CN']) {
    setLocale(lang);
    await editor.open('e1');
    await settle();
    const message = editor.root.querySelector('.redaction-editor-error');
    cut[lang] = !message ? 'no message' : message.scrollWidth > message.clientWidth + 1 ? message.textContent : '';
  }
  setLocale('en');
  stage.replaceChildren();
  check('redaction editor: the message under a refused edit is shown whole', () => eq(cut, { en: '', ru: '', 'zh-CN': '' }));

  // A copy the saved choices cannot be applied to: the box shows no part of it (each would be its
  // text in clear), and says the way on.
  answers['POST memos/e2/redaction/editor'] = () => Promise.resolve({ auto_error: 'A protected occurrence (af61ade9f231:9d589ce561bf5ca6) changed or disappeared. Re-check, then explicitly remove or reselect this choice before previewing.',
    blocks: [{ id: 0, type: 'body', text: 'Call me at +1 415 555 0132 or write to maria.lopez@example.com.', manual: false }],
    errors: [], applied: [], can_preview: false, undo_count: 0, redo_count: 0 });
  const stuck = createExportEditor();
  stage.append(stuck.root);
  const stuckSeen = {};
  for (const lang of ['en', 'ru', 'zh-CN']) {
    setLocale(lang);
    await stuck.open('e2');
    await settle();
    const line = stuck.root.querySelector('#redaction-editor-state');
    stuckSeen[lang] = [stuck.root.querySelectorAll('textarea').length, stuck.root.textContent.includes('0132') || stuck.root.textContent.includes('maria.lopez'),
      line.textContent === t('redaction.choiceGone'), line.textContent.includes('af61ade9f231')];
  }
  setLocale('en');
  stage.replaceChildren();
  check('redaction editor: a copy the choices cannot be applied to shows no part in clear and says the way on', () =>
    eq(stuckSeen, { en: [0, false, true, false], ru: [0, false, true, false], 'zh-CN': [0, false, true, false] }));

  // The library's merge: a refused merge of one selection is not said of the next one.
  let picked = { memos: [{ id: 'a', folder_id: '' }, { id: 'b', folder_id: '' }], ids: ['a', 'b'] };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke() { return Promise.reject('Recordings that are being processed cannot be merged'); },
    listen() { return () => {}; },
  } });
  const merge = createMergeAction({ selection: () => picked, merged: () => {} });
  stage.append(...merge.elements);
  merge.update();
  merge.elements[0].click();
  await settle();
  const refusedShown = !merge.elements[2].hidden && merge.elements[2].dataset.state === 'error';
  merge.update();
  const sameSelection = !merge.elements[2].hidden;
  picked = { memos: [...picked.memos, { id: 'c', folder_id: '' }], ids: ['a', 'b', 'c'] };
  merge.update();
  const otherSelection = !merge.elements[2].hidden;
  stage.replaceChildren();
  check('merge: a refusal stays with its selection and goes once the selection changes', () => all(
    eq(refusedShown, true), eq(sameSelection, true), eq(otherSelection, false)));

  // The recording's processing: a cloud transcription that waits for the person's word offers
  // both ways at once; a failure that notes written since answered does not stay beside them.
  const calls = [];
  let notesWritten = false;
  const detailAnswers = {
    'GET memos/c1': () => ({ id: 'c1', title: 'Cloud', status: 'draft', segments: [] }),
    'GET memos/c1/summaries': () => ({ summaries: [] }),
    'POST memos/c1/transcribe': (body) => {
      calls.push(['transcribe', body]);
      if (calls.filter((c) => c[0] === 'transcribe').length === 1)
        throw "Confirm this recording's audio upload or authorize automatic file transcription for this destination";
      return { id: 'c1', status: 'queued' };
    },
    'PUT cloud/authorization': (body) => { calls.push(['authorize', body]); return {}; },
    'GET memos/n1': () => ({ id: 'n1', title: 'Notes', status: 'draft', segments: [] }),
    'GET memos/n1/summaries': () => (notesWritten ? { summaries: [{ id: 's1', markdown: 'Decisions.' }], selected_summary_id: 's1' } : { summaries: [] }),
    'POST memos/n1/transcribe': () => { throw 'Install and verify the selected AI model in Settings first'; },
  };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      const answer = name === 'voice_api' && detailAnswers[`${args.method} ${args.path}`];
      if (!answer) return Promise.reject('Record not found');
      try { return Promise.resolve(answer(args.body)); } catch (e) { return Promise.reject(e); }
    },
    listen() { return () => {}; },
  } });
  stage.innerHTML = '<section id="view-detail" class="view"></section>';
  const detailStore = createStore();
  const detail = createDetail({ store: detailStore, back: () => {} });
  await detail.open('c1'); await settle();
  document.querySelector('.processing button[data-action="transcribe"]').click();
  await settle();
  const offered = [...document.querySelectorAll('#proc-cloud-review, #proc-cloud-allow')].map((b) => b.textContent);
  const confirmLine = document.querySelector('.processing .inline-state');
  const confirmSaid = [confirmLine.firstChild.textContent, confirmLine.dataset.state, confirmLine.getAttribute('role')];
  setLocale('ru');
  const offeredRu = [t('cloudSpeech.reviewToSend'), t('cloudSpeech.allowAutomatic'), nativeText("Confirm this recording's audio upload or authorize automatic file transcription for this destination")];
  setLocale('en');
  document.getElementById('proc-cloud-allow').click();
  await settle(); await settle();
  await detail.open('n1'); await settle();
  document.querySelector('.processing button[data-action="transcribe"]').click();
  await settle();
  const procLine = () => document.querySelector('.processing .inline-state');
  const failedShown = !procLine().hidden;
  notesWritten = true;
  detailStore.dispatch({ type: 'event', name: 'recording-result-ready', payload: { id: 'n1', summary_id: 's1' } });
  await settle(); await settle();
  const afterNotes = procLine().hidden;
  detail.hide();
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('detail: a cloud transcription that waits for a confirmation offers to review the audio or allow the model', () => all(
    eq(offered, ['Review the audio and send it', 'Always send this model new recordings']),
    eq(confirmSaid, [t('detail.confirmCloudAudio'), 'ok', null]),
    eq(offeredRu, ['Посмотреть звук и отправить', 'Всегда отправлять новые записи этой модели',
      'Подтвердите отправку звука этой записи или разрешите автоматическую расшифровку для этого адреса']),
    eq(calls, [['transcribe', { confirm: true }], ['authorize', { role: 'transcription_file', enabled: true }], ['transcribe', { confirm: true }]])));
  check('detail: a failure is not left standing beside the notes written since', () => all(eq(failedShown, true), eq(afterNotes, true)));

  // Settings: what's new, the version and the saved line are said again in a new language.
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      if (name === 'voice_api' && args.path === 'status') return Promise.resolve({ app_version: '0.2.1', whats_new_last_seen_version: null });
      if (name === 'voice_api' && args.path === 'settings') return Promise.resolve({ auto_transcribe: true });
      if (name === 'voice_recording' && args.action === 'status') return Promise.resolve({ phase: 'idle', preferences: { mode: 'manual', meeting_apps: ['zoom'] } });
      if (name === 'voice_recording' && args.action === 'preferences') return Promise.resolve({ mode: args.body.mode || 'manual', meeting_apps: ['zoom'] });
      return Promise.reject('Record not found');
    },
    listen() { return () => {}; },
  } });
  stage.innerHTML = '<section id="view-settings" class="view"></section>';
  const settingsStore = createStore();
  const settingsView = createSettings({ store: settingsStore, onLocale: async () => {} });
  await settingsView.show();
  await settle(); await settle();
  const modeSelect = document.getElementById('rec-settings-mode');
  modeSelect.value = 'ask';
  modeSelect.dispatchEvent(new Event('change'));
  await settle();
  const newsText = () => document.getElementById('whats-new').textContent;
  const recLine = () => document.getElementById('rec-settings-state').textContent;
  const enNews = [newsText(), recLine()];
  setLocale('ru');
  settingsView.relabel();
  resayStates();
  const ruNews = [newsText(), recLine(), modeSelect.value];
  setLocale('en');
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('settings: what\'s new and the status lines follow a switch of the interface language', () => all(
    eq(enNews[0].includes(t('whatsNew.current')), true), eq(enNews[1], 'Settings saved'),
    eq(ruNews[0].includes('Версия 0.2.1'), true), eq(ruNews[0].includes(enNews[0].slice(0, 20)), false),
    eq(ruNews[1], 'Настройки сохранены'), eq(ruNews[2], 'ask')));
}

// Notes that wait for the permission to go to the cloud model: the recording's "Open Settings"
// opens Settings at the cloud models' card, where "Write notes automatically" gives it.
async function notesPermissionLinkCase() {
  const settle = () => new Promise((r) => setTimeout(r, 50));
  const answers = {
    'GET memos/w1': () => ({ id: 'w1', title: 'Waiting', status: 'ready', step: 'Transcript ready',
      auto_processing: { summary: 'waiting-cloud-authorization' }, segments: [{ id: 0, start: 0, end: 2, text: 'Hello.' }] }),
    'GET memos/w1/summaries': () => ({ summaries: [] }),
    'GET settings': () => ({ auto_summarize: true }),
  };
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      const answer = name === 'voice_api' && answers[`${args.method} ${args.path}`];
      return answer ? Promise.resolve(answer(args.body)) : Promise.reject('Record not found');
    },
    listen() { return () => {}; },
  } });
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-detail" class="view"></section>';
  setLocale('en');
  const detail = createDetail({ store: createStore(), back: () => {} });
  await detail.open('w1'); await settle();
  const link = document.querySelector('.processing .proc-waiting a');
  const shown = link ? [link.textContent, link.getAttribute('href')] : null;
  detail.hide();
  stage.innerHTML = '<section id="view-settings" class="view"></section>';
  const scrolled = [];
  const scrollIntoView = Element.prototype.scrollIntoView;
  Element.prototype.scrollIntoView = function () { scrolled.push(this.id); };
  try {
    const settingsView = createSettings({ store: createStore(), onLocale: async () => {} });
    await settingsView.show(['cloud']);
    const atCard = [...scrolled];
    await settingsView.show([]);
    check('settings: a recording whose notes wait for the permission opens Settings at the card that gives it', () => all(
      eq(shown, ['Open Settings', '#/settings/cloud']), eq(atCard, ['settings-cloud']), eq(scrolled, ['settings-cloud'])));
  } finally {
    Element.prototype.scrollIntoView = scrollIntoView;
    stage.replaceChildren();
    Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  }
}

// The recorder view under states that keep coming (the heartbeat's readings, a scan's candidates):
// what a keyboard walk reaches next stays where it was, and Return acts on the control it reached.
async function recorderFocusCase() {
  const settle = () => new Promise((r) => setTimeout(r, 20));
  const stage = document.getElementById('stage');
  setLocale('en');
  const files = [{ id: 'f1', name: 'A.wav', size_bytes: 1000, duration_sec: 5 }, { id: 'f2', name: 'B.wav', size_bytes: 2000, duration_sec: 9 }];
  const ready = { revision: 1, phase: 'ready', recording: false, session_id: 's1', device: { id: 'd1', name: 'Recorder' }, files };
  let publish = () => {};
  const calls = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      if (name !== 'voice_recorder') return Promise.reject('Record not found');
      calls.push(args.action);
      if (args.action === 'snapshot') return Promise.resolve(ready);
      // The program still reads the recorder: the request is refused as busy.
      if (args.action === 'download/start') return Promise.reject('A recorder operation is still running. Wait for it to finish');
      return Promise.resolve(null);
    },
    listen(event, cb) { if (event === 'recorder-state') publish = cb; return () => {}; },
  } });
  stage.innerHTML = '<section id="view-recorder" class="view"></section>';
  const view = createRecorder();
  await view.show();
  await settle();
  const root = document.getElementById('view-recorder');
  // The focusable controls of the files' rows, in the order Tab reaches them.
  const rowControls = () => [...root.querySelectorAll('#recorder-files button, #recorder-files input')]
    .filter((e) => !e.disabled).map((e) => `${e.closest('li').dataset.id}:${e.dataset.action || 'pick'}`);
  const walk = ['f1:pick', 'f1:download', 'f2:pick', 'f2:download'];
  const first = rowControls();
  root.querySelector('li[data-id="f1"] [data-action="download"]').click();
  await settle();
  const afterRefusal = rowControls();
  check('recorder: a refused download leaves every row\'s controls as they were', () => all(
    eq(calls, ['snapshot', 'download/start']), eq(first, walk), eq(afterRefusal, walk),
    eq(root.querySelector('#recorder-status').textContent, 'A recorder operation is still running. Wait for it to finish')));

  // Each case: the state shown, the control that holds the focus, the state that comes meanwhile,
  // the control that holds the focus after it.
  const scanning = { phase: 'scanning', candidates: [{ id: 'c1', name: 'One', rssi: -61 }, { id: 'c2', name: 'Two', rssi: -50 }] };
  const focusCases = [
    ['the second row\'s download, a battery reading', ready, 'li[data-id="f2"] [data-action="download"]',
      { ...ready, device_info: { battery: { value: 80 } } }, 'f2:download'],
    ['the first row\'s tick box, a new listing', ready, 'li[data-id="f1"] .recorder-file-pick',
      { ...ready, files: [files[1], files[0]] }, 'f1:pick'],
    ['a found recorder\'s connect, its signal', scanning, 'li[data-id="c2"] button',
      { ...scanning, candidates: [scanning.candidates[0], { ...scanning.candidates[1], rssi: -48 }] }, 'c2:pick'],
  ];
  let revision = 10;
  const kept = [];
  for (const [what, shown, selector, next] of focusCases) {
    publish({ ...shown, revision: revision++ });
    const target = root.querySelector(selector);
    if (target) target.focus();
    const before = !!target && document.activeElement === target;
    publish({ ...next, revision: revision++ });
    const now = document.activeElement;
    const row = now && now.closest ? now.closest('li') : null;
    kept.push([what, before, row ? `${row.dataset.id}:${now.dataset.action || 'pick'}` : 'nothing', now !== target]);
  }
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('recorder: a state that redraws a list keeps the focus on the same control of the same row', () =>
    eq(kept, focusCases.map(([what, , , , expected]) => [what, true, expected, true])));
}

// What the program does after a press reaches the page: a translation's run is followed to its
// end and a changed transcript's stale record is read; an updated copy of a merged recording is a
// recording of its own; the memory chat keeps within the history the program takes.
async function followsTheProgramCase() {
  const settle = () => new Promise((r) => setTimeout(r, 20));
  const stage = document.getElementById('stage');
  setLocale('en');
  const answers = {};
  const asked = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      asked.push({ name, args });
      const key = name === 'voice_api' ? `${args.method} ${args.path}` : name;
      const answer = answers[key];
      return answer ? answer(args) : Promise.reject('Record not found');
    },
    listen() { return () => {}; },
  } });

  // Translation: pending, running with two lines, ready; then the transcript changes.
  const base = { id: 'translation:r', object: 'transcript', target_language: 'zh', revision: 1, source_hash: 'h', segments: [] };
  const line = (i) => ({ id: `s${i}`, source_text: `Line ${i}`, text: `行 ${i}` });
  let stored = { ...base, status: 'pending' };
  answers['GET memos/tr1/translations'] = () => Promise.resolve({ items: [stored] });
  answers['GET translation/capabilities'] = () => Promise.resolve({ ready: true });
  const timer = manualTimer();
  const panel = createTranslationPanel({ timer });
  stage.append(panel.root);
  panel.open('tr1');
  panel.follow({ id: 'tr1', language: 'en', revision: 3 });
  await settle();
  const stateText = () => document.getElementById('translation-state').textContent;
  const exportsShown = () => !document.getElementById('translation-exports').hidden;
  const seen = [[stateText(), exportsShown(), timer.pending().length]];
  stored = { ...base, status: 'running', work_checkpoint: { segments: [line(0), line(1)] } };
  timer.flush(); await settle();
  seen.push([stateText(), exportsShown(), timer.pending().length]);
  stored = { ...base, status: 'ready', revision: 2, segments: [line(0), line(1), line(2)] };
  timer.flush(); await settle();
  seen.push([stateText(), exportsShown(), timer.pending().length]);
  // A transcript edit: the program marks the record stale and queues it again.
  stored = { ...stored, status: 'stale' };
  panel.follow({ id: 'tr1', language: 'en', revision: 4 });
  await settle();
  seen.push([stateText(), exportsShown(), timer.pending().length]);
  // Another recording opened: the first one's reads stop.
  answers['GET memos/tr2/translations'] = () => Promise.resolve({ items: [] });
  panel.open('tr2');
  const before = asked.length;
  timer.flush(); await settle();
  const readsOfFirst = asked.slice(before).filter((a) => a.args && a.args.path === 'memos/tr1/translations').length;
  stage.replaceChildren();
  check('translation: a run is followed line by line to its end, and a changed transcript is seen without a reload', () => all(
    eq(seen, [
      ['Waiting to translate… · 0 lines done', false, 1],
      ['Translating… · 2 lines done', false, 1],
      ['Translation ready.', true, 0],
      [`${t('translation.status.stale')} · ${t('translation.lines', { n: 3 })}`, false, 1]]),
    eq(readsOfFirst, 0),
    eq([inProgress({ status: 'stale', manual_review_required: true }), inProgress({ status: 'failed' })], [false, false])));

  // Merge: an updated copy leaves the open recording as it is and is listed at once.
  const calls = [];
  const sources = createMergeSources({ updated: (m) => calls.push(['updated', m.id]), copied: (m, how) => calls.push(['copied', m.id, how.open]) });
  stage.append(sources.panel);
  sources.render({ id: 'mg', merged: true, merge_status: { stale: true },
    merge_sources: [{ memo_id: 'a', title: 'Standup', availability: 'available', stale: true }] });
  answers['POST memos/mg/merge/update-from-sources'] = (args) => (args.body && args.body.mode === 'copy'
    ? Promise.resolve({ id: 'mg-copy', title: 'Standup (updated copy)', merged: true })
    : Promise.reject('This merged recording has a saved summary, so it will not be overwritten. Create an updated copy to keep both versions.'));
  document.getElementById('merge-update').click(); await settle();
  document.getElementById('merge-update-copy').click(); await settle();
  const said = document.getElementById('merge-update-state').textContent;
  const openCopy = document.getElementById('merge-open-copy');
  const offered = !openCopy.hidden;
  openCopy.click();
  stage.replaceChildren();
  check('merge: an updated copy is a recording of its own, listed at once and opened only when asked', () => all(
    eq(calls, [['copied', 'mg-copy', false], ['copied', 'mg-copy', true]]),
    eq(said, t('merge.copied')), eq(offered, true)));

  // Memory: three long exchanges, then a refusal, then a new chat.
  stage.innerHTML = '<section id="view-memory" class="view"></section>';
  const histories = [];
  let refuse = false;
  answers['GET memory?space='] = () => Promise.resolve({ status: 'ready', facts: [], sources: [] });
  answers.voice_memory_ask = (args) => {
    histories.push(args.history);
    if (refuse) return Promise.reject('Conversation context is invalid or too long. Start a new chat.');
    return Promise.resolve({ answer: `Ответ ${'д'.repeat(700)}`, citations: [] });
  };
  const memory = createMemory({ store: createStore() });
  await memory.show(); await settle();
  const question = document.getElementById('memory-question');
  for (let i = 0; i < 4; i += 1) {
    if (i === 3) refuse = true;
    question.value = `${i} ${'q'.repeat(990)}`;
    document.getElementById('memory-ask').click();
    await settle();
  }
  const newChat = document.getElementById('memory-new-chat');
  const offeredNew = !newChat.hidden;
  newChat.click();
  const logAfter = document.getElementById('memory-chat').children.length;
  const stateAfter = document.getElementById('memory-chat-state').hidden;
  refuse = false;
  question.value = 'Once more';
  document.getElementById('memory-ask').click();
  await settle();
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  const bytes = histories.map((hs) => new TextEncoder().encode(JSON.stringify(hs)).length);
  check('memory: the chat sends the latest exchanges that fit what the program takes, and a new chat starts over', () => all(
    eq(histories.map((hs) => hs.length), [0, 2, 2, 2, 0]),
    eq(bytes.every((b) => b <= MAX_HISTORY_BYTES), true),
    eq(histories[3][0].content.startsWith('2 '), true),
    eq(histories[3][1].content.startsWith('Ответ'), true),
    eq([offeredNew, logAfter, stateAfter], [true, 0, true])));
}

// The Record view's live panel over a fake recorder, with the payloads the program writes: the
// lines so far when the view opens during a recording, then each update as it comes, a provisional
// line marked in words, kept through Pause and Resume, gone once the recording ended; the live
// switch names the session the recorder wrote.
async function liveTranscriptCase() {
  const settle = () => new Promise((r) => setTimeout(r, 30));
  const control = (enabled) => ({ session_id: 's1', enabled, state: enabled ? 'running' : 'off', started_at: 0, revision: 1 });
  let snap = { phase: 'recording', seconds: 12, levels: [0.2, 0], error: '', session: { id: 's1', title: '' },
    live_transcription_control: control(true), live_transcription_available: true };
  const seg = (id, start, text, finalized) => ({ id, start, end: start + 1, text, finalized, paragraphs: [], tokens: [] });
  const asked = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      asked.push([args.action, args.body]);
      if (args.action === 'devices') return Promise.resolve({ microphones: [], outputs: [], system_audio_supported: true });
      if (args.action === 'status') return Promise.resolve(snap);
      if (args.action === 'transcript') return Promise.resolve({ session_id: 's1', model: 'small', status: 'listening', error: '', processed_seconds: 4,
        revision: 2, segments: [seg(0, 0, 'Good morning.', true)], language: 'en', live_metrics: null });
      if (args.action === 'live-transcription') return Promise.resolve(control(args.body.enabled));
      return Promise.reject('unexpected');
    },
    listen() { return () => {}; },
  } });
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-record" class="view"></section>';
  setLocale('en');
  const store = createStore();
  const view = createRecord({ store, openMemo: () => {} });
  await view.show();
  await settle();
  const lines = () => [...document.querySelectorAll('#record-live li:not(#record-live-note)')]
    .map((li) => [li.querySelector('.live-text').textContent, li.classList.contains('provisional'), (li.querySelector('.live-tag') || {}).textContent || '']);
  const note = () => { const n = document.getElementById('record-live-note'); return n ? n.textContent : ''; };
  const status = () => { const p = document.getElementById('record-live-status'); return p.hidden ? '' : p.textContent; };
  const opened = lines();
  const update = (revision, status, segment) => store.dispatch({ type: 'event', name: 'recording-transcript',
    payload: { session_id: 's1', model: 'small', status, error: '', processed_seconds: revision, revision, segment, cloud: null } });
  update(3, 'listening', seg(1, 2, 'We start with', false));
  const provisional = lines();
  update(4, 'listening', seg(1, 2, 'We start with the budget.', true));
  const finalized = lines();
  snap = { ...snap, phase: 'paused' };
  store.dispatch({ type: 'event', name: 'recording-state', payload: snap });
  update(5, 'paused', null);
  const paused = [lines().length, status()];
  snap = { ...snap, phase: 'recording' };
  store.dispatch({ type: 'event', name: 'recording-state', payload: snap });
  update(6, 'listening', seg(2, 5, 'Then the hiring plan.', true));
  const resumed = lines();
  // Switched off while recording, the lines heard so far stay and the panel says why they do not grow.
  snap = { ...snap, live_transcription_control: control(false) };
  store.dispatch({ type: 'event', name: 'recording-state', payload: snap });
  const switchedOff = [lines().length, status()];
  snap = { ...snap, live_transcription_control: control(true) };
  store.dispatch({ type: 'event', name: 'recording-state', payload: snap });
  const switchedOn = status();
  // Switched off and on again, the switch names the recorder's session.
  const box = document.getElementById('record-live-on');
  box.checked = false; box.dispatchEvent(new Event('change')); await settle();
  box.checked = true; box.dispatchEvent(new Event('change')); await settle();
  const switches = asked.filter(([a]) => a === 'live-transcription').map(([, b]) => b);
  const reread = asked.filter(([a]) => a === 'transcript').length;
  // A failure of the live work is said in words below the lines, which stay.
  update(7, 'error', null);
  store.dispatch({ type: 'event', name: 'recording-transcript', payload: { session_id: 's1', model: 'small', status: 'error',
    error: 'Live transcription stopped unexpectedly. The saved audio can be transcribed afterward.', processed_seconds: 7, revision: 8, segment: null, cloud: null } });
  const failed = [lines().length, status()];
  setLocale('ru'); view.relabel();
  const ru = [lines()[0][0], status()];
  setLocale('zh-CN'); view.relabel();
  store.dispatch({ type: 'event', name: 'recording-transcript', payload: { session_id: 's1', model: 'small', status: 'listening', error: '',
    processed_seconds: 9, revision: 9, segment: seg(3, 9, '还有一件事', false), cloud: null } });
  const zhTag = lines()[3][2];
  setLocale('en'); view.relabel();
  // Stopped: the lines go; the next recording starts empty.
  snap = { phase: 'idle', seconds: 0, levels: [], error: '', session: null, live_transcription_control: null };
  store.dispatch({ type: 'event', name: 'recording-state', payload: snap });
  const stopped = [lines().length, note()];
  snap = { phase: 'recording', seconds: 1, levels: [], error: '', session: { id: 's2' }, live_transcription_control: { ...control(true), session_id: 's2' } };
  store.dispatch({ type: 'event', name: 'recording-state', payload: snap });
  update(1, 'loading', null);
  const nextSession = [lines().length, note()];
  view.hide();
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('record: the live panel shows the session\'s lines as they come and keeps them through Pause and Resume', () => all(
    eq(opened, [['Good morning.', false, '']]),
    eq(provisional, [['Good morning.', false, ''], ['We start with', true, 'may still change']]),
    eq(finalized, [['Good morning.', false, ''], ['We start with the budget.', false, '']]),
    eq(paused, [2, 'The live transcript is paused with the recording.']),
    eq(resumed.map((l) => l[0]), ['Good morning.', 'We start with the budget.', 'Then the hiring plan.']),
    eq(switchedOff, [3, 'The live transcript is off: the lines above were heard before it was switched off. Switch it on to go on.']),
    eq(switchedOn, ''),
    eq(switches, [{ session_id: 's1', enabled: false }, { session_id: 's1', enabled: true }]),
    eq(reread, 2),
    eq(failed, [3, 'Live transcription stopped unexpectedly. The saved audio can be transcribed afterward.']),
    eq(ru[0], 'Good morning.'),
    eq(ru[1] !== '' && !/[A-Za-z]{4}/.test(ru[1]), true),
    eq(zhTag, '可能还会变化'),
    eq(stopped, [0, 'The live transcript can be switched on once a recording has started.']),
    eq(nextSession, [0, 'Loading…'])));
}

// A transcription paused from the recording's view: shown as paused with Resume, and a pause or
// resume on its way takes no other press.
async function asrPauseCase() {
  let pause = 'paused';
  const posted = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      if (name !== 'voice_api') return Promise.reject('Record not found');
      if (args.method === 'GET' && args.path === 'memos/a1')
        return Promise.resolve({ id: 'a1', title: 'Paused', status: 'transcribing', progress: 30, segments: [], generation: { id: 't1' }, asr_pause: pause,
          step: 'Transcribing 0 / 127 seconds' });
      if (args.method === 'GET' && args.path === 'memos/a1/summaries') return Promise.resolve({ summaries: [] });
      if (args.method === 'POST' && /^memos\/a1\/(pause|resume)$/.test(args.path)) {
        posted.push(args.path.split('/')[2]);
        pause = 'running';
        return Promise.resolve({ asr_pause: 'resuming' });
      }
      return Promise.reject('Record not found');
    },
    listen() { return () => {}; },
  } });
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-detail" class="view"></section>';
  setLocale('en');
  const detail = createDetail({ store: createStore(), back: () => {} });
  const settle = () => new Promise((r) => setTimeout(r, 50));
  const seen = () => {
    const b = document.querySelector('.processing button[data-action="resumeWork"], .processing button[data-action="pauseWork"]');
    return [document.querySelector('.processing .badge').textContent, b ? b.dataset.action : '', b ? b.disabled : null];
  };
  // The step beside the badge: a paused transcription does not read as still running.
  const stepSaid = () => { const s = document.getElementById('detail-step'); return s.hidden ? '' : s.textContent; };
  await detail.open('a1'); await settle();
  const paused = seen();
  const pausedStep = stepSaid();
  document.querySelector('.processing button[data-action="resumeWork"]').click();
  await settle();
  const resumed = seen();
  const states = {};
  for (const state of ['pausing', 'resuming']) {
    pause = state;
    await detail.open('a1'); await settle();
    states[state] = [...seen(), stepSaid()];
  }
  detail.hide();
  stage.replaceChildren();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('detail: a paused transcription shows as paused and resumes', () => all(
    eq(paused, ['Paused', 'resumeWork', false]),
    eq(pausedStep, 'Transcription is paused. “Resume” goes on from where it stopped.'),
    eq(posted, ['resume']),
    eq(resumed, ['Transcribing', 'pauseWork', false]),
    eq(states, { pausing: ['Paused', 'resumeWork', true, 'Transcription is paused. “Resume” goes on from where it stopped.'],
      resuming: ['Transcribing', 'pauseWork', true, 'Transcribing: 0 of 127 seconds'] })));
}

// Cloud live transcription: the card's live road, why the Record view's live transcript is off,
// and the program's sentences of a partial live transcript and of a refused address scheme.
check('cloud live: the card and the Record view say where live transcription stands and the way on', () => {
  const checked = { id: 'm', verified: { transcription_live: { state: 'verified' } } };
  const unchecked = { id: 'm', verified: {} };
  const live = (mode, available, model_id = 'm') => ({ resolved: { mode, available, model_id } });
  const allowed = (model_id) => ({ authorization: { transcription_live: true }, authorization_destinations: { transcription_live: { model_id } } });
  setLocale('en');
  const partial = nativeText('The submitted stream did not cover the exact saved audio; the transcript remains partial');
  const drained = nativeText('The audio service did not finish within the drain window; the saved transcript remains partial');
  const scheme = nativeText('Use an HTTPS service address');
  return all(
    eq(liveCardKeys(unchecked), { status: 'cloudLive.notChecked', use: 'cloudLive.use', canUse: false, allow: 'cloudLive.allow', showAllow: false, why: 'cloudLive.needsCheck' }),
    eq(liveCardKeys(unchecked, { failed: true }).status, 'cloudLive.checkFailed'),
    eq(liveCardKeys(checked), { status: 'cloudLive.checked', use: 'cloudLive.use', canUse: true, allow: 'cloudLive.allow', showAllow: false, why: '' }),
    eq(liveCardKeys(checked, { chosen: true }), { status: 'cloudLive.checked', use: 'cloudLive.used', canUse: false, allow: 'cloudLive.allow', showAllow: true, why: 'cloudLive.allowWhy' }),
    eq(liveCardKeys(checked, { chosen: true, granted: true }).allow, 'cloudLive.revoke'),
    eq(liveCardKeys(checked, { chosen: true, granted: true }).why, ''),
    eq(liveCloudKey(live('local', true), null), ''),
    eq(liveCloudKey(null, null), ''),
    eq(liveCloudKey(live('cloud', false), null), 'record.liveCloudUnusable'),
    eq(liveCloudKey(live('cloud', true), { authorization: { transcription_live: false } }), 'record.liveCloudNeedsPermission'),
    // A permission given for another model is none for this one.
    eq(liveCloudKey(live('cloud', true), allowed('other')), 'record.liveCloudNeedsPermission'),
    eq(liveCloudKey(live('cloud', true), allowed('m')), 'record.liveCloudFailed'),
    eq(partial, t('record.livePartial')), eq(drained, t('record.livePartial')), eq(knownNative('Captured audio and cloud stream differ; the transcript remains partial'), true),
    eq(scheme, t('cloud.addressScheme')), eq(/ws:\/\//.test(scheme), true),
    eq(nativeText('live_transcription_cloud_mid_session_unsupported'), t('record.liveCloud')));
});

libraryCase().then(importCase).then(refusedImportCase).then(lineBreakTitleCase).then(emptyLibraryCase).then(detailCase).then(unknownCitationCase).then(transcriptProvenanceCase).then(processingCase).then(playerCase).then(dialogCase).then(lazyViewCase).then(saveFailedCase).then(liveBeforeStartCase).then(liveTranscriptCase).then(asrPauseCase).then(speakersCase).then(staleStateCases).then(recorderFocusCase).then(notesPermissionLinkCase).then(followsTheProgramCase).then(() => recordingToolsCases(check)).then(() => settingsControlsCases(check, eq, all)).then(() => settingsLanguagesCases(check, eq, all)).catch((e) => results.push({ name: 'library case', ok: false, detail: String(e && e.stack ? e.stack : e) })).finally(() => {
  const out = document.getElementById('results');
  out.textContent = JSON.stringify(results);
  out.dataset.state = 'done';
});

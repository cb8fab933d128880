// One recording: title and details, the player (audio through the asset protocol) with its
// waveform, processing with start, cancel and retry, the transcript (speakers, times, click to
// play, edit in place, find and replace), speakers (rename, merge), the notes with citations that
// jump to the transcript and the audio, and the exports.
import { api, assetUrl, errorText, inBuild, invoke, learnPending, memoPath, shellOp } from '../bridge.js';
import { asrPauseState, formatDate, formatDuration, formatPercent, formatTimecode, interruptedAtClose, isBusy, memoTitle, segmentAt, speakerName, speechAutomatic, speechWaitBadge, statusBadge } from '../format.js';
import { knownNative, languageName, locale, nativeText, t } from '../i18n.js';
import { parseMarkdown, renderMarkdown, toggleTask } from '../markdown.js';
import { confirmDialog, h, markUnavailable, sayState, showError, showState, clearState, withButton } from '../ui.js';
import { createRedactionPanel, NOTES_TEXTS, notesDocument } from './redaction.js';
import { createTranslationPanel } from './translation.js';
import { createCloudPrivacyNotice } from './cloud_privacy.js';
import { createCloudQuestions, reviewedDestination } from './cloud_questions.js';
import { createCloudIndexPanel } from './cloud_index.js';
import { createCloudSpeech } from './cloud_speech.js';
import { createMergeSources } from './merge.js';
import { notesWaitBadge } from './notes_wait.js';
import { createSpeakerTools } from './speakers.js';
import { createCopyControl, createRecordingTools, transcriptText } from './recording_tools.js';
import { cloudRoute } from './local_only.js';

// The program's refusal of a cloud transcription whose audio nobody has confirmed yet.
const CONFIRM_CLOUD_AUDIO = "Confirm this recording's audio upload or authorize automatic file transcription for this destination";

const EXPORTS = [
  { format: 'md', key: 'export.md', ext: 'md' },
  { format: 'txt', key: 'export.txt', ext: 'txt' },
  { format: 'srt', key: 'export.srt', ext: 'srt' },
  { format: 'mindmap.md', key: 'export.mindmap', ext: 'md', nameKey: 'export.mindmapName' },
  { format: 'pdf', key: 'export.pdf', ext: 'pdf' },
  // A copy of the recording's own audio file, saved under the extension it has.
  { format: 'audio', key: 'export.audio', ext: '' },
];

// The formats a recording can be saved as now: the text ones need its transcript, subtitles its
// media too (they keep its clock), the mind map notes that have one, the PDF stored notes (their
// print), the audio copy its media alone.
export function exportFormats(memo, summary) {
  const lines = !!memo && Array.isArray(memo.segments) && memo.segments.length > 0;
  const media = !!memo && typeof memo.source_path === 'string' && memo.source_path !== '';
  const timed = lines && media;
  const notes = !!summary && typeof summary.id === 'string' && typeof summary.markdown === 'string' && summary.markdown.trim() !== '';
  const map = notes && (summary.mindmap_state === 'current' || summary.mindmap_state === 'stale');
  return EXPORTS.filter((x) => ({ md: lines || notes, txt: lines, srt: timed, 'mindmap.md': map, pdf: notes, audio: media })[x.format])
    .map((x) => x.format);
}

// The extension an export is saved under: the audio copy keeps its file's own.
export function exportExtension(x, memo) {
  if (x.format !== 'audio') return x.ext;
  const path = memo && typeof memo.source_path === 'string' ? memo.source_path : '';
  const ext = (/\.([A-Za-z0-9]{1,8})$/.exec(path.split('/').pop() || '') || [])[1];
  return ext ? ext.toLowerCase() : 'audio';
}

// The language a recording is transcribed in: the one its transcript was made in, else its own
// choice, where "the interface's" is the interface's language now.
export function recordingLanguage(memo) {
  const choice = memo && memo.last_transcription_choice;
  const used = choice && typeof choice.language === 'string' ? choice.language.trim() : '';
  if (used && used !== 'auto' && used !== 'follow-interface') return languageName(used);
  const own = memo && typeof memo.language === 'string' ? memo.language.trim() : '';
  if (!own) return '';
  if (own !== 'follow-interface') return languageName(own);
  // Named as the language choices name it.
  const code = locale();
  return { en: 'English', ru: 'Русский', zh: '简体中文', 'zh-CN': '简体中文', ja: '日本語' }[code] || languageName(code);
}

// A file name for `title` saved as `ext`, by the one rule the program names its redacted copies
// with, so that every export of a recording is proposed under one name: the characters a file name
// may not hold removed, white space made single spaces, at most 120 characters; `mark` (such as
// the format's name) follows the title.
export function exportFileName(title, ext, fallback, mark = '') {
  const kept = String(title ?? '').replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/gu, '');
  let base = kept.split(/\p{White_Space}+/u).filter(Boolean).join(' ');
  base = [...base].slice(0, 120).join('').trim() || fallback;
  return `${base}${mark ? ` ${mark}` : ''}.${ext}`;
}

// What a Markdown export asks for: the PDF and the notes' own exports name the summary; the
// Markdown of the recording is its notes and its transcript together, so it names none.
export function exportArgs(x, memo, destination) {
  return { id: memo.id, format: x.format, destination, locale: locale(), includeSources: true };
}

// The page a PDF of the notes prints: the recording's title and date over the notes as shown.
export function printPage(title, date, notes) {
  const page = h('article', { class: 'print-page' }, h('h1', { text: title }));
  if (date) page.append(h('p', { class: 'print-date', text: date }));
  const copy = notes.cloneNode(true);
  copy.removeAttribute('id');
  page.append(copy);
  return page;
}

// What a PDF export asks for: the notes as printed, their text as the page shows it, never sources.
export function pdfExportArgs(base, summary, readingText) {
  const args = { ...base, includeSources: false, summaryId: summary.id, pdfReadingText: readingText };
  if (Number.isInteger(summary.revision)) args.expectedRevision = summary.revision;
  return args;
}

// The type of a recording's audio by its file name, for the copy the player falls back to.
export function audioType(path) {
  const ext = typeof path === 'string' ? (/\.([a-z0-9]+)$/i.exec(path) || [])[1] : '';
  const types = { wav: 'audio/wav', mp3: 'audio/mpeg', m4a: 'audio/mp4', mp4: 'video/mp4', aac: 'audio/aac',
    ogg: 'audio/ogg', oga: 'audio/ogg', opus: 'audio/ogg', flac: 'audio/flac', webm: 'audio/webm' };
  return types[String(ext || '').toLowerCase()] || '';
}

// What the player's failure means to the person: the file is there (its copy was read, or the player
// got as far as decoding) but this player has no decoder for it, or there is no file to play.
export function playerErrorKey(code, copyRead) {
  if (code === 3 || (code === 4 && copyRead)) return 'detail.cannotPlay';
  return 'detail.noAudio';
}

export function waveformPeaks(reply) {
  const list = reply && typeof reply === 'object' && Array.isArray(reply.peaks) ? reply.peaks : [];
  return list.map((v) => (typeof v === 'number' && isFinite(v) ? Math.min(1, Math.max(0, v)) : 0));
}

// The speeds the player offers.
export const SPEEDS = [0.75, 1, 1.25, 1.5, 1.75, 2];
// How far the skip buttons move, in seconds.
export const SKIP_SECONDS = 10;

// Where `query` occurs in `text`, exactly as written (letter case too), without overlaps:
// [start, end] pairs, in order. The program's Replace all replaces by the same rule, so Find
// counts what Replace all will replace.
export function matchRanges(text, query) {
  if (typeof text !== 'string' || typeof query !== 'string' || !query) return [];
  const out = [];
  for (let at = text.indexOf(query); at >= 0; at = text.indexOf(query, at + query.length)) out.push([at, at + query.length]);
  return out;
}

// How often Replace all will replace.
export function exactCount(segments, find) {
  let n = 0;
  for (const s of segments) n += matchRanges(s && typeof s.text === 'string' ? s.text : '', find).length;
  return n;
}

// The edits that put back the lines a Replace all changed, or null when the reply's lines are not
// exactly the old ones with `find` replaced (another edit came between, so an undo would undo it).
export function undoEdits(before, after, find, replace) {
  if (!Array.isArray(before) || !Array.isArray(after) || before.length !== after.length || !find) return null;
  const edits = [];
  for (let i = 0; i < before.length; i++) {
    const old = before[i] && typeof before[i].text === 'string' ? before[i].text : '';
    const now = after[i] && typeof after[i].text === 'string' ? after[i].text : '';
    if ((before[i] && before[i].id) !== (after[i] && after[i].id)) return null;
    if (old.split(find).join(replace) !== now) return null;
    if (old !== now) {
      const edit = { index: i, text: old };
      if (after[i].id !== undefined) edit.id = after[i].id;
      edits.push(edit);
    }
  }
  return edits.length ? edits : null;
}

// The colour of each speaker, by the order in which they first speak (eight colours, then again).
export function speakerColours(segments) {
  const colours = new Map();
  for (const s of segments) {
    const sp = s && s.speaker;
    if (typeof sp === 'string' && sp && !colours.has(sp)) colours.set(sp, colours.size % 8);
  }
  return colours;
}

// What was captured while recording: bookmarks, notes and screenshots in time order, and the
// note that found no place among them.
// What the speakers panel says while a recording has no speakers: the speaker step's state, and
// for models this version cannot install, what to do about it.
export function speakerStateKey(memo) {
  const d = memo && memo.speaker_diarization && typeof memo.speaker_diarization === 'object' ? memo.speaker_diarization : {};
  if (d.state === 'not_applicable' && d.reason === 'speakers_unavailable') return 'detail.speakersUnavailable';
  if (d.state === 'waiting-model') return 'detail.speakersWaiting';
  // A step its processing stopped or failed before (also as older versions left it) never runs on its own.
  const ended = !!memo && (memo.status === 'failed' || memo.status === 'cancelled');
  if (d.state === 'cancelled' || ((d.state === 'running' || d.state === 'pending') && ended)) return 'detail.speakersStopped';
  if (d.state === 'running' || d.state === 'pending') return 'detail.speakersRunning';
  if (d.state === 'failed') return 'detail.speakersFailed';
  return 'detail.noSpeakers';
}

// The titles of a merged recording's sources whose named speakers no line of it carries: the
// program keeps a source's speakers only where it can match that audio exactly in the merged one.
export function mergeSourcesWithoutSpeakers(memo) {
  if (!memo || memo.merged !== true || !Array.isArray(memo.merge_sources)) return [];
  const spoken = new Set((Array.isArray(memo.segments) ? memo.segments : []).map((s) => s && s.speaker).filter((k) => typeof k === 'string' && k));
  return memo.merge_sources
    .filter((s) => s && s.speaker_map && typeof s.speaker_map === 'object' && Object.keys(s.speaker_map).length > 0 &&
      !Object.keys(s.speaker_map).some((k) => spoken.has(k)))
    .map((s) => (typeof s.title === 'string' && s.title.trim() ? s.title.trim() : ''));
}

export function capturedItems(memo) {
  const list = memo && Array.isArray(memo.bookmarks) ? memo.bookmarks : [];
  const items = list.filter((b) => b && typeof b === 'object')
    .map((b) => ({ kind: b.kind === 'note' || b.kind === 'screenshot' ? b.kind : 'flag',
      time: typeof b.time === 'number' && isFinite(b.time) && b.time >= 0 ? b.time : null,
      text: typeof b.text === 'string' ? b.text.trim() : '' }))
    .sort((a, b) => (a.time ?? Infinity) - (b.time ?? Infinity));
  const note = memo && typeof memo.notes === 'string' ? memo.notes.trim() : '';
  if (note) items.push({ kind: 'note', time: null, text: note });
  return items;
}

export function createDetail({ store, back }) {
  const root = document.getElementById('view-detail');
  let memo = null;
  let memoId = null;
  let summary = null;      // the selected summary document
  let active = -1;         // the transcript line that plays
  let focused = -1;        // the transcript line with the keyboard
  let editing = -1;
  let pollTimer = 0;
  let openSeq = 0;
  let follow = true;       // the transcript keeps the playing line in view until the user scrolls

  // Skeleton, built once.
  const backButton = h('button', { type: 'button', class: 'button ghost back' });
  const titleInput = h('input', { type: 'text', id: 'detail-title', class: 'title-input', autocomplete: 'off' });
  const titleLabel = h('label', { for: 'detail-title', class: 'visually-hidden' });
  const titleState = h('span', { class: 'inline-state', hidden: true });
  const trashButton = h('button', { type: 'button', class: 'button danger', id: 'detail-trash' });
  const meta = h('dl', { class: 'detail-meta' });
  const state = h('p', { id: 'detail-state', class: 'list-state', 'aria-live': 'polite' });

  const audio = h('audio', { preload: 'metadata', id: 'detail-audio' });
  // Both labels sit in one cell and only one shows, so the button keeps the width of the longer.
  const playText = h('span', { class: 'play-text' });
  const pauseText = h('span', { class: 'play-text' });
  const playButton = h('button', { type: 'button', class: 'button primary play', id: 'detail-play' }, playText, pauseText);
  const skipBack = h('button', { type: 'button', class: 'button skip-button', id: 'detail-back10', text: `↺ ${SKIP_SECONDS}` });
  const skipForward = h('button', { type: 'button', class: 'button skip-button', id: 'detail-forward10', text: `${SKIP_SECONDS} ↻` });
  const clock = h('span', { class: 'clock', id: 'detail-clock', 'aria-live': 'off' });
  const wave = h('canvas', { class: 'waveform', height: '40', 'aria-hidden': 'true' });
  const seek = h('input', { type: 'range', min: '0', max: '1000', value: '0', class: 'seek', id: 'detail-seek' });
  const seekLabel = h('label', { for: 'detail-seek', class: 'visually-hidden' });
  const speed = h('select', { class: 'select speed', id: 'detail-speed' },
    ...SPEEDS.map((v) => h('option', { value: String(v), text: `${v}×` })));
  const speedLabel = h('label', { for: 'detail-speed', class: 'visually-hidden' });
  speed.value = '1';
  const playerState = h('p', { class: 'inline-state', hidden: true });
  const player = h('section', { class: 'panel player' },
    h('div', { class: 'player-row' },
      h('div', { class: 'player-buttons' }, skipBack, playButton, skipForward),
      h('div', { class: 'wave-box' }, wave, seekLabel, seek),
      h('div', { class: 'player-end' }, clock, speedLabel, speed)),
    playerState, audio);

  const procHeading = h('h3');
  const procBadge = h('span', { class: 'badge' });
  const procButtons = h('div', { class: 'button-row' });
  const procState = h('p', { class: 'inline-state', hidden: true });
  // While work runs: the program's step and, when it counts, how far it got.
  const procStep = h('p', { class: 'muted proc-step', id: 'detail-step', 'aria-live': 'polite', hidden: true });
  const procFill = h('span', { class: 'progress-fill' });
  const procBar = h('span', { class: 'progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', hidden: true }, procFill);
  // Notes that wait for a language model say so and lead to the models.
  const procWaiting = h('p', { class: 'muted proc-waiting', hidden: true });
  // Notes the person edited that a newer transcript left in place, as the program keeps them.
  const procNotesKept = h('p', { class: 'muted proc-notes-kept', id: 'detail-notes-kept', hidden: true });
  // Where "Write notes" sends the transcript when a cloud model writes this recording's notes.
  const procRoute = h('p', { class: 'muted proc-route', id: 'detail-notes-route', hidden: true });
  let notesCloud = null;  // the recording's usable cloud selection for notes, as shown
  // Where "Transcribe" sends the audio when a cloud speech model transcribes this recording.
  const procSpeechRoute = h('p', { class: 'muted proc-route', id: 'detail-speech-route', hidden: true });
  let speechCloud = null;  // the recording's usable cloud selection for transcription
  let speechAuto = false;  // whether that model may receive new recordings without the person's word
  // Notes written by a cloud model: said before they are asked for when the saved hide choices would not apply.
  const notesPrivacy = createCloudPrivacyNotice('cloudPrivacy.notes', 'summary');
  notesPrivacy.root.id = 'detail-notes-privacy';
  const processing = h('section', { class: 'panel processing' }, h('div', { class: 'panel-head' }, procHeading, procBadge),
    procStep, procBar, procWaiting, procNotesKept, procSpeechRoute, procRoute, procButtons, procState);

  const transcriptHeading = h('h3', { id: 'transcript-heading' });
  const findInput = h('input', { type: 'search', id: 'detail-find', class: 'input', autocomplete: 'off' });
  const findLabel = h('label', { for: 'detail-find', class: 'visually-hidden' });
  const replaceInput = h('input', { type: 'text', id: 'detail-replace', class: 'input', autocomplete: 'off' });
  const replaceLabel = h('label', { for: 'detail-replace', class: 'visually-hidden' });
  const replaceButton = h('button', { type: 'button', class: 'button', id: 'detail-replace-all' });
  const findCount = h('span', { class: 'muted find-count', 'aria-live': 'polite' });
  const findPrev = h('button', { type: 'button', class: 'button find-step', id: 'detail-find-previous', text: '↑' });
  const findNext = h('button', { type: 'button', class: 'button find-step', id: 'detail-find-next', text: '↓' });
  const findState = h('span', { class: 'inline-state find-state', hidden: true });
  const followButton = h('button', { type: 'button', class: 'button ghost follow', id: 'detail-follow', hidden: true });
  const lines = h('ol', { class: 'transcript', id: 'transcript', 'aria-labelledby': 'transcript-heading', tabindex: '0' });
  const transcriptState = h('p', { class: 'inline-state', hidden: true });
  const transcript = h('section', { class: 'panel transcript-panel' },
    h('div', { class: 'panel-head' }, transcriptHeading, followButton),
    h('div', { class: 'find-bar' },
      h('div', { class: 'find-row' }, findLabel, findInput, findPrev, findNext, findCount),
      h('div', { class: 'find-row' }, replaceLabel, replaceInput, replaceButton), findState),
    transcriptState, lines);

  // What was captured while recording: bookmarks and notes, each playing from its moment.
  const capturedHeading = h('h3');
  const capturedList = h('ul', { class: 'captured', id: 'detail-captured' });
  const captured = h('section', { class: 'panel captured-panel', hidden: true }, capturedHeading, capturedList);

  const speakersHeading = h('h3');
  const speakerList = h('ul', { class: 'speakers' });
  const speakersState = h('p', { class: 'inline-state', hidden: true });
  // Said when names given in a merged recording's sources did not come along.
  const speakersLost = h('p', { class: 'muted speakers-lost', id: 'detail-speakers-lost', hidden: true });
  const speakers = h('section', { class: 'panel speakers-panel' }, speakersHeading, speakerList, speakersState, speakersLost);

  const notesHeading = h('h3', { id: 'notes-heading' });
  const notesEdit = h('button', { type: 'button', class: 'button ghost' });
  const notesBody = h('div', { class: 'notes', id: 'notes' });
  const notesSources = h('ol', { class: 'sources' });
  const notesSourcesHeading = h('h4');
  const notesEditor = h('textarea', { class: 'notes-editor', rows: '14', hidden: true, id: 'notes-editor' });
  const notesEditorLabel = h('label', { for: 'notes-editor', class: 'visually-hidden' });
  const notesState = h('p', { class: 'inline-state', hidden: true });
  const notes = h('section', { class: 'panel notes-panel', 'aria-labelledby': 'notes-heading' },
    h('div', { class: 'panel-head' }, notesHeading, notesEdit), notesState, notesBody, notesEditorLabel, notesEditor,
    h('div', { class: 'sources-box' }, notesSourcesHeading, notesSources));

  const exportHeading = h('h3');
  const exportButtons = h('div', { class: 'button-row' });
  const exportResult = h('div', { class: 'export-result', 'aria-live': 'polite' });
  const exportsBox = h('section', { class: 'panel exports' }, exportHeading, exportButtons, exportResult);
  // Saved hide choices change what a cloud send would leave unprotected.
  const redaction = createRedactionPanel({ saved: () => { cloudQuestions.recheck(); if (memoId) notesPrivacy.check(memoId); },
    lines: () => segments().map((s) => s.text) });
  // The notes are a document of their own: their found items are chosen where they stand.
  const notesRedaction = createRedactionPanel({ saved: () => { cloudQuestions.recheck(); if (memoId) notesPrivacy.check(memoId); },
    lines: () => (summary && typeof summary.markdown === 'string' ? summary.markdown.split('\n') : []),
    documentOf: () => notesDocument(summary && summary.id), prefix: 'notes-redaction', texts: NOTES_TEXTS, editable: false });
  notesRedaction.root.hidden = true;
  let notesRedactionOf = null;  // the notes the notes' panel was opened for
  const translationPanel = createTranslationPanel();
  // The questions panel says where a question goes, which the search changes.
  const cloudIndex = createCloudIndexPanel({ changed: () => cloudQuestions.relabel() });
  // A cited excerpt of an answer is the recording's line: its time, and a press that opens it.
  const cloudQuestions = createCloudQuestions({ index: cloudIndex, cite: (segmentId, number) => {
    const s = segments().find((x) => Number(x.id) === segmentId);
    return s ? { button: citeElement(segmentId, number), start: s.start, text: typeof s.text === 'string' ? s.text : '' } : null;
  } });
  // A send of the reviewed audio answers the processing panel's request for it.
  const cloudSpeech = createCloudSpeech({ sent: () => { clearState(procState); return reload(); } });

  const mergeSources = createMergeSources({
    updated: (fresh) => { if (memo && fresh.id !== memo.id) return; memo = fresh; render(); },
    // An updated copy is listed at once; it opens only when the person asks for it.
    copied: (copy, { open: now }) => {
      store.dispatch({ type: 'library/stale' });
      if (now) location.hash = `#/memo/${encodeURIComponent(copy.id)}`;
    },
  });
  const speakerTools = createSpeakerTools({ memo: () => memo, updated: (fresh) => takeMemo(fresh) });
  // Copy, show the audio file, bring back earlier results, the mind map and the speakers again.
  const tools = createRecordingTools({ memo: () => memo,
    changed: (fresh) => { takeMemo(fresh); if (memo) loadNotes(memo.id, openSeq); store.dispatch({ type: 'library/stale' }); },
    started: () => { reload(); store.dispatch({ type: 'library/stale' }); } });
  const copyTranscript = createCopyControl({ id: 'detail-copy-transcript', kind: 'transcript', label: 'tools.copyTranscript',
    memoId: () => memoId, text: () => transcriptText(segments(), speakerLabel) });
  const copyNotes = createCopyControl({ id: 'detail-copy-notes', kind: 'summary', label: 'tools.copyNotes',
    memoId: () => memoId, text: () => (summary && typeof summary.markdown === 'string' ? summary.markdown : '') });
  // Beside the panel's own button, as one group at the head's end.
  for (const [own, copy] of [[followButton, copyTranscript], [notesEdit, copyNotes]]) {
    const group = h('span', { class: 'button-row' });
    own.replaceWith(group);
    group.append(own, copy.root);
  }
  player.append(tools.reveal);
  processing.append(tools.restore);
  notes.append(tools.mindmap);
  speakers.append(tools.speakers);

  root.append(
    h('div', { class: 'detail-head' }, backButton, titleLabel, titleInput, trashButton, titleState),
    meta, state, player,
    h('div', { class: 'detail-grid' },
      h('div', { class: 'detail-main' }, transcript, translationPanel.root),
      h('div', { class: 'detail-side' }, processing, notesPrivacy.root, mergeSources.panel, captured, exportsBox, redaction.root, notes, notesRedaction.root, cloudSpeech.root, cloudIndex.root, cloudQuestions.root, speakers)));

  backButton.addEventListener('click', () => back());

  function relabel() {
    backButton.textContent = `← ${t('detail.back')}`;
    titleLabel.textContent = t('detail.title');
    procHeading.textContent = t('detail.processing');
    transcriptHeading.textContent = t('detail.transcript');
    findLabel.textContent = t('detail.find');
    findInput.placeholder = t('detail.find');
    replaceLabel.textContent = t('detail.replaceWith');
    replaceInput.placeholder = t('detail.replaceWith');
    replaceButton.textContent = t('detail.replaceAll');
    speakersHeading.textContent = t('detail.speakers');
    notesHeading.textContent = t('detail.notes');
    notesEdit.textContent = t('detail.editNotes');
    notesEditorLabel.textContent = t('detail.notes');
    notesSourcesHeading.textContent = t('detail.sources');
    exportHeading.textContent = t('detail.exports');
    redaction.relabel();
    notesRedaction.relabel();
    translationPanel.relabel();
    cloudIndex.relabel();
    cloudQuestions.relabel();
    notesPrivacy.relabel();
    cloudSpeech.relabel();
    relabelPlayer();
    tools.relabel();
    copyTranscript.relabel();
    copyNotes.relabel();
    renderExports();
    updatePlay();
    if (memo) render();
  }

  // Title.
  async function saveTitle() {
    if (!memo) return;
    const title = titleInput.value.trim();
    if (!title || title === memo.title) { titleInput.value = memoTitle(memo, t('library.untitled')); return; }
    try {
      const saved = await api('PATCH', memoPath(memo.id), { title });
      takeMemo(saved);
      clearState(titleState);
      store.dispatch({ type: 'memo/updated', memo: { id: memo.id, title: memo.title } });
    } catch (e) {
      showError(titleState, e);
      titleInput.value = memoTitle(memo, t('library.untitled'));
    }
  }
  titleInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); titleInput.blur(); }
    if (e.key === 'Escape') { e.preventDefault(); titleInput.value = memoTitle(memo, t('library.untitled')); titleInput.blur(); }
  });
  titleInput.addEventListener('change', saveTitle);

  // Player.
  function relabelPlayer() {
    player.setAttribute('aria-label', t('detail.player'));
    playText.textContent = `▶ ${t('detail.play')}`;
    pauseText.textContent = `❚❚ ${t('detail.pause')}`;
    seekLabel.textContent = t('detail.seek');
    speedLabel.textContent = t('detail.speed');
    skipBack.setAttribute('aria-label', t('detail.skipBack', { n: SKIP_SECONDS }));
    skipBack.title = skipBack.getAttribute('aria-label');
    skipForward.setAttribute('aria-label', t('detail.skipForward', { n: SKIP_SECONDS }));
    skipForward.title = skipForward.getAttribute('aria-label');
    followButton.textContent = t('detail.follow');
    findPrev.setAttribute('aria-label', t('detail.findPrevious'));
    findPrev.title = findPrev.getAttribute('aria-label');
    findNext.setAttribute('aria-label', t('detail.findNext'));
    findNext.title = findNext.getAttribute('aria-label');
    trashButton.textContent = t('library.trashSelected');
    capturedHeading.textContent = t('detail.captured');
    updateClock();
  }
  function updatePlay() {
    const paused = audio.paused;
    playText.hidden = !paused;
    pauseText.hidden = paused;
    playButton.setAttribute('aria-pressed', paused ? 'false' : 'true');
    updateFollow();
  }
  function togglePlay() {
    if (!audio.src) return;
    if (audio.paused) {
      follow = true;
      // Played to the recording's end: Play starts it again, as at the file's own end.
      if (programLength() && (audio.currentTime || 0) >= programLength()) audio.currentTime = 0;
      startPlaying();
    } else {
      playAsked = false;
      audio.pause();
    }
  }
  // A play refused because its source failed, or interrupted by the next source, is the 'error'
  // handler's to answer (with the next source or in words).
  function startPlaying() {
    playAsked = true;
    audio.play().catch((e) => {
      if (e && (e.name === 'NotSupportedError' || e.name === 'AbortError')) return;
      showError(playerState, e && e.message ? e.message : e);
    });
  }
  playButton.addEventListener('click', togglePlay);
  audio.addEventListener('play', updatePlay);
  audio.addEventListener('pause', updatePlay);
  // The recording's length is the audio the program has (a video's container runs on past it);
  // the file's own length only where the program has none.
  const programLength = () => (memo && typeof memo.duration === 'number' && isFinite(memo.duration) && memo.duration > 0 ? memo.duration : 0);
  const duration = () => programLength() || (isFinite(audio.duration) && audio.duration > 0 ? audio.duration : 0);
  const position = () => Math.min(audio.currentTime || 0, duration() || Infinity);
  function updateClock() {
    clock.textContent = `${formatTimecode(audio.src ? position() : 0)} / ${formatDuration(duration()) || '0:00'}`;
  }
  // Playback ends where the recording does, not where the file's container says. The element's
  // clock may stand still where a video's sound ends, so the stop is timed from the last update.
  let endTimer = 0;
  function stopAtEnd() {
    clearTimeout(endTimer);
    const end = programLength();
    if (!end || audio.paused) return;
    const left = end - (audio.currentTime || 0);
    if (left > 0.5) return;
    endTimer = setTimeout(() => {
      if (audio.paused) return;
      audio.pause();
      audio.currentTime = end;
    }, (Math.max(0, left) * 1000) / (audio.playbackRate || 1));
  }
  audio.addEventListener('pause', () => clearTimeout(endTimer));
  audio.addEventListener('loadedmetadata', () => { updateClock(); drawWave(); });
  audio.addEventListener('durationchange', updateClock);
  function skip(seconds) {
    if (!audio.src) return;
    const d = duration();
    const to = Math.max(0, (audio.currentTime || 0) + seconds);
    audio.currentTime = d > 0 ? Math.min(d, to) : to;
    follow = true;
    updateClock();
    markActive(segmentAt(segments(), audio.currentTime));
    drawWave();
  }
  skipBack.addEventListener('click', () => skip(-SKIP_SECONDS));
  skipForward.addEventListener('click', () => skip(SKIP_SECONDS));
  // The speed is the listener's and stays as they set it from one recording to the next.
  speed.addEventListener('change', () => {
    const v = Number(speed.value);
    audio.playbackRate = SPEEDS.includes(v) ? v : 1;
  });
  audio.addEventListener('loadstart', () => {
    const v = Number(speed.value);
    audio.playbackRate = SPEEDS.includes(v) ? v : 1;
  });
  // The web view's media engine may refuse an asset address although the page reads it (it streams
  // http only): then the player streams the file from the loopback address the asset answer names,
  // and only without one, or when that does not load, plays a copy of the file, once per recording.
  let assetAddress = '';
  let streamAddress = '';
  let copyUrl = '';
  let copied = false;
  // The time a recording opened at a line plays from, kept until it plays: the source that plays
  // is set after the refused one, which forgets where it was to start.
  let startAt = null;
  // A Play pressed before the source that plays is in place (the first press after opening, while
  // the refused address gives way to the next): it plays once that source has its length.
  let playAsked = false;
  function dropCopy() {
    if (copyUrl) URL.revokeObjectURL(copyUrl);
    copyUrl = '';
  }
  function playSource(url) {
    audio.src = url;
    if (startAt === null) {
      if (!playAsked) return;
      audio.addEventListener('loadedmetadata', () => {
        if (audio.src === url && playAsked && audio.paused) startPlaying();
      }, { once: true });
      return;
    }
    // Started once the length is known and moved once it plays: a move before it has played may
    // leave the media engine standing still while it says it plays.
    const at = startAt;
    const still = () => audio.src === url && startAt === at;
    audio.addEventListener('loadedmetadata', () => {
      if (!still()) return;
      audio.addEventListener('playing', () => { if (audio.src === url) audio.currentTime = at; }, { once: true });
      follow = true;
      startPlaying();
    }, { once: true });
  }
  async function playStream(seq) {
    let address = '';
    try {
      const res = await fetch(assetAddress, { method: 'HEAD' });
      address = (res.ok && res.headers.get('X-Media-Address')) || '';
    } catch {
      address = '';
    }
    if (seq !== openSeq) return;
    streamAddress = address.startsWith('http://127.0.0.1:') ? address : '';
    if (streamAddress) playSource(streamAddress); else playCopy(seq);
  }
  async function playCopy(seq) {
    copied = true;
    try {
      const res = await fetch(assetAddress);
      if (!res.ok) throw new Error(String(res.status));
      const bytes = await res.arrayBuffer();
      if (seq !== openSeq) return;
      const type = audioType(memo && memo.source_path);
      copyUrl = URL.createObjectURL(new Blob([bytes], type ? { type } : {}));
      playSource(copyUrl);
    } catch {
      if (seq === openSeq) showError(playerState, t('detail.noAudio'));
    }
  }
  audio.addEventListener('error', () => {
    if (!audio.src) return;
    const code = audio.error ? audio.error.code : 0;
    const unsupported = code === MediaError.MEDIA_ERR_SRC_NOT_SUPPORTED;
    if (unsupported && assetAddress && !streamAddress && !copied && audio.src === assetAddress) { playStream(openSeq); return; }
    // The loopback address did not load (a file it could not decode stays an error).
    const unloaded = unsupported || code === MediaError.MEDIA_ERR_NETWORK;
    if (unloaded && streamAddress && !copied && audio.src === streamAddress) { playCopy(openSeq); return; }
    showError(playerState, t(playerErrorKey(code, copied)));
  });
  audio.addEventListener('playing', () => { startAt = null; playAsked = false; });
  audio.addEventListener('timeupdate', () => {
    stopAtEnd();
    const d = duration();
    updateClock();
    if (d > 0 && document.activeElement !== seek) seek.value = String(Math.round((position() / d) * 1000));
    markActive(segmentAt(segments(), position()));
    drawWave();
  });
  seek.addEventListener('input', () => {
    const d = duration();
    if (d > 0) audio.currentTime = (Number(seek.value) / 1000) * d;
    follow = true;
    updateClock();
  });
  // A click on the waveform moves there too.
  wave.addEventListener('click', (e) => {
    const d = duration();
    const box = wave.getBoundingClientRect();
    if (!audio.src || d <= 0 || box.width <= 0) return;
    audio.currentTime = Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)) * d;
    follow = true;
  });

  function playFrom(seconds) {
    if (!audio.src || typeof seconds !== 'number' || !isFinite(seconds)) return;
    audio.currentTime = Math.max(0, seconds);
    follow = true;
    startPlaying();
  }

  let peaks = [];
  function drawWave() {
    const ctx = wave.getContext && wave.getContext('2d');
    if (!ctx) return;
    const w = (wave.width = Math.max(100, wave.clientWidth || 600));
    const hgt = wave.height;
    ctx.clearRect(0, 0, w, hgt);
    if (!peaks.length) return;
    const styles = getComputedStyle(root);
    const d = duration();
    const played = d > 0 ? Math.min(1, (audio.currentTime || 0) / d) : 0;
    const playedColour = styles.getPropertyValue('--wave-played').trim() || '#263454';
    const restColour = styles.getPropertyValue('--wave').trim() || '#8a93a0';
    for (let x = 0; x < w; x += 3) {
      const p = peaks[Math.floor((x / w) * peaks.length)] || 0;
      const bar = Math.max(2, p * (hgt - 2));
      ctx.fillStyle = x / w <= played ? playedColour : restColour;
      ctx.fillRect(x, (hgt - bar) / 2, 2, bar);
    }
  }
  async function loadWave(id, seq) {
    peaks = [];
    try {
      const reply = await api('GET', memoPath(id, 'waveform'));
      if (seq !== openSeq) return;
      // {duration, peaks}: one peak per bin, already a fraction of full scale.
      peaks = waveformPeaks(reply);
    } catch {
      // Without a preview the seek bar still works; the player says nothing about it.
      peaks = [];
    }
    // Without a preview only the seek bar shows, not an empty band.
    wave.hidden = peaks.length === 0;
    drawWave();
  }

  // Processing.
  function renderProcessing() {
    // A recording a cloud speech model transcribes waits for no local model: for the person's word
    // to send its audio, unless the model may receive new recordings by itself.
    const badge = notesWaitBadge(speechWaitBadge(statusBadge(memo), { cloud: !!speechCloud, automatic: speechAuto }), memo);
    procBadge.textContent = badge.key ? t(badge.key) : badge.text;
    procBadge.dataset.tone = badge.tone;
    const hasTranscript = segments().length > 0;
    const busy = isBusy(memo);
    const buttons = [];
    const add = (key, fn) => {
      const b = h('button', { type: 'button', class: 'button', dataset: { action: key.replace(/^detail\./, '') }, text: t(key) });
      b.addEventListener('click', () => fn(b));
      buttons.push(b);
    };
    if (busy) {
      add('detail.cancel', (b) => process(b, 'cancel', {}));
      if (memo.status === 'transcribing') {
        // A pause or resume on its way takes no other press until it is through.
        const pause = asrPauseState(memo);
        const paused = pause === 'paused' || pause === 'pausing';
        add(paused ? 'detail.resumeWork' : 'detail.pauseWork', (b) => process(b, paused ? 'resume' : 'pause', {}));
        if (pause === 'pausing' || pause === 'resuming') buttons[buttons.length - 1].disabled = true;
      }
    } else {
      if (memo.status === 'error' || memo.status === 'failed')
        add('detail.retry', async (b) => { if (await notesPrivacy.clearToSend(memo.id)) process(b, 'retry', {}); });
      // The stopped attempt again, with the parameters it was asked with.
      if (interruptedAtClose(memo))
        add('detail.runAgain', async (b) => { if (await notesPrivacy.clearToSend(memo.id)) process(b, 'retry', {}); });
      if (!hasTranscript) add('detail.transcribe', (b) => process(b, 'transcribe', { confirm: true }));
      else {
        // The destination the page shows is the one the person confirms by pressing.
        add('detail.summarize', async (b) => {
          // New notes are shown in place of the ones the person edited: asked first, as a new transcript is.
          if (notesEditedByHand() && !await confirmDialog(t('detail.confirmRewriteNotes'), t('detail.summarize'))) return;
          if (await notesPrivacy.clearToSend(memo.id))
            process(b, 'generate', notesCloud ? { cloud_submission: reviewedDestination(notesCloud.destination) } : {});
        });
        add('detail.retranscribe', async (b) => {
          // New notes may follow the transcript on their own. The lines corrected by hand are not
          // carried into the new transcript: said before they go.
          const corrected = segments().filter((s) => s.edited === true).length;
          const question = corrected ? t('detail.confirmRetranscribeEdited', { n: corrected }) : t('detail.confirmRetranscribe');
          if (await confirmDialog(question, t('detail.retranscribe')) && await notesPrivacy.clearToSend(memo.id))
            process(b, 'transcribe', { confirm: true });
        });
      }
    }
    procButtons.replaceChildren(...buttons);
    const step = busy && typeof memo.step === 'string' ? memo.step.trim() : '';
    // A paused transcription keeps its last step, which would read as still running.
    const pausedNow = memo.status === 'transcribing' && ['paused', 'pausing'].includes(asrPauseState(memo));
    // A step the page cannot say in its language is left to the badge.
    const said = interruptedAtClose(memo) ? t('detail.interruptedAtClose') : pausedNow ? t('detail.pausedStep')
      : step && knownNative(step) ? nativeText(step) : '';
    procStep.textContent = said;
    procStep.hidden = !said;
    const progress = busy && typeof badge.progress === 'number' ? badge.progress : null;
    procBar.hidden = progress === null;
    if (progress !== null) {
      procFill.style.width = formatPercent(progress);
      procBar.setAttribute('aria-valuenow', String(Math.round(progress * 100)));
      procBar.setAttribute('aria-label', `${procBadge.textContent} ${formatPercent(progress)}`);
    }
    const spoken = !!speechCloud && !busy;
    procSpeechRoute.hidden = !spoken;
    if (spoken) {
      const d = speechCloud.destination;
      procSpeechRoute.textContent = t(hasTranscript ? 'detail.retranscribeByCloud' : 'detail.transcribeByCloud', {
        model: typeof d.model_name === 'string' ? d.model_name : '', address: typeof d.base_url === 'string' ? d.base_url : '' });
    }
    const routed = !!notesCloud && hasTranscript && !busy;
    procRoute.hidden = !routed;
    if (routed) {
      const d = notesCloud.destination;
      procRoute.textContent = t('detail.notesByCloud', {
        model: typeof d.model_name === 'string' ? d.model_name : '', address: typeof d.base_url === 'string' ? d.base_url : '' });
    }
    // Notes written from an earlier transcript than the one shown, edited or not, say so.
    const earlier = !busy && hasTranscript && !!summary && typeof summary.markdown === 'string' && !!summary.markdown &&
      summary.memo_id === memo.id && typeof summary.source_revision === 'number' && typeof memo.revision === 'number' &&
      summary.source_revision !== memo.revision;
    procNotesKept.hidden = !earlier;
    if (earlier) procNotesKept.textContent = t(notesEditedByHand() ? 'detail.editedNotesKept' : 'detail.notesFromEarlier');
    const waitingKey = waitingFor(busy, hasTranscript);
    procWaiting.hidden = !waitingKey;
    const toSettings = waitingKey === 'detail.waitingCloudPermission';
    const route = speechCloud ? speechCloud.destination : {};
    // The person's word to send the audio is given right here, either way.
    const wayOn = waitingKey === 'detail.waitingCloudAudio' ? cloudAudioChoices()
      : h('a', { href: toSettings ? '#/settings/cloud' : '#/models', text: t(toSettings ? 'detail.openSettings' : 'detail.openModels') });
    if (waitingKey) procWaiting.replaceChildren(t(waitingKey, {
      model: typeof route.model_name === 'string' ? route.model_name : '', address: typeof route.base_url === 'string' ? route.base_url : '' }),
    ' ', wayOn);
    if (typeof memo.error === 'string' && memo.error && !busy) showProcessingError(memo.error);
    else if (procState.dataset.state !== 'error' && procState.dataset.state !== 'unavailable') clearState(procState);
  }

  function notesEditedByHand() {
    if (!summary || typeof summary !== 'object') return false;
    const provenance = summary.provenance && typeof summary.provenance === 'object' ? summary.provenance : {};
    return summary.edited === true || provenance.user_edited === true;
  }

  // What waits for a model to be installed: the transcript (for a speech model) or the notes (for
  // a language model), as the message that says so.
  function waitingFor(busy, hasTranscript) {
    const auto = memo.auto_processing && typeof memo.auto_processing === 'object' ? memo.auto_processing : {};
    if (busy) return '';
    // A transcript a cloud speech model makes waits for no local model, only for the person's word.
    if (auto.transcription === 'waiting-model' && !hasTranscript && !speechCloud) return 'detail.waitingSpeechModel';
    if (auto.transcription === 'waiting-model' && !hasTranscript && !speechAuto) return 'detail.waitingCloudAudio';
    // Notes a cloud model writes wait for no local model.
    if (auto.summary === 'waiting-model' && !notesCloud && !(summary && typeof summary.markdown === 'string' && summary.markdown))
      return 'detail.waitingModel';
    if (auto.summary === 'waiting-cloud-authorization' && !(summary && typeof summary.markdown === 'string' && summary.markdown))
      return 'detail.waitingCloudPermission';
    return '';
  }

  async function process(button, action, body) {
    button.disabled = true;
    try {
      await api('POST', memoPath(memo.id, action), body);
      clearState(procState);
      await reload();
      store.dispatch({ type: 'library/stale' });
    } catch (e) {
      showProcessingError(e);
      // The choice may have changed in Settings since it was shown.
      if (action === 'generate') readNotesRoute(memo.id);
    } finally {
      button.disabled = false;
    }
  }

  // The cloud models that transcribe this recording and write its notes, or none where the local
  // models do.
  async function readNotesRoute(id) {
    const seq = openSeq;
    const usable = async (role) => {
      const selection = await api('GET', `cloud/selection?scope=memo&scope_id=${encodeURIComponent(id)}&role=${role}`).catch(() => null);
      return cloudRoute(selection);
    };
    const [notes, speech, config] = await Promise.all([usable('summary'), usable('transcription_file'),
      api('GET', 'cloud/config').catch(() => null)]);
    if (seq !== openSeq) return;
    notesCloud = notes;
    speechCloud = speech;
    speechAuto = !!speech && speechAutomatic(config, speech.model_id);
    if (memo && memo.id === id) renderProcessing();
  }

  function schedulePoll() {
    clearTimeout(pollTimer);
    if (memo && isBusy(memo)) pollTimer = setTimeout(() => reload(), 2000);
  }

  // Transcript.
  const segments = () => (memo && Array.isArray(memo.segments) ? memo.segments.filter((s) => s && typeof s === 'object') : []);
  const speakerLabel = (speaker) => speakerName(memo, speaker, (n) => t('detail.speakerN', { n }));

  // Lines are cloned from one template, and a long transcript is built in slices after the first
  // screenful has painted, so a recording of thousands of lines opens at once.
  const lineTemplate = (() => {
    const li = h('li', { class: 'line', tabindex: '-1' });
    li.append(h('button', { type: 'button', class: 'line-time', tabindex: '-1' }), h('span', { class: 'line-speaker' }), h('span', { class: 'line-text' }));
    return li;
  })();
  const FIRST_SLICE = 120;
  const SLICE = 600;
  let renderGeneration = 0;
  let buildTo = () => {};  // builds the lines up to an index at once (a find or the player may need one not built yet)
  let colours = new Map();

  // The line's text with each match of the find marked.
  function fillText(el, text, query) {
    const ranges = query ? matchRanges(text, query) : [];
    if (!ranges.length) { el.textContent = text; return false; }
    let at = 0;
    for (const [from, to] of ranges) {
      if (from > at) el.append(text.slice(at, from));
      el.append(h('mark', { class: 'find-hit', text: text.slice(from, to) }));
      at = to;
    }
    if (at < text.length) el.append(text.slice(at));
    return true;
  }

  function lineElement(s, i, speaker, query) {
    const li = lineTemplate.cloneNode(true);
    li.id = `line-${i}`;
    li.dataset.index = String(i);
    li.dataset.segment = String(s.id ?? '');
    const [time, who, text] = li.children;
    const stamp = formatTimecode(s.start);
    time.textContent = stamp;
    time.setAttribute('aria-label', `${playLabel} ${stamp}`);
    who.textContent = speaker;
    if (colours.has(s.speaker)) li.dataset.spk = String(colours.get(s.speaker));
    if (fillText(text, typeof s.text === 'string' ? s.text : '', query)) li.classList.add('match');
    if (s.edited) li.classList.add('edited');
    return li;
  }
  let playLabel = '';

  function renderTranscript() {
    const segs = segments();
    const generation = ++renderGeneration;
    const query = findInput.value.trim();
    playLabel = t('detail.play');
    colours = speakerColours(segs);
    const names = new Map();
    const label = (sp) => {
      if (typeof sp !== 'string' || !sp) return '';
      if (!names.has(sp)) names.set(sp, speakerLabel(sp));
      return names.get(sp);
    };
    let previousSpeaker = null;
    let next = 0;
    const build = (until) => {
      const frag = document.createDocumentFragment();
      for (; next < until; next++) {
        const speaker = label(segs[next].speaker);
        frag.append(lineElement(segs[next], next, speaker !== previousSpeaker ? speaker : '', query));
        previousSpeaker = speaker;
      }
      return frag;
    };
    buildTo = (index) => {
      if (generation === renderGeneration && index >= next && next < segs.length) lines.append(build(Math.min(segs.length, index + 1)));
    };
    lines.replaceChildren(build(Math.min(segs.length, FIRST_SLICE)));
    const more = () => {
      if (generation !== renderGeneration || next >= segs.length) return;
      lines.append(build(Math.min(segs.length, next + SLICE)));
      if (next < segs.length) requestAnimationFrame(() => setTimeout(more, 0));
      else if (audio.src) markActive(segmentAt(segs, audio.currentTime));
    };
    if (next < segs.length) requestAnimationFrame(() => setTimeout(more, 0));
    active = -1;
    editing = -1;
    findHits = [];
    if (query) segs.forEach((s, i) => { for (let k = matchRanges(s.text, query).length, j = 0; j < k; j++) findHits.push({ line: i, k: j }); });
    findAt = Math.min(findAt, findHits.length - 1);
    showFindCount();
    if (!segs.length) sayState(transcriptState, 'detail.noTranscript', undefined, 'ok'); else clearState(transcriptState);
    if (audio.src) markActive(segmentAt(segs, audio.currentTime));
  }

  function markActive(index) {
    if (index === active) return;
    const old = lines.children[active];
    if (old) old.classList.remove('playing');
    active = index;
    if (index >= 0 && !lines.children[index]) buildTo(index);
    const li = lines.children[index];
    if (li) {
      li.classList.add('playing');
      if (!audio.paused) keepInView(li);
    }
    updateFollow();
  }

  // Follows playback: the playing line is scrolled into the transcript's view, unless the person
  // has scrolled it themselves; then a button brings them back.
  let ownScroll = false;
  function scrollLineIntoView(li, again = 3) {
    const box = lines.getBoundingClientRect();
    const r = li.getBoundingClientRect();
    if (r.top >= box.top && r.bottom <= box.bottom) return;
    const before = lines.scrollTop;
    lines.scrollTop = before + (r.top - box.top) - box.height / 3;
    if (lines.scrollTop !== before) ownScroll = true;
    // Lines out of sight are laid out at an estimated height; once those near the target have
    // their real one, the target may have moved, and is brought into view once more.
    if (again > 0) requestAnimationFrame(() => { if (follow || li.classList.contains('current-match')) scrollLineIntoView(li, again - 1); });
  }
  function keepInView(li) {
    if (follow) scrollLineIntoView(li);
  }
  function updateFollow() {
    followButton.hidden = follow || audio.paused || active < 0;
  }
  const userScrolled = () => { if (!audio.paused) { follow = false; updateFollow(); } };
  lines.addEventListener('wheel', userScrolled, { passive: true });
  lines.addEventListener('touchmove', userScrolled, { passive: true });
  lines.addEventListener('scroll', () => {
    // The view's own scrolls are not the person's; a drag of the scroll bar is.
    if (ownScroll) { ownScroll = false; return; }
    userScrolled();
  }, { passive: true });
  followButton.addEventListener('click', () => {
    follow = true;
    const li = lines.children[active];
    if (li) scrollLineIntoView(li);
    updateFollow();
  });

  function focusLine(index) {
    const n = segments().length;
    if (!n) return;
    focused = Math.max(0, Math.min(n - 1, index));
    if (!lines.children[focused]) buildTo(focused);
    const li = lines.children[focused];
    if (!li) return;
    li.focus({ preventScroll: true });
    const before = lines.scrollTop;
    li.scrollIntoView({ block: 'nearest' });
    if (lines.scrollTop !== before) ownScroll = true;
  }

  lines.addEventListener('click', (e) => {
    const li = e.target.closest('li.line');
    if (!li || li.classList.contains('editing')) return;
    const i = Number(li.dataset.index);
    focused = i;
    const s = segments()[i];
    if (s) playFrom(s.start);
  });
  lines.addEventListener('dblclick', (e) => {
    const li = e.target.closest('li.line');
    if (li) startEdit(Number(li.dataset.index));
  });
  lines.addEventListener('keydown', (e) => {
    if (editing >= 0) return;
    const moved = () => { follow = false; updateFollow(); };
    if (e.key === 'ArrowDown') { e.preventDefault(); moved(); focusLine(focused + 1); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); moved(); focusLine(focused - 1); }
    else if (e.key === 'Enter' && focused >= 0) { e.preventDefault(); startEdit(focused); }
    else if (e.key === 'Home') { e.preventDefault(); moved(); focusLine(0); }
    else if (e.key === 'End') { e.preventDefault(); moved(); focusLine(segments().length - 1); }
    else if (e.key === 'PageDown' || e.key === 'PageUp') moved();
  });
  lines.addEventListener('focus', () => { if (focused < 0 && lines.children.length) focusLine(0); });

  function startEdit(index) {
    const li = lines.children[index];
    const s = segments()[index];
    if (!li || !s || editing >= 0) return;
    editing = index;
    li.classList.add('editing');
    const text = li.querySelector('.line-text');
    const input = h('textarea', { class: 'line-editor', rows: '2', 'aria-label': t('detail.edit'), value: s.text || '' });
    const hint = h('span', { class: 'muted hint', text: t('detail.editHint') });
    const status = h('span', { class: 'inline-state', hidden: true });
    text.replaceWith(input);
    li.append(hint, status);
    input.focus();
    const close = () => { editing = -1; renderTranscript(); focusLine(index); };
    input.addEventListener('keydown', async (e) => {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); }
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        if (input.value === s.text) { close(); return; }
        input.disabled = true;
        try {
          const saved = await api('PATCH', memoPath(memo.id, `segments/${index}`), { text: input.value });
          takeMemo(saved);
          close();
        } catch (err) {
          input.disabled = false;
          showError(status, err);
          input.focus();
        }
      }
    });
  }

  // Find: every match is marked, the count says which one is current, and Enter, Shift+Enter and
  // the arrows step through the lines that hold one.
  let findHits = [];   // every match: its line and which of the line's matches it is
  let findAt = -1;     // the current one among them
  function showFindCount() {
    const query = findInput.value.trim();
    const n = findHits.length;
    if (!query) findCount.textContent = t('detail.lines', { n: segments().length });
    else if (!n) findCount.textContent = t('detail.noMatches');
    else if (findAt >= 0) findCount.textContent = t('detail.matchOf', { i: findAt + 1, n });
    else findCount.textContent = t('detail.matches', { n });
    findPrev.disabled = n === 0;
    findNext.disabled = n === 0;
    for (const old of lines.querySelectorAll('li.current-match')) old.classList.remove('current-match');
    for (const old of lines.querySelectorAll('mark.current')) old.classList.remove('current');
    if (findAt >= 0 && n) {
      const hit = findHits[findAt];
      const li = lines.children[hit.line];
      if (li) {
        li.classList.add('current-match');
        const mark = li.querySelectorAll('mark.find-hit')[hit.k];
        if (mark) mark.classList.add('current');
      }
    }
  }
  function stepFind(by) {
    const n = findHits.length;
    if (!n) return;
    findAt = findAt < 0 ? (by > 0 ? 0 : n - 1) : (findAt + by + n) % n;
    const index = findHits[findAt].line;
    buildTo(index);
    showFindCount();
    const li = lines.children[index];
    if (li) {
      follow = false;
      updateFollow();
      scrollLineIntoView(li);
    }
  }
  // Only the first screenful of lines is built at once, so each key can mark the matches anew.
  findInput.addEventListener('input', () => { findAt = -1; renderTranscript(); });
  findInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      stepFind(e.shiftKey ? -1 : 1);
    }
    if (e.key === 'Escape' && findInput.value) { e.preventDefault(); e.stopPropagation(); findInput.value = ''; findAt = -1; renderTranscript(); }
  });
  findPrev.addEventListener('click', () => stepFind(-1));
  findNext.addEventListener('click', () => stepFind(1));

  // Replace all says how often it will replace and asks first; afterwards it can be undone, by
  // the lines' edit route with the revision it left, so an undo never overwrites a later edit.
  let undo = null;
  function clearFindState() {
    undo = null;
    clearState(findState);
    findState.replaceChildren();
  }
  replaceButton.addEventListener('click', async () => {
    const find = findInput.value;
    if (!find || !memo) { findInput.focus(); return; }
    const replace = replaceInput.value;
    const count = exactCount(segments(), find);
    clearFindState();
    if (count === 0) { sayState(findState, 'detail.noExactMatch', { find }); return; }
    if (!await confirmDialog(t('detail.confirmReplace', { n: count, find, replace }), t('detail.replaceAll'))) return;
    const before = segments().map((s) => ({ id: s.id, text: s.text }));
    replaceButton.disabled = true;
    try {
      const saved = await api('POST', memoPath(memo.id, 'replace'), { find, replace });
      const edits = saved && Array.isArray(saved.segments) ? undoEdits(before, saved.segments.filter((s) => s && typeof s === 'object'), find, replace) : null;
      takeMemo(saved);
      const n = saved && typeof saved.replaced_count === 'number' ? saved.replaced_count : 0;
      sayState(findState, 'detail.replaced', { n });
      if (edits && Number.isInteger(saved.revision)) offerUndo(edits, saved.revision);
    } catch (e) {
      showError(findState, e);
    } finally {
      replaceButton.disabled = false;
    }
  });
  function offerUndo(edits, revision) {
    const button = h('button', { type: 'button', class: 'button ghost', id: 'detail-undo-replace', text: t('detail.undo') });
    undo = { edits, revision };
    button.addEventListener('click', async () => {
      if (!undo || !memo) return;
      button.disabled = true;
      try {
        const restored = await api('PATCH', memoPath(memo.id, 'segments'), { expected_revision: undo.revision, edits: undo.edits });
        takeMemo(restored);
        clearFindState();
        sayState(findState, 'detail.undone');
      } catch (e) {
        clearFindState();
        showError(findState, e);
      }
    });
    findState.append(' ', button);
  }

  // Speakers: one line each, a colour as in the transcript, the name edited in place (Enter or
  // leaving the field renames) and a merge chosen from a list, asked first.
  function renderSpeakers() {
    const lost = mergeSourcesWithoutSpeakers(memo);
    speakersLost.hidden = lost.length === 0;
    speakersLost.textContent = lost.length === 0 ? '' : t('detail.mergedSpeakersLost', {
      n: lost.length,
      titles: new Intl.ListFormat(locale(), { type: 'conjunction' }).format(
        lost.map((title) => t('detail.quotedTitle', { title: title || t('library.untitled') }))),
    });
    const ids = [...colours.keys()];
    if (!ids.length) { speakerList.replaceChildren(); showState(speakersState, t(speakerStateKey(memo))); return; }
    clearState(speakersState);
    speakerList.replaceChildren(...ids.map((id, i) => {
      const name = speakerLabel(id);
      const dot = h('span', { class: 'speaker-dot', 'aria-hidden': 'true', dataset: { spk: String(colours.get(id)) } });
      const nameInput = h('input', { type: 'text', class: 'input speaker-name', id: `speaker-name-${i}`, value: name });
      const nameLabel = h('label', { for: `speaker-name-${i}`, class: 'visually-hidden', text: t('detail.renameSpeaker', { name }) });
      const others = ids.filter((x) => x !== id);
      const target = h('select', { class: 'select speaker-merge', id: `speaker-merge-${i}`, disabled: others.length === 0 },
        h('option', { value: '', text: t('detail.mergeInto') }),
        ...others.map((o) => h('option', { value: o, text: speakerLabel(o) })));
      const targetLabel = h('label', { for: `speaker-merge-${i}`, class: 'visually-hidden', text: t('detail.mergeSpeaker', { name }) });
      const status = h('span', { class: 'inline-state', hidden: true });
      const rename = async () => {
        const wanted = nameInput.value.trim();
        if (!wanted || wanted === speakerLabel(id) || !memo) { nameInput.value = speakerLabel(id); return; }
        nameInput.disabled = true;
        try {
          takeMemo(await api('PATCH', memoPath(memo.id, `speakers/${encodeURIComponent(id)}`), { name: wanted }));
        } catch (e) { showError(status, e); nameInput.disabled = false; }
      };
      nameInput.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') { e.preventDefault(); nameInput.blur(); }
        if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); nameInput.value = speakerLabel(id); nameInput.blur(); }
      });
      nameInput.addEventListener('change', rename);
      target.addEventListener('change', async () => {
        const into = target.value;
        if (!into || !memo) return;
        const ok = await confirmDialog(t('detail.confirmMerge', { from: speakerLabel(id), into: speakerLabel(into) }), t('detail.merge'));
        if (!ok) { target.value = ''; return; }
        target.disabled = true;
        try {
          const body = { names: {}, merges: { [id]: into } };
          if (Number.isInteger(memo.revision)) body.revision = memo.revision;
          takeMemo(await api('PATCH', memoPath(memo.id, 'speaker-management'), body));
        } catch (e) { showError(status, e); target.disabled = false; target.value = ''; }
      });
      return h('li', { class: 'speaker', dataset: { spk: String(colours.get(id)) } },
        h('div', { class: 'speaker-row' }, dot, nameLabel, nameInput, targetLabel, target), speakerTools.controls(id, name), status);
    }));
  }

  // Captured while recording.
  function renderCaptured() {
    const items = capturedItems(memo);
    captured.hidden = items.length === 0;
    const kinds = { flag: 'detail.bookmark', note: 'detail.capturedNote', screenshot: 'detail.screenshot' };
    capturedList.replaceChildren(...items.map((item) => {
      const what = h('span', { class: 'captured-kind', text: t(kinds[item.kind]) });
      const text = item.text ? h('span', { class: 'captured-text', text: item.text }) : null;
      if (item.time === null) return h('li', { class: 'captured-item', dataset: { kind: item.kind } }, what, text);
      const stamp = formatTimecode(item.time);
      const at = h('button', { type: 'button', class: 'line-time', text: stamp, 'aria-label': `${t('detail.play')} ${stamp}` });
      at.addEventListener('click', () => playFrom(item.time));
      return h('li', { class: 'captured-item', dataset: { kind: item.kind } }, at, what, text);
    }));
  }

  // Move to Trash: the recording leaves the library (the Trash gives it back), and the view goes
  // back to the list.
  trashButton.addEventListener('click', async () => {
    if (!memo) return;
    trashButton.disabled = true;
    try {
      await api('DELETE', memoPath(memo.id));
      audio.pause();
      store.dispatch({ type: 'library/stale' });
      back();
    } catch (e) {
      showError(titleState, e);
    } finally {
      trashButton.disabled = false;
    }
  });

  // Notes.
  async function loadNotes(id, seq) {
    // The notes on screen stay this recording's until the new answer comes: a question that depends
    // on them ("Write notes" over edited notes) is never skipped while they are read again.
    if (!summary || summary.memo_id !== id) summary = null;
    try {
      const reply = await api('GET', memoPath(id, 'summaries'));
      if (seq !== openSeq) return;
      const list = reply && Array.isArray(reply.summaries) ? reply.summaries : [];
      const chosen = list.find((s) => s && s.id === reply.selected_summary_id) || list[0] || null;
      summary = chosen;
      if (chosen && typeof chosen.markdown !== 'string' && typeof chosen.id === 'string') {
        summary = await api('GET', memoPath(id, `summaries/${encodeURIComponent(chosen.id)}`));
        if (seq !== openSeq) return;
      }
      clearState(notesState);
      // Notes written since a page action failed (by another route, or on a retry) answer that
      // failure: it is not left standing beside them.
      const written = summary && typeof summary.markdown === 'string' && summary.markdown;
      if (written && !(memo && typeof memo.error === 'string' && memo.error) && procState.dataset.state === 'error') clearState(procState);
    } catch (e) {
      if (seq !== openSeq) return;
      showError(notesState, e);
    }
    renderNotes();
    renderExports();
    if (memo) renderProcessing();
  }

  function citeElement(segmentId, number) {
    const segs = segments();
    const index = segs.findIndex((s) => Number(s.id) === segmentId);
    const source = summary && Array.isArray(summary.source_segments)
      ? summary.source_segments.find((s) => s && Number(s.id) === segmentId) : null;
    const start = index >= 0 ? segs[index].start : source && source.start;
    const b = h('button', { type: 'button', class: 'cite', dataset: { segment: String(segmentId) }, text: `[${number}]`,
      'aria-label': t('detail.citation', { n: number, time: formatTimecode(start) }) });
    b.addEventListener('click', () => {
      if (index >= 0) { focusLine(index); markActive(index); }
      if (typeof start === 'number') playFrom(start);
    });
    return b;
  }

  function renderNotes() {
    const markdown = summary && typeof summary.markdown === 'string' ? summary.markdown : '';
    tools.notes(summary);
    copyNotes.render(!!markdown.trim());
    notesEdit.hidden = !summary || typeof summary.id !== 'string';
    notesEditor.hidden = true;
    notesBody.hidden = false;
    notesEdit.textContent = t('detail.editNotes');
    const notesId = markdown && typeof summary.id === 'string' ? summary.id : null;
    notesRedaction.root.hidden = !notesId;
    if (notesId !== notesRedactionOf) {
      notesRedactionOf = notesId;
      if (notesId && memoId) notesRedaction.open(memoId);
    }
    if (!markdown) {
      notesBody.replaceChildren(h('p', { class: 'muted', text: t('detail.noNotes') }));
      notesSources.replaceChildren();
      notesSources.parentElement.hidden = true;
      return;
    }
    const numbers = new Map();
    const cite = (segmentId) => {
      if (!numbers.has(segmentId)) numbers.set(segmentId, numbers.size + 1);
      return citeElement(segmentId, numbers.get(segmentId));
    };
    const segs = segments();
    const lineOf = (segmentId) => segs.find((x) => Number(x.id) === segmentId) ||
      (Array.isArray(summary.source_segments) ? summary.source_segments.find((x) => x && Number(x.id) === segmentId) : null);
    // A label of no line of this recording (nor of the lines the notes were written from) is left
    // out, so every number leads to a line.
    renderMarkdown(notesBody, parseMarkdown(markdown), cite, (segmentId) => !!lineOf(segmentId));
    renderTasks(markdown);
    // Each source shows its number once: the citation's own "[n]".
    notesSources.replaceChildren(...[...numbers].map(([segmentId, n]) => {
      const s = lineOf(segmentId);
      const li = h('li', {}, citeElement(segmentId, n), ' ', h('span', { text: s && typeof s.text === 'string' ? s.text : '' }));
      return li;
    }));
    notesSources.parentElement.hidden = numbers.size === 0;
  }

  // Action items are checkboxes: a tick saves the notes with that item's marker changed, through
  // the notes' edit route and its revision.
  function renderTasks(markdown) {
    [...notesBody.querySelectorAll('li.task')].forEach((li, n) => {
      const mark = li.querySelector('.task-mark');
      const box = h('input', { type: 'checkbox', class: 'task-check', checked: li.dataset.done === 'true',
        'aria-label': li.textContent.replace(/^[☐☑]\s*/, '').trim() });
      if (mark) mark.replaceWith(box); else li.prepend(box);
      box.addEventListener('change', async () => {
        const next = toggleTask(markdown, n, box.checked);
        if (next === null || !summary || !memo) { box.checked = !box.checked; return; }
        for (const other of notesBody.querySelectorAll('.task-check')) other.disabled = true;
        try {
          await saveNotes(next);
        } catch (e) {
          box.checked = !box.checked;
          for (const other of notesBody.querySelectorAll('.task-check')) other.disabled = false;
          showError(notesState, e);
        }
      });
    });
  }
  async function saveNotes(markdown) {
    // A document without a revision counts as revision 1.
    const body = { markdown, expected_revision: Number.isInteger(summary.revision) && summary.revision >= 0 ? summary.revision : 1 };
    const saved = await api('PATCH', memoPath(memo.id, `summaries/${encodeURIComponent(summary.id)}`), body);
    if (saved && typeof saved === 'object' && saved.id === memo.id) takeMemo(saved);
    await loadNotes(memo.id, openSeq);
  }

  notesEdit.addEventListener('click', async () => {
    if (!summary) return;
    if (notesEditor.hidden) {
      notesEditor.value = typeof summary.markdown === 'string' ? summary.markdown : '';
      notesEditor.hidden = false;
      notesBody.hidden = true;
      notesEdit.textContent = t('detail.saveNotes');
      notesEditor.focus();
      return;
    }
    notesEdit.disabled = true;
    try {
      await saveNotes(notesEditor.value);
    } catch (e) {
      showError(notesState, e);
    } finally {
      notesEdit.disabled = false;
    }
  });
  notesEditor.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); renderNotes(); }
  });

  // Exports: only what can be made now is offered.
  function renderExports() {
    const formats = exportFormats(memo, summary);
    exportsBox.hidden = formats.length === 0;
    exportButtons.replaceChildren(...EXPORTS.filter((x) => formats.includes(x.format)).map((x) => {
      const b = h('button', { type: 'button', class: 'button', dataset: { format: x.format }, text: t(x.key) });
      b.addEventListener('click', () => exportAs(x, b));
      return b;
    }));
  }

  async function exportAs(x, button) {
    if (!memo) return;
    exportResult.replaceChildren(h('span', { class: 'muted', text: t('detail.exporting') }));
    button.disabled = true;
    try {
      const ext = exportExtension(x, memo);
      const destination = await shellOp('dialog', 'save', {
        title: t('export.dialog', { title: memoTitle(memo, t('library.untitled')) }),
        defaultPath: exportFileName(memoTitle(memo, ''), ext, t('library.untitled'), x.nameKey ? t(x.nameKey) : ''),
        filters: [{ name: t(x.key), extensions: [ext] }],
      });
      if (typeof destination !== 'string' || !destination) { exportResult.replaceChildren(); return; }
      let args = exportArgs(x, memo, destination);
      let reply;
      if (x.format === 'pdf') {
        const title = memoTitle(memo, t('library.untitled'));
        const page = printPage(title, formatDate(memo.created_at, locale()), notesBody);
        document.body.append(page);
        // The print takes the document's title as the PDF's own.
        const windowTitle = document.title;
        document.title = title;
        try {
          reply = await invoke('voice_export', pdfExportArgs(args, summary, page.innerText));
        } finally {
          page.remove();
          document.title = windowTitle;
        }
      } else {
        reply = await invoke('voice_export', args);
      }
      const path = reply && typeof reply.path === 'string' ? reply.path : (typeof reply === 'string' ? reply : destination);
      const reveal = h('button', { type: 'button', class: 'button ghost', text: t('detail.reveal') });
      const status = h('span', { class: 'inline-state', hidden: true });
      reveal.addEventListener('click', () => invoke('voice_reveal_export', { destination: path, id: memo.id }).catch((e) => {
        if (learnPending('reveal', e)) markUnavailable(reveal); else showError(status, e);
      }));
      // Kept in its words so that a switch of the interface language says it again.
      const said = h('span', { class: 'export-path', dataset: { state: 'ok', said: JSON.stringify({ key: 'detail.exported', vars: { path } }) },
        text: t('detail.exported', { path }) });
      reveal.dataset.i18n = 'detail.reveal';
      exportResult.replaceChildren(said, reveal, status);
      if (!inBuild('reveal')) markUnavailable(reveal);
    } catch (e) {
      const status = h('span', { class: 'inline-state' });
      showError(status, e);
      exportResult.replaceChildren(status);
    } finally {
      button.disabled = false;
    }
  }

  // The recording as a whole.
  function takeMemo(saved) {
    if (!saved || typeof saved !== 'object' || (memo && saved.id !== undefined && saved.id !== memo.id)) return;
    memo = { ...(memo || {}), ...saved };
    render();
  }

  // A combined recording's file is the program's own working name: its sources are said instead.
  function sourceText(m) {
    if (m.merged === true) {
      const n = Array.isArray(m.merge_sources) ? m.merge_sources.length : 0;
      return n > 0 ? t('detail.sourceMerged', { n }) : t('detail.sourceCombined');
    }
    return typeof m.source_name === 'string' ? m.source_name : '';
  }

  function render() {
    if (!memo) return;
    if (document.activeElement !== titleInput) titleInput.value = memoTitle(memo, t('library.untitled'));
    titleInput.title = memoTitle(memo, t('library.untitled'));
    const items = [
      ['detail.created', formatDate(memo.created_at, locale())],
      ['detail.duration', formatDuration(memo.duration)],
      ['detail.language', recordingLanguage(memo)],
      ['detail.source', sourceText(memo)],
    ].filter(([, v]) => v);
    meta.replaceChildren(...items.flatMap(([k, v]) => [h('dt', { text: t(k) }), h('dd', { text: v })]));
    renderProcessing();
    renderTranscript();
    renderSpeakers();
    renderCaptured();
    renderNotes();
    mergeSources.render(memo);
    tools.render(memo);
    copyTranscript.render(segments().length > 0);
    translationPanel.follow(memo);
    cloudSpeech.follow(memo);
    schedulePoll();
  }

  async function reload() {
    if (!memoId) return;
    const seq = openSeq;
    try {
      const fresh = await api('GET', memoPath(memoId));
      if (seq !== openSeq) return;
      const wasBusy = memo && isBusy(memo);
      memo = fresh;
      render();
      if (wasBusy && !isBusy(memo)) loadNotes(memoId, seq);
    } catch (e) {
      if (seq === openSeq) showError(procState, e);
    }
  }

  // A missing speech model is named: the one in effect, as the catalogue calls it.
  let namedModel = null;
  async function modelInEffect() {
    if (namedModel === null) {
      namedModel = (async () => {
        const settings = await api('GET', 'settings');
        const prefs = settings && typeof settings === 'object' ? settings : {};
        const id = typeof prefs.batch_model === 'string' ? prefs.batch_model : '';
        const catalog = id ? await invoke('voice_model_catalog', {}) : null;
        const list = catalog && Array.isArray(catalog.speech) ? catalog.speech : [];
        const entry = list.find((m) => m && m.id === id);
        return entry ? String(entry.display_name || entry.name || id) : '';
      })().catch(() => '');
    }
    return namedModel;
  }
  function showProcessingError(error) {
    // The program's refusal to send audio unseen is no failure: the page says how to go on.
    if (errorText(error) === CONFIRM_CLOUD_AUDIO) { sayState(procState, 'detail.confirmCloudAudio'); offerCloudAudioChoices(); return; }
    showError(procState, error);
    if (errorText(error) !== 'Model is not downloaded') return;
    const seq = openSeq;
    modelInEffect().then((name) => {
      const sentence = procState.firstChild;
      if (!name || seq !== openSeq || !sentence || sentence.nodeType !== 3) return;
      sentence.textContent = t('models.speechMissingNamed', { name });
    });
  }

  // The program sends a recording's audio to the cloud speech model only once the person has seen
  // what leaves, or allowed this model to get new recordings by itself: both ways, at hand.
  function offerCloudAudioChoices() {
    procState.append(' ', cloudAudioChoices({ review: 'proc-cloud-review', allow: 'proc-cloud-allow' }));
  }
  function cloudAudioChoices(ids = {}) {
    const id = memo && memo.id;
    const review = h('button', { type: 'button', class: 'button cloud-audio-review', id: ids.review || null, text: t('cloudSpeech.reviewToSend') });
    const allow = h('button', { type: 'button', class: 'button cloud-audio-allow', id: ids.allow || null, text: t('cloudSpeech.allowAutomatic') });
    review.addEventListener('click', async () => {
      if (!(await cloudSpeech.review())) showError(procState, t('cloudSpeech.unavailable'));
    });
    allow.addEventListener('click', async () => {
      const r = await withButton(allow, null, () => api('PUT', 'cloud/authorization', { role: 'transcription_file', enabled: true }));
      if (!memo || memo.id !== id) return;
      if (!r.ok) { showError(procState, r.error); return; }
      sayState(procState, 'cloudSpeech.allowed');
      await process(allow, 'transcribe', { confirm: true });
    });
    return h('span', { class: 'button-row' }, review, allow);
  }

  // What one recording leaves behind is cleared before the next one opens.
  function resetForRecording() {
    clock.textContent = '';
    seek.value = '0';
    findInput.value = '';
    replaceInput.value = '';
    findCount.textContent = '';
    for (const el of [playerState, procState, transcriptState, notesState, speakersState, titleState, findState]) clearState(el);
    resetPlayerAndFind();
  }

  // `at`: seconds into the recording to open at (a cited line), played from there.
  async function open(id, at) {
    const seq = ++openSeq;
    resetForRecording();
    tools.reset();
    copyTranscript.reset();
    copyNotes.reset();
    clearTimeout(pollTimer);
    memoId = id;
    redaction.open(id);
    notesRedactionOf = null;
    translationPanel.open(id);
    cloudQuestions.open(id);
    cloudSpeech.open(id);
    notesPrivacy.check(id);
    notesCloud = null;
    speechCloud = null;
    speechAuto = false;
    readNotesRoute(id);
    memo = null;
    summary = null;
    focused = -1;
    audio.pause();
    audio.removeAttribute('src');
    dropCopy();
    copied = false;
    assetAddress = '';
    streamAddress = '';
    startAt = null;
    playAsked = false;
    clearState(playerState);
    exportResult.replaceChildren();
    root.dataset.state = 'pending';
    sayState(state, 'detail.loading', undefined, 'pending');
    titleInput.value = '';
    lines.replaceChildren();
    try {
      const m = await api('GET', memoPath(id));
      if (seq !== openSeq) return;
      memo = m && typeof m === 'object' ? m : null;
      if (!memo) throw t('detail.notFound');
    } catch (e) {
      if (seq !== openSeq) return;
      root.dataset.state = 'error';
      showError(state, e);
      return;
    }
    clearState(state);
    root.dataset.state = 'ok';
    const url = assetUrl(memo.source_path);
    assetAddress = url;
    if (url) audio.src = url; else sayState(playerState, 'detail.noAudio', undefined, 'muted');
    playButton.disabled = !url;
    seek.disabled = !url;
    skipBack.disabled = !url;
    skipForward.disabled = !url;
    updatePlay();
    render();
    updateClock();
    loadWave(id, seq);
    loadNotes(id, seq);
    if (typeof at === 'number' && isFinite(at)) {
      startAt = Math.max(0, at);
      const segs = segments();
      let index = -1;
      for (let i = 0; i < segs.length; i++) if (typeof segs[i].start === 'number' && segs[i].start <= at + 0.001) index = i;
      if (index >= 0) { focusLine(index); markActive(index); }
      playFrom(at);
    }
  }

  // The player follows the transcript again, and no find step or undo of the last one is left.
  function resetPlayerAndFind() {
    follow = true;
    findAt = -1;
    findHits = [];
    undo = null;
    findState.replaceChildren();
    updateFollow();
  }

  // Space plays and pauses anywhere in the view outside fields and buttons.
  document.addEventListener('keydown', (e) => {
    if (root.hidden || e.key !== ' ' || document.querySelector('.scrim')) return;
    const tgt = e.target;
    if (tgt && (tgt.isContentEditable || /^(INPUT|TEXTAREA|SELECT|BUTTON|A)$/.test(tgt.tagName))) return;
    e.preventDefault();
    togglePlay();
  });

  // Finished notes of the open recording: its details and notes are read again.
  store.subscribe((st, prev) => {
    if (st.results === prev.results || root.hidden || !memoId || !st.lastResult || st.lastResult.id !== memoId) return;
    reload();
    loadNotes(memoId, openSeq);
  });

  relabel();
  return {
    open,
    relabel,
    hide() { audio.pause(); clearTimeout(pollTimer); },
    get memo() { return memo; },
    errorText,
  };
}

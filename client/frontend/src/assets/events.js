// The page's state and the one reducer that every reply and program event goes through, so the
// views only render what the state holds. `reduce` is pure: it never changes the state it is given.

export const BUSY_STATUSES = new Set(['queued', 'checking', 'diarizing', 'summarizing', 'transcribing']);

// The recorder's phases a recording passes through on its way to "idle" once it was started.
const ENDING_PHASES = new Set(['recording', 'paused', 'saving']);

export function initialState() {
  return {
    memos: [],            // the list views as the program answered them, newest first
    memosLoaded: false,
    memosError: '',
    libraryRevision: 0,   // bumped whenever the list must be read again
    trashRevision: 0,
    recording: null,      // the last recording snapshot
    liveTranscript: null, // the live lines of one recording session (see takeLiveUpdate)
    liveTranslation: null, // the live translation document of one recording session, whole
    savedIds: [],         // recordings this page announced as saved: a later save of one is an update
    downloads: {},        // model id -> { received, total, state, error }
    locale: { code: 'en', preference: 'system', systemTag: '' },
    openMemoId: null,     // set when the program asks to open a recording
    recordOpened: 0,      // bumped each time the program brings the window forward for the recording
    results: 0,           // bumped with each finished result ("recording-result-ready")
    lastResult: null,     // { id, summaryId } of the last one
    notices: [],          // { id, kind, text, vars }
  };
}

function memoList(reply) {
  if (Array.isArray(reply)) return reply;
  if (reply && typeof reply === 'object') {
    for (const key of ['memos', 'items', 'list']) if (Array.isArray(reply[key])) return reply[key];
  }
  return null;
}

// The recorder's words for a save that failed and keeps its audio for a retry: once the recording
// is saved, they no longer stand.
export const SAVE_ERRORS = ['Your audio remains on disk. Retry saving: ', 'An interrupted recording is still on disk: '];
export function isSaveError(text) {
  return typeof text === 'string' && SAVE_ERRORS.some((p) => text.startsWith(p));
}

let noticeSeq = 0;
function withNotice(state, kind, text, vars) {
  const notices = [...state.notices, { id: ++noticeSeq, kind, text, ...(vars ? { vars } : {}) }].slice(-5);
  return { ...state, notices };
}

// The two download events write different members. The language-model one: `received_bytes`,
// `total_bytes`, its `phase`, whether it is still `running` and its `error`. The speech-model one:
// `receivedBytes`, `totalBytes`, `progress` as a fraction of one and a message, which alone tells
// the engine's part ("… runtime …") from the model's and the end ("… ready"); how a failed one
// ended is the install's answer.
const SPEECH_DOWNLOAD = 'whisper-model-download-progress';
function downloadProgress(name, p, prev) {
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : null);
  const speech = name === SPEECH_DOWNLOAD;
  const received = num(speech ? p.receivedBytes : p.received_bytes);
  const total = num(speech ? p.totalBytes : p.total_bytes);
  let fraction = speech ? num(p.progress) : null;
  if (fraction === null && received !== null && total) fraction = received / total;
  const message = typeof p.message === 'string' ? p.message : '';
  const said = message.toLowerCase();
  const error = !speech && typeof p.error === 'string' ? p.error : '';
  const phase = speech ? (said.includes('runtime') ? 'runtime' : 'weights') : typeof p.phase === 'string' ? p.phase : prev.phase || '';
  const ended = speech ? said.includes('ready') : p.running === false;
  return {
    ...prev,
    received: received ?? prev.received ?? null,
    total: total ?? prev.total ?? null,
    fraction: fraction === null ? prev.fraction ?? null : Math.min(1, Math.max(0, fraction)),
    phase,
    message,
    state: error ? 'failed' : ended ? 'done' : 'downloading',
    error,
    // Where the download stands (file, step, attempt, host, …), as its progress last said.
    source: p.source && typeof p.source === 'object' ? p.source : null,
  };
}

// The live transcript as the page keeps it: the session's lines by id, a later version of a line
// in place of the earlier one, in the order they were spoken. Each "recording-transcript" event
// carries the one line that changed (or none, for a change of status), or, from a cloud session,
// all its lines; a new session starts empty.
export function emptyLive(sessionId) {
  return { sessionId, status: '', error: '', revision: -1, segments: [] };
}

function liveSegment(seg) {
  if (!seg || typeof seg !== 'object') return null;
  if (typeof seg.id !== 'number' && typeof seg.id !== 'string') return null;
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : 0);
  return { id: seg.id, start: num(seg.start), end: num(seg.end), text: typeof seg.text === 'string' ? seg.text : '',
    finalized: seg.finalized === true };
}

function putSegment(segments, seg) {
  const rest = segments.filter((s) => s.id !== seg.id);
  rest.push(seg);
  return rest.sort((a, b) => a.start - b.start || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

function liveFor(current, sessionId) {
  return current && current.sessionId === sessionId ? current : emptyLive(sessionId);
}

// One event of the live transcript.
export function takeLiveUpdate(current, p) {
  const sessionId = typeof p.session_id === 'string' ? p.session_id : '';
  const live = liveFor(current, sessionId);
  const revision = typeof p.revision === 'number' ? p.revision : live.revision;
  const seg = liveSegment(p.segment);
  // Only a newer event says where the live work stands.
  const newer = revision >= live.revision;
  // A cloud publication carries the session's whole transcript so far: its lines replace the kept
  // ones, the provisional lines it no longer holds with them.
  const whole = Array.isArray(p.segments) && newer ? p.segments.map(liveSegment).filter(Boolean) : null;
  const segments = whole ? whole.reduce(putSegment, []) : seg ? putSegment(live.segments, seg) : live.segments;
  return {
    ...live,
    segments,
    revision: Math.max(revision, live.revision),
    status: newer && typeof p.status === 'string' ? p.status : live.status,
    error: newer && typeof p.error === 'string' ? p.error : live.error,
  };
}

// The whole live transcript as the recorder answers it ("transcript"): the lines so far, for a page
// opened or reloaded during the recording. Lines that came by event since the answer was made stay.
export function takeLiveSnapshot(current, reply) {
  if (!reply || typeof reply !== 'object' || typeof reply.session_id !== 'string') return current;
  const live = liveFor(current, reply.session_id);
  const revision = typeof reply.revision === 'number' ? reply.revision : -1;
  const newer = revision >= live.revision;
  let segments = live.segments;
  for (const s of Array.isArray(reply.segments) ? reply.segments : []) {
    const seg = liveSegment(s);
    if (seg && (newer || !segments.some((k) => k.id === seg.id))) segments = putSegment(segments, seg);
  }
  return {
    ...live,
    segments,
    revision: Math.max(revision, live.revision),
    status: newer && typeof reply.status === 'string' ? reply.status : live.status,
    error: newer && typeof reply.error === 'string' ? reply.error : live.error,
  };
}

// The live translation document ("recording-translation", or the transcript's `translation`): it
// comes whole each time, so the newest of the session stands.
export function takeLiveTranslation(current, doc) {
  if (!doc || typeof doc !== 'object' || typeof doc.session_id !== 'string') return current;
  const revision = typeof doc.revision === 'number' ? doc.revision : 0;
  if (current && current.session_id === doc.session_id && typeof current.revision === 'number' && current.revision > revision) return current;
  return doc;
}

// The recording session a recording snapshot is about: the recorder writes it as `session.id`, and
// the live switch's control names it too.
export function recordingSessionId(snap) {
  if (!snap || typeof snap !== 'object') return '';
  if (snap.session && typeof snap.session === 'object' && typeof snap.session.id === 'string') return snap.session.id;
  const control = snap.live_transcription_control;
  return control && typeof control === 'object' && typeof control.session_id === 'string' ? control.session_id : '';
}

function programEvent(state, name, payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  switch (name) {
    case 'recording-state': {
      const was = state.recording && typeof state.recording.phase === 'string' ? state.recording.phase : '';
      const error = typeof p.error === 'string' ? p.error : '';
      const next = { ...state, recording: p };
      // A recording the program ended itself (its capture fell behind, its device went away, its
      // time ran out): the saved recording opens, so the reason is said wherever the person is. The
      // recorder says "saving" (with the reason) between the recording and its end.
      if (ENDING_PHASES.has(was) && p.phase === 'idle' && error && !isSaveError(error))
        return withNotice(next, 'error', error);
      return next;
    }
    case 'recording-transcript':
      return { ...state, liveTranscript: takeLiveUpdate(state.liveTranscript, p) };
    case 'recording-translation': {
      const doc = takeLiveTranslation(state.liveTranslation, p);
      return doc === state.liveTranslation ? state : { ...state, liveTranslation: doc };
    }
    case 'recording-saved': {
      const memo = p;
      const id = typeof memo.id === 'string' ? memo.id : null;
      // The same recording saved again (a late screenshot, the output check's late answer) is an
      // update of the one already saved: listed anew, neither announced nor opened again.
      if (id && (state.savedIds.includes(id) || state.memos.some((m) => m && m.id === id))) {
        return reduce({ ...state, libraryRevision: state.libraryRevision + 1 }, { type: 'memo/updated', memo });
      }
      const kept = { ...state, notices: state.notices.filter((n) => !(n.kind === 'error' && isSaveError(n.text))) };
      const saved = withNotice(kept, 'ok', 'notice.recordingSaved');
      if (id) saved.savedIds = [...state.savedIds, id].slice(-50);
      // A recording copied from the recorder (often one of many, often unasked) is listed, not
      // opened: the person stays where they are, the recorder's view among them.
      const fromRecorder = typeof memo.recorder_device_id === 'string' && memo.recorder_device_id !== '';
      const open = fromRecorder ? null : id;
      return { ...saved, libraryRevision: state.libraryRevision + 1, openMemoId: open ?? state.openMemoId };
    }
    // "Open Recording": the window came forward for the recording; the event names nothing.
    case 'recording-open':
      return { ...state, recordOpened: state.recordOpened + 1 };
    case 'recording-result-ready': {
      // A transcript (no summary id) or notes were saved. Notes are announced, by the recording's
      // title when the list knows it.
      const id = typeof p.id === 'string' ? p.id : null;
      const summaryId = typeof p.summary_id === 'string' && p.summary_id ? p.summary_id : null;
      let noticed = state;
      if (summaryId) {
        const memo = id ? state.memos.find((m) => m && m.id === id) : null;
        const title = memo && typeof memo.title === 'string' && memo.title.trim() ? memo.title.trim() : '';
        noticed = title ? withNotice(state, 'ok', 'notice.notesReady', { title }) : withNotice(state, 'ok', 'notice.notesReadyUntitled');
      }
      return { ...noticed, libraryRevision: state.libraryRevision + 1, results: state.results + 1, lastResult: { id, summaryId } };
    }
    case 'recording-updated':
    case 'recording-progress':
    case 'translation-updated':
      return { ...state, libraryRevision: state.libraryRevision + 1 };
    case 'trash-changed':
      return { ...state, trashRevision: state.trashRevision + 1, libraryRevision: state.libraryRevision + 1 };
    case 'whisper-model-download-progress':
    case 'ask-ai-model-download-progress': {
      const id = p.model;
      if (typeof id !== 'string' || !id) return state;
      const entry = downloadProgress(name, p, state.downloads[id] || {});
      return { ...state, downloads: { ...state.downloads, [id]: entry } };
    }
    default:
      return state;
  }
}

export function reduce(state, action) {
  switch (action.type) {
    case 'memos/loaded': {
      const memos = memoList(action.reply);
      if (!memos) return { ...state, memosLoaded: true, memosError: 'error.listForm' };
      return { ...state, memos, memosLoaded: true, memosError: '' };
    }
    case 'memos/failed':
      return { ...state, memosLoaded: true, memosError: action.error };
    case 'download/settled': {
      if (!(action.id in state.downloads)) return state;
      const downloads = { ...state.downloads };
      delete downloads[action.id];
      return { ...state, downloads };
    }
    case 'memo/updated': {
      const memo = action.memo;
      if (!memo || typeof memo.id !== 'string') return state;
      const at = state.memos.findIndex((m) => m && m.id === memo.id);
      if (at < 0) return state;
      const memos = state.memos.slice();
      memos[at] = { ...memos[at], ...memo };
      return { ...state, memos };
    }
    case 'memos/removed': {
      const gone = new Set(action.ids);
      return { ...state, memos: state.memos.filter((m) => !(m && gone.has(m.id))) };
    }
    case 'library/stale':
      return { ...state, libraryRevision: state.libraryRevision + 1 };
    case 'locale':
      return { ...state, locale: { ...state.locale, ...action.locale } };
    case 'locale/failed':
      return { ...state, locale: { ...state.locale, error: action.error } };
    case 'live/loaded': {
      const live = takeLiveSnapshot(state.liveTranscript, action.reply);
      const doc = action.reply && typeof action.reply === 'object' ? takeLiveTranslation(state.liveTranslation, action.reply.translation) : state.liveTranslation;
      return live === state.liveTranscript && doc === state.liveTranslation ? state : { ...state, liveTranscript: live, liveTranslation: doc };
    }
    case 'open/consumed':
      return { ...state, openMemoId: null };
    case 'notice':
      return withNotice(state, action.kind || 'info', action.text);
    case 'notice/dismiss':
      return { ...state, notices: state.notices.filter((n) => n.id !== action.id) };
    case 'event':
      return programEvent(state, action.name, action.payload);
    default:
      return state;
  }
}

export function createStore(reducer = reduce, state = initialState()) {
  const subscribers = new Set();
  return {
    get state() { return state; },
    dispatch(action) {
      const next = reducer(state, action);
      if (next === state) return;
      const prev = state;
      state = next;
      for (const fn of Array.from(subscribers)) {
        try { fn(state, prev); } catch (e) { console.error(e); }
      }
    },
    subscribe(fn) { subscribers.add(fn); return () => subscribers.delete(fn); },
  };
}

// A notice that only tells of something done (a recording saved, notes ready) goes by itself after
// `ms`, wherever the person is; one that tells of a failure stays until it is dismissed.
// `timer` is the clock of the wait (tests pass one they advance themselves).
export const NOTICE_MS = 8000;
export function expireNotices(store, { ms = NOTICE_MS, timer = { set: (fn, wait) => setTimeout(fn, wait) } } = {}) {
  const timed = new Set();
  return store.subscribe((state, prev) => {
    if (state.notices === prev.notices) return;
    for (const n of state.notices) {
      if (n.kind !== 'ok' || timed.has(n.id)) continue;
      timed.add(n.id);
      timer.set(() => { timed.delete(n.id); store.dispatch({ type: 'notice/dismiss', id: n.id }); }, ms);
    }
  });
}

// Events the page follows; each is handed to the reducer unchanged.
export const PROGRAM_EVENTS = [
  'recording-state', 'recording-transcript', 'recording-translation', 'recording-saved', 'recording-open', 'recording-updated',
  'recording-result-ready', 'recording-progress', 'translation-updated', 'trash-changed',
  'whisper-model-download-progress', 'ask-ai-model-download-progress',
];

// The page's state and the one reducer that every reply and program event goes through, so the
// views only render what the state holds. `reduce` is pure: it never changes the state it is given.

export const BUSY_STATUSES = new Set(['queued', 'checking', 'diarizing', 'summarizing', 'transcribing']);

export function initialState() {
  return {
    memos: [],            // the list views as the program answered them, newest first
    memosLoaded: false,
    memosError: '',
    libraryRevision: 0,   // bumped whenever the list must be read again
    trashRevision: 0,
    recording: null,      // the last recording snapshot
    liveTranscript: null,
    downloads: {},        // model id -> { received, total, state, error }
    locale: { code: 'en', preference: 'system', systemTag: '' },
    openMemoId: null,     // set when the program asks to open a recording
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

// The two download events name their byte counts differently: the language-model one
// `received_bytes`/`total_bytes` with `running`, the speech-model one `receivedBytes`/`totalBytes`
// with `progress` as a fraction of one.
function progressOf(payload) {
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : null);
  const received = num(payload.received_bytes ?? payload.receivedBytes);
  const total = num(payload.total_bytes ?? payload.totalBytes);
  let fraction = num(payload.progress);
  if (fraction === null && received !== null && total) fraction = received / total;
  return { received, total, fraction: fraction === null ? null : Math.min(1, Math.max(0, fraction)) };
}

function programEvent(state, name, payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  switch (name) {
    case 'recording-state':
      return { ...state, recording: p };
    case 'recording-transcript':
      return { ...state, liveTranscript: p };
    case 'recording-saved': {
      const kept = { ...state, notices: state.notices.filter((n) => !(n.kind === 'error' && isSaveError(n.text))) };
      const saved = withNotice(kept, 'ok', 'notice.recordingSaved');
      const memo = p.memo && typeof p.memo === 'object' ? p.memo : p;
      const id = typeof memo.id === 'string' ? memo.id : null;
      // A recording copied from the recorder (often one of many, often unasked) is listed, not
      // opened: the person stays where they are, the recorder's view among them.
      const fromRecorder = typeof memo.recorder_device_id === 'string' && memo.recorder_device_id !== '';
      const open = fromRecorder ? null : id;
      return { ...saved, libraryRevision: state.libraryRevision + 1, openMemoId: open ?? state.openMemoId };
    }
    case 'recording-open':
      return typeof p.id === 'string' ? { ...state, openMemoId: p.id } : state;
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
      const prev = state.downloads[id] || {};
      const prog = progressOf(p);
      const error = typeof p.error === 'string' ? p.error : '';
      const entry = {
        ...prev,
        received: prog.received ?? prev.received ?? null,
        total: prog.total ?? prev.total ?? null,
        fraction: prog.fraction ?? prev.fraction ?? null,
        phase: typeof p.phase === 'string' ? p.phase : prev.phase || '',
        message: typeof p.message === 'string' ? p.message : '',
        state: error ? 'failed' : p.running === false ? 'done' : 'downloading',
        error,
        // Where the download stands (file, step, attempt, host, …), as its progress last said.
        source: p.source && typeof p.source === 'object' ? p.source : null,
      };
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
  'recording-state', 'recording-transcript', 'recording-saved', 'recording-open', 'recording-updated',
  'recording-result-ready', 'recording-progress', 'translation-updated', 'trash-changed',
  'whisper-model-download-progress', 'ask-ai-model-download-progress',
];

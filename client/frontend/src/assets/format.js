// Formatting and the pure list rules of the views: durations, times, dates, sizes, status badges,
// and the search, filter and order of the library. Nothing here touches the page.
import { BUSY_STATUSES } from './events.js';

const finite = (v) => typeof v === 'number' && isFinite(v);

// 125 -> "2:05", 3725 -> "1:02:05"; '' for what is not a duration.
export function formatDuration(seconds) {
  if (!finite(seconds) || seconds < 0) return '';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

// A transcript time: whole seconds floored, so a line never shows a time after its start.
export function formatTimecode(seconds) {
  if (!finite(seconds) || seconds < 0) return '0:00';
  return formatDuration(Math.floor(seconds));
}

// One date format per language: making one costs about a millisecond, and each list row asks.
const dateFormats = new Map();
export function formatDate(value, locale = 'en') {
  if (typeof value !== 'string' || !value) return '';
  const d = new Date(value);
  if (isNaN(d.getTime())) return '';
  try {
    let f = dateFormats.get(locale);
    if (!f) { f = new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }); dateFormats.set(locale, f); }
    return f.format(d);
  } catch {
    return d.toISOString().slice(0, 16).replace('T', ' ');
  }
}

// Sizes in the page's language: Russian writes its own units and a decimal comma.
const SIZE_UNITS = { ru: ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'] };
export function formatBytes(n) {
  if (!finite(n) || n < 0) return '';
  const lang = (globalThis.document && globalThis.document.documentElement.lang) || 'en';
  const units = SIZE_UNITS[lang.slice(0, 2)] || ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  const number = u === 0 ? String(v) : v.toFixed(v < 10 ? 1 : 0);
  return `${units === SIZE_UNITS.ru ? number.replace('.', ',') : number} ${units[u]}`;
}

export function formatPercent(fraction) {
  if (!finite(fraction)) return '';
  return `${Math.round(Math.min(1, Math.max(0, fraction)) * 100)}%`;
}

// Where a running transcription's pause stands, as the program writes it beside the memo:
// "running", "pausing", "paused" or "resuming"; '' when it says nothing.
export function asrPauseState(memo) {
  const state = memo && typeof memo.asr_pause === 'string' ? memo.asr_pause : '';
  return ['running', 'pausing', 'paused', 'resuming'].includes(state) ? state : '';
}

// The badge of a memo: a message key, a tone for the colour, and the progress when there is one.
export function statusBadge(memo) {
  if (!memo || typeof memo !== 'object') return { key: 'status.unknown', tone: 'muted', progress: null };
  if (memo.damaged === true) return { key: 'status.damaged', tone: 'muted', progress: null };
  const status = typeof memo.status === 'string' ? memo.status : '';
  // The program writes a recording's progress in whole percents: 1 is one percent, never the whole.
  const progress = finite(memo.progress) ? Math.min(1, Math.max(0, memo.progress / 100)) : null;
  if (['paused', 'pausing'].includes(asrPauseState(memo))) {
    return { key: 'status.paused', tone: 'warn', progress };
  }
  if (finite(memo.queue_position) && status === 'queued') {
    return { key: 'status.queued', tone: 'busy', progress: null, position: memo.queue_position };
  }
  if (BUSY_STATUSES.has(status)) return { key: `status.${status}`, tone: 'busy', progress };
  if (status === 'error' || status === 'failed') return { key: 'status.failed', tone: 'error', progress: null };
  if (status === 'ready' || status === 'done' || status === 'completed') {
    // The list view counts the notes; a recording's own view lists them.
    const notes = finite(memo.summary_count) ? memo.summary_count : Array.isArray(memo.summaries) ? memo.summaries.length : 0;
    return { key: notes > 0 ? 'status.notesReady' : 'status.ready', tone: 'ok', progress: null };
  }
  if (status === 'cancelled' || status === 'canceled' || status === 'stopped') return { key: 'status.stopped', tone: 'muted', progress: null };
  // A combined recording of the recorder, held until its speakers are identified.
  if (status === 'waiting_speakers') return { key: 'status.waitingSpeakers', tone: 'muted', progress: null };
  if (status === 'trashed') return { key: 'status.trashed', tone: 'muted', progress: null };
  if (status === 'recording') return { key: 'status.recording', tone: 'live', progress: null };
  if (status === '' || status === 'pending' || status === 'new' || status === 'imported' || status === 'recorded') {
    return { key: 'status.waiting', tone: 'muted', progress: null };
  }
  if (status === 'draft') {
    // Automatic transcription is on but waits for a speech model on this computer: said in the badge.
    const auto = memo.auto_processing && typeof memo.auto_processing === 'object' ? memo.auto_processing : {};
    return { key: auto.transcription === 'waiting-model' ? 'status.waitingSpeechModel' : 'status.draft', tone: 'muted', progress: null };
  }
  // A status this page has no words for is never shown as the program's own word.
  return { key: 'status.unknown', tone: 'muted', progress: null };
}

// The badge of a recording whose automatic transcript waits, where a cloud speech model transcribes:
// `route` says whether one is chosen (`cloud`) and whether it may receive new recordings by itself
// (`automatic`). Without that permission the recording waits for the person's word, not a download.
export function speechWaitBadge(badge, route) {
  if (!badge || badge.key !== 'status.waitingSpeechModel' || !route || !route.cloud) return badge;
  return { ...badge, key: route.automatic ? 'status.waiting' : 'status.waitingCloudAudio' };
}

// Whether the cloud configuration lets the cloud speech model `modelId` receive new recordings by itself.
export function speechAutomatic(config, modelId) {
  const granted = config && config.authorization && config.authorization.transcription_file === true;
  const to = config && config.authorization_destinations && config.authorization_destinations.transcription_file;
  return !!granted && !!to && typeof modelId === 'string' && to.model_id === modelId;
}

// Work that the app's close stopped and the next start did not take up again (a job the user
// asked for is not resumed by itself): the page says so and offers to run it again.
export const INTERRUPTED_AT_CLOSE = 'Interrupted when the app closed';
export function interruptedAtClose(memo) {
  return !!memo && memo.status === 'cancelled' && memo.processing_stopped === true && memo.step === INTERRUPTED_AT_CLOSE;
}

export function isBusy(memo) {
  return !!memo && BUSY_STATUSES.has(memo.status);
}

export function isTrashed(memo) {
  return !!memo && memo.deleted_at !== undefined && memo.deleted_at !== null && memo.deleted_at !== false;
}

// A title is one line wherever it is shown: line breaks and other control characters (a file named
// so, imported) read as one space, as the library's row shows them.
function oneLine(text) {
  return text.replace(/\s*[\u0000-\u001f\u007f\u0085\u2028\u2029]+\s*/gu, ' ').trim();
}

export function memoTitle(memo, untitled) {
  if (memo && typeof memo.title === 'string' && memo.title.trim()) return oneLine(memo.title) || untitled;
  if (memo && typeof memo.source_name === 'string' && memo.source_name) return oneLine(memo.source_name) || untitled;
  return untitled;
}

// Search and title order ignore case and compatibility forms; plain ASCII, most titles, needs no
// normalising, and lower case is the same in every language for these texts.
const ASCII = /^[\x00-\x7f]*$/;
function fold(text) {
  const s = String(text);
  return (ASCII.test(s) ? s : s.normalize('NFKC')).toLowerCase();
}

// A memo's date and search text, made once per memo: the reducer replaces a memo it changes, so
// a memo object's values never go stale, and a keystroke reads them instead of making them again.
const times = new WeakMap();
const time = (m) => {
  let t = times.get(m);
  if (t === undefined) {
    t = Date.parse(m.created_at || m.updated_at);
    if (isNaN(t)) t = 0;
    times.set(m, t);
  }
  return t;
};
const haystacks = new WeakMap();
const haystack = (m) => {
  let hay = haystacks.get(m);
  if (hay === undefined) {
    hay = fold([m.title, m.source_name, m.notes].filter((x) => typeof x === 'string').join(' '));
    haystacks.set(m, hay);
  }
  return hay;
};

// The memos the library shows: not trashed, in the folder, matching every word of the query,
// in the chosen order. The program's order (newest first) breaks ties, so the list never jumps.
// A list is put in each order once (its memos' dates read once, titles folded once), and each
// search then only filters that order: a keystroke over ten thousand memos sorts nothing.
const orders = new WeakMap();
function ordered(memos, sort) {
  let byList = orders.get(memos);
  if (!byList) { byList = new Map(); orders.set(memos, byList); }
  let list = byList.get(sort);
  if (list) return list;
  const key = {
    newest: (m) => -time(m),
    oldest: (m) => time(m),
    title: (m) => fold(memoTitle(m, '')),
    longest: (m) => -(finite(m.duration) ? m.duration : 0),
  }[sort] || null;
  list = [];
  memos.forEach((m, index) => {
    if (m && typeof m === 'object' && !isTrashed(m)) list.push({ m, index, key: key ? key(m) : 0 });
  });
  if (key) {
    const text = sort === 'title';
    const collator = text ? new Intl.Collator() : null;
    list.sort((a, b) => (text ? collator.compare(a.key, b.key) : a.key - b.key) || a.index - b.index);
  }
  list = list.map((e) => e.m);
  byList.set(sort, list);
  return list;
}

export function visibleMemos(memos, { query = '', folder = '', sort = 'newest', status = '' } = {}) {
  const words = fold(query).split(/\s+/).filter(Boolean);
  const all = ordered(memos, sort);
  if (!words.length && !folder && status !== 'busy' && status !== 'failed') return all.slice();
  return all.filter((m) => {
    if (folder && m.folder_id !== folder) return false;
    if (status === 'busy' && !isBusy(m)) return false;
    if (status === 'failed' && !(m.status === 'error' || m.status === 'failed')) return false;
    if (words.length) {
      const hay = haystack(m);
      if (!words.every((w) => hay.includes(w))) return false;
    }
    return true;
  });
}

// A count or number with the language's digit grouping: 10000 -> "10,000", "10 000", "10,000".
const numberFormats = new Map();
export function formatNumber(n, locale = 'en') {
  if (!finite(n)) return String(n);
  // Below a thousand every language here writes the plain digits; the formatter's first use loads
  // the locale data, which a start would otherwise wait for.
  if (Number.isInteger(n) && n >= 0 && n < 1000) return String(n);
  let f = numberFormats.get(locale);
  if (!f) {
    try { f = new Intl.NumberFormat(locale, { maximumFractionDigits: 2 }); } catch { f = new Intl.NumberFormat('en', { maximumFractionDigits: 2 }); }
    numberFormats.set(locale, f);
  }
  return f.format(n);
}

export function trashedMemos(memos) {
  return memos.filter((m) => m && isTrashed(m));
}

// Days left before the sweep removes a trashed memo; null when it is kept (retention 0 or unknown).
export function daysLeft(deletedAt, retentionDays, now = Date.now()) {
  if (!finite(retentionDays) || retentionDays <= 0) return null;
  const t = Date.parse(deletedAt);
  if (isNaN(t)) return null;
  return Math.max(0, Math.ceil((t + retentionDays * 86400000 - now) / 86400000));
}

// The first index of `segments` whose span holds `seconds` (or the last one started before it).
export function segmentAt(segments, seconds) {
  let lo = 0;
  let hi = segments.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const s = segments[mid];
    if ((finite(s.start) ? s.start : 0) <= seconds) { found = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return found;
}

// A speaker's display name: the recording's names first, then a numbered default
// ("SPEAKER_00" is the first speaker).
export function speakerName(memo, speaker, fallback) {
  if (typeof speaker !== 'string' || !speaker) return '';
  const names = memo && memo.speaker_names;
  if (names && typeof names[speaker] === 'string' && names[speaker].trim()) return names[speaker];
  // A merged recording keeps each source's speakers apart ("m1:SPEAKER_00" is the first speaker
  // of the second source): without a name they are numbered in the order they first speak.
  if (/^m\d+:./.test(speaker)) {
    const order = mergedSpeakerOrder(memo);
    if (order.has(speaker)) return fallback(order.get(speaker));
    return speakerName({ speaker_names: {} }, speaker.slice(speaker.indexOf(':') + 1), fallback);
  }
  // A cloud speech service numbers its speakers from 0 as well.
  const n = /^SPEAKER_(\d+)$/i.exec(speaker) || /^cloud-speaker-(\d+)$/.exec(speaker);
  return n ? fallback(Number(n[1]) + 1) : speaker;
}

const mergedOrders = new WeakMap();
function mergedSpeakerOrder(memo) {
  const segments = memo && Array.isArray(memo.segments) ? memo.segments : null;
  if (!segments) return new Map();
  let order = mergedOrders.get(segments);
  if (!order) {
    order = new Map();
    for (const s of segments) {
      const k = s && typeof s.speaker === 'string' ? s.speaker : '';
      if (/^m\d+:./.test(k) && !order.has(k)) order.set(k, order.size + 1);
    }
    mergedOrders.set(segments, order);
  }
  return order;
}

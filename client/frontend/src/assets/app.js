// The front end's entry: reads the locale and the recordings through the command table, follows
// the program's events through one store, and switches between the views by the address's hash.
import { api, available, invoke, listen } from './bridge.js';
import { PROGRAM_EVENTS, createStore, expireNotices } from './events.js';
import { formatDuration, isBusy } from './format.js';
import { loadLanguage, locale, localeOfState, nativeText, setLocale, t, translatePage } from './i18n.js';
import { h, resayStates, showError } from './ui.js';
import { createViewLoader, loadInto } from './views/lazy.js';
import { createLibrary } from './views/library.js';
import { isMeetingNotice, runMeetingNotice, takeMeetingHandoff } from './views/meeting_notice.js';

const store = createStore();
expireNotices(store);
// The library is made at start; the other views when first routed to (see main).
let views = createViewLoader({});
let current = '';
let routeSeq = 0;

async function loadStatus() {
  try {
    const state = await invoke('voice_locale_state', {});
    const code = localeOfState(state);
    store.dispatch({ type: 'locale', locale: { code, preference: state && state.preference ? state.preference : 'system',
      systemTag: state && state.systemTag ? state.systemTag : '' } });
    // Without its texts the page goes on in English and asks for them again with the next change.
    await loadLanguage(code).catch(() => {});
    setLocale(code);
    translatePage();
  } catch (error) {
    // The page stays in English; Settings → About shows the refusal.
    store.dispatch({ type: 'locale/failed', error: typeof error === 'string' ? error : String(error) });
  }
}

// While recording, every view shows the time and a Stop; the recording's own view has its own.
const LIVE = new Set(['starting', 'recording', 'paused', 'saving']);
function renderIndicator(state) {
  const box = document.getElementById('rec-indicator');
  if (!box) return;
  const snap = state.recording || {};
  box.hidden = !LIVE.has(snap.phase) || current === 'record';
  const time = formatDuration(typeof snap.seconds === 'number' ? snap.seconds : 0) || '0:00';
  document.getElementById('rec-indicator-time').textContent = t('record.indicator', { time });
  document.getElementById('rec-indicator-stop').disabled = snap.phase === 'saving';
}
async function stopFromIndicator(openMemo) {
  const button = document.getElementById('rec-indicator-stop');
  button.disabled = true;
  try {
    // The stop answers the saved recording; the recorder's state comes as its event.
    const reply = await invoke('voice_recording', { action: 'stop', body: null });
    if (reply && typeof reply.id === 'string') openMemo(reply.id);
  } catch (error) {
    store.dispatch({ type: 'notice', kind: 'error', text: typeof error === 'string' ? error : String(error) });
  } finally {
    renderIndicator(store.state);
  }
}

let loading = null;
let again = false;
async function loadMemos() {
  // A change announced while a read is under way is read once more after it.
  if (loading) { again = true; return loading; }
  loading = (async () => {
    try {
      const reply = await api('GET', 'memos?view=list');
      store.dispatch({ type: 'memos/loaded', reply });
    } catch (error) {
      store.dispatch({ type: 'memos/failed', error: typeof error === 'string' ? error : String(error) });
    } finally {
      loading = null;
      if (again) { again = false; loadMemos(); }
    }
  })();
  return loading;
}

// While something is being processed the list is read again now and then, so badges move.
let pollTimer = 0;
function schedulePoll() {
  clearTimeout(pollTimer);
  if (store.state.memos.some(isBusy)) pollTimer = setTimeout(() => loadMemos(), 3000);
}

// Answers once the view is shown (or its failure to load is).
async function route() {
  // In-page anchors (the skip link) are not views.
  if (location.hash && !location.hash.startsWith('#/')) return;
  const hash = location.hash.replace(/^#\/?/, '');
  const [name, ...rest] = hash.split('/');
  const target = name === 'memo' && rest.length ? 'detail' : (views.known(name) ? name : 'library');
  for (const section of document.querySelectorAll('main > .view')) section.hidden = section.id !== `view-${target}`;
  // Each view opens at its top: the content area scrolls for all of them, and would keep the
  // scroll of the view before.
  const content = document.getElementById('content');
  if (content) content.scrollTop = 0;
  for (const link of document.querySelectorAll('.nav a')) {
    const active = link.dataset.view === target || (target === 'detail' && link.dataset.view === 'library');
    if (active) link.setAttribute('aria-current', 'page'); else link.removeAttribute('aria-current');
  }
  const previous = current;
  current = target;
  const seq = ++routeSeq;
  const left = views.made[previous];
  if (previous && previous !== target && left && left.hide) left.hide();
  renderIndicator(store.state);
  const view = views.made[target] || await loadInto(views, target, document.getElementById(`view-${target}`));
  // A later route has taken over while this view loaded.
  if (!view || seq !== routeSeq) return;
  if (target === 'detail') {
    // "#/memo/<id>/at/<seconds>" opens the recording at a line and plays it (a cited answer).
    const at = rest.length >= 3 && rest[rest.length - 2] === 'at' ? Number(rest[rest.length - 1]) : NaN;
    const id = Number.isFinite(at) ? rest.slice(0, -2) : rest;
    view.open(decodeURIComponent(id.join('/')), Number.isFinite(at) ? at : undefined);
  }
  else if (view.show) view.show(rest);
}

function renderNotices(state) {
  const box = document.getElementById('notices');
  box.replaceChildren(...state.notices.map((n) => {
    const close = h('button', { type: 'button', class: 'button ghost', 'aria-label': t('notice.dismiss'), text: '×' });
    close.addEventListener('click', () => store.dispatch({ type: 'notice/dismiss', id: n.id }));
    return h('div', { class: 'notice', dataset: { kind: n.kind } }, h('span', { text: n.text.startsWith('notice.') ? t(n.text, n.vars) : nativeText(n.text) }), close);
  }));
}

function commitFirstRender() {
  // The main window stays hidden until the first render is in the page. Told at once rather than
  // at the next frame: the window's showing and the view's first frame then go on together.
  invoke('voice_frontend_committed', {}).catch(() => {});
}

// After the first render is on screen the remaining views are made, one at a time, so they are
// ready when routed to; one that fails is tried again (and its failure shown) by its route.
function makeRemainingViews() {
  const names = views.lazy();
  const next = () => {
    const name = names.shift();
    if (name) views.load(name).catch(() => {}).finally(() => setTimeout(next, 0));
  };
  const later = () => setTimeout(next, 0);
  if (document.visibilityState === 'visible') requestAnimationFrame(later);
  else later();
}

function relabelAll() {
  translatePage();
  for (const v of Object.values(views.made)) if (v.relabel) v.relabel();
  resayStates();
}

async function main() {
  if (!available()) {
    for (const id of ['recordings-state']) {
      const el = document.getElementById(id);
      if (el) showError(el, t('error.shell'));
    }
    return;
  }
  // The meeting notice window shows the notice alone, in the program's language.
  if (isMeetingNotice()) {
    await loadStatus();
    const notice = runMeetingNotice();
    listen('vesperlyn:locale', async () => { await loadStatus(); notice.relabel(); });
    return;
  }
  // The quick-recording popover shows the recorder's controls alone, in the program's language. Its
  // page is loaded only there, so the main window's first paint does not wait for the recorder's.
  if (new URLSearchParams(location.search).has('recording-popover')) {
    const [{ runRecordingPopover }] = await Promise.all([import('./views/recording_popover.js'), loadStatus()]);
    const popover = runRecordingPopover();
    listen('vesperlyn:locale', async () => { await loadStatus(); popover.relabel(); });
    return;
  }
  // Asked first, so the replies travel while the views are built; none is read before this
  // function reaches its first await, by which time the views and the subscription exist.
  const localeRead = loadStatus();
  const memosRead = loadMemos();
  // The views are made in the page's language before the program's locale is known.
  const madeIn = locale();
  const openMemo = (id) => { location.hash = `#/memo/${encodeURIComponent(id)}`; };
  views = createViewLoader({
    detail: () => import('./views/detail.js').then((m) => m.createDetail({ store, back: () => { location.hash = '#/library'; } })),
    record: () => import('./views/record.js').then((m) => m.createRecord({ store, openMemo })),
    recorder: () => import('./views/recorder.js').then((m) => m.createRecorder({ store })),
    trash: () => import('./views/trash.js').then((m) => m.createTrash({ store })),
    assistant: () => import('./views/assistant.js').then((m) => m.createAssistant({ store })),
    memory: () => import('./views/memory.js').then((m) => m.createMemory({ store })),
    models: () => import('./views/models.js').then((m) => m.createModels({ store })),
    settings: () => import('./views/settings.js').then((m) => m.createSettings({ store, onLocale: async () => { await loadStatus(); relabelAll(); } })),
  }, { library: createLibrary({ store, openMemo, record: () => { location.hash = '#/record'; } }) });

  store.subscribe((state, prev) => {
    if (state.memos !== prev.memos || state.memosError !== prev.memosError || state.memosLoaded !== prev.memosLoaded) {
      views.made.library.refresh();
      if (views.made.trash && views.made.trash.refresh) views.made.trash.refresh();
      schedulePoll();
    }
    if (state.libraryRevision !== prev.libraryRevision) loadMemos();
    if (state.notices !== prev.notices) renderNotices(state);
    if (state.recording !== prev.recording) renderIndicator(state);
    if (state.recordOpened !== prev.recordOpened) location.hash = '#/record';
    if (state.openMemoId && state.openMemoId !== prev.openMemoId) {
      const id = state.openMemoId;
      store.dispatch({ type: 'open/consumed' });
      openMemo(id);
    }
  });
  document.getElementById('rec-indicator-stop').addEventListener('click', () => stopFromIndicator(openMemo));
  // Record on the meeting notice: the recording starts from here, in the Record view.
  takeMeetingHandoff({
    showRecord: () => { location.hash = '#/record'; },
    onError: (error) => store.dispatch({ type: 'notice', kind: 'error', text: typeof error === 'string' ? error : String(error) }),
  });
  for (const name of PROGRAM_EVENTS) listen(name, (payload) => store.dispatch({ type: 'event', name, payload }));
  listen('vesperlyn:locale', async () => { await loadStatus(); relabelAll(); });

  window.addEventListener('hashchange', route);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && current === 'detail' && !e.defaultPrevented && !document.querySelector('.scrim')) {
      const inField = e.target && (e.target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(e.target.tagName));
      if (!inField) { e.preventDefault(); location.hash = '#/library'; }
    }
  });

  // The first render waits for the language, not for the recordings: the list says it is loading
  // until they come, which is usually before the first frame is drawn.
  await localeRead;
  // Relabelling lays the page out again: only a start in another language needs it.
  if (locale() !== madeIn) relabelAll();
  await route();
  commitFirstRender();
  await memosRead;
  makeRemainingViews();
}

main();

// The page's one store and its views, for the benchmark that measures them in the real page
// (importing this module again answers this same instance).
export { store, views };

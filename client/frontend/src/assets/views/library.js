// The library: the recordings list (virtualised: only the rows in sight exist, so ten thousand
// memos cost what twenty do), search, folder, filter and order, status badges with progress,
// batch actions, and the import of audio and video files by chooser or drag and drop.
import { api, errorText, invoke } from '../bridge.js';
import { formatDate, formatDuration, formatPercent, isTrashed, memoTitle, speechAutomatic, speechWaitBadge, statusBadge, visibleMemos } from '../format.js';
import { notesWaitBadge } from './notes_wait.js';
import { locale, nativeText, t } from '../i18n.js';
import { h, sayState, showError, showState } from '../ui.js';
import { createMergeAction } from './merge.js';
import { createRegroupAction } from './recorder_regroup.js';

export const ROW_HEIGHT = 60;
const OVERSCAN = 6;
// The largest chunk the native side takes: fewer round trips through the shell.
const CHUNK = 1024 * 1024;
// Typing waits this long for the next key before the list is filtered again.
export const SEARCH_DELAY_MS = 150;
const MEDIA_EXT = /\.(wav|mp3|m4a|aac|flac|ogg|oga|opus|wma|aiff?|caf|amr|webm|mp4|m4v|mov|mkv|avi|wmv|3gp)$/i;

// A piece of a file as Base64 text, which the upload command takes for its bytes: the file reader
// encodes it natively, and the text is a third larger than the bytes, where a list of numbers is
// four times larger and is read number by number.
export function chunkText(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ? String(reader.error) : 'The file could not be read');
    reader.readAsDataURL(blob);
  });
}

// The one line over the list of imports: how many are done of how many, and how many failed.
// `states` holds one of "running", "ok", "cancelled" or "error" per file.
export function importSummary(states) {
  const n = states.length;
  const failed = states.filter((x) => x === 'error').length;
  const running = states.filter((x) => x === 'running').length;
  if (running) return { key: 'import.listRunning', params: { done: n - running, n } };
  const ok = states.filter((x) => x === 'ok').length;
  return { key: failed ? 'import.listFailed' : 'import.listDone', params: { ok, n, failed } };
}

// One panel for all imports, however many files: a summary line with a close button and the
// files' own lines below it, in a list that scrolls instead of pushing the recordings away.
export function createImportList(area) {
  const summary = h('span', { class: 'import-summary', role: 'status' });
  const close = h('button', { type: 'button', class: 'button ghost', text: t('common.close') });
  const lines = h('div', { class: 'import-lines' });
  const panel = h('div', { class: 'import-panel' }, h('div', { class: 'import-head' }, summary, close), lines);
  const entries = [];
  const paint = () => {
    if (!entries.length) { panel.remove(); return; }
    if (!panel.isConnected) area.append(panel);
    const { key, params } = importSummary(entries.map((e) => e.state));
    summary.textContent = t(key, params);
    // The outcome colours the summary only: each file's line keeps its own.
    panel.dataset.outcome = params.failed ? 'error' : entries.some((e) => e.state === 'running') ? 'running' : 'ok';
    close.hidden = entries.some((e) => e.state === 'running');
  };
  const clearFinished = () => {
    for (const e of entries.filter((x) => x.state !== 'running')) { e.line.remove(); entries.splice(entries.indexOf(e), 1); }
  };
  // Closing clears the finished files; one still running keeps the panel.
  close.addEventListener('click', () => { clearFinished(); paint(); });
  return {
    panel,
    // A new choice of files is counted on its own: what earlier imports finished goes.
    begin() { clearFinished(); paint(); },
    add(line) {
      const entry = { line, state: 'running' };
      entries.push(entry);
      lines.append(line);
      paint();
      // A failure goes to the top of the list, where it cannot hide below the files that went in.
      return (state) => { entry.state = state; if (state === 'error') lines.prepend(line); paint(); };
    },
    relabel() {
      close.textContent = t('common.close');
      for (const e of entries) if (typeof e.line.say === 'function') e.line.querySelector('.import-text').textContent = e.line.say();
      if (entries.length) paint();
    },
  };
}

// `timer` is the clock of the search's wait (tests pass one they advance themselves).
export function createLibrary({ store, openMemo, record = () => {},
  timer = { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) } }) {
  const scroll = document.getElementById('library-scroll');
  const list = document.getElementById('recordings');
  const state = document.getElementById('recordings-state');
  const toolbar = document.getElementById('library-toolbar');
  const batch = document.getElementById('library-batch');
  const importArea = document.getElementById('library-import');
  const imports = createImportList(importArea);
  const view = document.getElementById('view-library');
  // The first start: what to do, in place of an empty list.
  const empty = document.getElementById('library-empty') || h('div', { class: 'empty-library', hidden: true });
  const emptyTitle = h('p', { class: 'empty-title', id: 'library-empty-title' });
  const emptyHint = h('p', { class: 'muted' });
  const emptyRecord = h('button', { type: 'button', class: 'button primary big', id: 'library-empty-record' });
  const emptyImport = h('button', { type: 'button', class: 'button big', id: 'library-empty-import' });
  const emptyDrop = h('p', { class: 'drop-hint' });
  empty.replaceChildren(emptyTitle, emptyHint, h('div', { class: 'button-row' }, emptyRecord, emptyImport), emptyDrop);
  emptyRecord.addEventListener('click', () => record());

  const filters = { query: '', sort: 'newest', folder: '', status: '' };
  let shown = [];
  let cursor = -1;
  const selected = new Set();
  const rows = new Map(); // index -> li
  let folders = [];

  scroll.setAttribute('role', 'listbox');
  scroll.setAttribute('aria-multiselectable', 'true');
  scroll.setAttribute('aria-labelledby', 'recordings-heading');
  list.setAttribute('role', 'presentation');

  // Toolbar.
  const search = h('input', { type: 'search', id: 'library-search', class: 'input', autocomplete: 'off' });
  const sort = h('select', { id: 'library-sort', class: 'select' });
  const statusFilter = h('select', { id: 'library-filter', class: 'select' });
  const folder = h('select', { id: 'library-folder', class: 'select', hidden: true });
  const fileInput = h('input', { type: 'file', id: 'library-file', multiple: true, accept: 'audio/*,video/*', class: 'visually-hidden', tabindex: '-1' });
  const importButton = h('button', { type: 'button', id: 'library-import-button', class: 'button primary' });
  const labels = {
    search: h('label', { for: 'library-search', class: 'visually-hidden' }),
    sort: h('label', { for: 'library-sort', class: 'visually-hidden' }),
    filter: h('label', { for: 'library-filter', class: 'visually-hidden' }),
    folder: h('label', { for: 'library-folder', class: 'visually-hidden' }),
  };
  toolbar.append(labels.search, search, labels.folder, folder, labels.filter, statusFilter, labels.sort, sort, importButton, fileInput);

  function relabel() {
    imports.relabel();
    labels.search.textContent = t('library.search');
    search.placeholder = t('library.search');
    labels.sort.textContent = t('library.sort');
    labels.filter.textContent = t('library.filter');
    labels.folder.textContent = t('library.folder');
    importButton.textContent = t('import.button');
    emptyTitle.textContent = t('library.empty');
    emptyHint.textContent = t('library.emptyHint');
    emptyRecord.textContent = `● ${t('library.recordCta')}`;
    emptyImport.textContent = t('import.button');
    emptyDrop.textContent = t('import.drop');
    sort.replaceChildren(...['newest', 'oldest', 'title', 'longest'].map((k) => h('option', { value: k, text: t(`sort.${k}`) })));
    sort.value = filters.sort;
    statusFilter.replaceChildren(
      h('option', { value: '', text: t('library.filterAll') }),
      h('option', { value: 'busy', text: t('library.filterBusy') }),
      h('option', { value: 'failed', text: t('library.filterFailed') }));
    statusFilter.value = filters.status;
    renderFolders();
  }

  function renderFolders() {
    folder.replaceChildren(h('option', { value: '', text: t('library.allFolders') }),
      ...folders.map((f) => h('option', { value: f.id, text: typeof f.name === 'string' ? f.name : f.id })));
    folder.value = filters.folder;
    folder.hidden = folders.length === 0;
  }

  // Each key does not filter ten thousand memos again: the list follows once typing pauses, or at
  // once on Enter.
  let searchTimer = null;
  const searchNow = () => {
    if (searchTimer !== null) { timer.clear(searchTimer); searchTimer = null; }
    if (filters.query === search.value) return;
    filters.query = search.value;
    refilter();
  };
  search.addEventListener('input', () => {
    if (searchTimer !== null) timer.clear(searchTimer);
    searchTimer = timer.set(() => { searchTimer = null; searchNow(); }, SEARCH_DELAY_MS);
  });
  search.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); searchNow(); } });
  sort.addEventListener('change', () => { filters.sort = sort.value; refilter(); });
  statusFilter.addEventListener('change', () => { filters.status = statusFilter.value; refilter(); });
  folder.addEventListener('change', () => { filters.folder = folder.value; refilter(); });
  importButton.addEventListener('click', () => fileInput.click());
  emptyImport.addEventListener('click', () => fileInput.click());
  fileInput.addEventListener('change', () => { importFiles(Array.from(fileInput.files || [])); fileInput.value = ''; });

  // Drag and drop anywhere on the library.
  let dragDepth = 0;
  view.addEventListener('dragenter', (e) => { if (hasFiles(e)) { dragDepth++; view.classList.add('dropping'); e.preventDefault(); } });
  view.addEventListener('dragover', (e) => { if (hasFiles(e)) e.preventDefault(); });
  view.addEventListener('dragleave', () => { if (--dragDepth <= 0) { dragDepth = 0; view.classList.remove('dropping'); } });
  view.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    dragDepth = 0;
    view.classList.remove('dropping');
    importFiles(Array.from(e.dataTransfer.files || []));
  });
  const hasFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');

  // The list.
  function refilter() {
    shown = visibleMemos(store.state.memos, filters);
    if (cursor >= shown.length) cursor = shown.length - 1;
    for (const id of Array.from(selected)) if (!shown.some((m) => m.id === id)) selected.delete(id);
    list.style.height = `${shown.length * ROW_HEIGHT}px`;
    for (const li of rows.values()) li.remove();
    rows.clear();
    renderWindow();
    renderCount();
    renderBatch();
  }

  function renderCount() {
    const s = store.state;
    if (s.memosError) { showError(state, s.memosError.startsWith('error.') ? t(s.memosError) : s.memosError); return; }
    if (!s.memosLoaded) { sayState(state, 'library.loading', undefined, 'pending'); return; }
    const total = shownTotal(s.memos);
    empty.hidden = total !== 0;
    scroll.hidden = total === 0;
    // The empty library's own heading says it; the count line stays for screen readers.
    state.classList.toggle('visually-hidden', total === 0 || selected.size > 0);
    if (total === 0) sayState(state, 'library.empty', undefined, 'ok');
    else if (shown.length === 0 && filters.query) sayState(state, 'library.noMatch', { q: filters.query }, 'ok');
    else sayState(state, 'library.count', { n: shown.length }, 'ok');
  }

  // The number of recordings outside the Trash, counted once per list.
  let totalOf = null;
  let total = 0;
  function shownTotal(memos) {
    if (memos !== totalOf) {
      totalOf = memos;
      total = memos.reduce((n, m) => n + (m && typeof m === 'object' && !isTrashed(m) ? 1 : 0), 0);
    }
    return total;
  }

  function renderWindow() {
    const top = scroll.scrollTop;
    const height = scroll.clientHeight || 600;
    const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(shown.length - 1, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
    for (const [i, li] of rows) if (i < first || i > last) { li.remove(); rows.delete(i); }
    for (let i = first; i <= last; i++) {
      if (rows.has(i)) continue;
      const li = row(shown[i], i);
      rows.set(i, li);
      list.append(li);
    }
  }

  function row(memo, index) {
    const id = typeof memo.id === 'string' ? memo.id : '';
    const li = h('li', { id: `memo-row-${index}`, role: 'option', class: 'memo-row', dataset: { id, index: String(index) } });
    li.style.transform = `translateY(${index * ROW_HEIGHT}px)`;
    li.setAttribute('aria-setsize', String(shown.length));
    li.setAttribute('aria-posinset', String(index + 1));
    li.setAttribute('aria-selected', selected.has(id) ? 'true' : 'false');
    if (index === cursor) li.classList.add('cursor');
    const check = h('span', { class: 'memo-check', 'aria-hidden': 'true', dataset: { checked: selected.has(id) ? 'true' : 'false' } });
    const title = h('span', { class: 'memo-title' });
    const meta = h('span', { class: 'memo-meta' });
    const text = h('span', { class: 'memo-text' }, title, meta);
    li.append(check, text);
    if (memo.damaged === true) {
      li.dataset.state = 'damaged';
      title.textContent = t('library.damagedTitle');
      meta.textContent = t('library.damagedMeta');
      return li;
    }
    title.textContent = memoTitle(memo, t('library.untitled'));
    meta.textContent = [formatDate(memo.created_at, locale()), formatDuration(memo.duration)]
      .filter(Boolean).join(' · ');
    const badge = notesWaitBadge(speechWaitBadge(statusBadge(memo), speechRoute), memo);
    const label = badge.position ? t('status.queuedAt', { n: badge.position }) : badge.key ? t(badge.key) : badge.text;
    const b = h('span', { class: 'badge', dataset: { tone: badge.tone }, text: label });
    li.append(b);
    if (badge.progress !== null && badge.progress !== undefined) {
      const bar = h('span', { class: 'progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
        'aria-valuenow': String(Math.round(badge.progress * 100)), 'aria-label': `${label} ${formatPercent(badge.progress)}` });
      const fill = h('span', { class: 'progress-fill' });
      fill.style.width = formatPercent(badge.progress);
      bar.append(fill);
      li.append(bar);
    }
    return li;
  }

  // Where new recordings are transcribed: a cloud speech model chosen in Settings, and whether it
  // may receive them without the person's word. Read again whenever the library is shown.
  let speechRoute = null;
  async function readSpeechRoute() {
    const [selection, config] = await Promise.all([
      api('GET', 'cloud/selection?scope=global&role=transcription_file').catch(() => null),
      api('GET', 'cloud/config').catch(() => null)]);
    const r = selection && selection.resolved;
    const cloud = !!r && r.mode === 'cloud' && r.available === true;
    const next = { cloud, automatic: cloud && speechAutomatic(config, r.model_id) };
    const changed = !speechRoute || speechRoute.cloud !== next.cloud || speechRoute.automatic !== next.automatic;
    speechRoute = next;
    if (changed && store.state.memosLoaded) refilter();
  }

  let scheduled = false;
  scroll.addEventListener('scroll', () => {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(() => { scheduled = false; renderWindow(); });
  }, { passive: true });
  new ResizeObserver(() => renderWindow()).observe(scroll);

  list.addEventListener('click', (e) => {
    const li = e.target.closest('li[data-index]');
    if (!li) return;
    const index = Number(li.dataset.index);
    if (e.target.closest('.memo-check') || e.ctrlKey || e.metaKey) { toggle(index); return; }
    moveCursor(index);
    const memo = shown[index];
    if (memo && memo.damaged !== true && typeof memo.id === 'string') openMemo(memo.id);
  });

  scroll.addEventListener('keydown', (e) => {
    if (!shown.length) return;
    const page = Math.max(1, Math.floor(scroll.clientHeight / ROW_HEIGHT) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    if (e.key in moves) { e.preventDefault(); moveCursor(Math.min(shown.length - 1, Math.max(0, (cursor < 0 ? 0 : cursor + moves[e.key])))); }
    else if (e.key === 'Home') { e.preventDefault(); moveCursor(0); }
    else if (e.key === 'End') { e.preventDefault(); moveCursor(shown.length - 1); }
    else if (e.key === ' ' && cursor >= 0) { e.preventDefault(); toggle(cursor); }
    else if (e.key === 'Enter' && cursor >= 0) {
      const memo = shown[cursor];
      if (memo && memo.damaged !== true) openMemo(memo.id);
    } else if (e.key === 'Escape' && selected.size) { selected.clear(); refresh(); }
  });

  function moveCursor(index) {
    const old = rows.get(cursor);
    if (old) old.classList.remove('cursor');
    cursor = index;
    const top = index * ROW_HEIGHT;
    if (top < scroll.scrollTop) scroll.scrollTop = top;
    else if (top + ROW_HEIGHT > scroll.scrollTop + scroll.clientHeight) scroll.scrollTop = top + ROW_HEIGHT - scroll.clientHeight;
    renderWindow();
    const li = rows.get(index);
    if (li) { li.classList.add('cursor'); scroll.setAttribute('aria-activedescendant', li.id); }
  }

  function toggle(index) {
    const memo = shown[index];
    if (!memo || typeof memo.id !== 'string') return;
    if (selected.has(memo.id)) selected.delete(memo.id); else selected.add(memo.id);
    const li = rows.get(index);
    if (li) {
      li.setAttribute('aria-selected', selected.has(memo.id) ? 'true' : 'false');
      li.querySelector('.memo-check').dataset.checked = selected.has(memo.id) ? 'true' : 'false';
    }
    renderBatch();
  }

  // Batch actions over the selection.
  const batchText = h('span', { class: 'batch-text' });
  const batchTrash = h('button', { type: 'button', class: 'button danger' });
  const batchStop = h('button', { type: 'button', class: 'button' });
  const batchClear = h('button', { type: 'button', class: 'button ghost' });
  const batchStatus = h('span', { class: 'inline-state', hidden: true });
  const mergeAction = createMergeAction({
    selection: () => ({ memos: shown, ids: Array.from(selected) }),
    merged: (memo) => { selected.clear(); store.dispatch({ type: 'library/stale' }); refresh(); openMemo(memo.id); },
  });
  const regroupAction = createRegroupAction({ selection: () => ({ memos: shown, ids: Array.from(selected) }) });
  batch.append(batchText, ...mergeAction.elements, ...regroupAction.elements, batchStop, batchTrash, batchClear, batchStatus);
  batchClear.addEventListener('click', () => { selected.clear(); refresh(); });
  batchTrash.addEventListener('click', () => runBatch('trash', batchTrash));
  batchStop.addEventListener('click', () => runBatch('stop', batchStop));

  function renderBatch() {
    batch.hidden = selected.size === 0;
    // The selection's actions take the count's place on its line.
    state.classList.toggle('visually-hidden', selected.size > 0 || !empty.hidden);
    batchText.textContent = t('library.selected', { n: selected.size });
    batchTrash.textContent = t('library.trashSelected');
    batchStop.textContent = t('library.stopSelected');
    batchClear.textContent = t('library.clear');
    mergeAction.update();
    regroupAction.update();
  }

  async function runBatch(action, button) {
    const ids = Array.from(selected).slice(0, 256);
    button.disabled = true;
    try {
      const reply = await api('POST', 'memos/batch', { request_id: crypto.randomUUID(), action, memo_ids: ids });
      const results = reply && Array.isArray(reply.results) ? reply.results : [];
      const failed = results.filter((r) => r && r.status === 'failed');
      selected.clear();
      showState(batchStatus, t('library.batchDone', { ok: ids.length - failed.length, failed: failed.length }),
        failed.length ? 'error' : 'ok');
      if (failed.length && typeof failed[0].error === 'string') batchStatus.title = nativeText(failed[0].error);
      store.dispatch({ type: 'library/stale' });
    } catch (e) {
      showError(batchStatus, e);
    } finally {
      button.disabled = false;
    }
  }

  // Import.
  async function importFiles(files) {
    if (files.length) imports.begin();
    for (const file of files) await importOne(file);
    store.dispatch({ type: 'library/stale' });
  }

  // A path typed in the chooser that names no file arrives as a file that cannot be read.
  async function missing(file) {
    try {
      await (file.size === 0 ? file : file.slice(0, 1)).arrayBuffer();
      return false;
    } catch (e) {
      return !!e && e.name === 'NotFoundError';
    }
  }

  async function importOne(file) {
    const name = file.name || 'file';
    const line = h('div', { class: 'import-line', role: 'status' });
    const text = h('span', { class: 'import-text' });
    const bar = h('progress', { max: '100', value: '0' });
    const cancel = h('button', { type: 'button', class: 'button ghost', text: t('import.cancel') });
    text.textContent = t('import.progress', { name, pct: formatPercent(0) });
    line.append(text, bar, cancel);
    const settle = imports.add(line);
    // The outcome is said again in the language the page switches to (`say` makes its words).
    const finish = (say, tone) => {
      line.say = say;
      text.textContent = say();
      line.dataset.state = tone;
      bar.remove();
      cancel.remove();
      settle(tone);
    };
    if (await missing(file)) { finish(() => t('import.refused', { name, reason: t('import.missing') }), 'error'); return; }
    if (!(file.type.startsWith('audio/') || file.type.startsWith('video/') || MEDIA_EXT.test(name))) {
      finish(() => t('import.refused', { name, reason: t('import.notMedia') }), 'error');
      return;
    }
    if (file.size === 0) { finish(() => t('import.refused', { name, reason: t('import.empty') }), 'error'); return; }
    let cancelled = false;
    let id = null;
    cancel.onclick = () => { cancelled = true; cancel.disabled = true; };
    try {
      id = await invoke('voice_upload_begin', { filename: name, size: file.size });
      // The next chunk is read while the native side writes this one.
      const read = (at) => {
        const p = chunkText(file.slice(at, at + CHUNK));
        p.catch(() => {});  // awaited below, unless the import ends first
        return p;
      };
      let next = read(0);
      for (let offset = 0; offset < file.size; offset += CHUNK) {
        if (cancelled) break;
        const bytes = await next;
        const end = Math.min(file.size, offset + CHUNK);
        if (end < file.size) next = read(end);
        await invoke('voice_upload_chunk', { id, offset, bytes });
        const pct = Math.min(1, end / file.size);
        bar.value = Math.round(pct * 100);
        text.textContent = t('import.progress', { name, pct: formatPercent(pct) });
      }
      if (cancelled) {
        await invoke('voice_upload_cancel', { id }).catch(() => {});
        finish(() => t('import.cancelled', { name }), 'cancelled');
        return;
      }
      cancel.disabled = true;
      await invoke('voice_upload_finish', { id, options: {} });
      finish(() => t('import.done', { name }), 'ok');
    } catch (e) {
      if (id !== null) await invoke('voice_upload_cancel', { id }).catch(() => {});
      finish(() => t('import.refused', { name, reason: nativeText(errorText(e)) }), 'error');
    }
  }

  async function loadFolders() {
    try {
      const reply = await api('GET', 'folders');
      folders = reply && Array.isArray(reply.folders) ? reply.folders.filter((f) => f && typeof f.id === 'string') : [];
    } catch {
      // Folders are optional here: without them the list is simply not split.
      folders = [];
    }
    renderFolders();
  }

  function refresh() {
    refilter();
  }

  relabel();
  loadFolders();
  readSpeechRoute();
  return {
    refresh,
    relabel() { relabel(); refresh(); },
    // Before the list has come there is nothing to place, and measuring would lay out the page
    // before its first render is reported.
    show() { if (store.state.memosLoaded) renderWindow(); readSpeechRoute(); },
    focus() { scroll.focus(); },
    importFiles,
  };
}

// Merging recordings: the library's action over a selection of one folder (its progress and its
// refusals in words, a cancel while it runs) and, on a merged recording, the list of its sources
// with the update from them when they changed.
import { api, errorText } from '../bridge.js';
import { formatDuration, isTrashed, memoTitle } from '../format.js';
import { t } from '../i18n.js';
import { clearState, h, sayState, showError, showState } from '../ui.js';

export const MAX_MERGE = 64;

// Whether the selected recordings can go into one merge: two to 64, none in Trash, one folder.
export function mergeableSelection(memos, ids) {
  const list = Array.isArray(ids) ? ids : [];
  if (list.length < 2) return { ok: false, reason: 'merge.needTwo' };
  if (list.length > MAX_MERGE) return { ok: false, reason: 'merge.tooMany' };
  const byId = new Map((Array.isArray(memos) ? memos : []).filter((m) => m && typeof m.id === 'string').map((m) => [m.id, m]));
  const chosen = list.map((id) => byId.get(id));
  if (chosen.some((m) => !m || isTrashed(m))) return { ok: false, reason: 'merge.unavailable' };
  const folderOf = (m) => (typeof m.folder_id === 'string' ? m.folder_id : '');
  if (chosen.some((m) => folderOf(m) !== folderOf(chosen[0]))) return { ok: false, reason: 'merge.oneFolder' };
  return { ok: true, reason: '' };
}

// The refusals after which an updated copy keeps both versions.
const COPY_OFFERED = [
  'This merged transcript has your edits or a new transcription, so it will not be overwritten. Create an updated copy to keep both versions.',
  'This merged recording has a saved summary, so it will not be overwritten. Create an updated copy to keep both versions.',
  "A source recording's audio changed. Create an updated copy instead of overwriting this one.",
];
export function offersCopy(error) {
  return COPY_OFFERED.includes(errorText(error));
}

// What one source's line says about it now.
export function sourceStateKey(entry) {
  const a = entry && typeof entry.availability === 'string' ? entry.availability : '';
  if (a === 'missing') return 'merge.sourceMissing';
  if (a === 'trashed') return 'merge.sourceTrashed';
  if (a === 'audio-missing') return 'merge.sourceNoAudio';
  if (entry && entry.stale === true) return 'merge.sourceChanged';
  return 'merge.sourceCurrent';
}

// The merge action of the library's selection bar. `selection()` answers { memos, ids }.
export function createMergeAction({ selection, merged }) {
  const button = h('button', { type: 'button', class: 'button', id: 'library-merge' });
  const cancel = h('button', { type: 'button', class: 'button ghost', id: 'library-merge-cancel', hidden: true });
  const status = h('span', { class: 'inline-state', id: 'library-merge-state', hidden: true, 'aria-live': 'polite' });
  // One request id per selection: a retry of the same merge returns what the first one made.
  let request = null;
  let running = false;

  function relabel() {
    button.textContent = t('merge.action');
    cancel.textContent = t('merge.cancel');
  }
  function update() {
    relabel();
    const { memos, ids } = selection();
    const check = mergeableSelection(memos, ids);
    const key = JSON.stringify(ids);
    // A new selection is a new merge: what the last one said stays with it.
    if (!request || request.key !== key) {
      if (request && !running) clearState(status);
      request = { key, id: crypto.randomUUID() };
    }
    button.hidden = ids.length < 2;
    button.disabled = running || !check.ok;
    button.title = check.ok ? '' : t(check.reason);
    cancel.hidden = !running;
  }
  button.addEventListener('click', async () => {
    const { ids } = selection();
    const req = request;
    running = true;
    update();
    sayState(status, 'merge.running', { n: ids.length }, 'busy');
    try {
      const memo = await api('POST', 'memos/merge', { source_memo_ids: ids, request_id: req.id });
      sayState(status, 'merge.done', undefined, 'ok');
      request = null;
      if (memo && typeof memo.id === 'string') merged(memo);
    } catch (e) {
      showError(status, e);
    } finally {
      running = false;
      update();
    }
  });
  cancel.addEventListener('click', () => {
    if (request) api('POST', 'memos/merge/cancel', { request_id: request.id }).catch(() => {});
  });
  return { elements: [button, cancel, status], update };
}

// The sources panel of a merged recording. `updated`: the open recording as the program saved it;
// `copied`: an updated copy saved as a recording of its own (another id), which the open one stays.
export function createMergeSources({ updated, copied = () => {} }) {
  const heading = h('h3', { id: 'merge-sources-heading' });
  const list = h('ul', { class: 'merge-sources', id: 'merge-sources' });
  const note = h('p', { class: 'muted', id: 'merge-sources-note' });
  const updateButton = h('button', { type: 'button', class: 'button primary', id: 'merge-update' });
  const copyButton = h('button', { type: 'button', class: 'button', id: 'merge-update-copy', hidden: true });
  const status = h('div', { class: 'inline-state', id: 'merge-update-state', hidden: true, 'aria-live': 'polite' });
  const openCopy = h('button', { type: 'button', class: 'button ghost', id: 'merge-open-copy', hidden: true });
  // The sources read again now, as they stand (one moved to the Trash or its audio gone meanwhile).
  const checkButton = h('button', { type: 'button', class: 'button ghost', id: 'merge-check' });
  const panel = h('section', { class: 'panel merge-panel', hidden: true, 'aria-labelledby': 'merge-sources-heading' },
    heading, list, note, h('div', { class: 'button-row' }, updateButton, copyButton, checkButton), status, openCopy);
  let memo = null;
  let copyRequest = null;
  let copy = null;  // the updated copy last made of this recording
  openCopy.addEventListener('click', () => { if (copy) copied(copy, { open: true }); });

  async function run(body, button) {
    button.disabled = true;
    sayState(status, 'merge.updating', undefined, 'busy');
    try {
      const from = memo.id;
      const fresh = await api('POST', `memos/${encodeURIComponent(from)}/merge/update-from-sources`, body);
      copyButton.hidden = true;
      copyRequest = null;
      if (!fresh || typeof fresh.id !== 'string') return;
      if (fresh.id === from) {
        sayState(status, 'merge.updated', undefined, 'ok');
        updated(fresh);
        return;
      }
      // The copy is a recording of its own: the open one is left as it is.
      copy = fresh;
      sayState(status, 'merge.copied', undefined, 'ok');
      openCopy.textContent = t('merge.openCopy');
      openCopy.hidden = false;
      copied(fresh, { open: false });
    } catch (e) {
      showError(status, e);
      if (offersCopy(e)) copyButton.hidden = false;
    } finally {
      button.disabled = false;
    }
  }
  updateButton.addEventListener('click', () => run({}, updateButton));
  checkButton.addEventListener('click', async () => {
    if (!memo) return;
    const from = memo.id;
    checkButton.disabled = true;
    try {
      const fresh = await api('GET', `memos/${encodeURIComponent(from)}/merge`);
      if (!fresh || fresh.id !== from || !memo || memo.id !== from) return;
      const stale = !!(fresh.merge_status && fresh.merge_status.stale === true);
      updated({ ...memo, merge_sources: fresh.merge_sources, merge_status: fresh.merge_status });
      sayState(status, stale ? 'merge.checkedStale' : 'merge.checkedCurrent', undefined, 'ok');
    } catch (e) {
      showError(status, e);
    } finally {
      checkButton.disabled = false;
    }
  });
  copyButton.addEventListener('click', () => {
    if (!copyRequest) copyRequest = crypto.randomUUID();
    run({ mode: 'copy', request_id: copyRequest }, copyButton);
  });

  function render(next) {
    if (!next || next.id !== (memo && memo.id)) {
      copyRequest = null;
      copyButton.hidden = true;
      copy = null;
      openCopy.hidden = true;
      clearState(status);
    }
    memo = next;
    const entries = memo && memo.merged === true && Array.isArray(memo.merge_sources) ? memo.merge_sources : [];
    panel.hidden = entries.length === 0;
    if (panel.hidden) return;
    heading.textContent = t('merge.sources');
    list.replaceChildren(...entries.map((e) => h('li', { class: 'merge-source' },
      h('span', { class: 'merge-source-title', text: memoTitle(e, t('library.untitled')) }),
      h('span', { class: 'muted', text: formatDuration(e && e.source_duration) }),
      h('span', { class: 'merge-source-state', dataset: { state: sourceStateKey(e).slice('merge.source'.length) }, text: t(sourceStateKey(e)) }))));
    const stale = !!(memo.merge_status && memo.merge_status.stale === true);
    note.textContent = stale ? t('merge.staleNote') : t('merge.currentNote');
    updateButton.textContent = t('merge.update');
    copyButton.textContent = t('merge.updateCopy');
    openCopy.textContent = t('merge.openCopy');
    checkButton.textContent = t('merge.check');
    updateButton.hidden = !stale;
  }
  return { panel, render };
}

// Conversations regrouped from the recorder's voice-triggered fragments: each recorder's last
// regrouping in words, the recordings it still waits for, the silent ones set aside (with a way to
// take them back), and the combined conversations, each of which can be split back into its
// recordings. Everything comes from the recorder state; actions go through `voice_recorder`, and a
// conversation's own recordings are read from the combined recording when the user asks for them.
import { api, memoPath } from '../bridge.js';
import { memoTitle } from '../format.js';
import { knownNative, nativeText, t, valueText } from '../i18n.js';
import { h, showError } from '../ui.js';

// Statuses after which the user starts the folder again with a retry.
const RETRY = ['failed', 'needs_attention', 'canceled', 'waiting_for_model'];

// `recordingsChanged()` runs when the combined conversations or the silent recordings set aside
// change: the library then reads its list again (a split puts the combined one in the Trash).
export function createRecorderReconstruction(act, { recordingsChanged = () => {} } = {}) {
  const heading = h('h3', { id: 'recorder-reconstruction-heading' });
  const intro = h('p', { class: 'memo-meta', id: 'recorder-reconstruction-intro' });
  const running = h('p', { class: 'inline-state', id: 'recorder-reconstruction-running', 'aria-live': 'polite', hidden: true });
  const cancel = h('button', { type: 'button', class: 'button ghost', id: 'recorder-reconstruction-cancel', hidden: true });
  const jobs = h('ul', { class: 'recorder-reconstruction-jobs', id: 'recorder-reconstruction-jobs' });
  const conversationsHeading = h('h4', { id: 'recorder-conversations-heading' });
  const conversations = h('ul', { class: 'recorder-conversations', id: 'recorder-conversations', 'aria-labelledby': 'recorder-conversations-heading' });
  const element = h('section', { class: 'recorder-reconstruction', id: 'recorder-reconstruction', 'aria-labelledby': 'recorder-reconstruction-heading', hidden: true },
    heading, intro, h('div', { class: 'toolbar' }, running, cancel), jobs, conversationsHeading, conversations);

  let confirming = null;  // the combined recording whose undo waits for confirmation
  const opened = new Map();  // combined recording -> its recordings as last read, or null while reading

  // The recordings a conversation was combined from, as the combined recording lists them.
  async function readFragments(id) {
    opened.set(id, null);
    render(last, lastBusy);
    let read;
    try {
      const memo = await api('GET', memoPath(id));
      read = { sources: memo && Array.isArray(memo.merge_sources) ? memo.merge_sources.filter((e) => e && typeof e === 'object') : [] };
    } catch (e) {
      read = { error: e };
    }
    // Closed again while it was read: it stays closed.
    if (!opened.has(id)) return;
    opened.set(id, read);
    render(last, lastBusy);
  }

  function fragmentList(id) {
    const read = opened.get(id);
    const list = h('ul', { class: 'recorder-conversation-fragments', dataset: { for: id } });
    if (!read) {
      list.append(h('li', { class: 'memo-meta', text: t('recorder.reconstruction.fragmentsLoading') }));
      return list;
    }
    if (read.error) {
      const p = h('li', { class: 'inline-state' });
      showError(p, read.error);
      list.append(p);
      return list;
    }
    for (const e of read.sources) {
      const title = memoTitle(e, t('library.untitled'));
      list.append(h('li', { class: 'recorder-conversation-fragment' },
        typeof e.memo_id === 'string' && e.memo_id
          ? h('a', { href: `#/memo/${encodeURIComponent(e.memo_id)}`, text: title })
          : h('span', { text: title })));
    }
    return list;
  }
  cancel.addEventListener('click', () => act('reconstruction/cancel', {}));

  function deviceName(s, id) {
    for (const d of [s.device, s.trusted_device]) if (d && d.id === id && typeof d.name === 'string' && d.name) return d.name;
    return t('recorder.reconstruction.thisRecorder');
  }

  // The job's own message in the page's words; one the page cannot say stands under its sentence.
  function problem(text) {
    const p = h('p', { class: 'inline-state recorder-reconstruction-problem', role: 'alert' });
    p.dataset.state = 'error';
    if (knownNative(text) || nativeText(text) === t('error.failed')) p.textContent = nativeText(text);
    else p.append(h('span', { text: t('error.failed') }), ' ', h('span', { class: 'native-detail', text: nativeText(text) }));
    return p;
  }

  function jobLine(s, id, job, busy) {
    const isRunning = s.reconstruction_running === true;
    const status = typeof job.status === 'string' ? job.status : '';
    const count = (n) => (typeof n === 'number' && n > 0 ? n : 0);
    const pending = count(job.pending_count);
    const filtered = count(job.filtered_count);
    const facts = [];
    if (count(job.group_count)) facts.push(t('recorder.reconstruction.groups', { n: job.group_count }));
    if (pending) facts.push(t('recorder.reconstruction.pending', { n: pending }));
    if (count(job.unqualified_count)) facts.push(t('recorder.reconstruction.unqualified', { n: job.unqualified_count }));
    const state = h('span', { class: 'memo-meta recorder-reconstruction-state',
      text: status ? valueText('recorder.reconstruction.status', status) : t('recorder.reconstruction.status.none') });
    const line = h('li', { class: 'recorder-reconstruction-job', dataset: { status: status || 'none' } },
      h('span', { class: 'memo-text' }, h('span', { class: 'memo-title', text: deviceName(s, id) }), state,
        ...(facts.length ? [h('span', { class: 'memo-meta recorder-reconstruction-facts', text: facts.join(' · ') })] : [])));
    if (status === 'waiting_for_model') line.append(h('a', { href: '#/models', class: 'models-link', text: t('models.linkModels') }));
    if (typeof job.error === 'string' && job.error) line.append(problem(job.error));
    const actions = h('div', { class: 'toolbar' });
    const folder = typeof job.folder_id === 'string' ? job.folder_id : undefined;
    if (RETRY.includes(status) || pending) {
      const retry = RETRY.includes(status);
      const start = h('button', { type: 'button', class: 'button', dataset: { action: retry ? 'retry' : 'run' },
        text: t(retry ? 'recorder.reconstruction.retry' : 'recorder.reconstruction.run') });
      start.disabled = busy || isRunning;
      start.addEventListener('click', () => act(retry ? 'reconstruction/retry' : 'reconstruction/run',
        folder ? { device_id: id, folder_id: folder } : { device_id: id }));
      actions.append(start);
    }
    if (filtered) {
      line.append(h('span', { class: 'memo-meta recorder-reconstruction-filtered', text: t('recorder.reconstruction.filtered', { n: filtered }) }));
      const restore = h('button', { type: 'button', class: 'button ghost', dataset: { action: 'restore' }, text: t('recorder.reconstruction.restore') });
      restore.disabled = busy;
      restore.addEventListener('click', () => act('reconstruction/restore-filtered', { device_id: id }));
      actions.append(restore);
    }
    if (actions.childElementCount) line.append(actions);
    return line;
  }

  function conversationLine(s, c, busy) {
    const ids = Array.isArray(c.memo_ids) ? c.memo_ids.filter((x) => typeof x === 'string') : [];
    const id = typeof c.merged_id === 'string' ? c.merged_id : '';
    const line = h('li', { class: 'recorder-conversation', dataset: { id } },
      h('span', { class: 'memo-text' }, h('span', { class: 'memo-title', text: typeof c.title === 'string' && c.title ? c.title : t('recorder.imports.unnamed') }),
        h('span', { class: 'memo-meta', text: t('recorder.reconstruction.fragments', { n: ids.length }) })));
    const blocked = busy || s.reconstruction_running === true || !id;
    if (confirming === id && id) {
      const yes = h('button', { type: 'button', class: 'button', dataset: { action: 'undo-confirm' }, text: t('recorder.reconstruction.undoConfirm') });
      const no = h('button', { type: 'button', class: 'button ghost', dataset: { action: 'undo-keep' }, text: t('recorder.reconstruction.undoKeep') });
      yes.disabled = blocked || c.ready !== true;
      yes.addEventListener('click', async () => {
        confirming = null;
        await act('reconstruction/undo', { memo_id: id });
      });
      no.addEventListener('click', () => { confirming = null; render(last, lastBusy); });
      line.append(h('p', { class: 'memo-meta recorder-conversation-question', text: t('recorder.reconstruction.undoQuestion', { n: ids.length }) }),
        h('div', { class: 'toolbar' }, yes, no));
      return line;
    }
    const actions = h('div', { class: 'toolbar' });
    if (id) {
      const shown = opened.has(id);
      const toggle = h('button', { type: 'button', class: 'button ghost', dataset: { action: 'fragments' }, 'aria-expanded': shown ? 'true' : 'false',
        text: t(shown ? 'recorder.reconstruction.hideFragments' : 'recorder.reconstruction.showFragments') });
      toggle.addEventListener('click', () => {
        if (opened.has(id)) { opened.delete(id); render(last, lastBusy); } else readFragments(id);
      });
      actions.append(toggle, h('a', { href: `#/memo/${encodeURIComponent(id)}`, class: 'button ghost', dataset: { action: 'open' },
        text: t('recorder.reconstruction.open') }));
    }
    const undo = h('button', { type: 'button', class: 'button ghost', dataset: { action: 'undo' }, text: t('recorder.reconstruction.undo') });
    undo.disabled = blocked || c.ready !== true;
    undo.addEventListener('click', () => { confirming = id; render(last, lastBusy); });
    if (c.ready !== true) line.append(h('span', { class: 'memo-meta recorder-conversation-wait', text: t('recorder.reconstruction.undoWait') }));
    actions.append(undo);
    line.append(actions);
    if (id && opened.has(id)) line.append(fragmentList(id));
    return line;
  }

  let last = {};
  let lastBusy = false;
  let recordingsKey = null;  // the conversations and set-aside recordings last shown
  function render(s, busy) {
    last = s || {};
    lastBusy = !!busy;
    const views = last.reconstruction && typeof last.reconstruction === 'object' ? last.reconstruction : {};
    const entries = Object.entries(views).filter(([, job]) => job && typeof job === 'object');
    const list = Array.isArray(last.reconstruction_conversations) ? last.reconstruction_conversations.filter((c) => c && typeof c === 'object') : [];
    // Only a state that carries the conversations tells whether they changed.
    if (Array.isArray(last.reconstruction_conversations)) {
      const key = JSON.stringify([list.map((c) => c.merged_id),
        entries.map(([id, job]) => [id, Array.isArray(job.filtered) ? job.filtered.map((f) => f && f.memo_id) : []])]);
      if (recordingsKey !== null && key !== recordingsKey) recordingsChanged();
      recordingsKey = key;
    }
    const isRunning = last.reconstruction_running === true;
    element.hidden = !entries.length && !list.length && !isRunning;
    running.hidden = !isRunning;
    running.textContent = isRunning ? t('recorder.reconstruction.running') : '';
    if (isRunning) running.dataset.state = 'pending';
    cancel.hidden = !isRunning;
    cancel.disabled = lastBusy;
    jobs.replaceChildren(...entries.map(([id, job]) => jobLine(last, id, job, lastBusy)));
    if (confirming && !list.some((c) => c.merged_id === confirming)) confirming = null;
    for (const id of [...opened.keys()]) if (!list.some((c) => c.merged_id === id)) opened.delete(id);
    conversationsHeading.hidden = !list.length;
    conversations.hidden = !list.length;
    conversations.replaceChildren(...list.map((c) => conversationLine(last, c, lastBusy)));
  }

  function relabel() {
    heading.textContent = t('recorder.reconstruction.heading');
    intro.textContent = t('recorder.reconstruction.intro');
    cancel.textContent = t('recorder.reconstruction.cancel');
    conversationsHeading.textContent = t('recorder.reconstruction.conversations');
    render(last, lastBusy);
  }

  return { element, render, relabel };
}

// A recording's cloud search: the embeddings model chosen for search in Settings builds an index of
// the transcript's excerpts, and the recording's cloud questions then send the closest excerpts
// instead of the default ones. What the build would send is shown first and sent only after the
// person confirms it; a build shows its progress and can be stopped; the index can be cleared.
import { api } from '../bridge.js';
import { t } from '../i18n.js';
import { h, showError, showState, sayState, clearState } from '../ui.js';
import { newRunId } from './cloud_questions.js';

// The confirmation the program compares with the destination it resolves now.
function embeddingSelection(destination, purpose) {
  const d = destination && typeof destination === 'object' ? destination : {};
  return { mode: 'manual', connection_id: d.connection_id, connection_revision: d.connection_revision,
    internal_model_id: d.internal_model_id, model_revision: d.model_revision, media: 'text', role: 'embeddings', purpose };
}

const count = (v) => (Number.isInteger(v) && v >= 0 ? v : 0);

export function createCloudIndexPanel({ changed = () => {} } = {}) {
  const heading = h('h3', { id: 'cloud-index-heading' });
  const intro = h('p', { class: 'muted', id: 'cloud-index-intro' });
  const destination = h('p', { class: 'muted', id: 'cloud-index-destination' });
  const toSettings = h('a', { href: '#/settings', id: 'cloud-index-settings', hidden: true });
  const use = h('input', { type: 'checkbox', id: 'cloud-index-use' });
  const useL = h('label', { for: 'cloud-index-use' });
  const readiness = h('p', { class: 'inline-state', id: 'cloud-index-readiness', hidden: true, 'aria-live': 'polite' });
  const review = h('button', { type: 'button', class: 'button', id: 'cloud-index-review' });
  const clear = h('button', { type: 'button', class: 'button', id: 'cloud-index-clear', hidden: true });
  const previewText = h('div', { class: 'cloud-index-preview-text', id: 'cloud-index-preview-text' });
  const build = h('button', { type: 'button', class: 'button primary', id: 'cloud-index-build' });
  const dismiss = h('button', { type: 'button', class: 'button', id: 'cloud-index-dismiss' });
  const preview = h('div', { class: 'cloud-index-preview', id: 'cloud-index-preview', hidden: true },
    previewText, h('div', { class: 'button-row' }, build, dismiss));
  const progress = h('progress', { id: 'cloud-index-progress', max: '1', value: '0', hidden: true });
  const stop = h('button', { type: 'button', class: 'button', id: 'cloud-index-stop', hidden: true });
  const state = h('p', { class: 'inline-state', id: 'cloud-index-state', hidden: true, 'aria-live': 'polite' });
  const root = h('section', { class: 'panel cloud-index', 'aria-labelledby': 'cloud-index-heading', hidden: true },
    h('div', { class: 'panel-head' }, heading), intro, destination, toSettings,
    h('div', { class: 'field check' }, use, useL), readiness,
    h('div', { class: 'button-row' }, review, clear), preview, progress, stop, state);

  let memoId = null;
  let seq = 0;
  let status = null;    // the program's index status of the recording
  let shown = null;     // the preview the person is looking at
  let building = null;  // { run, done, planned, stopping } while a build runs
  let poll = null;

  function describeDestination(d) {
    return { model: typeof d.model_name === 'string' ? d.model_name : '', address: typeof d.base_url === 'string' ? d.base_url : '' };
  }

  function renderPreview() {
    if (!shown) { preview.hidden = true; return; }
    const d = shown.destination && typeof shown.destination === 'object' ? shown.destination : {};
    const lines = [
      t('cloudIndex.previewScope', { n: count(shown.segment_count), chars: count(shown.source_characters) }),
      t('cloudIndex.previewDestination', describeDestination(d)),
      shown.redaction_enabled === true ? t('cloudIndex.previewProtected') : t('cloudIndex.previewUnprotected'),
      t('cloudIndex.previewCost'),
    ];
    previewText.replaceChildren(...lines.map((line) => h('p', { text: line })));
    preview.hidden = false;
  }

  function renderReadiness() {
    const s = status;
    if (!s) { clearState(readiness); return; }
    const index = s.index && typeof s.index === 'object' ? s.index : null;
    if (building) {
      sayState(readiness, 'cloudIndex.building', { n: building.done, total: building.planned }, 'pending');
    } else if (s.state === 'ready') {
      sayState(readiness, 'cloudIndex.ready', { n: count(index && index.chunk_count) });
    } else if (s.state === 'stale') {
      sayState(readiness, 'cloudIndex.stale', null, 'unavailable');
    } else if (s.state === 'missing') {
      sayState(readiness, 'cloudIndex.missing', null, 'unavailable');
    } else if (index) {
      sayState(readiness, 'cloudIndex.offKept', null, 'unavailable');
    } else {
      sayState(readiness, 'cloudIndex.off', null, 'unavailable');
    }
  }

  function render() {
    heading.textContent = t('cloudIndex.heading');
    intro.textContent = t('cloudIndex.intro');
    useL.textContent = t('cloudIndex.use');
    review.textContent = t('cloudIndex.review');
    clear.textContent = t('cloudIndex.clear');
    build.textContent = t('cloudIndex.build');
    dismiss.textContent = t('cloudIndex.dismiss');
    stop.textContent = t('cloudIndex.stop');
    toSettings.textContent = t('cloudIndex.toSettings');
    const s = status || {};
    const d = s.destination && typeof s.destination === 'object' ? s.destination : null;
    destination.textContent = d ? t('cloudIndex.destination', describeDestination(d)) : t('cloudIndex.noDestination');
    toSettings.hidden = !!d;
    use.checked = s.enabled === true;
    use.disabled = !!building;
    // A build needs the search switched on and a model to send to.
    review.disabled = !!building || s.enabled !== true || !d;
    clear.hidden = !(s.index && typeof s.index === 'object');
    clear.disabled = !!building;
    build.disabled = !!building;
    progress.hidden = !building;
    if (building) {
      progress.max = Math.max(building.planned, 1);
      progress.value = building.done;
    }
    stop.hidden = !building;
    stop.disabled = !!building && building.stopping;
    renderPreview();
    renderReadiness();
  }

  // Only the program's answer changes what is shown: a reply for an earlier recording is dropped.
  async function call(mine, fn) {
    try {
      const value = await fn();
      if (mine !== seq) return null;
      return { value };
    } catch (e) {
      if (mine === seq) showError(state, e);
      return null;
    }
  }

  function took(value) {
    if (value && typeof value === 'object') status = value;
    render();
    changed();
  }

  async function open(id) {
    const mine = ++seq;
    memoId = id;
    status = null;
    shown = null;
    building = null;
    stopPolling();
    clearState(state);
    // Shown where a cloud connection can reach the recording at all: its questions panel decides.
    const r = await call(mine, () => api('GET', `cloud/indexes?memo_id=${encodeURIComponent(id)}`));
    if (!r) { root.hidden = true; return; }
    status = r.value;
    root.hidden = false;
    render();
    changed();
  }

  use.addEventListener('change', async () => {
    if (!memoId) return;
    const mine = seq;
    clearState(state);
    shown = null;
    const r = await call(mine, () => api('PUT', `cloud/indexes/${encodeURIComponent(memoId)}/preference`, { enabled: use.checked }));
    if (r) took(r.value);
    else render();
  });

  review.addEventListener('click', async () => {
    if (!memoId) return;
    const mine = seq;
    clearState(state);
    const r = await call(mine, () => api('GET', `cloud/index-preview?memo_id=${encodeURIComponent(memoId)}`));
    if (!r) return;
    shown = r.value;
    if (shown && shown.index && typeof shown.index === 'object') status = shown.index;
    render();
  });

  dismiss.addEventListener('click', () => { shown = null; render(); });

  function stopPolling() {
    if (poll) clearInterval(poll);
    poll = null;
  }

  // The build answers when it ends; meanwhile its run says how many pieces went out.
  async function follow(mine) {
    if (!building || mine !== seq) return;
    try {
      const s = await api('GET', `cloud/indexes?memo_id=${encodeURIComponent(memoId)}`);
      if (!building || mine !== seq) return;
      const run = Array.isArray(s && s.runs) ? s.runs.find((x) => x && x.run_id === building.run) : null;
      if (run) {
        building.planned = count(run.planned_chunks);
        building.done = Math.min(count(run.indexed_chunks), building.planned);
        render();
      }
    } catch { /* the build's own answer says what went wrong */ }
  }

  build.addEventListener('click', async () => {
    if (!memoId || !shown || building) return;
    const mine = seq;
    const confirmed = shown;
    building = { run: newRunId(), done: 0, planned: 0, stopping: false };
    shown = null;
    clearState(state);
    render();
    poll = setInterval(() => follow(mine), 400);
    const body = { run_id: building.run, cloud_embedding_submission: { ...embeddingSelection(confirmed.destination, 'index'),
      source_hash: confirmed.source_hash, policy_hash: confirmed.policy_hash, redaction_enabled: confirmed.redaction_enabled } };
    let answer = null;
    let failure = null;
    try {
      answer = await api('POST', `cloud/indexes/${encodeURIComponent(memoId)}/build`, body);
    } catch (e) {
      failure = e;
    }
    if (mine !== seq) return;
    const stopped = building && building.stopping;
    stopPolling();
    building = null;
    if (answer) {
      took(answer);
      sayState(state, 'cloudIndex.built');
      return;
    }
    if (stopped) sayState(state, 'cloudIndex.stopped', null, 'unavailable');
    else showError(state, failure);
    const again = await call(mine, () => api('GET', `cloud/indexes?memo_id=${encodeURIComponent(memoId)}`));
    if (again) took(again.value);
    else render();
  });

  stop.addEventListener('click', async () => {
    if (!building || !memoId) return;
    building.stopping = true;
    render();
    try {
      await api('POST', `cloud/indexes/${encodeURIComponent(memoId)}/cancel`, { run_id: building.run });
    } catch (e) {
      showError(state, e);
    }
  });

  clear.addEventListener('click', async () => {
    if (!memoId) return;
    const mine = seq;
    clearState(state);
    shown = null;
    const r = await call(mine, () => api('DELETE', `cloud/indexes/${encodeURIComponent(memoId)}`));
    if (!r) return;
    took(r.value);
    sayState(state, 'cloudIndex.cleared');
  });

  // What a cloud question of this recording sends with it: nothing while the search is off, the
  // index and the confirmed model while it is ready, and a refusal in words while it is on but
  // cannot be used.
  function questionChoice() {
    const s = status;
    if (!s || s.enabled !== true) return { ok: true, body: {} };
    const index = s.index && typeof s.index === 'object' ? s.index : null;
    if (s.ready !== true || !index || typeof s.active_generation !== 'string' || building) return { ok: false, key: 'cloudIndex.notReady' };
    return { ok: true, body: { use_cloud_index: true, cloud_index_generation: s.active_generation,
      cloud_embedding_submission: { ...embeddingSelection(s.destination, 'query'), index_generation: s.active_generation,
        policy_hash: index.policy_hash, redaction_enabled: index.redaction_enabled } } };
  }

  // Where a question's own text goes to find its excerpts while the search is on.
  function searchDestination() {
    const s = status;
    if (!s || s.enabled !== true || root.hidden || !s.destination || typeof s.destination !== 'object') return null;
    return describeDestination(s.destination);
  }

  render();
  return { root, open, relabel: render, questionChoice, searchDestination, hide: () => { ++seq; stopPolling(); building = null; root.hidden = true; } };
}

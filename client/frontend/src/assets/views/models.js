// The model catalogue: speech and language models with download, cancel and removal, the progress
// the installer reports by event, and the runtime's state as the catalogue and the status state it.
import { api, invoke } from '../bridge.js';
import { formatBytes, formatDuration, formatPercent } from '../format.js';
import { t } from '../i18n.js';
import { clearState, h, sayState, showError, showState } from '../ui.js';
import { cloudRoute } from './local_only.js';
import { createHardwareLine, roomForDownload, sourceButton } from './model_extras.js';

// The catalogue answers {speech: [entries], ai: {models: [entries], runtime_ready, runtime_version, …}}.
export function catalogEntries(part) {
  const list = Array.isArray(part) ? part : part && typeof part === 'object' && Array.isArray(part.models) ? part.models : [];
  return list.filter((m) => m && typeof m === 'object' && typeof m.id === 'string');
}

// The language-model rows: the answer models, then the search model every question over the
// recordings starts, and the experimental one where its preference is on (or while its files are
// there, so that they can be removed). The catalogue keeps the two search models beside the list.
export function languageEntries(ai) {
  const part = ai && typeof ai === 'object' ? ai : {};
  const one = (m) => (m && typeof m === 'object' && typeof m.id === 'string' ? [m] : []);
  const there = (m) => m.downloaded === true || m.checking === true || !!(m.download && m.download.running === true);
  const experimental = one(part.experimental_embedding).filter((m) => part.experimental_enabled === true || there(m));
  const answers = catalogEntries(part);
  const search = [...one(part.embedding), ...experimental].filter((m) => !answers.some((a) => a.id === m.id));
  return [...answers, ...search];
}

// Whether a row is the experimental search model (its slot in the catalogue says so).
export function isExperimental(ai, m) {
  const e = ai && typeof ai === 'object' ? ai.experimental_embedding : null;
  return !!(m && e && typeof e === 'object' && e.id === m.id);
}

// Byte progress of an entry's own `download` record (either naming of the byte counts).
export function downloadFraction(d) {
  if (!d || typeof d !== 'object') return null;
  if (typeof d.progress === 'number' && isFinite(d.progress)) return Math.min(1, Math.max(0, d.progress));
  const received = d.received_bytes ?? d.receivedBytes;
  const total = d.total_bytes ?? d.totalBytes;
  return typeof received === 'number' && typeof total === 'number' && total > 0 ? Math.min(1, received / total) : null;
}

// The bytes of an entry's own `download` record (either naming), as {done, total}; null without a
// total.
export function downloadBytes(d) {
  if (!d || typeof d !== 'object') return null;
  const num = (v) => (typeof v === 'number' && isFinite(v) && v >= 0 ? v : null);
  const done = num(d.received_bytes ?? d.receivedBytes);
  const total = num(d.total_bytes ?? d.totalBytes);
  return total ? { done: Math.min(done ?? 0, total), total } : null;
}

// What the row's button does for a model that is not there: go on from the saved bytes of a
// paused download, try again after a failure that saved nothing, or start.
export function downloadAction(saved, failed) {
  if (saved && saved.done > 0 && saved.done < saved.total) return 'models.resume';
  return failed ? 'models.retry' : 'models.download';
}

// The catalogue entry is the truth; a progress event only tells of a download the entry has not
// caught up with yet.
export function modelState(m, download) {
  if (m.checking === true) return 'verifying';
  if (m.downloaded === true) return 'installed';
  if (m.download && m.download.running === true) return 'downloading';
  if (download && download.state === 'downloading') return 'downloading';
  return 'absent';
}

// What the page tells a user who cannot transcribe or write notes yet: the model to download for
// each, with its size, or nothing for a job whose model is already there. The speech model is the
// one the preferences resolve to, else the catalogue's recommended one; the notes model is the
// selected answer model, else the default one.
export function firstRunGuidance(catalog) {
  if (!catalog || typeof catalog !== 'object') return { speech: null, notes: null };
  const pick = (entries, ids) => ids.map((id) => entries.find((m) => m.id === id)).find(Boolean) || null;
  const advice = (m) => (m && m.downloaded !== true
    ? { id: m.id, name: String(m.display_name || m.name || m.id), size: typeof m.size_bytes === 'number' ? m.size_bytes : null }
    : null);
  const speechEntries = catalogEntries(catalog.speech);
  const prefs = catalog.preferences && typeof catalog.preferences === 'object' ? catalog.preferences : {};
  const recommended = speechEntries.find((m) => m.recommended === true);
  const speechModel = speechEntries.some((m) => m.downloaded === true) ? null
    : pick(speechEntries, [prefs.batch_model, recommended && recommended.id]) || speechEntries[0] || null;
  const ai = catalog.ai && typeof catalog.ai === 'object' ? catalog.ai : {};
  const answers = catalogEntries(ai).filter((m) => m.summary_supported !== false);
  const notesModel = answers.some((m) => m.downloaded === true) ? null
    : pick(answers, [ai.selected_answer_model_id, ai.default_answer_model_id]) || answers[0] || null;
  return { speech: advice(speechModel), notes: advice(notesModel) };
}

// What a model is for, in the page's words (the catalogue's own description is English only).
export function modelPurposeKey(m) {
  const caps = m && Array.isArray(m.capabilities) ? m.capabilities : [];
  if (caps.includes('retrieval')) return 'models.forSearch';
  if (caps.includes('summary')) return 'models.forNotes';
  if (caps.includes('ask_ai')) return 'models.askOnly';
  return '';
}

// What the page says of where a download stands, from the download's own record (the `source`
// member of its progress): which file, the step, attempt and round, the time so far, the wait before
// the next try, the server's answer, the host and the connection. Only values it has words for are
// said; `phase` is the progress's own phase word ("weights", "runtime", "projector").
export function downloadDetails(record, phase, tr) {
  if (!record || typeof record !== 'object') return [];
  const num = (v) => (typeof v === 'number' && isFinite(v) && v >= 0 ? v : null);
  const files = { bilingual_punctuation: 'models.fileBilingualPunctuation', runtime_manifest: 'models.fileRuntimeManifest' };
  const byPhase = { weights: 'models.fileWeights', runtime: 'models.fileRuntime', projector: 'models.fileProjector' };
  const fileKey = files[record.asset] || byPhase[phase];
  const stageKey = { request_headers: 'models.stageConnecting', body_read: 'models.stageReceiving', backoff: 'models.stageWaiting', verify: 'models.stageVerifying' }[record.stage];
  const routeKey = { direct: 'models.routeDirect', 'system proxy': 'models.routeSystemProxy', 'direct override': 'models.routeDirectOverride' }[record.route];
  const elapsed = num(record.elapsed_ms);
  const retry = num(record.retry_after_seconds);
  const out = [];
  if (fileKey) out.push(tr(fileKey));
  if (stageKey) out.push(tr(stageKey));
  if (num(record.attempt) !== null && record.attempt > 0) out.push(tr('models.attempt', { n: String(record.attempt) }));
  if (num(record.pass) !== null && record.pass > 0) out.push(tr('models.pass', { n: String(record.pass) }));
  if (elapsed !== null) out.push(tr('models.elapsed', { time: formatDuration(elapsed / 1000) }));
  if (retry !== null && record.stage === 'backoff') out.push(tr('models.retryIn', { time: formatDuration(retry) }));
  if (num(record.http_status) !== null && record.http_status >= 100 && record.http_status <= 599) out.push(tr('models.httpStatus', { status: String(record.http_status) }));
  if (typeof record.final_host === 'string' && record.final_host && record.final_host !== 'unknown') out.push(tr('models.host', { host: record.final_host }));
  if (routeKey) out.push(tr(routeKey));
  return out;
}

// A random set-up operation identifier (UUID version 4): one per list of models the page names.
function newOperationId() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const x = Array.from(b, (v) => v.toString(16).padStart(2, '0')).join('');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

export function createModels({ store }) {
  const root = document.getElementById('view-models');
  const heading = h('h2', { id: 'models-heading' });
  const refresh = h('button', { type: 'button', class: 'button' });
  const state = h('p', { class: 'list-state', id: 'models-state', 'aria-live': 'polite' });
  const runtime = h('section', { class: 'panel', id: 'models-runtime' });
  const speech = h('section', { class: 'panel', id: 'models-speech' });
  const ai = h('section', { class: 'panel', id: 'models-ai' });
  root.append(h('div', { class: 'view-head' }, heading, h('div', { class: 'toolbar' }, refresh)), state, runtime, speech, ai);
  let catalog = null;
  const hardware = createHardwareLine();
  // The processing status (GET status), read beside the catalogue; null when it did not answer.
  let engineStatus = null;
  // The last answer of a row's own action, kept across the catalogue's re-reads.
  const answers = new Map();

  function relabel() {
    heading.textContent = t('models.heading');
    refresh.textContent = t('models.refresh');
    hardware.relabel();
    render();
  }

  function section(el, titleKey, entries, experimental = () => false) {
    const rows = entries.map((m) => {
      const id = m.id;
      const dl = store.state.downloads[id];
      const st = modelState(m, dl);
      const fraction = dl && typeof dl.fraction === 'number' ? dl.fraction : downloadFraction(m.download);
      const name = h('span', { class: 'memo-title', text: String(m.display_name || m.name || id) });
      const size = typeof m.size_bytes === 'number' ? m.size_bytes : null;
      const purpose = modelPurposeKey(m);
      const metaBits = [size !== null ? formatBytes(size) : '', purpose ? t(purpose) : '', experimental(m) ? t('models.experimental') : ''];
      const meta = h('span', { class: 'memo-meta', text: metaBits.filter(Boolean).join(' · ') });
      const label = { installed: t('models.installed'), verifying: t('models.verifying'), downloading: formatPercent(fraction) || t('common.loading'), absent: t('models.notInstalled') }[st];
      const badge = h('span', { class: 'badge', dataset: { tone: st === 'installed' ? 'ok' : st === 'absent' ? 'muted' : 'busy' }, text: label });
      const line = h('span', { class: 'inline-state', hidden: true });
      const actions = h('span', { class: 'button-row' });
      let detail = null;
      // The bytes so far: of the file under way while it downloads, of the saved part once paused.
      const own = m.download && typeof m.download === 'object' ? m.download : {};
      const heard = dl && typeof dl.total === 'number' ? { received_bytes: dl.received, total_bytes: dl.total } : own;
      const bytes = st === 'downloading' ? downloadBytes(heard) : st === 'absent' ? downloadBytes(own) : null;
      const saved = st === 'absent' && bytes && bytes.done > 0 && bytes.done < bytes.total ? bytes : null;
      const bytesKey = st === 'downloading' ? 'models.bytesOf' : saved ? 'models.bytesSaved' : '';
      const bytesLine = bytesKey && bytes
        ? [h('span', { class: 'memo-meta download-bytes', text: t(bytesKey, { done: formatBytes(bytes.done), total: formatBytes(bytes.total) }) })] : [];
      // The badge says a model is not installed; only a failed download or action is shown in words.
      const failed = (dl && dl.error) || (typeof own.error === 'string' && own.error) || '';
      const answer = answers.get(id);
      if (st === 'downloading' || st === 'verifying') {
        const bar = h('progress', { max: '100', 'aria-label': `${name.textContent} ${label}` });
        if (typeof fraction === 'number') bar.value = Math.round(fraction * 100);
        const cancel = h('button', { type: 'button', class: 'button', text: t('models.cancel') });
        cancel.addEventListener('click', () => run(cancel, line, () => invoke('voice_model_cancel', { model: id }), id));
        actions.append(bar, cancel);
        const said = downloadDetails((dl && dl.source) || own.source, (dl && dl.phase) || own.phase, t);
        if (said.length) detail = h('span', { class: 'memo-meta download-detail', text: said.join(' · ') });
      } else if (st === 'installed') {
        const remove = h('button', { type: 'button', class: 'button', text: t('models.remove') });
        remove.addEventListener('click', () => run(remove, line, () => invoke('voice_model_remove', { model: id }), id));
        actions.append(remove);
      } else {
        const action = downloadAction(saved, failed || (answer && answer.error));
        const download = h('button', { type: 'button', class: 'button primary', dataset: { action: action.slice(7) }, text: t(action) });
        download.addEventListener('click', async () => {
          download.disabled = true;
          const room = await roomForDownload(size, line);
          download.disabled = false;
          if (room) run(download, line, () => invoke('voice_model_install', { model: id }), id);
        });
        actions.append(download);
      }
      if (answer && answer.error) showError(line, answer.error);
      else if (failed && st !== 'installed') showError(line, failed);
      else if (answer && answer.started && st === 'absent') sayState(line, 'models.started', undefined, 'pending');
      return h('li', { class: 'model', dataset: { id, state: st } }, h('span', { class: 'memo-text' }, h('span', { class: 'model-heading' }, name, sourceButton(id, line)), meta, ...bytesLine, ...(detail ? [detail] : [])), badge, actions, line);
    });
    el.replaceChildren(h('h3', { text: t(titleKey) }),
      rows.length ? h('ul', { class: 'model-list' }, ...rows) : h('p', { class: 'muted', text: t('models.none') }));
  }

  function render() {
    if (!catalog) { runtime.hidden = speech.hidden = ai.hidden = true; return; }
    runtime.hidden = speech.hidden = ai.hidden = false;
    const speechEntries = catalogEntries(catalog.speech);
    const aiPart = catalog.ai && typeof catalog.ai === 'object' ? catalog.ai : {};
    const aiText = aiPart.runtime_ready === true
      ? t('models.runtimeReady', { version: String(aiPart.runtime_version || '—') }) : t('models.runtimeAbsent');
    // The catalogue says whether the speech engine is installed; its version is the processing
    // status's description of the installed engine.
    const models = engineStatus && engineStatus.models && typeof engineStatus.models === 'object' ? engineStatus.models : {};
    const speechRuntime = models.asr_runtime && typeof models.asr_runtime === 'object' ? models.asr_runtime : {};
    const speechText = speechEntries.some((m) => m.runtime_ready === true)
      ? (speechRuntime.installed === true && speechRuntime.version
        ? t('models.runtimeReady', { version: String(speechRuntime.version) }) : t('models.runtimeInstalled'))
      : t('models.runtimeAbsent');
    const guidance = firstRunGuidance(catalog);
    // Work a cloud model is chosen for is not waiting for a download: the page names that model.
    const advise = (id, key, m, cloudKey, cloud) => (cloud
      ? [h('p', { id, class: 'models-guidance', dataset: { route: 'cloud' }, text: t(cloudKey, { model: cloud.name, address: cloud.address }) })]
      : m ? [h('p', { id, class: 'models-guidance', text: t(key, { name: m.name, size: m.size !== null ? formatBytes(m.size) : '—' }) })]
        : []);
    runtime.replaceChildren(h('h3', { text: t('models.runtime') }),
      h('p', { id: 'models-runtime-speech', text: t('models.labelled', { label: t('models.runtimeSpeech'), value: speechText }) }),
      h('p', { id: 'models-runtime-state', text: t('models.labelled', { label: t('models.runtimeAi'), value: aiText }) }),
      hardware.element,
      ...advise('models-guidance-speech', 'models.guidanceSpeech', guidance.speech, 'models.speechByCloud', cloudRoutes.transcription_file),
      ...advise('models-guidance-notes', 'models.guidanceNotes', guidance.notes, 'models.notesByCloud', cloudRoutes.summary));
    section(speech, 'models.speech', speechEntries);
    section(ai, 'models.ai', languageEntries(catalog.ai), (m) => isExperimental(catalog.ai, m));
    // The models the page advises downloading are the set-up's choice: their sources are measured
    // meanwhile, so that the download starts on the fastest one.
    prepareSources([cloudRoutes.transcription_file ? null : guidance.speech, cloudRoutes.summary ? null : guidance.notes]
      .filter(Boolean).map((m) => m.id));
  }

  // The set-up operation that owns the source preparation, and the models it named. A new list is
  // a new operation; leaving the page, or a list that empties, stops it.
  let setup = { id: '', models: '' };
  function prepareSources(models) {
    const key = root.hidden ? '' : models.join('\n');
    if (key === setup.models) return;
    const stop = !key;
    if (stop && !setup.id) return;
    const operationId = stop ? setup.id : newOperationId();
    setup = stop ? { id: '', models: '' } : { id: operationId, models: key };
    invoke('voice_onboarding_sources', { operationId, models: stop ? [] : models }).catch(() => {});
  }

  async function run(button, line, work, id) {
    button.disabled = true;
    clearState(line);
    answers.delete(id);
    const again = load();
    try {
      await work();
      answers.set(id, { started: true });
    } catch (e) {
      answers.set(id, { error: e });
      showError(line, e);
    }
    // The work is over: what the catalogue says from now on outranks the last progress event.
    store.dispatch({ type: 'download/settled', id });
    await again;
    await load();
    button.disabled = false;
  }

  // The cloud models chosen for transcription and notes, as {name, address}, or none.
  let cloudRoutes = {};
  async function loadCloudRoutes() {
    const routes = {};
    for (const role of ['transcription_file', 'summary']) {
      const selection = await api('GET', `cloud/selection?scope=global&role=${role}`).catch(() => null);
      const r = cloudRoute(selection);
      const d = r && r.destination;
      if (d) routes[role] = { name: typeof d.model_name === 'string' ? d.model_name : '', address: typeof d.base_url === 'string' ? d.base_url : '' };
    }
    cloudRoutes = routes;
  }

  async function load() {
    try {
      [catalog, engineStatus] = await Promise.all([invoke('voice_model_catalog', {}),
        api('GET', 'status').catch(() => null), loadCloudRoutes(), hardware.load()]);
      clearState(state);
    } catch (e) {
      catalog = null;
      showError(state, e);
    }
    render();
  }

  refresh.addEventListener('click', async () => {
    refresh.disabled = true;
    try { await api('POST', 'models/refresh', {}); } catch (e) { showError(state, e); }
    await load();
    refresh.disabled = false;
  });

  // A download that ended while the page watched (one started here, or from another window) is
  // read back from the catalogue, which then says whether the model is there.
  store.subscribe((s, prev) => {
    if (s.downloads === prev.downloads || root.hidden) return;
    const ended = Object.entries(s.downloads).some(([id, d]) => d.state !== 'downloading' && prev.downloads[id] && prev.downloads[id].state === 'downloading');
    if (ended) load();
    else render();
  });

  function show() {
    sayState(state, 'common.loading', undefined, 'pending');
    load();
  }

  function hide() { prepareSources([]); }

  relabel();
  return { show, hide, relabel };
}

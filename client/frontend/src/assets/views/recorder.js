// The hardware recorder: scan, pick and bind a recorder (with its binding key when it asks for
// one), the connection state, storage and battery, and the files on the recorder. Everything comes
// from the program's "recorder-state" snapshots; actions go through `voice_recorder`.
import { invoke, listen } from '../bridge.js';
import { formatBytes, formatDate, formatDuration } from '../format.js';
import { locale, t } from '../i18n.js';
import { clearState, h, replaceRows, sayState, showError, showState } from '../ui.js';
import { createFirmware } from './firmware.js';
import { createRecorderDeletion } from './recorder_deletion.js';
import { createRecorderImports, newRequestId } from './recorder_imports.js';
import { createRecorderReconstruction } from './recorder_reconstruction.js';
import { createTransferPanel, jobRunning } from './recorder_download.js';

const PHASES = ['disconnected', 'scanning', 'connecting', 'connected', 'ready', 'auth_required'];

// What an ended scan found, in words: a scan the program could not run (it marks Bluetooth
// unavailable then) or one that found nothing; '' while scanning or once a recorder is chosen.
export function scanNoteKey(s) {
  const scan = s && s.scan;
  if (!scan || typeof scan !== 'object' || s.phase === 'scanning' || s.device) return '';
  if (scan.status === 'failed') return s.bluetooth === 'unavailable' ? 'recorder.bluetoothUnavailable' : 'recorder.scanFailed';
  if (scan.status === 'completed' && !(Array.isArray(s.candidates) && s.candidates.length)) return 'recorder.noneFound';
  return '';
}

// `store` (optional): the page's store, told when what the recorder did changed the recordings.
export function createRecorder({ store } = {}) {
  const root = document.getElementById('view-recorder');
  const heading = h('h2', { id: 'recorder-heading' });
  const phase = h('p', { class: 'recorder-phase', id: 'recorder-phase', 'aria-live': 'polite' });
  const scan = h('button', { type: 'button', class: 'button', id: 'recorder-scan' });
  const disconnect = h('button', { type: 'button', class: 'button ghost', id: 'recorder-disconnect' });
  const copyDiagnostics = h('button', { type: 'button', class: 'button ghost', id: 'recorder-copy-diagnostics' });
  const status = h('p', { class: 'inline-state', id: 'recorder-status', hidden: true });
  const scanNote = h('p', { class: 'inline-state', id: 'recorder-scan-note', hidden: true, 'aria-live': 'polite' });
  const foundHeading = h('h3', { id: 'recorder-found-heading' });
  const found = h('ul', { class: 'recorder-candidates', id: 'recorder-candidates', 'aria-labelledby': 'recorder-found-heading' });
  const keyLabel = h('label', { for: 'recorder-key' });
  const key = h('input', { id: 'recorder-key', class: 'input', type: 'password', autocomplete: 'off', maxlength: '16' });
  const keyHint = h('p', { class: 'memo-meta', id: 'recorder-key-hint' });
  const bind = h('button', { type: 'button', class: 'button', id: 'recorder-bind' });
  const keyBox = h('div', { class: 'recorder-key', id: 'recorder-key-box', hidden: true }, keyLabel, key, bind, keyHint);
  const facts = h('dl', { class: 'recorder-facts', id: 'recorder-facts' });
  const filesHeading = h('h3', { id: 'recorder-files-heading' });
  const filesState = h('p', { class: 'list-state', id: 'recorder-files-state' });
  const files = h('ul', { class: 'recorder-files', id: 'recorder-files', 'aria-labelledby': 'recorder-files-heading' });
  const transfer = createTransferPanel((jobId) => act('download/cancel', { job_id: jobId }));
  const deletion = createRecorderDeletion((action, body) => act(action, body));
  root.append(h('div', { class: 'view-head' }, heading, h('div', { class: 'toolbar' }, scan, disconnect, copyDiagnostics)),
    phase, status, scanNote, foundHeading, found, keyBox, facts, transfer.element, filesHeading, filesState, files,
    h('div', { class: 'toolbar' }, deletion.start), deletion.element);
  const imports = createRecorderImports((action, body) => act(action, body));
  root.append(imports.element);
  const reconstruction = createRecorderReconstruction((action, body) => act(action, body),
    { recordingsChanged: () => { if (store) store.dispatch({ type: 'library/stale' }); } });
  root.append(reconstruction.element);
  const firmware = createFirmware();
  root.append(firmware.element);

  let snapshot = null;
  let chosen = null;
  let busy = false;

  async function act(action, body = {}) {
    busy = true;
    clearState(status);
    render();
    try {
      const answer = await invoke('voice_recorder', { action, body });
      if (answer && typeof answer === 'object' && typeof answer.revision === 'number') take(answer);
      clearState(status);
      return true;
    } catch (e) {
      showError(status, e);
      return false;
    } finally {
      busy = false;
      render();
    }
  }

  // A connection runs in the program: the action answers at once and the outcome arrives with the
  // recorder state, whose error is shown as an action's would be.
  let settle = null;
  const CONNECT_WAIT_MS = 120000;
  function connecting(s) { return !!s && s.phase === 'connecting'; }
  function connectionSettled() {
    if (!connecting(snapshot)) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(() => { settle = null; resolve(); }, CONNECT_WAIT_MS);
      settle = () => { clearTimeout(timer); resolve(); };
    });
  }

  async function connectStep(action, body) {
    if (!(await act(action, body))) return;
    busy = true;
    render();
    await connectionSettled();
    busy = false;
    if (snapshot && typeof snapshot.error === 'string' && snapshot.error) showError(status, snapshot.error);
    render();
  }

  function take(next) {
    if (!next || typeof next !== 'object') return;
    if (snapshot && typeof snapshot.revision === 'number' && next.revision < snapshot.revision) return;
    snapshot = next;
    if (settle && !connecting(snapshot)) {
      const done = settle;
      settle = null;
      done();
    }
    render();
  }

  function phaseText(s) {
    const p = s && typeof s.phase === 'string' && PHASES.includes(s.phase) ? s.phase : 'disconnected';
    // A recorder that records is listed but gives no files until the recording ends.
    if (p === 'ready' && s.recording === true) return t('recorder.phase.capturing');
    return t(`recorder.phase.${p}`);
  }

  function fact(label, value) {
    return [h('dt', { text: label }), h('dd', { text: value })];
  }

  function render() {
    const s = snapshot || {};
    phase.textContent = phaseText(s);
    scan.disabled = busy || s.phase === 'scanning';
    const note = scanNoteKey(s);
    if (note) showState(scanNote, t(note), note === 'recorder.noneFound' ? 'ok' : 'unavailable');
    else clearState(scanNote);
    // A recorder whose link was lost stays selected until it is disconnected here.
    disconnect.disabled = busy || !s.device;
    const candidates = Array.isArray(s.candidates) ? s.candidates : [];
    replaceRows(found, candidates.map((c) => {
      const pick = h('button', { type: 'button', class: 'button ghost', text: t('recorder.connect') });
      pick.disabled = busy;
      pick.addEventListener('click', () => { chosen = c.id; connectWithKey(); });
      const signal = typeof c.rssi === 'number' ? t('recorder.signal', { n: c.rssi }) : t('recorder.noSignal');
      return h('li', { class: 'recorder-candidate', dataset: { id: String(c.id) } },
        h('span', { class: 'memo-text' }, h('span', { class: 'memo-title', text: String(c.name || t('recorder.unnamed')) }),
          h('span', { class: 'memo-meta', text: signal })), pick);
    }));
    foundHeading.hidden = candidates.length === 0 || s.phase === 'ready';
    found.hidden = foundHeading.hidden;
    keyBox.hidden = s.phase !== 'auth_required';
    bind.disabled = busy || !key.value;

    const rows = [];
    if (s.device && typeof s.device.name === 'string') rows.push(...fact(t('recorder.device'), s.device.name));
    if (s.storage && s.storage.available === true) {
      rows.push(...fact(t('recorder.storage'), t('recorder.storageFree', {
        free: formatBytes(s.storage.free_mb * 1024 * 1024), total: formatBytes(s.storage.total_mb * 1024 * 1024) })));
    } else if (s.storage && s.storage.available === false) {
      rows.push(...fact(t('recorder.storage'), t('recorder.unknown')));
    }
    const firmware = s.device_info && s.device_info.firmware;
    if (firmware && typeof firmware.value === 'string') rows.push(...fact(t('recorder.firmware'), firmware.value));
    const battery = s.device_info && s.device_info.battery;
    if (battery && typeof battery.value === 'number') rows.push(...fact(t('recorder.battery'), `${battery.value} %`));
    else if (s.device_info) rows.push(...fact(t('recorder.battery'), t('recorder.unknown')));
    facts.replaceChildren(...rows);

    const list = s.phase === 'ready' || Array.isArray(s.files) ? (s.files || []) : [];
    filesHeading.hidden = s.phase !== 'ready' && list.length === 0;
    if (s.phase !== 'ready' && !list.length) {
      clearState(filesState);
    } else if (s.list_loading) {
      sayState(filesState, 'recorder.listing', undefined, 'pending');
    } else {
      const read = s.files_read_at ? formatDate(s.files_read_at, locale()) : '';
      showState(filesState, list.length ? t('recorder.fileCount', { n: list.length }) : t('recorder.noFiles'));
      if (read) filesState.title = t('recorder.readAt', { date: read });
    }
    // The tick boxes the rows carry follow this state, not the one drawn before it.
    deletion.render(s, busy);
    // One recording at a time, while nothing else moves files off the recorder.
    const canDownload = !busy && s.phase === 'ready' && s.recording !== true && !jobRunning(s.job) &&
      typeof s.session_id === 'string' && !(Array.isArray(s.batches) && s.batches.some((b) => b && b.status === 'running'));
    replaceRows(files, list.map((f) => {
      const meta = [typeof f.size_bytes === 'number' ? formatBytes(f.size_bytes) : '',
        typeof f.duration_sec === 'number' ? formatDuration(f.duration_sec) : '', String(f.directory || '')].filter(Boolean).join(' · ');
      const download = h('button', { type: 'button', class: 'button ghost', text: t('recorder.transfer.download'), dataset: { action: 'download' } });
      download.disabled = !canDownload;
      download.addEventListener('click', () => act('download/start', { request_id: newRequestId(), session_id: s.session_id, file_id: f.id }));
      const current = s.job && typeof s.job === 'object' && s.job.file_id === f.id && typeof s.job.batch_id !== 'string';
      return h('li', { class: 'recorder-file', dataset: { id: String(f.id), downloading: current && jobRunning(s.job) ? 'true' : 'false' } },
        ...(s.phase === 'ready' ? [deletion.toggle(f.id)] : []),
        h('span', { class: 'memo-text' }, h('span', { class: 'memo-title', text: String(f.name) }), h('span', { class: 'memo-meta', text: meta })),
        download);
    }));
    transfer.render(s, busy);
    imports.render(s, busy);
    reconstruction.render(s, busy);
  }

  function relabel() {
    heading.textContent = t('recorder.heading');
    scan.textContent = t('recorder.scan');
    disconnect.textContent = t('recorder.disconnect');
    copyDiagnostics.textContent = t('recorder.copyDiagnostics');
    foundHeading.textContent = t('recorder.found');
    keyLabel.textContent = t('recorder.key');
    keyHint.textContent = t('recorder.keyHint');
    bind.textContent = t('recorder.bind');
    filesHeading.textContent = t('recorder.files');
    deletion.relabel();
    imports.relabel();
    reconstruction.relabel();
    firmware.relabel();
    transfer.relabel();
    render();
  }

  // Connects the chosen recorder when none is selected, then gives the typed binding key (the
  // recorder asks for it once connected; a link it dropped is made again for the key).
  async function connectWithKey() {
    const typed = key.value;
    key.value = '';
    if (!(snapshot && snapshot.device) && chosen) await connectStep('connect', { device_id: chosen });
    if (typed && snapshot && snapshot.device) await connectStep('authenticate', { key: typed });
  }

  // What support needs to read the recorder journal beside this state; no key, no file name.
  function diagnosticsText(s) {
    const info = s.device_info || {};
    const value = (entry) => (entry && entry.value !== null && entry.value !== undefined ? String(entry.value) : t('recorder.unknown'));
    const journal = s.diagnostics || {};
    const lines = [
      `${t('recorder.heading')}: ${phaseText(s)}`,
      `${t('recorder.device')}: ${s.device && typeof s.device.name === 'string' ? s.device.name : t('recorder.unknown')}`,
      `${t('recorder.firmware')}: ${value(info.firmware)} / ${value(info.wifi_firmware)}`,
      `${t('recorder.battery')}: ${value(info.battery)}`,
      `${t('recorder.storage')}: ${s.storage && s.storage.available === true ? `${s.storage.free_mb} / ${s.storage.total_mb} MB` : t('recorder.unknown')}`,
      `${t('recorder.files')}: ${Array.isArray(s.files) ? s.files.length : 0}`,
      `journal: ${journal.status || ''} run ${journal.run_id || ''} dropped ${journal.dropped_events ?? 0} build ${journal.build_sha256 || ''}`,
    ];
    return lines.join('\n');
  }

  async function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      try { await navigator.clipboard.writeText(text); return true; } catch (_) { /* the fallback below */ }
    }
    const area = h('textarea', { class: 'visually-hidden', 'aria-hidden': 'true' });
    area.value = text;
    document.body.append(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    return copied;
  }

  copyDiagnostics.addEventListener('click', async () => {
    const copied = await copyText(diagnosticsText(snapshot || {}));
    if (copied) sayState(status, 'recorder.diagnosticsCopied');
    else sayState(status, 'recorder.copyFailed', undefined, 'error');
  });

  // The scan runs in the program for a while; its candidates arrive with the recorder state.
  scan.addEventListener('click', () => act('scan/start'));
  disconnect.addEventListener('click', () => act('disconnect'));
  key.addEventListener('input', () => render());
  bind.addEventListener('click', () => connectWithKey());
  listen('recorder-state', (payload) => take(payload));

  async function show() {
    void firmware.show();
    try {
      take(await invoke('voice_recorder', { action: 'snapshot', body: {} }));
    } catch (e) {
      showError(status, e);
    }
  }

  relabel();
  return { show, relabel };
}

// The recorder's import queue: each batch with its state and, per recording, its download, import,
// transcription and clean-up steps; resume, retry and cancel of a batch, importing what the
// recorder lists, and the recorder's sync and clean-up settings. Everything comes from the "recorder-state" snapshot's `batches`; actions go
// through the recorder view's `voice_recorder` call.
import { t } from '../i18n.js';
import { confirmDialog, h, replaceRows } from '../ui.js';
import { batchTransferView, createSpeedMeter, itemBytesText, transferFailureText } from './recorder_download.js';

// The queue holds every batch, oldest first; the view lists the newest ones first.
const SHOWN_BATCHES = 50;
const SETTINGS = ['auto_sync', 'auto_transcribe', 'auto_summarize', 'delete_after_import'];
const BATCH_STATES = ['running', 'paused', 'completed', 'completed_with_errors', 'canceled'];
const STEP_STATES = {
  download: ['pending', 'running', 'saved', 'failed', 'skipped'],
  import: ['pending', 'running', 'imported', 'failed', 'skipped'],
  // The recording's own step while it is processed, or that it waits for a speech model.
  transcription: ['pending', 'queued', 'checking', 'transcribing', 'diarizing', 'summarizing', 'waiting_for_model', 'running',
    'completed', 'failed', 'skipped'],
  cleanup: ['deleted', 'not_attempted', 'failed', 'unknown'],
};

export function newRequestId() {
  if (globalThis.crypto && typeof globalThis.crypto.randomUUID === 'function') return globalThis.crypto.randomUUID();
  const b = new Uint8Array(16);
  globalThis.crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const x = [...b].map((v) => v.toString(16).padStart(2, '0')).join('');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

export function createRecorderImports(act) {
  const heading = h('h3', { id: 'recorder-imports-heading' });
  const importAll = h('button', { type: 'button', class: 'button', id: 'recorder-import-all' });
  const state = h('p', { class: 'list-state', id: 'recorder-imports-state' });
  const list = h('ul', { class: 'recorder-batches', id: 'recorder-batches', 'aria-labelledby': 'recorder-imports-heading' });
  const settingsHeading = h('h3', { id: 'recorder-settings-heading' });
  const toggles = Object.fromEntries(SETTINGS.map((name) => [name, h('input', { type: 'checkbox', id: `recorder-setting-${name}` })]));
  const labels = Object.fromEntries(SETTINGS.map((name) => [name, h('span', {})]));
  const settings = h('fieldset', { class: 'recorder-settings', id: 'recorder-settings', 'aria-labelledby': 'recorder-settings-heading' },
    settingsHeading, ...SETTINGS.map((name) => h('label', { class: 'recorder-setting', for: `recorder-setting-${name}` }, toggles[name], labels[name])));
  const element = h('section', { class: 'recorder-imports', id: 'recorder-imports' },
    h('div', { class: 'view-head' }, heading, h('div', { class: 'toolbar' }, importAll)), state, list, settings);
  let last = {};
  let lastBusy = false;
  const meter = createSpeedMeter();

  for (const name of SETTINGS) {
    toggles[name].addEventListener('change', async () => {
      const wanted = toggles[name].checked;
      const body = { [name]: wanted };
      if (name === 'delete_after_import' && wanted) {
        const sure = await confirmDialog(t('recorder.settings.deleteConfirm'), t('recorder.settings.deleteConfirmButton'), { danger: true });
        if (!sure) { toggles[name].checked = false; return; }
        body.acknowledge_other_clients = true;
      }
      act('preferences/set', body);
    });
  }

  function stepText(step, value) {
    if (typeof value !== 'string' || !STEP_STATES[step].includes(value)) return '';
    return `${t(`recorder.imports.step.${step}`)}: ${t(`recorder.imports.${step}.${value}`)}`;
  }

  function itemRow(item) {
    const file = item.file || {};
    // After a step that failed, the steps still waiting will not come: they are not listed.
    const steps = [];
    let stopped = false;
    for (const [step, value] of [['download', item.download_status], ['import', item.import_status],
      ['transcription', item.transcription_status], ['cleanup', item.cleanup_status]]) {
      if (stopped && value === 'pending') continue;
      const text = stepText(step, value);
      if (text) steps.push(text);
      if (value === 'failed') stopped = true;
    }
    const problem = [item.download_error, item.import_error, item.transcription_error, item.cleanup_error]
      .find((e) => typeof e === 'string' && e);
    const bytes = itemBytesText(item);
    const row = h('li', { class: 'recorder-item', dataset: { id: String(item.id || ''), download: String(item.download_status || '') } },
      h('span', { class: 'memo-text' }, h('span', { class: 'memo-title', text: String(file.name || t('recorder.imports.unnamed')) }),
        h('span', { class: 'memo-meta recorder-item-steps', text: steps.join(' · ') }),
        bytes ? h('span', { class: 'memo-meta recorder-item-bytes', text: bytes }) : null));
    if (problem) row.append(h('span', { class: 'memo-meta recorder-item-problem', text: transferFailureText(problem) }));
    return row;
  }

  function batchRow(batch, busy) {
    const status = BATCH_STATES.includes(batch.status) ? batch.status : 'running';
    const items = Array.isArray(batch.items) ? batch.items : [];
    const done = items.filter((i) => i.import_status === 'imported').length;
    const title = t(batch.automatic === true ? 'recorder.imports.automatic' : 'recorder.imports.manual');
    const summary = `${t(`recorder.imports.status.${status}`)} · ${t('recorder.imports.progress', { done, n: items.length })}`;
    const buttons = [];
    const button = (key, action) => {
      const b = h('button', { type: 'button', class: 'button ghost', text: t(key), dataset: { action } });
      b.disabled = busy;
      b.addEventListener('click', () => act(action, { batch_id: batch.id, session_id: last.session_id }));
      buttons.push(b);
    };
    if (status === 'paused') button('recorder.imports.resume', 'batch/resume');
    if (status === 'completed_with_errors' || status === 'paused') button('recorder.imports.retry', 'batch/retry');
    if (status === 'running' || status === 'paused') button('recorder.imports.cancel', 'batch/cancel');
    const row = h('li', { class: 'recorder-batch', dataset: { id: String(batch.id || ''), status } },
      h('div', { class: 'recorder-batch-head' },
        h('span', { class: 'memo-text' }, h('span', { class: 'memo-title', text: title }),
          h('span', { class: 'memo-meta recorder-batch-state', text: summary })),
        h('div', { class: 'toolbar' }, ...buttons)));
    if (items.length) row.append(batchTransferView(batch, status === 'running' ? meter : null));
    if (typeof batch.error === 'string' && batch.error) row.append(h('p', { class: 'memo-meta recorder-batch-error', text: transferFailureText(batch.error) }));
    row.append(h('ul', { class: 'recorder-items' }, ...items.map(itemRow)));
    return row;
  }

  function render(snapshot, busy) {
    last = snapshot || {};
    lastBusy = busy;
    const batches = Array.isArray(last.batches) ? last.batches : [];
    const files = Array.isArray(last.files) ? last.files : [];
    importAll.hidden = last.phase !== 'ready' || files.length === 0;
    importAll.disabled = busy || batches.some((b) => b.status === 'running');
    element.hidden = batches.length === 0 && importAll.hidden;
    state.textContent = batches.length ? '' : t('recorder.imports.empty');
    state.hidden = batches.length > 0;
    replaceRows(list, batches.slice(-SHOWN_BATCHES).reverse().map((b) => batchRow(b, busy)));
    const prefs = last.preferences && typeof last.preferences === 'object' ? last.preferences : null;
    const confirmed = last.trusted_device && typeof last.trusted_device === 'object';
    settings.hidden = !prefs || !(confirmed || last.phase === 'ready');
    for (const name of SETTINGS) {
      toggles[name].checked = !!(prefs && prefs[name] === true);
      toggles[name].disabled = busy;
    }
    element.hidden = element.hidden && settings.hidden;
  }

  importAll.addEventListener('click', () => {
    const files = Array.isArray(last.files) ? last.files : [];
    // The session and recorder of the listing the selection was made on: a newer connection refuses it.
    const device = last.device && typeof last.device === 'object' && typeof last.device.id === 'string' ? { device_id: last.device.id } : {};
    act('batch/start', { request_id: newRequestId(), session_id: last.session_id, ...device, file_ids: files.map((f) => f.id) });
  });

  function relabel() {
    heading.textContent = t('recorder.imports.heading');
    importAll.textContent = t('recorder.imports.importAll');
    settingsHeading.textContent = t('recorder.settings.heading');
    for (const name of SETTINGS) labels[name].textContent = t(`recorder.settings.${name}`);
    render(last, lastBusy);
  }

  relabel();
  return { element, render, relabel };
}

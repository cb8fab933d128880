// The recorder's transfers as the page shows them: the live download of one recording (its phase,
// bytes, speed and channel, a cancel while it runs, the program's own failure text) and a batch's
// overall download progress. The program publishes received and total bytes only; the speed is
// measured here from how fast the received bytes grow.
import { formatBytes, formatPercent } from '../format.js';
import { nativeText, t } from '../i18n.js';
import { h } from '../ui.js';

const RUNNING = ['preparing', 'downloading', 'verifying', 'saving', 'canceling'];
const JOB_PHASES = [...RUNNING, 'saved', 'canceled', 'failed'];
// The hotspot phases in which a transfer goes over Wi-Fi.
const WIFI_TRANSFER = ['ready'];

export function jobRunning(job) {
  return !!job && typeof job === 'object' && RUNNING.includes(job.phase);
}

// Bytes per second over the last few seconds of samples of one counter; null until the samples
// span half a second. A new key (another job) or a counter that went back starts afresh.
export function createSpeedMeter(windowMs = 3000) {
  let key = null;
  let samples = [];
  return {
    sample(id, bytes, now) {
      if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return null;
      if (id !== key || (samples.length && bytes < samples[samples.length - 1].bytes)) { key = id; samples = []; }
      const last = samples[samples.length - 1];
      if (!last || now > last.at) samples.push({ at: now, bytes });
      else last.bytes = bytes;
      // The oldest sample kept is the last one at least a window old.
      while (samples.length > 2 && now - samples[1].at >= windowMs) samples.shift();
      const span = now - samples[0].at;
      if (span < 500) return null;
      return Math.max(0, ((bytes - samples[0].bytes) * 1000) / span);
    },
    reset() { key = null; samples = []; },
  };
}

// The channel a transfer uses: a batch's own transport; a single download goes over the hotspot
// only while this program holds it ready, else over Bluetooth.
export function transferChannel(job, snapshot) {
  const s = snapshot || {};
  if (job && typeof job.batch_id === 'string') {
    const batch = (Array.isArray(s.batches) ? s.batches : []).find((b) => b && b.id === job.batch_id);
    if (batch) return batch.transport === 'wifi' ? 'wifi' : 'bluetooth';
  }
  const wifi = s.wifi && typeof s.wifi === 'object' ? s.wifi : null;
  return wifi && wifi.owned === true && WIFI_TRANSFER.includes(wifi.phase) ? 'wifi' : 'bluetooth';
}

// A refusal or failure of a transfer in words: "canceled" is the program's code for a cancel.
export function transferFailureText(error) {
  if (typeof error !== 'string' || !error) return '';
  if (error === 'canceled') return t('recorder.transfer.canceledByYou');
  if (error === 'version_access_update_draining') return t('recorder.transfer.updateDraining');
  return nativeText(error);
}

function bytesLine(received, total) {
  const got = typeof received === 'number' ? received : 0;
  if (typeof total === 'number' && total > 0) {
    return t('recorder.transfer.bytesOf', { got: formatBytes(got), total: formatBytes(total), percent: formatPercent(got / total) });
  }
  return t('recorder.transfer.bytes', { got: formatBytes(got) });
}

function progressBar(id, received, total) {
  const bar = h('progress', { class: 'recorder-progress', id, max: '1' });
  if (typeof total === 'number' && total > 0) bar.value = Math.min(1, Math.max(0, (received || 0) / total));
  else bar.removeAttribute('value');
  return bar;
}

// The panel of the single download; `cancel(jobId)` asks the program to stop it. While bytes
// are expected it looks again every second, so a stalled link shows its speed falling.
export function createTransferPanel(cancel, timer = { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) }) {
  const heading = h('h3', { id: 'recorder-transfer-heading' });
  const name = h('span', { class: 'memo-title', id: 'recorder-transfer-name' });
  const line = h('span', { class: 'memo-meta', id: 'recorder-transfer-state', 'aria-live': 'polite' });
  const stop = h('button', { type: 'button', class: 'button ghost', id: 'recorder-transfer-cancel' });
  const bar = h('div', { class: 'recorder-transfer-bar' });
  const problem = h('p', { class: 'memo-meta recorder-transfer-problem', id: 'recorder-transfer-problem', hidden: true });
  const element = h('section', { class: 'recorder-transfer', id: 'recorder-transfer', hidden: true, 'aria-labelledby': 'recorder-transfer-heading' },
    heading, h('div', { class: 'recorder-transfer-head' }, h('span', { class: 'memo-text' }, name, line), stop), bar, problem);
  const meter = createSpeedMeter();
  let job = null;
  let again = null;

  stop.addEventListener('click', () => { if (job && typeof job.id === 'string') cancel(job.id); });

  function render(snapshot, busy, now = Date.now()) {
    if (again !== null) { timer.clear(again); again = null; }
    const s = snapshot || {};
    job = s.job && typeof s.job === 'object' && typeof s.job.id === 'string' ? s.job : null;
    // A batch shows its own transfers in the import queue.
    if (!job || typeof job.batch_id === 'string') { element.hidden = true; meter.reset(); return; }
    element.hidden = false;
    element.dataset.phase = JOB_PHASES.includes(job.phase) ? job.phase : 'preparing';
    element.dataset.channel = transferChannel(job, s);
    name.textContent = typeof job.name === 'string' && job.name ? job.name : t('recorder.imports.unnamed');
    const phase = element.dataset.phase;
    const channel = t(`recorder.transfer.channel.${element.dataset.channel}`);
    const parts = [t(`recorder.transfer.phase.${phase}`, { channel })];
    if (phase !== 'saved' || typeof job.received_bytes === 'number') parts.push(bytesLine(job.received_bytes, job.total_bytes));
    const speed = phase === 'downloading' ? meter.sample(job.id, job.received_bytes, now) : null;
    if (phase !== 'downloading') meter.reset();
    if (speed !== null) parts.push(t('recorder.transfer.speed', { rate: formatBytes(speed) }));
    if (phase === 'downloading') again = timer.set(() => { again = null; render(snapshot, busy, now + 1000); }, 1000);
    line.textContent = parts.join(' · ');
    bar.replaceChildren(progressBar('recorder-transfer-progress', job.received_bytes, job.total_bytes));
    stop.hidden = !(phase === 'preparing' || phase === 'downloading' || phase === 'verifying');
    stop.disabled = !!busy;
    const failure = phase === 'failed' || phase === 'canceled' ? transferFailureText(job.error) : '';
    problem.textContent = failure;
    if (failure && phase === 'failed') problem.setAttribute('role', 'alert');
    else problem.removeAttribute('role');
    // A warning comes as one text (several problems a line each) or as one text a problem.
    const texts = Array.isArray(job.warning) ? job.warning : typeof job.warning === 'string' ? job.warning.split('\n') : [];
    const warning = texts.filter((w) => typeof w === 'string' && w);
    if (warning.length) problem.append(...warning.map((w) => h('span', { class: 'recorder-transfer-warning', text: ` ${nativeText(w)}` })));
    problem.hidden = !failure && !warning.length;
  }

  function relabel() {
    heading.textContent = t('recorder.transfer.heading');
    stop.textContent = t('recorder.transfer.cancel');
  }

  relabel();
  return { element, render, relabel };
}

// A batch's download as a whole: bytes of the saved copies and of the items arriving against the
// sizes of all its recordings. The item being received already carries the live job's bytes. A
// recording that failed or was skipped has ended too: `handled` counts it whole, so the batch's
// share done only grows, while `received` holds only the bytes that came.
export function batchTransfer(batch) {
  const items = Array.isArray(batch && batch.items) ? batch.items : [];
  let total = 0;
  let received = 0;
  let endedBytes = 0;
  let saved = 0;
  let failed = 0;
  let ended = 0;
  let sized = true;
  for (const item of items) {
    const size = item && item.file && typeof item.file.size_bytes === 'number' ? item.file.size_bytes : null;
    if (size === null) sized = false;
    else total += size;
    if (item.download_status === 'saved') {
      saved++;
      received += size ?? (typeof item.received_bytes === 'number' ? item.received_bytes : 0);
    } else if (item.download_status === 'failed' || item.download_status === 'skipped') {
      ended++;
      if (item.download_status === 'failed') failed++;
      endedBytes += size ?? 0;
    } else if (typeof item.received_bytes === 'number') {
      received += item.received_bytes;
    }
  }
  return { received, handled: received + endedBytes, total: sized ? total : null, saved, failed, ended, count: items.length,
    channel: batch.transport === 'wifi' ? 'wifi' : 'bluetooth' };
}

export function batchTransferView(batch, meter, now = Date.now()) {
  const p = batchTransfer(batch);
  const parts = [t('recorder.transfer.over', { channel: t(`recorder.transfer.channel.${p.channel}`) }), t('recorder.transfer.files', { done: p.saved, n: p.count })];
  if (p.failed) parts.push(t('recorder.transfer.failedCount', { n: p.failed }));
  // With a recording ended unreceived the bytes that came are no share of the batch: the bar says
  // how far the batch has come.
  parts.push(p.ended ? t('recorder.transfer.bytes', { got: formatBytes(p.received) }) : bytesLine(p.received, p.total));
  if (batch.status === 'running' && meter) {
    const speed = meter.sample(batch.id, p.received, now);
    if (speed !== null && speed > 0) parts.push(t('recorder.transfer.speed', { rate: formatBytes(speed) }));
  }
  return h('div', { class: 'recorder-batch-transfer', dataset: { channel: p.channel } },
    h('span', { class: 'memo-meta recorder-batch-bytes', text: parts.join(' · ') }),
    progressBar('', p.handled, p.total));
}

// One recording's own bytes in a batch: what arrived of it while it is received, else its size.
export function itemBytesText(item) {
  const size = item && item.file && typeof item.file.size_bytes === 'number' ? item.file.size_bytes : null;
  if (item && item.download_status === 'running') {
    const total = typeof item.total_bytes === 'number' && item.total_bytes > 0 ? item.total_bytes : size;
    return bytesLine(item.received_bytes, total);
  }
  return size === null ? '' : formatBytes(size);
}

// The recorder's firmware update inside the Recorder view: the installed and the offered version,
// why an update cannot start (in words), the transfer's progress, and an update left unsettled by a
// crash, which keeps other recorder work paused until it is checked. Everything comes from the
// upgrade's status snapshot of `voice_firmware_upgrade`; the page polls it while work runs.
import { invoke, listen, shellOp } from '../bridge.js';
import { formatBytes } from '../format.js';
import { KEYS, t } from '../i18n.js';
import { clearState, confirmDialog, h, showState } from '../ui.js';

export const PHASES = ['idle', 'analyzing', 'ready', 'blocked', 'failed', 'canceled', 'preparing', 'transferring', 'staged_ack',
  'finalizing', 'awaiting_verification', 'verifying', 'succeeded', 'recovered_unverified', 'uncertain'];
const RUNNING = new Set(['analyzing', 'preparing', 'transferring', 'staged_ack', 'finalizing', 'verifying']);
const UNSETTLED = new Set(['uncertain', 'awaiting_verification']);
const SETTLED = new Set(['failed', 'canceled', 'succeeded', 'recovered_unverified']);
const POLL_MS = 1000;

// A code of the upgrade in the page's words; one the page does not know reads as a plain failure.
export function codeText(code) {
  const key = `firmware.code.${code}`;
  return typeof code === 'string' && KEYS.includes(key) ? t(key) : t('firmware.code.other');
}

function errorCode(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return '';
}

export function createFirmware() {
  const heading = h('h3', { id: 'firmware-heading' });
  const facts = h('dl', { class: 'recorder-facts', id: 'firmware-facts' });
  const phase = h('p', { class: 'firmware-phase', id: 'firmware-phase', 'aria-live': 'polite' });
  const blocker = h('p', { class: 'inline-state firmware-blocker', id: 'firmware-blocker', hidden: true });
  const bar = h('progress', { id: 'firmware-progress', max: '1', value: '0' });
  const barText = h('span', { class: 'memo-meta', id: 'firmware-progress-text' });
  const progress = h('div', { class: 'firmware-progress', id: 'firmware-progress-box', hidden: true }, bar, barText);
  const recoveryText = h('p', { id: 'firmware-recovery-text' });
  const verify = h('button', { type: 'button', class: 'button', id: 'firmware-verify' });
  // The recorder may ask for its binding key when the check reconnects it; the key goes only into that call.
  const keyLabel = h('label', { for: 'firmware-key' });
  const key = h('input', { id: 'firmware-key', class: 'input', type: 'password', autocomplete: 'off', maxlength: '16' });
  const recovery = h('div', { class: 'firmware-recovery', id: 'firmware-recovery', role: 'status', hidden: true }, recoveryText,
    h('div', { class: 'firmware-controls' }, keyLabel, key, verify));
  const choose = h('button', { type: 'button', class: 'button ghost', id: 'firmware-choose' });
  const start = h('button', { type: 'button', class: 'button', id: 'firmware-start' });
  const cancel = h('button', { type: 'button', class: 'button ghost', id: 'firmware-cancel' });
  const reset = h('button', { type: 'button', class: 'button ghost', id: 'firmware-reset' });
  const controls = h('div', { class: 'firmware-controls' }, choose, start, cancel, reset);
  const status = h('p', { class: 'inline-state', id: 'firmware-status', hidden: true });
  const element = h('section', { class: 'recorder-firmware', id: 'recorder-firmware', 'aria-labelledby': 'firmware-heading' },
    heading, facts, phase, blocker, progress, recovery, controls, status);

  let snapshot = null;
  let busy = false;
  let timer = null;
  let shown = false;

  function take(next) {
    if (!next || typeof next !== 'object' || !next.job || typeof next.job !== 'object') return;
    if (snapshot && typeof snapshot.revision === 'number' && typeof next.revision === 'number' &&
        next.revision < snapshot.revision) return;
    snapshot = next;
    render();
  }

  function showRefusal(e) {
    status.textContent = codeText(errorCode(e));
    status.dataset.state = 'error';
    status.setAttribute('role', 'alert');
    status.hidden = false;
  }

  async function act(action, body = {}) {
    busy = true;
    clearState(status);
    render();
    // A run and a check answer only when they end; their progress is read from snapshots meanwhile.
    const watch = action === 'start' || action === 'verify' ? setInterval(() => { void refresh(); }, POLL_MS / 4) : null;
    try {
      take(await invoke('voice_firmware_upgrade', { action, body }));
      return true;
    } catch (e) {
      showRefusal(e);
      return false;
    } finally {
      if (watch) clearInterval(watch);
      busy = false;
      render();
    }
  }

  async function refresh() {
    try {
      take(await invoke('voice_firmware_upgrade', { action: 'snapshot', body: {} }));
    } catch (e) {
      showRefusal(e);
    }
  }

  // Polls while the upgrade works on its own; stops once the job rests.
  function schedule() {
    const running = snapshot && RUNNING.has(snapshot.job.phase);
    if (running && shown && !timer) {
      timer = setTimeout(async () => {
        timer = null;
        await refresh();
        schedule();
      }, POLL_MS);
    }
  }

  function fact(label, value) {
    return [h('dt', { text: label }), h('dd', { text: value })];
  }

  function render() {
    const s = snapshot || { job: { phase: 'idle' }, device: {} };
    const job = s.job || {};
    const device = s.device || {};
    const p = PHASES.includes(job.phase) ? job.phase : 'idle';
    const installed = typeof device.firmware_version === 'string' && device.firmware_version ? device.firmware_version : t('recorder.unknown');
    const rows = fact(t('firmware.installed'), installed);
    const analysed = s.analysis !== null && s.analysis !== undefined;
    if (typeof job.expected_version === 'string' && (analysed || p !== 'idle')) rows.push(...fact(t('firmware.offered'), job.expected_version));
    if (typeof job.verified_version === 'string' && job.verified_version) rows.push(...fact(t('firmware.checked'), job.verified_version));
    facts.replaceChildren(...rows);
    phase.textContent = t(`firmware.phase.${p}`);
    element.dataset.phase = p;

    // Why the update cannot start, or why it stopped.
    const reason = p === 'blocked' ? job.blocker : (p === 'failed' || p === 'uncertain') ? job.error : null;
    if (typeof reason === 'string' && reason) showState(blocker, codeText(reason), p === 'blocked' ? 'pending' : 'error');
    else clearState(blocker);

    const total = typeof job.total_bytes === 'number' ? job.total_bytes : 0;
    const done = typeof job.transferred_bytes === 'number' ? Math.min(job.transferred_bytes, total) : 0;
    progress.hidden = !(['preparing', 'transferring', 'staged_ack', 'finalizing'].includes(p) && total > 0);
    bar.max = total || 1;
    bar.value = done;
    barText.textContent = t('firmware.sent', { done: formatBytes(done), total: formatBytes(total) });

    recovery.hidden = !UNSETTLED.has(p) && p !== 'verifying';
    recoveryText.textContent = p === 'uncertain' ? t('firmware.uncertain') : t('firmware.awaiting');
    verify.disabled = busy || p === 'verifying';
    key.disabled = busy;

    const unsettled = UNSETTLED.has(p) || RUNNING.has(p);
    choose.disabled = busy || unsettled;
    start.hidden = p !== 'ready' && p !== 'blocked';
    start.disabled = busy || p !== 'ready';
    cancel.hidden = !(job.can_cancel === true && ['analyzing', 'ready', 'blocked'].includes(p));
    cancel.disabled = busy;
    reset.hidden = !SETTLED.has(p);
    reset.disabled = busy;
    schedule();
  }

  function relabel() {
    heading.textContent = t('firmware.heading');
    choose.textContent = t('firmware.choose');
    start.textContent = t('firmware.start');
    cancel.textContent = t('firmware.cancel');
    reset.textContent = t('firmware.reset');
    verify.textContent = t('firmware.verify');
    keyLabel.textContent = t('firmware.key');
    render();
  }

  choose.addEventListener('click', async () => {
    let path;
    try {
      path = await shellOp('dialog', 'open', { title: t('firmware.dialog') });
    } catch (e) {
      showRefusal(e);
      return;
    }
    if (typeof path !== 'string' || !path) return;
    await act('preflight', { path, transport: 'ble' });
  });

  start.addEventListener('click', async () => {
    const job = (snapshot && snapshot.job) || {};
    const sure = await confirmDialog(t('firmware.confirm', { version: String(job.expected_version || '') }), t('firmware.start'));
    if (!sure) return;
    // The confirmation names the job, recorder and session it was given for; a later change makes it
    // stale. The standard receiver is the one whose completion the check can prove.
    await act('start', { target: 'mcu', receiver_profile: 'standard_actions', confirmed: true, transport: 'ble',
      job_id: job.id, device_id: job.device_id, session_id: job.session_id });
  });
  cancel.addEventListener('click', () => act('cancel'));
  reset.addEventListener('click', () => act('reset'));
  verify.addEventListener('click', () => {
    const typed = key.value;
    key.value = '';
    return act('verify', typed ? { binding_key: typed } : {});
  });

  // The recorder's own changes (connected, busy, its version) change what the upgrade offers.
  let pendingRefresh = null;
  listen('recorder-state', () => {
    if (!shown || busy || pendingRefresh) return;
    pendingRefresh = setTimeout(async () => {
      pendingRefresh = null;
      await refresh();
    }, 300);
  });

  async function show() {
    shown = true;
    await refresh();
  }

  relabel();
  return { element, show, relabel };
}

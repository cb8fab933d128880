// The recorder's firmware update inside the Recorder view: the installed and the offered version,
// why an update cannot start (in words), the transfer's progress, and an update left unsettled by a
// crash, which keeps other recorder work paused until it is checked. A factory package can also go
// over the USB cable: the page then lists the recorders on USB, asks for the use of the chosen one
// and writes through it. Everything comes from the upgrade's status snapshot of
// `voice_firmware_upgrade`; the page polls it while work runs, and while it waits for a USB
// recorder (plugging one in sends no event).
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

// The version an update offers, shown only for a package the program recognised as firmware: the
// job names the one version this build installs, which a file of another kind does not offer.
const PACKAGE_ROLES = new Set(['ota_image', 'filesystem_image', 'factory_flash_container']);
export function offeredVersion(s) {
  const job = (s && s.job) || {};
  if (typeof job.expected_version !== 'string' || !job.expected_version) return '';
  const analysis = s.analysis;
  if (analysis !== null && analysis !== undefined) {
    const recognised = typeof analysis === 'object' && PACKAGE_ROLES.has(analysis.role) && job.blocker !== 'unrecognized_package';
    return recognised ? job.expected_version : '';
  }
  // An update restored after a restart has no analysis: once its write began, it offered the version.
  return PHASES.indexOf(job.phase) >= PHASES.indexOf('preparing') ? job.expected_version : '';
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
  // How the firmware goes to the recorder: over Bluetooth, or over the cable for a package that carries the USB images.
  const transportLabel = h('span', { class: 'memo-meta', id: 'firmware-transport-label' });
  const viaBle = h('button', { type: 'button', class: 'button ghost', id: 'firmware-transport-ble', 'aria-pressed': 'true' });
  const viaUsb = h('button', { type: 'button', class: 'button ghost', id: 'firmware-transport-usb', 'aria-pressed': 'false' });
  const transport = h('div', { class: 'firmware-controls firmware-transport', id: 'firmware-transport', role: 'group',
    'aria-labelledby': 'firmware-transport-label', hidden: true }, transportLabel, viaBle, viaUsb);
  const usbHeading = h('p', { class: 'memo-meta', id: 'firmware-usb-heading' });
  const usbDevices = h('ul', { class: 'firmware-usb-devices', id: 'firmware-usb-devices', 'aria-labelledby': 'firmware-usb-heading' });
  const authorize = h('button', { type: 'button', class: 'button', id: 'firmware-usb-authorize', hidden: true });
  const usbBox = h('div', { class: 'firmware-usb', id: 'firmware-usb', hidden: true }, usbHeading, usbDevices,
    h('div', { class: 'firmware-controls' }, authorize));
  const element = h('section', { class: 'recorder-firmware', id: 'recorder-firmware', 'aria-labelledby': 'firmware-heading' },
    heading, facts, phase, blocker, transport, usbBox, progress, recovery, controls, status);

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

  // Polls while the upgrade works on its own, and while a USB job waits for its recorder; stops once the job rests.
  function schedule() {
    const running = snapshot && RUNNING.has(snapshot.job.phase);
    const usbWaiting = snapshot && usbJob(snapshot.job) && ['ready', 'blocked'].includes(snapshot.job.phase);
    if ((running || usbWaiting) && shown && !timer && !busy) {
      timer = setTimeout(async () => {
        timer = null;
        await refresh();
        schedule();
      }, POLL_MS);
    }
  }

  function usbJob(job) {
    return !!job && job.transport === 'usb_adfu';
  }

  // The recorders on USB, each chosen with its button; the chosen one marked.
  function renderUsb(s, p) {
    const usb = s.usb && typeof s.usb === 'object' ? s.usb : {};
    const list = Array.isArray(usb.devices) ? usb.devices.filter((d) => d && typeof d.id === 'string') : [];
    const selected = typeof usb.selected_device_id === 'string' ? usb.selected_device_id : '';
    const waiting = p === 'ready' || p === 'blocked';
    usbHeading.textContent = t('firmware.usb.devices');
    const items = list.map((d, i) => {
      const chosen = d.id === selected;
      const label = list.length > 1 ? t('firmware.usb.deviceNumbered', { n: i + 1 }) : t('firmware.usb.device');
      const pick = h('button', { type: 'button', class: 'button ghost', 'aria-pressed': chosen ? 'true' : 'false', text: label });
      pick.disabled = busy || !waiting;
      // Choosing the chosen recorder again would only start its session anew.
      pick.addEventListener('click', () => !chosen && act('select_usb_device', { device_id: d.id }));
      return h('li', {}, pick, chosen ? h('span', { class: 'memo-meta', text: t('firmware.usb.chosen') }) : null);
    });
    if (items.length === 0) items.push(h('li', { class: 'memo-meta', text: t('firmware.usb.none') }));
    usbDevices.replaceChildren(...items);
    // Access is asked for once a recorder is chosen and until the system has handed it over.
    const handedOver = usb.authorization === 'attached' || usb.authorization === 'open';
    authorize.hidden = !(waiting && selected && !handedOver);
    authorize.disabled = busy || usb.reason === 'usb_provisioning_required';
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
    const offered = offeredVersion(s);
    if (offered) rows.push(...fact(t('firmware.offered'), offered));
    if (typeof job.verified_version === 'string' && job.verified_version) rows.push(...fact(t('firmware.checked'), job.verified_version));
    // A write over the cable is proven by reading the recorder's flash back.
    if (job.verification === 'usb_readback_verified') rows.push(...fact(t('firmware.usb.checkedLabel'), t('firmware.usb.readBack')));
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

    // The cable is offered for a factory package, the only kind that carries the USB images.
    const usb = usbJob(job);
    const role = s.analysis && typeof s.analysis === 'object' ? s.analysis.role : '';
    const choosing = ['ready', 'blocked', 'failed', 'canceled'].includes(p);
    transport.hidden = !choosing || !(usb || role === 'factory_flash_container');
    viaBle.setAttribute('aria-pressed', usb ? 'false' : 'true');
    viaUsb.setAttribute('aria-pressed', usb ? 'true' : 'false');
    viaBle.disabled = busy || unsettled;
    viaUsb.disabled = busy || unsettled;
    usbBox.hidden = !usb || !['ready', 'blocked'].includes(p);
    if (usb) renderUsb(s, p);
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
    transportLabel.textContent = t('firmware.transport');
    viaBle.textContent = t('firmware.transport.ble');
    viaUsb.textContent = t('firmware.transport.usb');
    authorize.textContent = t('firmware.usb.authorize');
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
    await act('preflight', { path, transport: usbJob(snapshot && snapshot.job) ? 'usb_adfu' : 'ble' });
  });

  start.addEventListener('click', async () => {
    const job = (snapshot && snapshot.job) || {};
    if (usbJob(job)) {
      // Over the cable the person confirms the recorder stays idle and plugged in, and the computer on power.
      const sure = await confirmDialog(t('firmware.usb.confirm', { version: String(job.expected_version || '') }), t('firmware.start'));
      if (!sure) return;
      await act('start', { target: 'mcu', receiver_profile: 'usb_app_only', transport: 'usb_adfu', confirmed: true,
        usb_idle_confirmed: true, usb_power_confirmed: true, job_id: job.id, device_id: job.device_id, session_id: job.session_id });
      return;
    }
    const sure = await confirmDialog(t('firmware.confirm', { version: String(job.expected_version || '') }), t('firmware.start'));
    if (!sure) return;
    // The confirmation names the job, recorder and session it was given for; a later change makes it
    // stale. The standard receiver is the one whose completion the check can prove.
    await act('start', { target: 'mcu', receiver_profile: 'standard_actions', confirmed: true, transport: 'ble',
      job_id: job.id, device_id: job.device_id, session_id: job.session_id });
  });
  // The chosen transport's button stays as it is: choosing it again would analyse the package anew.
  viaBle.addEventListener('click', () => usbJob(snapshot && snapshot.job) && act('select_transport', { transport: 'ble' }));
  viaUsb.addEventListener('click', () => !usbJob(snapshot && snapshot.job) && act('select_transport', { transport: 'usb_adfu' }));
  authorize.addEventListener('click', () => act('usb_authorize'));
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

// Settings → updates and crash reports: the check for a newer version with its offer, the
// download's progress and the restart that installs it; and the crash reports waiting to be sent,
// sent only when the user asks. A required update is announced as such; an offered one gets its
// notice once (the program remembers that it was shown). Every word the program answers is
// mapped to a text of the page.
import { api, invoke, listen } from '../bridge.js';
import { t } from '../i18n.js';
import { clearState, h, sayState, showState } from '../ui.js';

const STATES = ['idle', 'checking', 'up_to_date', 'available', 'downloading', 'verifying', 'ready', 'waiting',
  'recovering', 'succeeded', 'cancelled', 'failed'];
const ERRORS = ['update_candidate_missing', 'update_helper_missing', 'update_install_blocked', 'update_state_unavailable',
  'update_download_failed', 'update_install_failed', 'update_platform_unsupported', 'update_preferences_invalid'];

// The status line's words. A check that failed because this build names no update service, or
// because the service could not be reached, says that, not that an update did not complete.
const UNREACHABLE = ['update_service_timeout', 'update_service_unavailable'];
export function updateLineKey(status) {
  const word = status && STATES.includes(status.state) ? status.state : 'idle';
  if (word === 'failed' && status.error_code === 'quarrix_configuration_invalid') return 'updates.notInBuild';
  if (word === 'failed' && UNREACHABLE.includes(status.error_code)) return 'updates.unreachable';
  return `updates.state.${word}`;
}

function codeOf(e) {
  const text = typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : '';
  return ERRORS.includes(text) ? text : 'other';
}

export function createUpdatesPanel() {
  const heading = h('h3', { id: 'updates-heading' });
  const line = h('p', { id: 'updates-status', 'data-state': 'pending' });
  const required = h('p', { class: 'update-required', id: 'updates-required', role: 'status', hidden: true });
  const notice = h('div', { class: 'update-notice', id: 'updates-notice', role: 'status', hidden: true });
  const noticeText = h('p', { id: 'updates-notice-text' });
  const noticeNotes = h('p', { class: 'muted', id: 'updates-notice-notes', hidden: true });
  const noticeLater = h('button', { type: 'button', class: 'button', id: 'updates-notice-later' });
  notice.append(noticeText, noticeNotes, h('div', { class: 'button-row' }, noticeLater));
  const progress = h('progress', { id: 'updates-progress', max: 1, hidden: true });
  const check = h('button', { type: 'button', class: 'button', id: 'updates-check' });
  const install = h('button', { type: 'button', class: 'button', id: 'updates-prepare', hidden: true });
  // A downloaded update is installed, or its download stopped, when the person says so; the
  // hand-over to the update helper that waits for the restart can be stopped too.
  const installNow = h('button', { type: 'button', class: 'button primary', id: 'updates-install', hidden: true });
  const cancel = h('button', { type: 'button', class: 'button', id: 'updates-cancel', hidden: true });
  const stopHandoff = h('button', { type: 'button', class: 'button', id: 'updates-stop', hidden: true });
  const auto = h('input', { type: 'checkbox', id: 'updates-auto' });
  const autoLabel = h('label', { for: 'updates-auto' });
  const restart = h('div', { class: 'button-row', id: 'updates-restart', hidden: true });
  const restartText = h('p', { id: 'updates-restart-text' });
  const restartNow = h('button', { type: 'button', class: 'button', id: 'updates-restart-now' });
  const restartLater = h('button', { type: 'button', class: 'button', id: 'updates-restart-later' });
  restart.append(restartText, restartNow, restartLater);
  const state = h('p', { class: 'inline-state', id: 'updates-state', hidden: true, 'aria-live': 'polite' });
  const crashHeading = h('h4', { id: 'crash-heading' });
  const crashIntro = h('p', { class: 'muted', id: 'crash-intro' });
  const crashWaiting = h('p', { id: 'crash-waiting', hidden: true });
  const crashSend = h('button', { type: 'button', class: 'button', id: 'crash-send' });
  const crashState = h('p', { class: 'inline-state', id: 'crash-state', hidden: true, 'aria-live': 'polite' });
  const section = h('section', { class: 'panel settings', id: 'settings-updates' }, heading, line, required, notice, progress,
    h('div', { class: 'field check' }, auto, autoLabel),
    h('div', { class: 'button-row' }, check, install, installNow, cancel, stopHandoff), restart, state, crashHeading, crashIntro,
    crashWaiting, h('div', { class: 'button-row' }, crashSend), crashState);
  let status = null;
  let request = null;
  let crash = null;
  let crashQueued = null;  // reports waiting in the spool, as the program last counted them
  let noticeVersion = '';  // the offer whose notice is up, until the user puts it away
  // While the helper downloads and checks the update the status is read again every half second,
  // as often as the program reads the helper, so the bar moves; also for a while after the
  // preparation was asked for, until the helper's first report arrives.
  let followTimer = null;
  let followUntil = 0;

  const versionOf = (st) => (st && typeof st.target_version === 'string' && /^\d+\.\d+\.\d+$/.test(st.target_version)
    ? st.target_version : '');
  // What the user was shown goes back to the program; a report that fails changes nothing here.
  function report(action, version) {
    api('POST', 'updates/prompt', version ? { action, version } : { action }).catch(() => {});
  }

  function render() {
    heading.textContent = t('updates.heading');
    check.textContent = t('updates.check');
    install.textContent = t('updates.prepare');
    installNow.textContent = t('updates.installNow');
    cancel.textContent = t('updates.cancelDownload');
    stopHandoff.textContent = t('updates.stopHandoff');
    autoLabel.textContent = t('updates.auto');
    restartText.textContent = t(request && request.reason === 'quit' ? 'updates.restartQuit' : 'updates.restartAsk');
    noticeLater.textContent = t('updates.noticeLater');
    restartNow.textContent = t('updates.restartNow');
    restartLater.textContent = t('updates.restartLater');
    crashHeading.textContent = t('crash.heading');
    crashIntro.textContent = t('crash.intro');
    crashSend.textContent = t('crash.send');
    crashWaiting.hidden = crashQueued === null;
    if (crashQueued !== null) crashWaiting.textContent = crashQueued ? t('crash.waiting', { n: crashQueued }) : t('crash.noneWaiting');
    if (!status) {
      line.textContent = t('common.loading');
      return;
    }
    const word = STATES.includes(status.state) ? status.state : 'idle';
    line.dataset.state = word;
    const version = versionOf(status);
    const lineKey = updateLineKey(status);
    line.textContent = t(lineKey, { version, current: String(status.current_version || '') });
    const p = typeof status.progress === 'number' && status.progress >= 0 && status.progress <= 1 ? status.progress : null;
    progress.hidden = !(word === 'downloading' || word === 'verifying') || p === null;
    if (p !== null) progress.value = p;
    install.hidden = word !== 'available';
    installNow.hidden = word !== 'ready';
    cancel.hidden = !['downloading', 'verifying', 'ready'].includes(word);
    stopHandoff.hidden = word !== 'waiting';
    auto.checked = status.auto_update_enabled === true;
    required.hidden = !(status.forced === true && version);
    if (!required.hidden) required.textContent = t('updates.required', { version });
    notice.hidden = !noticeVersion || status.forced === true || word !== 'available';
    if (!notice.hidden) {
      noticeText.textContent = t('updates.noticeOffer', { version: noticeVersion });
      const notes = typeof status.release_notes === 'string' ? status.release_notes.trim() : '';
      noticeNotes.hidden = !notes;
      noticeNotes.textContent = notes.length > 600 ? `${notes.slice(0, 600)}…` : notes;
    }
    check.disabled = ['checking', 'downloading', 'verifying', 'waiting', 'recovering'].includes(word) || lineKey === 'updates.notInBuild';
    restart.hidden = !request;
    if (crash) showState(crashState, crash.uploaded ? t('crash.sent', { n: crash.uploaded }) : t('crash.none'));
    follow(word);
  }

  function follow(word) {
    const moving = ['checking', 'downloading', 'verifying', 'recovering'].includes(word) ||
      (word === 'available' && Date.now() < followUntil);
    if (!moving || !section.isConnected || section.offsetParent === null) {
      if (word !== 'available') followUntil = 0;
      return;
    }
    if (followTimer === null) followTimer = setTimeout(() => { followTimer = null; load(true); }, 500);
  }

  function fail(el, e) {
    showState(el, t(`updates.error.${codeOf(e)}`), 'error');
  }

  // A new offer's notice shows once: the program is told it was shown and claims it.
  function noteOffer() {
    const version = versionOf(status);
    if (!status || status.notice_pending !== true || !version || version === noticeVersion) return;
    noticeVersion = version;
    report('shown', version);
    api('POST', 'updates/notice', { version }).catch(() => {});
  }

  async function run(work) {
    clearState(state);
    try {
      status = await work();
      noteOffer();
    } catch (e) {
      fail(state, e);
    }
    render();
  }

  // The install waits while a recording or its processing runs: the program answers the status
  // with what holds it, which the page says in one sentence.
  installNow.addEventListener('click', () => run(async () => {
    const st = await api('POST', 'updates/install', { safe_point: true });
    const held = st && Array.isArray(st.blocked_reasons) && st.blocked_reasons.length > 0;
    if (held) sayState(state, 'updates.installHeld', undefined, 'unavailable');
    return st;
  }));
  cancel.addEventListener('click', () => run(() => api('POST', 'updates/cancel', {})));
  stopHandoff.addEventListener('click', async () => {
    stopHandoff.disabled = true;
    clearState(state);
    try {
      await invoke('voice_update_handoff_stop', {});
    } catch (e) {
      fail(state, e);
    }
    stopHandoff.disabled = false;
    load(true);
  });
  // The switch shows what the program kept: a refusal puts it back as it was.
  auto.addEventListener('change', () => {
    const wanted = auto.checked;
    auto.disabled = true;
    run(() => api('POST', 'updates/preferences', { auto_update_enabled: wanted })).finally(() => { auto.disabled = false; });
  });

  noticeLater.addEventListener('click', () => {
    if (noticeVersion && !(status && status.forced === true)) report('dismissed', noticeVersion);
    noticeVersion = '';
    render();
  });

  check.addEventListener('click', () => run(() => api('POST', 'updates/check', {})));
  install.addEventListener('click', () => run(async () => {
    const st = await api('POST', 'updates/prepare', {});
    followUntil = Date.now() + 30000;
    return st;
  }));
  async function answer(approved) {
    const r = request;
    request = null;
    render();
    if (!r) return;
    try {
      await invoke('voice_update_restart_ack', { requestId: r.request_id, operationId: r.operation_id, approved });
    } catch (e) {
      fail(state, e);
    }
    load();
  }
  restartNow.addEventListener('click', () => answer(true));
  restartLater.addEventListener('click', () => answer(false));
  listen('vesperlyn:update-restart-requested', (event) => {
    const payload = event;
    if (payload && typeof payload.request_id === 'string' && typeof payload.operation_id === 'string') {
      request = payload;
      render();
      report('shown', versionOf(status));
      // The request moved the status on to waiting for the restart; the line says so.
      load(true);
    }
  });
  crashSend.addEventListener('click', async () => {
    crashSend.disabled = true;
    clearState(crashState);
    try {
      const r = await invoke('voice_quarrix_crash_upload', {});
      crash = { uploaded: Number.isInteger(r && r.uploaded_reports) ? r.uploaded_reports : 0 };
      if (Number.isInteger(r && r.queued_reports)) crashQueued = r.queued_reports;
    } catch {
      crash = null;
      sayState(crashState, 'crash.failed', undefined, 'error');
    }
    crashSend.disabled = false;
    render();
  });

  async function loadCrashCount() {
    try {
      const r = await invoke('voice_quarrix_crash_status', {});
      crashQueued = Number.isInteger(r && r.queued_reports) ? r.queued_reports : null;
    } catch {
      crashQueued = null;
    }
  }

  // `following`: a re-read while the download runs, which leaves the crash reports alone.
  async function load(following = false) {
    const counted = following ? null : loadCrashCount();
    try {
      status = await api('GET', 'updates/status');
      noteOffer();
    } catch (e) {
      fail(state, e);
    }
    if (counted) await counted;
    render();
  }

  render();
  return { section, load, relabel: render };
}

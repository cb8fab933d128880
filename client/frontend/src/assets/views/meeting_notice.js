// The meeting notice (the window "meeting-notice", page index.html?meeting-notice): which meeting
// application is using the microphone, with Record and Not now. The program decides what is
// offered and sends it as "meeting-notice-state"; the page says when it is ready, asks for the size
// it needs, and answers with the person's choice. The main window's side (hand-over) is
// `takeMeetingHandoff`: it starts the recording and tells the program how that went.
import { invoke, listen } from '../bridge.js';
import { t } from '../i18n.js';
import { h } from '../ui.js';

const NAMES = {
  zoom: 'Zoom', teams: 'Microsoft Teams', 'google-meet': 'Google Meet', webex: 'Webex', slack: 'Slack', discord: 'Discord',
};

export function isMeetingNotice(search = location.search) {
  return new URLSearchParams(search).has('meeting-notice');
}

// The name the notice gives the offered application: the one the system reported, else ours.
export function meetingAppName(view) {
  if (!view || typeof view.app !== 'string') return '';
  if (typeof view.app_name === 'string' && view.app_name.trim()) return view.app_name;
  if (view.app === 'browser') return t('meeting.browser');
  return NAMES[view.app] || view.app;
}

const send = (action, body) => invoke('voice_recording', { action, body });

export function runMeetingNotice() {
  document.documentElement.classList.add('meeting-notice-page');
  const title = h('p', { class: 'meeting-title', id: 'meeting-title' });
  const ask = h('p', { class: 'muted', id: 'meeting-ask' });
  const record = h('button', { type: 'button', class: 'button primary', id: 'meeting-record' });
  const later = h('button', { type: 'button', class: 'button', id: 'meeting-dismiss' });
  const box = h('section', { class: 'meeting-notice', id: 'meeting-notice', 'aria-live': 'polite' },
    title, ask, h('div', { class: 'dialog-actions' }, later, record));
  document.body.replaceChildren(box);
  let view = { app: null, app_name: null, operation_id: null, replacing: false, busy: false, starting: false };
  let askedHeight = 0;

  function render() {
    const offered = typeof view.app === 'string';
    box.hidden = !offered;
    title.textContent = offered ? t('meeting.title', { app: meetingAppName(view) }) : '';
    ask.textContent = !offered ? '' : view.starting ? t('meeting.starting')
      : view.replacing ? t('meeting.replacing') : t('meeting.ask');
    record.textContent = t('meeting.record');
    later.textContent = t('meeting.later');
    // One recording at a time: while one runs, or this one is being started, only Not now is offered.
    record.disabled = !offered || view.starting || view.replacing || view.busy;
    later.disabled = !offered || view.starting;
    document.title = t('meeting.window');
    // The window follows what the notice needs (the program keeps it within its limits).
    const height = Math.ceil(box.getBoundingClientRect().height + 16);
    if (offered && height > 0 && height !== askedHeight) {
      askedHeight = height;
      send('meeting-notice-size', { height }).catch(() => {});
    }
  }
  function take(next) {
    if (next && typeof next === 'object') view = next;
    render();
  }
  const choose = (action) => send('meeting-notice-action', { action, operation_id: view.operation_id }).catch(() => {});
  record.addEventListener('click', () => choose('start'));
  later.addEventListener('click', () => choose('dismiss'));
  listen('meeting-notice-state', take);
  render();
  // Ready once the page can show an offer: nothing is offered before.
  send('meeting-notice-state', null).then(take, () => {}).finally(() => {
    send('meeting-notice-ready', { ready: true }).catch(() => {});
  });
  return { relabel: render };
}

// Main window: the person chose Record on the notice. The recording of that meeting starts here,
// and the program learns whether it did, so the notice either goes or offers it again.
export function takeMeetingHandoff({ showRecord, onError }) {
  listen('meeting-notice-action', async (payload) => {
    if (!payload || payload.action !== 'start') return;
    const operationId = typeof payload.operation_id === 'string' ? payload.operation_id : null;
    showRecord();
    let ok = false;
    try {
      const offered = await send('meeting-notice-state', null).catch(() => null);
      const meeting = offered && typeof offered.app === 'string' ? offered.app : '';
      // The recorder starts only once it knows the audio devices; a notice chosen right after
      // launch waits for the first device reading rather than being refused for want of it.
      await send('devices', null).catch(() => null);
      await send('start', { meeting, return_session_id: true });
      ok = true;
    } catch (error) {
      onError(error);
    }
    await send('meeting-notice-handoff-result', { operation_id: operationId, ok }).catch(() => {});
  });
}

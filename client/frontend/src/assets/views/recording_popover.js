// The quick-recording popover (the window "recording-popover", page index.html?recording-popover):
// the recorder's state and time with Start, Pause or Resume and Stop, and a way to the main window,
// without bringing the main window up. It reads the state each time it opens and follows
// "recording-state"; it asks for the height it needs and hides itself when the main window comes.
import { errorText, invoke, listen } from '../bridge.js';
import { formatDuration } from '../format.js';
import { nativeText, t } from '../i18n.js';
import { h } from '../ui.js';
import { phaseText, standingError } from './record.js';

export function isRecordingPopover(search = location.search) {
  return new URLSearchParams(search).has('recording-popover');
}

const send = (action, body) => invoke('voice_recording', { action, body });
const RUNNING = new Set(['starting', 'recording', 'paused']);

export function runRecordingPopover() {
  document.documentElement.classList.add('recording-popover-page');
  const phase = h('p', { class: 'popover-phase', id: 'popover-phase', 'aria-live': 'polite' });
  const time = h('p', { class: 'popover-time', id: 'popover-time' });
  const problem = h('p', { class: 'popover-problem', id: 'popover-problem', role: 'alert' });
  const start = h('button', { type: 'button', class: 'button primary', id: 'popover-start' });
  const pause = h('button', { type: 'button', class: 'button', id: 'popover-pause' });
  const stop = h('button', { type: 'button', class: 'button stop', id: 'popover-stop' });
  const open = h('button', { type: 'button', class: 'button', id: 'popover-open' });
  const box = h('section', { class: 'recording-popover', id: 'recording-popover' },
    h('div', { class: 'popover-state' }, phase, time), problem,
    h('div', { class: 'popover-actions' }, start, pause, stop), h('div', { class: 'popover-footer' }, open));
  document.body.replaceChildren(box);
  let snap = { phase: 'idle', seconds: 0 };
  let failure = '';
  let busy = false;
  let askedHeight = 0;

  function render() {
    const ph = typeof snap.phase === 'string' ? snap.phase : 'idle';
    const running = RUNNING.has(ph);
    document.title = t('popover.window');
    phase.textContent = phaseText(ph);
    time.textContent = running ? formatDuration(typeof snap.seconds === 'number' ? snap.seconds : 0) || '0:00' : '';
    time.hidden = !running;
    // The recorder's own words for what went wrong, never a code: a code without words is left out.
    const said = failure || standingError(snap);
    problem.textContent = said ? nativeText(said) : '';
    problem.hidden = !said;
    start.textContent = t('record.start');
    pause.textContent = t(ph === 'paused' ? 'record.resume' : 'record.pause');
    stop.textContent = t(ph === 'save_failed' ? 'record.retrySave' : 'record.stop');
    open.textContent = t('popover.open');
    start.hidden = running || ph === 'saving' || ph === 'save_failed';
    pause.hidden = !running;
    stop.hidden = !running && ph !== 'save_failed';
    start.disabled = busy;
    pause.disabled = busy || ph === 'starting';
    stop.disabled = busy || ph === 'starting';
    // The window follows what the panel needs (the program keeps it within its limits).
    const height = Math.ceil(box.getBoundingClientRect().height + 16);
    if (height > 0 && height !== askedHeight) {
      askedHeight = height;
      send('popover-size', { height }).catch(() => {});
    }
  }
  function take(next) {
    if (next && typeof next === 'object' && typeof next.phase === 'string') snap = next;
    render();
  }
  async function refresh() {
    try {
      take(await send('status', null));
    } catch (e) {
      failure = errorText(e);
      render();
    }
  }
  async function act(action, body) {
    busy = true;
    failure = '';
    render();
    try {
      // The action answers no state of the recorder: the popover reads it again.
      await send(action, body);
      await refresh();
    } catch (e) {
      failure = errorText(e);
    } finally {
      busy = false;
      render();
    }
  }
  start.addEventListener('click', async () => {
    // The recorder starts once it knows the audio devices: the reading is asked for first.
    await send('devices', null).catch(() => null);
    await act('start', { return_session_id: true });
  });
  pause.addEventListener('click', () => act(snap.phase === 'paused' ? 'resume' : 'pause', null));
  stop.addEventListener('click', () => act('stop', null));
  open.addEventListener('click', () => {
    send('show', null).catch(() => {});
    send('popover-hide', null).catch(() => {});
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') send('popover-hide', null).catch(() => {});
  });
  listen('recording-state', take);
  listen('recording-popover-open', () => { failure = ''; refresh(); });
  render();
  refresh();
  return { relabel: render };
}

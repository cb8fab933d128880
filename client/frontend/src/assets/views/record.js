// A new recording: the sources (microphone, system audio), start and stop, elapsed time and input
// levels, bookmarks and a note, the live transcript when it is on. All through voice_recording;
// the program's "recording-state" events drive what is shown.
import { api, errorText, invoke } from '../bridge.js';
import { isSaveError, recordingSessionId } from '../events.js';
import { catalogEntries } from './models.js';
import { formatDuration } from '../format.js';
import { knownNative, nativeText, t, valueText } from '../i18n.js';
import { clearState, h, sayState, showError, showState } from '../ui.js';

const LIVE_PHASES = new Set(['starting', 'recording', 'paused', 'saving']);
// What the recorder answers while it cannot list the audio devices.
const DEVICE_PROBLEMS = new Set(['device_query_failed', 'device_query_timeout']);
// How often a view that cannot list the devices asks again.
const DEVICE_RECHECK_MS = 3000;
// A recording whose save failed keeps its session and audio: it can be saved again or stopped,
// never replaced by a new one.
const HELD_PHASES = new Set([...LIVE_PHASES, 'save_failed']);
const PHASE_WORDS = {
  starting: 'record.phaseStarting', recording: 'record.phaseRecording', paused: 'record.phasePaused',
  saving: 'record.phaseSaving', save_failed: 'record.phaseSaveFailed',
};

// The recorder keeps the last error of a save until the next recording starts: once the phase is
// idle again, a save that failed was saved after all, so its error no longer stands. A failed
// save whose reason has no words of its own is said by the phase line alone, and no longer
// stands while it is saved again.
export function standingError(snap) {
  const error = snap && typeof snap.error === 'string' ? snap.error : '';
  if (!error) return '';
  const ph = typeof snap.phase === 'string' ? snap.phase : 'idle';
  if ((ph === 'save_failed' || ph === 'saving') && nativeText(error) === phaseText('save_failed')) return '';
  return !HELD_PHASES.has(ph) && isSaveError(error) ? '' : error;
}

// Why switching the live transcript on left it off, as a text key: the recorder answers an
// unchanged switch when the speech engine or the speech model is not on this computer.
export function liveMissingKey(catalog) {
  const speech = catalogEntries(catalog && catalog.speech);
  // Every speech entry says whether the speech engine is installed.
  const engine = speech.some((m) => m.runtime_ready === true);
  return speech.some((m) => m.downloaded === true) && !engine ? 'record.liveNeedsEngine' : 'record.liveNeedsModel';
}

// Why the cloud live transcript is off, as a text key ('' when live transcription is not chosen in
// the cloud): the model chosen for it cannot be used, it lacks the standing permission live sends
// need, or it had that permission and still did not start.
export function liveCloudKey(selection, config) {
  const r = selection && selection.resolved;
  if (!r || r.mode !== 'cloud') return '';
  if (r.available !== true) return 'record.liveCloudUnusable';
  const granted = config && config.authorization && config.authorization.transcription_live === true;
  const d = config && config.authorization_destinations && config.authorization_destinations.transcription_live;
  return granted && d && d.model_id === r.model_id ? 'record.liveCloudFailed' : 'record.liveCloudNeedsPermission';
}

// The refusals of the live switch that have a way on elsewhere: their words and where it is.
const LIVE_WAYS = { live_transcription_cloud_mid_session_unsupported: { key: 'record.liveCloud', href: '#/settings/cloud' } };

// The recorder's phase in words; one the page has no words for reads "Unknown", never the code.
export function phaseText(ph) {
  if (ph === 'idle') return t('record.idle');
  return PHASE_WORDS[ph] ? t(PHASE_WORDS[ph]) : valueText('phase', ph);
}

// Whether the note being typed still belongs to the recording of `snap`: a note is the running
// recording's, so it goes once that recording ends or another one starts.
export function noteBelongs(noteSession, snap) {
  const ph = snap && typeof snap.phase === 'string' ? snap.phase : 'idle';
  if (!HELD_PHASES.has(ph)) return false;
  const id = recordingSessionId(snap);
  return !noteSession || !id || id === noteSession;
}

// What the live panel says while it has no line, or below its lines: where the live work stands,
// in words (a failure's own words when the page has them, never a code).
export function liveStatusText(live, on) {
  const status = live ? live.status : '';
  if (status === 'error') {
    const error = live.error || '';
    return error && knownNative(error) ? nativeText(error) : t('record.liveStopped');
  }
  if (!on) return '';
  if (status === 'paused') return t('record.livePaused');
  if (status === 'listening') return t('record.liveListening');
  if (status === 'finished') return '';
  return t('common.loading');
}

// The live translation's phrases for the panel: the source line, its translation (or where the
// translation stands) and the provisional speaker label when there is one.
export function translationRows(doc) {
  const phrases = doc && Array.isArray(doc.segments) ? doc.segments : [];
  return phrases.filter((p) => p && typeof p === 'object' && typeof p.source_text === 'string' && p.source_text.trim())
    .map((p) => ({
      id: typeof p.id === 'string' ? p.id : '',
      source: p.source_text.trim(),
      text: typeof p.text === 'string' ? p.text.trim() : '',
      state: p.status === 'failed' ? 'failed' : typeof p.text === 'string' && p.text.trim() ? 'ready' : 'pending',
      speaker: typeof p.speaker === 'string' && /^[A-Za-z]$/.test(p.speaker) ? p.speaker : '',
      finalized: p.finalized === true,
    }));
}

export function createRecord({ store, openMemo }) {
  const root = document.getElementById('view-record');
  const heading = h('h2', { id: 'record-heading' });
  const micLabel = h('label', { for: 'record-mic' });
  const mic = h('select', { id: 'record-mic', class: 'select' });
  const sysBox = h('input', { type: 'checkbox', id: 'record-system' });
  const sysLabel = h('label', { for: 'record-system' });
  const start = h('button', { type: 'button', class: 'button primary big', id: 'record-start' });
  // Stop is the control a person looks for first while recording.
  const stop = h('button', { type: 'button', class: 'button stop big', id: 'record-stop' });
  const retry = h('button', { type: 'button', class: 'button primary big', id: 'record-retry', hidden: true });
  // The audio devices could not be read: no recording can start until they can, and this asks again.
  const devicesAgain = h('button', { type: 'button', class: 'button', id: 'record-devices-again', hidden: true });
  const pause = h('button', { type: 'button', class: 'button', id: 'record-pause' });
  const mark = h('button', { type: 'button', class: 'button', id: 'record-mark' });
  const elapsed = h('div', { class: 'elapsed', id: 'record-elapsed', role: 'timer', 'aria-live': 'off', text: '0:00' });
  const phase = h('p', { class: 'muted', id: 'record-phase' });
  // While a source's device has gone, its sound is not recorded: said until the device is back.
  const sourceLost = h('p', { class: 'inline-state', id: 'record-source-lost', hidden: true, 'aria-live': 'polite' });
  const meterMic = h('meter', { min: '0', max: '1', value: '0', id: 'record-level-mic' });
  const meterSys = h('meter', { min: '0', max: '1', value: '0', id: 'record-level-system' });
  const meterMicLabel = h('label', { for: 'record-level-mic' });
  const meterSysLabel = h('label', { for: 'record-level-system' });
  const levelsHeading = h('h3');
  const noteLabel = h('label', { for: 'record-note' });
  const note = h('textarea', { id: 'record-note', rows: '3', class: 'input' });
  const noteSave = h('button', { type: 'button', class: 'button' });
  const liveHeading = h('h3');
  const liveBox = h('input', { type: 'checkbox', id: 'record-live-on' });
  const liveBoxLabel = h('label', { for: 'record-live-on' });
  const live = h('ol', { class: 'live', 'aria-live': 'polite', id: 'record-live' });
  // Where the live work stands, below the lines it has shown.
  const liveStatus = h('p', { class: 'muted live-status', id: 'record-live-status', hidden: true });
  // The live translation beside the transcript, while the recording translates.
  const translationHeading = h('h3', { id: 'record-translation-heading' });
  const translation = h('ol', { class: 'live live-translation', 'aria-live': 'polite', id: 'record-translation' });
  const translationPanel = h('section', { class: 'panel', id: 'record-translation-panel', hidden: true }, translationHeading, translation);
  // Why the live transcript stayed off after it was switched on, with the way to Models.
  const liveWhy = h('p', { class: 'inline-state', id: 'record-live-why', hidden: true, 'aria-live': 'polite' });
  const status = h('p', { class: 'inline-state', id: 'record-state', hidden: true });

  root.append(
    heading,
    h('div', { class: 'record-grid' },
      h('section', { class: 'panel' },
        h('div', { class: 'field' }, micLabel, mic),
        h('div', { class: 'field check' }, sysBox, sysLabel),
        h('div', { class: 'record-controls' }, start, devicesAgain, retry, stop, pause, mark),
        elapsed, phase, sourceLost, status),
      h('section', { class: 'panel' }, levelsHeading,
        h('div', { class: 'meter-row' }, meterMicLabel, meterMic),
        h('div', { class: 'meter-row' }, meterSysLabel, meterSys),
        h('div', { class: 'field' }, noteLabel, note), noteSave)),
    h('section', { class: 'panel' }, h('div', { class: 'panel-head' }, liveHeading,
      h('div', { class: 'field check' }, liveBox, liveBoxLabel)), liveWhy, live, liveStatus),
    translationPanel);

  let devices = [];
  // Why the recorder cannot list the audio devices ("device_query_failed" or "device_query_timeout"),
  // or '' once it can: the recorder refuses every start meanwhile.
  let devicesProblem = '';
  let systemSupported = true;
  let chosen = false;
  let sessionId = '';
  // While the devices cannot be read and the view is shown, it asks again now and then, so that it
  // says recording can start once they are back without a press.
  let shown = false;
  let recheck = 0;
  function recheckLater() {
    clearTimeout(recheck);
    recheck = shown && devicesProblem ? setTimeout(() => loadDevices(), DEVICE_RECHECK_MS) : 0;
  }
  function relabel() {
    heading.textContent = t('record.heading');
    micLabel.textContent = t('record.microphone');
    sysLabel.textContent = t('record.systemAudio');
    start.textContent = `● ${t('record.start')}`;
    stop.textContent = `■ ${t('record.stop')}`;
    retry.textContent = t('record.retrySave');
    devicesAgain.textContent = t('record.devicesAgain');
    mark.textContent = t('record.mark');
    levelsHeading.textContent = t('record.levels');
    meterMicLabel.textContent = t('record.mic');
    meterSysLabel.textContent = t('record.system');
    noteLabel.textContent = t('record.note');
    noteSave.textContent = t('record.noteSave');
    liveHeading.textContent = t('record.live');
    liveBoxLabel.textContent = t('record.liveShow');
    translationHeading.textContent = t('record.liveTranslation');
    sayLiveWhy();
    renderDevices();
    render(store.state);
  }

  function renderDevices() {
    const value = mic.value || 'default';
    mic.replaceChildren(h('option', { value: 'default', text: t('record.micDefault') }),
      ...devices.map((d) => h('option', { value: d.id, text: d.name })),
      h('option', { value: 'off', text: t('record.micOff') }));
    mic.value = [...mic.options].some((o) => o.value === value) ? value : 'default';
  }

  // The device snapshot: {microphones: [{id, name, is_default}], outputs, system_audio_supported, …}.
  async function loadDevices(attempt = 0) {
    try {
      const reply = await invoke('voice_recording', { action: 'devices', body: null });
      const list = reply && Array.isArray(reply.microphones) ? reply.microphones : [];
      devices = list.filter((d) => d && typeof d === 'object' && typeof d.id === 'string')
        .map((d) => ({ id: d.id, name: String(d.name || d.id) }));
      systemSupported = !(reply && reply.system_audio_supported === false);
      devicesProblem = '';
      recheckLater();
      renderDevices();
      render(store.state);
    } catch (e) {
      // A query asked while a recording's own query still runs answers "stale": it is asked again
      // a little later, for the devices as they are now (that query ends within five seconds).
      if (attempt < 5 && errorText(e) === 'device_query_stale') {
        setTimeout(() => loadDevices(attempt + 1), 200 * 2 ** attempt);
        return;
      }
      if (DEVICE_PROBLEMS.has(errorText(e))) {
        devicesProblem = errorText(e);
        recheckLater();
        render(store.state);
        return;
      }
      showError(status, e);
    }
  }

  // The sources are recording preferences; the saved ones are shown until the person picks others.
  function takePreferences(prefs) {
    if (!prefs || typeof prefs !== 'object' || chosen) return;
    if (typeof prefs.microphone === 'string') {
      if (![...mic.options].some((o) => o.value === prefs.microphone)) {
        mic.append(h('option', { value: prefs.microphone, text: prefs.microphone }));
      }
      mic.value = prefs.microphone;
    }
    if (typeof prefs.system_audio === 'boolean') sysBox.checked = prefs.system_audio;
  }

  async function act(button, action, body) {
    button.disabled = true;
    try {
      // No action answers the recorder's state: its change comes as the "recording-state" event.
      const reply = await invoke('voice_recording', { action, body });
      clearState(status);
      return reply;
    } catch (e) {
      // A start the recorder refused for want of devices: the view says so until they are back.
      if (action === 'start' && DEVICE_PROBLEMS.has(errorText(e))) {
        devicesProblem = errorText(e);
        recheckLater();
        clearState(status);
        return null;
      }
      showError(status, e);
      return null;
    } finally {
      button.disabled = false;
      render(store.state);
    }
  }

  mic.addEventListener('change', () => { chosen = true; });
  sysBox.addEventListener('change', () => { chosen = true; });
  start.addEventListener('click', async () => {
    const saved = await act(start, 'preferences', { microphone: mic.value, system_audio: sysBox.checked && systemSupported });
    if (saved === null) return;
    chosen = false;
    const reply = await act(start, 'start', { return_session_id: true });
    if (reply && typeof reply.session_id === 'string') sessionId = reply.session_id;
  });
  // Stopping a recording whose save failed saves it again; either way the answer is the saved memo.
  async function stopAndOpen(button) {
    const reply = await act(button, 'stop', null);
    const id = reply && reply.id;
    if (typeof id === 'string') openMemo(id);
  }
  stop.addEventListener('click', () => stopAndOpen(stop));
  devicesAgain.addEventListener('click', async () => {
    devicesAgain.disabled = true;
    await loadDevices();
    devicesAgain.disabled = false;
  });
  retry.addEventListener('click', () => stopAndOpen(retry));
  pause.addEventListener('click', () => {
    const paused = store.state.recording && store.state.recording.phase === 'paused';
    act(pause, paused ? 'resume' : 'pause', null);
  });
  mark.addEventListener('click', async () => {
    const r = await act(mark, 'mark', null);
    if (r !== null) sayState(status, 'record.marked');
  });
  // The live transcript can be switched on and off while recording.
  let liveWhyKey = '';
  let liveWhyHref = '#/models';
  let liveWhySession = '';
  function sayLiveWhy() {
    if (!liveWhyKey) { clearState(liveWhy); return; }
    showState(liveWhy, t(liveWhyKey), 'unavailable');
    const settings = liveWhyHref.startsWith('#/settings');
    liveWhy.append(' ', h('a', { href: liveWhyHref, class: settings ? 'settings-link' : 'models-link',
      text: t(settings ? 'detail.openSettings' : 'detail.openModels') }));
  }
  // Why the live transcript stayed off, with the place where it can be set up: the cloud model
  // chosen for it first, then the speech model and engine of this computer.
  async function explainLiveOff(id) {
    const selection = await api('GET', 'cloud/selection?scope=global&role=transcription_live').catch(() => null);
    const cloud = selection && selection.resolved && selection.resolved.mode === 'cloud';
    const key = cloud ? liveCloudKey(selection, await api('GET', 'cloud/config').catch(() => null)) : '';
    if (key) {
      liveWhyKey = key;
      liveWhyHref = '#/settings/cloud';
    } else {
      liveWhyKey = liveMissingKey(await invoke('voice_model_catalog', {}).catch(() => null));
      liveWhyHref = '#/models';
    }
    liveWhySession = id;
    sayLiveWhy();
  }
  // The recording whose live transcript was asked for at its start and is off: said once.
  let explainedStart = '';
  liveBox.addEventListener('change', async () => {
    const snap = store.state.recording || {};
    const id = recordingSessionId(snap) || sessionId;
    const wanted = liveBox.checked;
    liveWhyKey = '';
    sayLiveWhy();
    liveBox.disabled = true;
    let control = null;
    try {
      control = await invoke('voice_recording', { action: 'live-transcription', body: { session_id: id, enabled: wanted } });
      clearState(status);
    } catch (e) {
      // A refusal with a way on is said beside the switch, with the link to that place.
      const way = LIVE_WAYS[errorText(e)];
      if (way) {
        liveWhyKey = way.key;
        liveWhyHref = way.href;
        liveWhySession = id;
        sayLiveWhy();
      } else {
        showError(status, e);
      }
    } finally {
      liveBox.disabled = false;
      render(store.state);
    }
    // Switched on again, the session goes on from the lines it had.
    if (wanted && control && typeof control === 'object' && control.enabled === true) loadLive();
    if (!wanted || !control || typeof control !== 'object' || control.enabled !== false) return;
    await explainLiveOff(id);
  });
  noteSave.addEventListener('click', () => {
    const seconds = store.state.recording && typeof store.state.recording.seconds === 'number' ? store.state.recording.seconds : 0;
    act(noteSave, 'update', { draft_note: note.value, draft_note_time: seconds });
  });

  let noteSession = '';
  let shownError = '';  // the recorder's error as the state line last said it
  function render(state) {
    const snap = state.recording || {};
    if (!noteBelongs(noteSession, snap)) note.value = '';
    const current = recordingSessionId(snap);
    noteSession = HELD_PHASES.has(snap.phase) ? current : '';
    if (!HELD_PHASES.has(snap.phase)) takePreferences(snap.preferences);
    const ph = typeof snap.phase === 'string' ? snap.phase : 'idle';
    const running = LIVE_PHASES.has(ph);
    const held = HELD_PHASES.has(ph);
    start.hidden = held;
    // Without devices the recorder refuses to start: Start is off and the line says why.
    const blocked = !held && devicesProblem !== '';
    start.disabled = blocked;
    devicesAgain.hidden = !blocked;
    retry.hidden = ph !== 'save_failed';
    stop.hidden = !held;
    pause.hidden = !running;
    mark.disabled = !running;
    noteSave.disabled = !running;
    mic.disabled = held;
    sysBox.disabled = held || !systemSupported;
    pause.textContent = ph === 'paused' ? t('record.resume') : t('record.pause');
    elapsed.textContent = formatDuration(typeof snap.seconds === 'number' ? snap.seconds : 0) || '0:00';
    phase.textContent = blocked ? t('record.cannotStartWhy', { why: t(`code.${devicesProblem}`) }) : phaseText(ph);
    if (blocked) phase.dataset.state = 'unavailable'; else delete phase.dataset.state;
    if ((ph === 'recording' || ph === 'paused') && snap.playback_output_status === 'reconnecting') {
      showState(sourceLost, t('record.sourceLost'), 'unavailable');
    } else if (!sourceLost.hidden) {
      clearState(sourceLost);
    }
    root.dataset.phase = ph;
    const levels = Array.isArray(snap.levels) ? snap.levels : [];
    meterMic.value = Math.min(1, Math.max(0, Number(levels[0]) || 0));
    meterSys.value = Math.min(1, Math.max(0, Number(levels[1]) || 0));
    const standing = standingError(snap);
    // The refused start's reason is the phase line's already.
    const error = blocked && DEVICE_PROBLEMS.has(standing) ? '' : standing;
    if (error) showError(status, error);
    else if (shownError && status.dataset.said === shownError) clearState(status);
    shownError = error ? status.dataset.said : '';
    // The reason belongs to the recording it was asked in.
    if (liveWhyKey && (!running || (current && current !== liveWhySession))) {
      liveWhyKey = '';
      sayLiveWhy();
    }
    // The live transcript was asked for at the start and stayed off: why, and where to set it up.
    const control = snap.live_transcription_control;
    if (running && current && explainedStart !== current && snap.preferences && snap.preferences.live_transcription === true &&
        control && control.session_id === current && control.enabled === false && control.revision === 0 && control.state === 'off') {
      explainedStart = current;
      explainLiveOff(current);
    }
    // The lines of this recording, kept through Pause and Resume until it ends.
    const session = current || sessionId;
    const lt = held && state.liveTranscript && state.liveTranscript.sessionId === session ? state.liveTranscript : null;
    const segs = lt ? lt.segments : [];
    const on = !!snap.live_transcription_control && snap.live_transcription_control.enabled === true;
    liveBox.checked = on;
    liveBox.disabled = !running;
    // A switch that cannot be used says why beside it.
    const idleWords = running ? t('record.liveOff') : t(held ? 'record.liveStale' : 'record.liveBeforeStart');
    if (running) liveBox.removeAttribute('title'); else liveBox.title = idleWords;
    const said = running || lt ? liveStatusText(lt, on) : '';
    if (!segs.length) {
      live.replaceChildren(h('li', { class: 'muted', id: 'record-live-note', text: running && (on || said) ? said : idleWords }));
      liveStatus.hidden = true;
    } else {
      live.replaceChildren(...segs.slice(-50).map(liveLine));
      // A line still being transcribed comes into view as it grows.
      live.scrollTop = live.scrollHeight;
      // Switched off while recording, the lines heard so far stay: said, so they do not read as
      // a transcript that stalled.
      const offNow = running && !on && !said ? t('record.liveSwitchedOff') : '';
      liveStatus.textContent = offNow || (lt.status === 'listening' ? '' : said);
      liveStatus.hidden = !liveStatus.textContent;
    }
    renderTranslation(held && state.liveTranslation && state.liveTranslation.session_id === session ? state.liveTranslation : null);
  }

  function liveLine(s) {
    const line = h('li', { class: s.finalized ? '' : 'provisional', dataset: { segment: String(s.id) } }, h('span', { class: 'live-text', text: s.text }));
    // A provisional line may still change: it says so in words, not by its colour alone.
    if (!s.finalized) line.append(' ', h('span', { class: 'live-tag', text: t('record.liveProvisional') }));
    return line;
  }

  function renderTranslation(doc) {
    const rows = translationRows(doc);
    translationPanel.hidden = !rows.length && !(doc && doc.status === 'error');
    if (translationPanel.hidden) { translation.replaceChildren(); return; }
    const items = rows.slice(-50).map((r) => {
      const said = r.state === 'ready' ? r.text : t(r.state === 'failed' ? 'record.translationFailed' : 'record.translating');
      return h('li', { class: r.state === 'ready' ? '' : 'provisional', dataset: { phrase: r.id } },
        r.speaker ? h('span', { class: 'live-speaker', text: t('record.liveSpeaker', { label: r.speaker }) }) : null,
        h('span', { class: 'live-source', text: r.source }),
        h('span', { class: 'live-translated', text: said }));
    });
    if (doc && doc.status === 'error') items.push(h('li', { class: 'muted', text: t('record.translationStopped') }));
    translation.replaceChildren(...items);
    translation.scrollTop = translation.scrollHeight;
  }

  // The lines so far, for a view opened (or a page reloaded) while the recording runs.
  let liveAsked = 0;
  async function loadLive() {
    const asked = ++liveAsked;
    try {
      const reply = await invoke('voice_recording', { action: 'transcript', body: null });
      if (asked === liveAsked) store.dispatch({ type: 'live/loaded', reply });
    } catch {
      // The events still bring every line from here on.
    }
  }

  store.subscribe((state, prev) => {
    if (state.recording !== prev.recording || state.liveTranscript !== prev.liveTranscript ||
        state.liveTranslation !== prev.liveTranslation) render(state);
  });

  async function show() {
    shown = true;
    loadDevices();
    try {
      const snap = await invoke('voice_recording', { action: 'status', body: null });
      if (snap && typeof snap === 'object') store.dispatch({ type: 'event', name: 'recording-state', payload: snap });
      if (snap && LIVE_PHASES.has(snap.phase) && snap.live_transcription_control && snap.live_transcription_control.enabled === true) loadLive();
    } catch (e) {
      showError(status, e);
    }
  }

  function hide() {
    shown = false;
    recheckLater();
  }

  relabel();
  return { show, hide, relabel };
}

// Settings → recording: which meeting applications are watched and what a detected meeting does,
// the two keyboard shortcuts, the notifications, launch at login and whether the live transcript
// is on when a recording starts. The recorder keeps these preferences: every change goes to it
// through voice_recording's "preferences" action, and the panel shows what it answered, so a
// refused change goes back and says why.
import { invoke } from '../bridge.js';
import { t } from '../i18n.js';
import { h, showError, sayState, clearState } from '../ui.js';

// The meeting applications the program can tell apart, in the order the notice names them.
export const MEETING_APPS = ['zoom', 'teams', 'google-meet', 'webex', 'slack', 'discord', 'browser'];
const MODES = ['ask', 'automatic', 'manual'];
const SWITCHES = [
  ['global_shortcuts', 'recSettings.shortcuts'],
  ['saved_notification', 'recSettings.savedNotification'],
  ['ready_notification', 'recSettings.readyNotification'],
  ['launch_at_login', 'recSettings.launchAtLogin'],
  ['live_transcription', 'recSettings.liveDefault'],
];

// The watched list after ticking `key` on or off: the applications the page does not know stay as
// they were, so a newer list is never cut down by this page.
export function withMeetingApp(list, key, on) {
  const apps = Array.isArray(list) ? list.filter((k) => typeof k === 'string') : [];
  const rest = apps.filter((k) => k !== key);
  return on ? [...rest, key] : rest;
}

export function createRecordingSettingsPanel() {
  const heading = h('h3', { id: 'rec-settings-heading' });
  const intro = h('p', { class: 'muted', id: 'rec-settings-intro' });
  const modeL = h('label', { for: 'rec-settings-mode' });
  const mode = h('select', { id: 'rec-settings-mode', class: 'select' });
  const appsL = h('p', { class: 'field-label', id: 'rec-settings-apps-label' });
  const apps = h('div', { class: 'check-grid', id: 'rec-settings-apps', role: 'group', 'aria-labelledby': 'rec-settings-apps-label' });
  const boxes = new Map();
  for (const key of MEETING_APPS) {
    const box = h('input', { type: 'checkbox', id: `rec-settings-app-${key}`, dataset: { app: key } });
    const label = h('label', { for: box.id });
    boxes.set(key, { box, label });
    apps.append(h('div', { class: 'field check' }, box, label));
  }
  const switches = new Map();
  const switchRows = SWITCHES.map(([key]) => {
    const box = h('input', { type: 'checkbox', id: `rec-settings-${key.replaceAll('_', '-')}`, dataset: { pref: key } });
    const label = h('label', { for: box.id });
    switches.set(key, { box, label });
    return h('div', { class: 'field check' }, box, label);
  });
  const flagL = h('label', { for: 'rec-settings-flag-shortcut' });
  const flag = h('input', { type: 'text', class: 'input', id: 'rec-settings-flag-shortcut', maxlength: '60', spellcheck: 'false' });
  const shotL = h('label', { for: 'rec-settings-screenshot-shortcut' });
  const shot = h('input', { type: 'text', class: 'input', id: 'rec-settings-screenshot-shortcut', maxlength: '60', spellcheck: 'false' });
  const shortcutHint = h('p', { class: 'muted small', id: 'rec-settings-shortcut-hint' });
  const state = h('p', { class: 'inline-state', id: 'rec-settings-state', hidden: true, 'aria-live': 'polite' });
  const section = h('section', { class: 'panel settings', id: 'settings-recording', 'aria-labelledby': 'rec-settings-heading' },
    heading, intro,
    h('div', { class: 'field' }, modeL, mode),
    appsL, apps,
    switchRows[0],
    h('div', { class: 'field' }, flagL, flag),
    h('div', { class: 'field' }, shotL, shot),
    shortcutHint,
    ...switchRows.slice(1),
    state);

  let prefs = null;     // the recorder's preferences as it last answered them
  let saving = false;

  function controls() {
    return [mode, flag, shot, ...[...boxes.values(), ...switches.values()].map((c) => c.box)];
  }

  function render() {
    const p = prefs || {};
    const known = !!prefs;
    for (const el of controls()) el.disabled = !known || saving;
    const chosen = typeof p.mode === 'string' && MODES.includes(p.mode) ? p.mode : 'manual';
    mode.replaceChildren(...MODES.map((m) => h('option', { value: m, text: t(`recSettings.mode.${m}`) })));
    mode.value = chosen;
    const watched = new Set(Array.isArray(p.meeting_apps) ? p.meeting_apps : []);
    for (const [key, { box }] of boxes) box.checked = watched.has(key);
    // Which applications are watched matters only while meetings are watched for.
    for (const { box } of boxes.values()) box.disabled = box.disabled || chosen === 'manual';
    for (const [key, { box }] of switches) box.checked = p[key] === true;
    if (document.activeElement !== flag) flag.value = typeof p.flag_shortcut === 'string' ? p.flag_shortcut : '';
    if (document.activeElement !== shot) shot.value = typeof p.screenshot_shortcut === 'string' ? p.screenshot_shortcut : '';
    // The shortcut texts are checked even while the shortcuts are off, so they stay editable.
  }

  function relabel() {
    heading.textContent = t('recSettings.heading');
    intro.textContent = t('recSettings.intro');
    modeL.textContent = t('recSettings.mode');
    appsL.textContent = t('recSettings.apps');
    for (const [key, { label }] of boxes) label.textContent = t(`recSettings.app.${key}`);
    for (const [key, label] of SWITCHES) switches.get(key).label.textContent = t(label);
    flagL.textContent = t('recSettings.flagShortcut');
    shotL.textContent = t('recSettings.screenshotShortcut');
    shortcutHint.textContent = t('recSettings.shortcutHint');
    render();
  }

  async function save(change) {
    if (!prefs || saving) return;
    saving = true;
    render();
    sayState(state, 'recSettings.saving', null, 'pending');
    try {
      const reply = await invoke('voice_recording', { action: 'preferences', body: change });
      if (reply && typeof reply === 'object' && !Array.isArray(reply)) prefs = reply;
      sayState(state, 'settings.saved');
    } catch (e) {
      // The recorder kept its old preferences; the controls show them again.
      showError(state, e);
    } finally {
      saving = false;
      render();
    }
  }

  mode.addEventListener('change', () => save({ mode: mode.value }));
  for (const [key, { box }] of boxes) {
    box.addEventListener('change', () => save({ meeting_apps: withMeetingApp(prefs && prefs.meeting_apps, key, box.checked) }));
  }
  for (const [key, { box }] of switches) box.addEventListener('change', () => save({ [key]: box.checked }));
  const shortcutChanged = (input, key) => () => {
    const text = input.value.trim();
    if (!prefs || text === prefs[key]) return;
    save({ [key]: text });
  };
  flag.addEventListener('change', shortcutChanged(flag, 'flag_shortcut'));
  shot.addEventListener('change', shortcutChanged(shot, 'screenshot_shortcut'));

  async function load() {
    try {
      const snap = await invoke('voice_recording', { action: 'status', body: null });
      const p = snap && typeof snap === 'object' ? snap.preferences : null;
      prefs = p && typeof p === 'object' && !Array.isArray(p) ? p : null;
      if (prefs) { if (state.dataset.state !== 'ok') clearState(state); } else showError(state, t('error.failed'));
    } catch (e) {
      prefs = null;
      showError(state, e);
    }
    render();
  }

  relabel();
  return { section, load, relabel };
}

// Settings → usage statistics: the user's own switch for product analytics. It starts off until
// the user turns it on; the program's answers are shown only as texts of the page.
import { invoke } from '../bridge.js';
import { t } from '../i18n.js';
import { clearState, h, sayState, showState } from '../ui.js';

const ERRORS = ['analytics_disabled_by_policy', 'analytics_unavailable', 'analytics_apply_failed', 'analytics_save_failed'];

// The page's text for a refusal: the program's word when the page knows it, else "other".
export function analyticsErrorKey(e) {
  const text = typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : '';
  return `analytics.error.${ERRORS.includes(text) ? text : 'other'}`;
}

// The line under the switch for a consent snapshot (null while it loads).
export function analyticsStatusKey(status) {
  if (!status) return 'analytics.loading';
  if (status.policy_allowed === false) return 'analytics.policyOff';
  if (status.available === false || status.supported === false) return 'analytics.unavailable';
  if (status.needs_attention && !status.enabled) return 'analytics.attention';
  return status.enabled ? 'analytics.on' : 'analytics.off';
}

export function createAnalyticsPanel() {
  const heading = h('h3', { id: 'analytics-heading' });
  const intro = h('p', { class: 'muted', id: 'analytics-intro' });
  const toggle = h('input', { type: 'checkbox', id: 'analytics-enabled', disabled: true });
  const label = h('label', { for: 'analytics-enabled' });
  const line = h('p', { id: 'analytics-status', 'data-state': 'pending' });
  const state = h('p', { class: 'inline-state', id: 'analytics-state', hidden: true, 'aria-live': 'polite' });
  const section = h('section', { class: 'panel settings', id: 'settings-analytics' }, heading, intro,
    h('div', { class: 'field check' }, toggle, label), line, state);
  let status = null;
  let busy = false;
  let failure = null;

  function render() {
    heading.textContent = t('analytics.heading');
    intro.textContent = t('analytics.intro');
    label.textContent = t('analytics.toggle');
    const usable = !!status && status.policy_allowed !== false && status.available !== false && status.supported !== false;
    toggle.checked = !!(status && status.enabled);
    toggle.disabled = busy || !usable;
    line.textContent = t(analyticsStatusKey(status));
    line.dataset.state = !status ? 'pending' : usable ? 'ok' : 'unavailable';
    if (busy) sayState(state, 'analytics.applying', undefined, 'pending');
    else if (failure) {
      state.textContent = t(failure);
      state.dataset.state = 'error';
      state.setAttribute('role', 'alert');
      state.hidden = false;
    } else clearState(state);
  }

  async function load() {
    try {
      status = await invoke('voice_analytics_status');
    } catch {
      status = { available: false, enabled: false };
    }
    render();
  }

  toggle.addEventListener('change', async () => {
    const wanted = toggle.checked;
    busy = true;
    failure = null;
    render();
    try {
      status = await invoke('voice_analytics_set_enabled', { enabled: wanted });
    } catch (e) {
      failure = analyticsErrorKey(e);
      try { status = await invoke('voice_analytics_status'); } catch { /* the last known state stays */ }
    } finally {
      busy = false;
      render();
    }
  });

  return { section, load, relabel: render };
}

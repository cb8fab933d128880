// Whether text of a recording leaves for a cloud model with its saved hide choices applied: the
// program protects outbound text only while text redaction is switched on, so a recording whose
// choices hide something says so before a question or notes go out, with the switch at hand.
import { api, memoPath } from '../bridge.js';
import { t } from '../i18n.js';
import { h, withButton } from '../ui.js';

// The plan hides something: a decision other than "keep".
export function planHides(plan) {
  return (plan && Array.isArray(plan.entities) ? plan.entities : []).some((d) => d && typeof d === 'object' && d.action !== 'keep');
}

export function sendsUnprotected(config, plan) {
  const on = !!config && !!config.redaction && config.redaction.enabled === true;
  return !on && planHides(plan);
}

// Every notice of the page, so that switching redaction on from one re-checks them all.
const notices = new Set();

// `key`: the notice's text, for questions or notes; `role`: when given, the notice stands only
// while the recording's selection for that capability is a usable cloud model.
export function createCloudPrivacyNotice(key, role = null) {
  const text = h('span', { class: 'cloud-privacy-text' });
  const turnOn = h('button', { type: 'button', class: 'button cloud-privacy-on' });
  const state = h('span', { class: 'inline-state', hidden: true });
  const root = h('p', { class: 'cloud-privacy', hidden: true }, text, ' ', turnOn, ' ', state);
  let memoId = null;
  let seq = 0;

  function relabel() {
    text.textContent = t(key);
    turnOn.textContent = t('cloudPrivacy.turnOn');
  }

  // Answers whether sending now would leave the saved choices unapplied; a failed read counts as
  // unprotected, since nothing says the choices would be applied.
  async function check(id) {
    const mine = ++seq;
    memoId = id;
    if (role) {
      // Without a usable cloud model for the role nothing would be sent.
      const selection = await api('GET', `cloud/selection?scope=memo&scope_id=${encodeURIComponent(id)}&role=${role}`).catch(() => null);
      const resolved = selection && selection.resolved;
      if (!resolved || resolved.mode !== 'cloud' || resolved.available !== true) {
        if (mine === seq) root.hidden = true;
        return false;
      }
    }
    let unprotected = true;
    try {
      const [config, plan] = await Promise.all([api('GET', 'cloud/config'), api('GET', memoPath(id, 'redaction/plan'))]);
      unprotected = sendsUnprotected(config, plan);
    } catch {
      unprotected = true;
    }
    if (mine === seq) root.hidden = !unprotected;
    return unprotected;
  }

  turnOn.addEventListener('click', async () => {
    const r = await withButton(turnOn, state, () => api('PUT', 'cloud/redaction', { enabled: true }));
    if (r.ok) await Promise.all([...notices].map((n) => n.recheck()));
  });

  relabel();
  notices.add({ recheck: () => (memoId ? check(memoId) : null) });
  return {
    root,
    relabel,
    check,
    // Before a send: true when it may go; false when the notice has just appeared, so the person
    // reads it before anything leaves.
    async clearToSend(id) {
      const shown = !root.hidden;
      const unprotected = await check(id);
      return !unprotected || shown;
    },
    hide() { seq++; memoId = null; root.hidden = true; },
  };
}

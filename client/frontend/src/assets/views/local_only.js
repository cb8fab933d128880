// What runs only on the language model of this computer (the assistant, translation, memory):
// once a cloud model is chosen for notes or questions, these say that it is not used here and
// lead to Models, where the local model is installed.
import { api } from '../bridge.js';
import { t } from '../i18n.js';
import { h } from '../ui.js';

// The resolved part of a selection answer that names a usable cloud model, or null.
function usableCloud(selection) {
  const r = selection && selection.resolved;
  return r && r.mode === 'cloud' && r.available === true ? r : null;
}

// Whether an answer of the selection route names a usable cloud model.
export function choosesCloud(selection) {
  return !!usableCloud(selection);
}

// The usable cloud model of a selection answer with its destination, or null.
export function cloudRoute(selection) {
  const r = usableCloud(selection);
  return r && r.destination && typeof r.destination === 'object' ? r : null;
}

// `key`: the sentence that says where the capability runs.
export function createLocalOnlyNote(key) {
  const text = h('span', { class: 'local-only-text' });
  const link = h('a', { href: '#/models', class: 'models-link' });
  const root = h('p', { class: 'muted local-only', hidden: true }, text, ' ', link);
  let seq = 0;

  function relabel() {
    text.textContent = t(key);
    link.textContent = t('models.linkModels');
  }

  async function check() {
    const mine = ++seq;
    const read = (role) => api('GET', `cloud/selection?scope=global&role=${role}`).catch(() => null);
    const [chat, summary] = await Promise.all([read('chat'), read('summary')]);
    if (mine === seq) root.hidden = !(choosesCloud(chat) || choosesCloud(summary));
  }

  relabel();
  return { root, relabel, check };
}

// Settings → cloud AI connections: the user's own accounts at cloud AI services. A key is entered
// once and goes straight to the program, which keeps it in the system keyring; the page never
// receives it back and only says whether one is saved. A model is checked against its service
// before it can write notes.
import { api } from '../bridge.js';
import { t } from '../i18n.js';
import { clearState, h, sayState, showError, showState, withButton } from '../ui.js';
import { createAudioCheck, isAudioModel, memoList } from './cloud_speech_settings.js';

const PROTOCOLS = ['openai-chat', 'anthropic-messages', 'openai-embeddings', 'deepgram'];
const CAPABILITIES = { 'openai-chat': ['chat', 'summary'], 'anthropic-messages': ['chat', 'summary'], 'openai-embeddings': ['embeddings'],
  deepgram: ['transcription_file', 'transcription_live'] };

// Why a model cannot take a role yet, as a text key ('' when it can, or when it does not offer
// the role at all): it was never checked, or its check did not confirm the role.
export function roleReasonKey(m, role) {
  const checks = m && m.verified && typeof m.verified === 'object' ? m.verified : {};
  const check = checks[role];
  if (check && check.state === 'verified') return '';
  if (Object.keys(checks).length === 0) return 'cloud.checkFirst';
  if (check && typeof check.state === 'string') return role === 'summary' ? 'cloud.notesFailed' : 'cloud.questionsFailed';
  return '';
}

// The check's words when the service itself did not answer: no capability was tried at all.
export const NOT_REACHED = { 'The service could not be reached': 'cloud.unreachable', 'The service did not respond in time': 'cloud.noAnswerInTime' };
export function unreachedKey(m) {
  const checks = Object.values(m && m.verified && typeof m.verified === 'object' ? m.verified : {});
  const keys = checks.map((c) => (c && c.state !== 'verified' && typeof c.detail === 'string' ? NOT_REACHED[c.detail] || '' : ''));
  return keys.length && keys.every((k) => k === keys[0]) ? keys[0] : '';
}

// The one state a text model's card shows, as a text key: not checked, checked for all it offers,
// what its check did not confirm, or that the service was not reached.
export function modelStateKey(m) {
  const checks = m && m.verified && typeof m.verified === 'object' ? m.verified : {};
  if (Object.keys(checks).length === 0) return 'cloud.checkFirst';
  const unreached = unreachedKey(m);
  if (unreached) return unreached;
  const failed = ['summary', 'chat'].filter((role) => roleReasonKey(m, role));
  if (failed.length === 2) return 'cloud.bothFailed';
  if (failed.length === 1) return roleReasonKey(m, failed[0]);
  return Object.values(checks).some((v) => v && v.state === 'verified') ? 'cloud.verified' : 'cloud.bothFailed';
}

export function createCloudPanel() {
  const heading = h('h3', { id: 'cloud-heading' });
  const intro = h('p', { class: 'muted', id: 'cloud-intro' });
  const store = h('p', { class: 'inline-state', id: 'cloud-store', hidden: true });
  const list = h('ul', { class: 'cloud-connections', id: 'cloud-connections' });
  const name = h('input', { type: 'text', id: 'cloud-name', class: 'input', maxlength: '80', autocomplete: 'off' });
  const nameL = h('label', { for: 'cloud-name' });
  const protocol = h('select', { id: 'cloud-protocol', class: 'select' });
  const protocolL = h('label', { for: 'cloud-protocol' });
  const address = h('input', { type: 'url', id: 'cloud-address', class: 'input', placeholder: 'https://', autocomplete: 'off' });
  const addressL = h('label', { for: 'cloud-address' });
  const key = h('input', { type: 'password', id: 'cloud-key', class: 'input', autocomplete: 'off', spellcheck: 'false' });
  const keyL = h('label', { for: 'cloud-key' });
  const add = h('button', { type: 'button', class: 'button', id: 'cloud-add' });
  const line = h('p', { class: 'inline-state', id: 'cloud-state', hidden: true, 'aria-live': 'polite' });
  // Text redaction before sending: without it the program sends recordings' text as it stands.
  const redact = h('input', { type: 'checkbox', id: 'cloud-redaction', disabled: true });
  const redactL = h('label', { for: 'cloud-redaction' });
  const redactState = h('p', { class: 'inline-state', id: 'cloud-redaction-state', hidden: true, 'aria-live': 'polite' });
  // Names beyond a recording's speakers and the chosen words are found only by a privacy model.
  const redactNames = h('p', { class: 'muted small', id: 'cloud-redaction-names', hidden: true });
  const section = h('section', { class: 'panel settings', id: 'settings-cloud' }, heading, intro, store,
    h('div', { class: 'field check' }, redact, redactL), redactNames, redactState, list,
    h('div', { class: 'field' }, nameL, name), h('div', { class: 'field' }, protocolL, protocol),
    h('div', { class: 'field' }, addressL, address), h('div', { class: 'field' }, keyL, key),
    h('div', { class: 'button-row' }, add), line);
  let view = null;
  let summaryModel = null;
  let chatModel = null;
  let speechModel = null;
  let searchModel = null;
  let privacyModelReady = null;

  function modelRow(m, c) {
    // A speech model proves itself on one of the user's recordings, not with a text question.
    if (isAudioModel(m)) return createAudioCheck(m, { chosen: speechModel === m.id, changed: () => load() });
    const usable = m.verified && m.verified.summary && m.verified.summary.state === 'verified';
    const state = h('span', { class: 'inline-state', hidden: true });
    const verify = h('button', { type: 'button', class: 'button', text: t('cloud.verify') });
    verify.addEventListener('click', async () => {
      sayState(state, 'cloud.verifying', undefined, 'pending');
      const r = await withButton(verify, state, () => api('POST', `cloud/models/${encodeURIComponent(m.id)}/verify`, {}));
      if (r.ok) await load();
    });
    const use = h('button', { type: 'button', class: 'button', text: summaryModel === m.id ? t('cloud.usedForNotes') : t('cloud.useForNotes'),
      disabled: !usable || summaryModel === m.id });
    use.addEventListener('click', async () => {
      const r = await withButton(use, state, () => api('PUT', 'cloud/selection', { scope: 'global', role: 'summary', mode: 'cloud', model_id: m.id }));
      if (r.ok) await load();
    });
    const answers = m.verified && m.verified.chat && m.verified.chat.state === 'verified';
    const ask = h('button', { type: 'button', class: 'button', text: chatModel === m.id ? t('cloud.usedForQuestions') : t('cloud.useForQuestions'),
      disabled: !answers || chatModel === m.id, 'data-chosen': chatModel === m.id ? 'chat' : null });
    ask.addEventListener('click', async () => {
      const r = await withButton(ask, state, () => api('PUT', 'cloud/selection', { scope: 'global', role: 'chat', mode: 'cloud', model_id: m.id }));
      if (r.ok) await load();
    });
    // Automatic notes go to this model only with the user's permission for exactly this destination.
    const granted = view && view.authorization && view.authorization.summary === true && view.authorization_destinations &&
      view.authorization_destinations.summary && view.authorization_destinations.summary.model_id === m.id;
    const automatic = h('button', { type: 'button', class: 'button', hidden: summaryModel !== m.id && !granted,
      text: granted ? t('cloud.stopAutomaticNotes') : t('cloud.allowAutomaticNotes'), 'data-granted': granted ? 'summary' : null });
    automatic.addEventListener('click', async () => {
      const r = await withButton(automatic, state, () => api('PUT', 'cloud/authorization',
        granted ? { role: 'summary', enabled: false } : { role: 'summary', enabled: true, model_id: m.id }));
      if (r.ok) await load();
    });
    const name = () => h('span', { class: 'cloud-model-name', text: typeof m.name === 'string' ? m.name : '' });
    // An embeddings model writes nothing and answers nothing: it builds the recordings' search indexes.
    if (Array.isArray(m.capabilities) && m.capabilities.includes('embeddings')) {
      const searches = m.verified && m.verified.embeddings && m.verified.embeddings.state === 'verified';
      const head = h('div', { class: 'cloud-model-head' }, name(),
        h('span', { class: 'muted cloud-model-state', hidden: !searches, text: t('cloud.verified') }));
      const search = h('button', { type: 'button', class: 'button cloud-search-use',
        text: searchModel === m.id ? t('cloud.usedForSearch') : t('cloud.useForSearch'),
        disabled: !searches || searchModel === m.id, 'data-chosen': searchModel === m.id ? 'embeddings' : null });
      search.addEventListener('click', async () => {
        const r = await withButton(search, state, () => api('PUT', 'cloud/selection', { scope: 'global', role: 'embeddings', mode: 'cloud', model_id: m.id }));
        if (r.ok) await load();
      });
      const why = h('p', { class: 'muted small cloud-search-why cloud-model-reason', hidden: searches, text: t('cloud.searchNeedsCheck') });
      return h('li', { class: 'cloud-model', 'data-model': m.id }, head, h('div', { class: 'button-row' }, verify, search), why, state);
    }
    // One state under the model's buttons, which also says why a button stays disabled.
    const stateKey = modelStateKey(m);
    const said = t(stateKey, { address: c && typeof c.base_url === 'string' ? c.base_url : '' });
    if (!usable) use.title = unreachedKey(m) ? said : t(roleReasonKey(m, 'summary') || stateKey);
    return h('li', { class: 'cloud-model', 'data-model': m.id }, h('div', { class: 'cloud-model-head' }, name()),
      h('div', { class: 'button-row' }, verify, use, ask, automatic),
      h('p', { class: 'muted small cloud-model-reason cloud-model-state', dataset: { state: stateKey.replace(/^cloud\./, '') }, text: said }), state);
  }

  function connectionRow(c, models) {
    const state = h('span', { class: 'inline-state', hidden: true });
    const modelName = h('input', { type: 'text', class: 'input', maxlength: '120' });
    const modelId = h('input', { type: 'text', class: 'input', maxlength: '300' });
    // Each input keeps its name in sight once something is typed in it.
    const field = (key, input) => h('label', { class: 'cloud-model-field' }, h('span', { text: t(key) }), input);
    const addModel = h('button', { type: 'button', class: 'button', text: t('cloud.addModel') });
    addModel.addEventListener('click', async () => {
      const r = await withButton(addModel, state, () => api('POST', 'cloud/models', {
        connection_id: c.id, name: modelName.value, model_id: modelId.value, capabilities: CAPABILITIES[c.protocol] || [] }));
      if (r.ok) { view = r.value; render(); }
    });
    const remove = h('button', { type: 'button', class: 'button', text: t('cloud.remove') });
    remove.addEventListener('click', async () => {
      const r = await withButton(remove, state, () => api('DELETE', `cloud/connections/${encodeURIComponent(c.id)}`));
      if (r.ok) { view = r.value; render(); }
    });
    const own = models.filter((m) => m && m.connection_id === c.id);
    return h('li', { class: 'cloud-connection', 'data-connection': c.id },
      h('div', { class: 'cloud-connection-head' },
        h('strong', { text: typeof c.name === 'string' ? c.name : '' }),
        h('span', { class: 'muted', text: PROTOCOLS.includes(c.protocol) ? t(`cloud.protocol.${c.protocol}`) : '' }), remove),
      h('div', { class: 'cloud-connection-facts' },
        h('span', { class: 'muted cloud-address', text: typeof c.base_url === 'string' ? c.base_url : '' }),
        // Only whether a key is saved: the key itself never comes back to the page.
        h('span', { class: 'cloud-key', text: c.key_configured === true ? t('cloud.keySaved') : t('cloud.keyMissing') })),
      h('ul', { class: 'cloud-models' }, ...own.map((m) => modelRow(m, c))),
      h('div', { class: 'button-row cloud-model-add' }, field('cloud.modelName', modelName), field('cloud.modelId', modelId), addModel), state);
  }

  function render() {
    heading.textContent = t('cloud.heading');
    intro.textContent = t('cloud.intro');
    nameL.textContent = t('cloud.name');
    protocolL.textContent = t('cloud.protocol');
    addressL.textContent = t('cloud.address');
    keyL.textContent = t('cloud.key');
    add.textContent = t('cloud.add');
    redactL.textContent = t('cloud.redaction');
    redactNames.textContent = t('cloud.redactionNames');
    redactNames.hidden = privacyModelReady !== false;
    const chosen = protocol.value || PROTOCOLS[0];
    protocol.replaceChildren(...PROTOCOLS.map((p) => h('option', { value: p, text: t(`cloud.protocol.${p}`) })));
    protocol.value = chosen;
    if (!view) { list.replaceChildren(h('li', { class: 'muted', text: t('common.loading') })); return; }
    redact.checked = !!view.redaction && view.redaction.enabled === true;
    redact.disabled = false;
    if (view.secure_store && view.secure_store.available === false) sayState(store, 'cloud.storeMissing', undefined, 'unavailable');
    else clearState(store);
    add.disabled = !(view.secure_store && view.secure_store.available === true);
    const connections = Array.isArray(view.connections) ? view.connections.filter((c) => c && typeof c === 'object') : [];
    const models = Array.isArray(view.models) ? view.models : [];
    list.replaceChildren(...(connections.length ? connections.map((c) => connectionRow(c, models))
      : [h('li', { class: 'muted', text: t('cloud.none') })]));
  }

  add.addEventListener('click', async () => {
    const body = { name: name.value, protocol: protocol.value, base_url: address.value, api_key: key.value };
    const r = await withButton(add, line, () => api('POST', 'cloud/connections', body));
    // The key leaves the page with the request and is not kept in it, whatever the answer.
    key.value = '';
    if (r.ok) {
      view = r.value;
      name.value = '';
      address.value = '';
      sayState(line, 'cloud.saved');
    }
    render();
  });

  redact.addEventListener('change', async () => {
    const r = await withButton(redact, redactState, () => api('PUT', 'cloud/redaction', { enabled: redact.checked }));
    if (r.ok) view = r.value;
    render();
  });

  async function load() {
    // The privacy model is the workspace's choice, read through a recording's route. Without a
    // recording nothing is sent, so nothing is said; a readiness that cannot be read counts as not
    // ready.
    const listed = await api('GET', 'memos?view=list').catch(() => null);
    const first = memoList(listed).find((m) => m && typeof m.id === 'string' && !m.deleted_at);
    if (first) {
      const readiness = await api('GET', `memos/${encodeURIComponent(first.id)}/redaction/model`).catch(() => null);
      privacyModelReady = !!readiness && readiness.ready === true;
    } else {
      privacyModelReady = null;
    }
    try {
      view = await api('GET', 'cloud/config');
      const selection = await api('GET', 'cloud/selection?scope=global&role=summary');
      const resolved = selection && selection.resolved;
      summaryModel = resolved && resolved.mode === 'cloud' && resolved.available === true ? resolved.model_id : null;
      const chat = await api('GET', 'cloud/selection?scope=global&role=chat');
      const chatResolved = chat && chat.resolved;
      chatModel = chatResolved && chatResolved.mode === 'cloud' && chatResolved.available === true ? chatResolved.model_id : null;
      const speech = await api('GET', 'cloud/selection?scope=global&role=transcription_file');
      const speechResolved = speech && speech.resolved;
      speechModel = speechResolved && speechResolved.mode === 'cloud' && speechResolved.available === true ? speechResolved.model_id : null;
      const search = await api('GET', 'cloud/selection?scope=global&role=embeddings');
      const searchResolved = search && search.resolved;
      searchModel = searchResolved && searchResolved.mode === 'cloud' && searchResolved.available === true ? searchResolved.model_id : null;
    } catch (e) {
      showError(line, e);
    }
    render();
  }

  render();
  return { section, load, relabel: render };
}

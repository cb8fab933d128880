// Deleting originals on the recorder in two steps: the files ticked in the recorder's list become a
// plan that says, for each file, whether this computer holds a verified copy of it; nothing is
// deleted until the plan is confirmed, and files without a verified copy need the risk
// acknowledged first. Everything shown comes from the snapshot's `deletion_plan` and
// `deletion_result`; actions go through the recorder view's `voice_recorder` call.
import { t } from '../i18n.js';
import { h } from '../ui.js';
import { newRequestId } from './recorder_imports.js';

const RESULT_STATES = ['deleted', 'failed', 'unknown', 'not_attempted'];

export function createRecorderDeletion(act) {
  const selected = new Set();
  const start = h('button', { type: 'button', class: 'button danger', id: 'recorder-delete-selected' });
  const heading = h('h3', { id: 'recorder-deletion-heading' });
  const intro = h('p', { class: 'memo-meta', id: 'recorder-deletion-intro' });
  const items = h('ul', { class: 'recorder-deletion-items', id: 'recorder-deletion-items', 'aria-labelledby': 'recorder-deletion-heading' });
  const ack = h('input', { type: 'checkbox', id: 'recorder-deletion-ack' });
  const ackText = h('span', {});
  const ackBox = h('label', { class: 'recorder-setting recorder-deletion-ack', for: 'recorder-deletion-ack' }, ack, ackText);
  const confirm = h('button', { type: 'button', class: 'button danger', id: 'recorder-deletion-confirm' });
  const close = h('button', { type: 'button', class: 'button ghost', id: 'recorder-deletion-close' });
  const plan = h('div', { class: 'recorder-deletion-plan', id: 'recorder-deletion-plan' }, intro, items, ackBox,
    h('div', { class: 'toolbar' }, confirm, close));
  const resultHeading = h('h3', { id: 'recorder-deletion-result-heading' });
  const results = h('ul', { class: 'recorder-deletion-items', id: 'recorder-deletion-results', 'aria-labelledby': 'recorder-deletion-result-heading' });
  const result = h('div', { class: 'recorder-deletion-result', id: 'recorder-deletion-result' }, resultHeading, results);
  const element = h('section', { class: 'recorder-deletion', id: 'recorder-deletion', 'aria-labelledby': 'recorder-deletion-heading' },
    heading, plan, result);
  let last = {};
  let lastBusy = false;

  const currentPlan = () => (last.deletion_plan && typeof last.deletion_plan === 'object' ? last.deletion_plan : null);
  const planItems = (p) => (p && Array.isArray(p.items) ? p.items : []);
  const unverified = (p) => planItems(p).some((i) => i.verified_copy !== true);

  // The tick box of one listed file; the recorder view puts it in the file's row.
  function toggle(fileId) {
    const box = h('input', { type: 'checkbox', class: 'recorder-file-pick', dataset: { id: String(fileId) } });
    box.checked = selected.has(fileId);
    box.disabled = lastBusy || !!currentPlan();
    box.setAttribute('aria-label', t('recorder.deletion.pick'));
    box.addEventListener('change', () => {
      if (box.checked) selected.add(fileId);
      else selected.delete(fileId);
      render(last, lastBusy);
    });
    return box;
  }

  start.addEventListener('click', () => {
    const files = Array.isArray(last.files) ? last.files : [];
    const ids = files.map((f) => f.id).filter((id) => selected.has(id));
    if (!ids.length) return;
    act('deletion/prepare', { file_ids: ids, session_id: last.session_id, request_id: newRequestId() });
  });
  ack.addEventListener('change', () => render(last, lastBusy));
  confirm.addEventListener('click', () => {
    const p = currentPlan();
    if (!p) return;
    const ids = planItems(p).map((i) => i.file_id);
    selected.clear();
    act('deletion/confirm', { plan_id: p.id, session_id: last.session_id, file_ids: ids, acknowledge_unverified: ack.checked });
  });
  close.addEventListener('click', () => {
    const p = currentPlan();
    if (p) act('deletion/close', { request_id: p.request_id });
  });

  function itemRow(name, text, cls) {
    return h('li', { class: `recorder-deletion-item ${cls}` },
      h('span', { class: 'memo-title', text: String(name || t('recorder.imports.unnamed')) }),
      h('span', { class: 'memo-meta', text }));
  }

  function render(snapshot, busy) {
    last = snapshot || {};
    lastBusy = busy;
    const files = Array.isArray(last.files) ? last.files : [];
    const listed = new Set(files.map((f) => f.id));
    for (const id of [...selected]) if (!listed.has(id)) selected.delete(id);
    const p = currentPlan();
    start.hidden = last.phase !== 'ready' || files.length === 0 || !!p;
    start.disabled = busy || selected.size === 0;
    start.textContent = selected.size ? t('recorder.deletion.startCount', { n: selected.size }) : t('recorder.deletion.start');

    plan.hidden = !p;
    if (p) {
      const list = planItems(p);
      intro.textContent = t('recorder.deletion.intro');
      items.replaceChildren(...list.map((i) => itemRow(i.name, t(i.verified_copy === true ? 'recorder.deletion.verified' : 'recorder.deletion.unverified'),
        i.verified_copy === true ? 'verified' : 'unverified')));
      ackBox.hidden = !unverified(p);
      if (ackBox.hidden) ack.checked = false;
      confirm.textContent = t('recorder.deletion.confirm', { n: list.length });
      confirm.disabled = busy || list.length === 0 || (unverified(p) && !ack.checked);
      close.disabled = busy;
    } else {
      ack.checked = false;
    }

    const r = last.deletion_result && typeof last.deletion_result === 'object' ? last.deletion_result : null;
    result.hidden = !r;
    if (r) {
      resultHeading.textContent = t(r.phase === 'completed' ? 'recorder.deletion.done' : 'recorder.deletion.running');
      const list = Array.isArray(r.items) ? r.items : [];
      results.replaceChildren(...list.map((i) => {
        const state = RESULT_STATES.includes(i.status) ? i.status : 'not_attempted';
        return itemRow(i.name, t(`recorder.deletion.status.${state}`), state);
      }));
    }
    heading.hidden = !p && !r;
    element.hidden = !p && !r;
  }

  function relabel() {
    heading.textContent = t('recorder.deletion.heading');
    close.textContent = t('recorder.deletion.close');
    ackText.textContent = t('recorder.deletion.acknowledge');
    render(last, lastBusy);
  }

  relabel();
  return { element, start, toggle, render, relabel };
}

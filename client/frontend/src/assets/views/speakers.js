// The speakers of a recording as people: each speaker's listening clip, the link to a registered
// person, and the enrolment of a person's voice from excerpts the user heard and confirmed.
// Everything goes through the voice_api routes: speaker-previews, speakers, and the recording
// speaker's samples, enroll and association actions.
import { api, assetUrl, memoPath } from '../bridge.js';
import { formatDuration } from '../format.js';
import { t } from '../i18n.js';
import { clearState, h, showError, showState, withButton } from '../ui.js';

export const MIN_SAMPLE_SECONDS = 5;
export const MAX_SAMPLE_SECONDS = 30;

// Seconds of the chosen excerpts of a preview.
export function selectionSeconds(samples, ids) {
  const chosen = new Set(ids);
  return (Array.isArray(samples) ? samples : [])
    .filter((s) => s && chosen.has(s.id) && Number.isFinite(s.start) && Number.isFinite(s.end))
    .reduce((sum, s) => sum + (s.end - s.start), 0);
}

// Whether the enrolment can be sent, and else the key of what is missing.
export function enrolReadiness({ seconds, confirmed, name, personId }) {
  if (!(seconds >= MIN_SAMPLE_SECONDS && seconds <= MAX_SAMPLE_SECONDS)) return 'speakers.chooseSeconds';
  if (!personId && !(typeof name === 'string' && name.trim())) return 'speakers.choosePerson';
  if (confirmed !== true) return 'speakers.confirmFirst';
  return '';
}

// The enrolment request: one request id per dialog, so a retry never enrols twice.
export function enrolBody({ requestId, revision, ids, name, personId }) {
  const body = { confirmed: true, request_id: requestId, revision, sample_ids: [...ids] };
  if (personId) body.speaker_id = personId;
  else body.name = name.trim();
  return body;
}

// The persons that a recording speaker can be linked to: those with an enrolled voice.
export function enrolledPeople(reply) {
  const list = reply && Array.isArray(reply.speakers) ? reply.speakers : [];
  return list.filter((p) => p && p.enrolled === true && typeof p.id === 'string');
}

// Why a preview offers no excerpts, in the page's words.
const MISSING_REASONS = {
  'speaker-preview-needs-identification': 'speakers.noSpeakerModels',
  'Install and verify speaker diarization models in Settings to preview voice samples': 'speakers.noSpeakerModels',
  'Voice enrollment is unavailable for merged recording speakers. Use an original unmerged recording.': 'speakers.mergedRecording',
};
export function excerptsMissingKey(preview) {
  const reason = preview && typeof preview.reason === 'string' ? preview.reason : '';
  if (preview && preview.sourceReady === false) return MISSING_REASONS[reason] || 'speakers.audioUnavailable';
  return 'speakers.noExcerpts';
}

// A playable address of a Base64 WAV clip.
export function clipUrl(base64) {
  if (typeof base64 !== 'string' || !base64) return '';
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
}

function newRequestId() {
  if (globalThis.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `enrol-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

// `memo()` answers the recording shown; `updated(memo)` takes a recording the program saved.
export function createSpeakerTools({ memo, updated }) {
  let previews = null;  // { memoId, revision, speakers }
  let people = null;    // promise of the enrolled persons
  let audio = null;

  function stop() {
    if (audio) { audio.pause(); audio = null; }
  }
  async function previewsOf(m) {
    if (previews && previews.memoId === m.id && previews.revision === m.revision) return previews.speakers;
    const reply = await api('GET', memoPath(m.id, 'speaker-previews'));
    previews = { memoId: m.id, revision: m.revision, speakers: (reply && reply.speakers) || {} };
    return previews.speakers;
  }
  function peopleList() {
    if (!people) people = api('GET', 'speakers').then(enrolledPeople).catch((e) => { people = null; throw e; });
    return people;
  }

  // The controls of one speaker's line: listen, link to a person, enrol the voice.
  function controls(id, label) {
    const status = h('span', { class: 'inline-state', hidden: true, 'aria-live': 'polite' });
    const listen = h('button', { type: 'button', class: 'button ghost small speaker-listen', text: t('speakers.listen'),
      'aria-label': t('speakers.listenTo', { name: label }) });
    listen.addEventListener('click', async () => {
      // The reason is shown once the button is back: it clears the line when its work ends.
      const done = await withButton(listen, status, async () => {
        stop();
        const clips = await previewsOf(memo());
        const clip = clips[id];
        if (!clip || !clip.wav) return Object.keys(clips).length ? 'speakers.noClip' : 'speakers.noSpeakerModels';
        audio = new Audio(clipUrl(clip.wav));
        await audio.play();
        return '';
      });
      if (done.ok && done.value) showState(status, t(done.value));
    });

    const link = h('select', { class: 'select speaker-person', 'aria-label': t('speakers.linkTo', { name: label }) },
      h('option', { value: '', text: t('speakers.notLinked') }));
    const identity = (memo().speaker_identities || {})[id] || {};
    peopleList().then((list) => {
      link.append(...list.map((p) => h('option', { value: p.id, text: p.name })));
      link.value = typeof identity.speakerId === 'string' ? identity.speakerId : '';
    }).catch(() => { link.disabled = true; });
    link.addEventListener('change', async () => {
      link.disabled = true;
      try {
        const body = link.value ? { speaker_id: link.value, use_person_name: true } : { speaker_id: null };
        updated(await api('POST', memoPath(memo().id, `speakers/${encodeURIComponent(id)}/association`), body));
        clearState(status);
      } catch (e) { showError(status, e); } finally { link.disabled = false; }
    });

    const enrol = h('button', { type: 'button', class: 'button ghost small speaker-enrol', text: t('speakers.enrol'),
      'aria-label': t('speakers.enrolVoice', { name: label }) });
    enrol.addEventListener('click', () => openEnrolment(id, label));
    return h('div', { class: 'speaker-tools' }, listen, link, enrol, status);
  }

  // The enrolment dialog: the offered excerpts to hear and tick, a new name or a person, and the
  // confirmation that the user listened.
  async function openEnrolment(id, label) {
    const m = memo();
    const requestId = newRequestId();
    const chosen = new Set();
    const state = h('p', { class: 'inline-state', hidden: true, 'aria-live': 'polite' });
    const list = h('ul', { class: 'enrol-samples' });
    const total = h('p', { class: 'muted small enrol-total' });
    const nameInput = h('input', { type: 'text', class: 'input', id: 'enrol-name', maxlength: '200' });
    const person = h('select', { class: 'select', id: 'enrol-person' }, h('option', { value: '', text: t('speakers.newPerson') }));
    const confirmBox = h('input', { type: 'checkbox', id: 'enrol-confirm' });
    const save = h('button', { type: 'button', class: 'button primary', text: t('speakers.saveVoice') });
    const cancel = h('button', { type: 'button', class: 'button', text: t('common.cancel') });
    const box = h('div', { class: 'dialog enrol-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'enrol-title' },
      h('h3', { id: 'enrol-title', text: t('speakers.enrolTitle', { name: label }) }),
      h('p', { class: 'muted small', text: t('speakers.enrolHint') }),
      list, total,
      h('label', { for: 'enrol-person', text: t('speakers.person') }), person,
      h('label', { for: 'enrol-name', text: t('speakers.newName') }), nameInput,
      h('label', { class: 'check' }, confirmBox, ' ', t('speakers.confirm')),
      state, h('div', { class: 'dialog-actions' }, cancel, save));
    const scrim = h('div', { class: 'scrim' }, box);
    let preview = null;
    const close = () => { stop(); scrim.remove(); };
    const refresh = () => {
      const seconds = selectionSeconds(preview ? preview.samples : [], [...chosen]);
      total.textContent = t('speakers.selected', { time: formatDuration(seconds) });
      nameInput.disabled = !!person.value;
      save.disabled = !preview || enrolReadiness({ seconds, confirmed: confirmBox.checked, name: nameInput.value, personId: person.value }) !== '';
    };
    cancel.addEventListener('click', close);
    scrim.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); } });
    for (const el of [nameInput, person, confirmBox]) {
      el.addEventListener('input', refresh);
      el.addEventListener('change', refresh);
    }
    document.body.append(scrim);
    refresh();
    cancel.focus();

    peopleList().then((ps) => { person.append(...ps.map((p) => h('option', { value: p.id, text: p.name }))); }).catch(() => {});
    try {
      preview = await api('GET', memoPath(m.id, `speakers/${encodeURIComponent(id)}/samples`));
    } catch (e) { showError(state, e); return; }
    if (!preview || !Array.isArray(preview.samples) || preview.samples.length === 0) {
      showState(state, t(excerptsMissingKey(preview)));
      preview = null;
      refresh();
      return;
    }
    list.replaceChildren(...preview.samples.map((s, i) => {
      const tick = h('input', { type: 'checkbox', id: `enrol-sample-${i}` });
      tick.addEventListener('change', () => { if (tick.checked) chosen.add(s.id); else chosen.delete(s.id); refresh(); });
      const play = h('button', { type: 'button', class: 'button ghost small', text: t('speakers.play'),
        'aria-label': t('speakers.playExcerpt', { n: i + 1 }) });
      play.addEventListener('click', () => playExcerpt(m, s));
      return h('li', { class: 'enrol-sample' }, tick,
        h('label', { for: `enrol-sample-${i}`, text: t('speakers.excerpt', { n: i + 1, time: formatDuration(s.duration) }) }), play);
    }));
    refresh();
    save.addEventListener('click', () => withButton(save, state, async () => {
      const reply = await api('POST', memoPath(m.id, `speakers/${encodeURIComponent(id)}/enroll`),
        enrolBody({ requestId, revision: preview.revision, ids: [...chosen], name: nameInput.value, personId: person.value }));
      people = null;
      if (reply && reply.memo) updated(reply.memo);
      close();
    }));
  }

  // An excerpt from the recording's own audio, from its start to its end.
  function playExcerpt(m, s) {
    stop();
    const src = m ? assetUrl(m.source_path) : '';
    if (!src) return;
    const a = new Audio(src);
    audio = a;
    a.currentTime = s.start;
    a.addEventListener('timeupdate', () => { if (a.currentTime >= s.end) a.pause(); });
    a.play().catch(() => {});
  }

  return { controls, reset() { previews = null; people = null; stop(); } };
}

// One recording: title and details, the player (audio through the asset protocol) with its
// waveform, processing with start, cancel and retry, the transcript (speakers, times, click to
// play, edit in place, find and replace), speakers (rename, merge), the notes with citations that
// jump to the transcript and the audio, and the exports.
import { api, assetUrl, errorText, inBuild, invoke, learnPending, memoPath, shellOp } from '../bridge.js';
import { formatDate, formatDuration, formatPercent, formatTimecode, isBusy, memoTitle, segmentAt, speakerName, statusBadge } from '../format.js';
import { knownNative, languageName, locale, nativeText, t } from '../i18n.js';
import { parseMarkdown, renderMarkdown } from '../markdown.js';
import { confirmDialog, h, markUnavailable, showError, showState, clearState } from '../ui.js';

const EXPORTS = [
  { format: 'md', key: 'export.md', ext: 'md' },
  { format: 'txt', key: 'export.txt', ext: 'txt' },
  { format: 'srt', key: 'export.srt', ext: 'srt' },
  { format: 'mindmap.md', key: 'export.mindmap', ext: 'md', suffix: ' mind map' },
  { format: 'pdf', key: 'export.pdf', ext: 'pdf' },
];

// The formats a recording can be saved as now: the text ones need its transcript, subtitles its
// media too (they keep its clock), the mind map notes that have one, the PDF stored notes (their print).
export function exportFormats(memo, summary) {
  const lines = !!memo && Array.isArray(memo.segments) && memo.segments.length > 0;
  const timed = lines && typeof memo.source_path === 'string' && memo.source_path !== '';
  const notes = !!summary && typeof summary.id === 'string' && typeof summary.markdown === 'string' && summary.markdown.trim() !== '';
  const map = notes && (summary.mindmap_state === 'current' || summary.mindmap_state === 'stale');
  return EXPORTS.filter((x) => ({ md: lines || notes, txt: lines, srt: timed, 'mindmap.md': map, pdf: notes })[x.format])
    .map((x) => x.format);
}

// What a PDF export asks for: the notes as printed, their text as the page shows it, never sources.
export function pdfExportArgs(base, summary, readingText) {
  const args = { ...base, includeSources: false, summaryId: summary.id, pdfReadingText: readingText };
  if (Number.isInteger(summary.revision)) args.expectedRevision = summary.revision;
  return args;
}

// The type of a recording's audio by its file name, for the copy the player falls back to.
export function audioType(path) {
  const ext = typeof path === 'string' ? (/\.([a-z0-9]+)$/i.exec(path) || [])[1] : '';
  const types = { wav: 'audio/wav', mp3: 'audio/mpeg', m4a: 'audio/mp4', mp4: 'video/mp4', aac: 'audio/aac',
    ogg: 'audio/ogg', oga: 'audio/ogg', opus: 'audio/ogg', flac: 'audio/flac', webm: 'audio/webm' };
  return types[String(ext || '').toLowerCase()] || '';
}

// What the player's failure means to the person: the file is there (its copy was read, or the player
// got as far as decoding) but this player has no decoder for it, or there is no file to play.
export function playerErrorKey(code, copyRead) {
  if (code === 3 || (code === 4 && copyRead)) return 'detail.cannotPlay';
  return 'detail.noAudio';
}

export function waveformPeaks(reply) {
  const list = reply && typeof reply === 'object' && Array.isArray(reply.peaks) ? reply.peaks : [];
  return list.map((v) => (typeof v === 'number' && isFinite(v) ? Math.min(1, Math.max(0, v)) : 0));
}

export function createDetail({ store, back }) {
  const root = document.getElementById('view-detail');
  let memo = null;
  let memoId = null;
  let summary = null;      // the selected summary document
  let active = -1;         // the transcript line that plays
  let focused = -1;        // the transcript line with the keyboard
  let editing = -1;
  let pollTimer = 0;
  let openSeq = 0;

  // Skeleton, built once.
  const backButton = h('button', { type: 'button', class: 'button ghost back' });
  const titleInput = h('input', { type: 'text', id: 'detail-title', class: 'title-input', autocomplete: 'off' });
  const titleLabel = h('label', { for: 'detail-title', class: 'visually-hidden' });
  const titleState = h('span', { class: 'inline-state', hidden: true });
  const meta = h('dl', { class: 'detail-meta' });
  const state = h('p', { id: 'detail-state', class: 'list-state', 'aria-live': 'polite' });

  const audio = h('audio', { preload: 'metadata', id: 'detail-audio' });
  const playButton = h('button', { type: 'button', class: 'button primary play', id: 'detail-play' });
  const clock = h('span', { class: 'clock', 'aria-live': 'off' });
  const wave = h('canvas', { class: 'waveform', height: '48', role: 'img' });
  const seek = h('input', { type: 'range', min: '0', max: '1000', value: '0', class: 'seek', id: 'detail-seek' });
  const seekLabel = h('label', { for: 'detail-seek', class: 'visually-hidden' });
  const playerState = h('p', { class: 'inline-state', hidden: true });
  const player = h('section', { class: 'panel player', 'aria-label': 'Player' },
    h('div', { class: 'player-row' }, playButton, h('div', { class: 'wave-box' }, wave, seekLabel, seek), clock), playerState, audio);

  const procHeading = h('h3');
  const procBadge = h('span', { class: 'badge' });
  const procButtons = h('div', { class: 'button-row' });
  const procState = h('p', { class: 'inline-state', hidden: true });
  // While work runs: the program's step and, when it counts, how far it got.
  const procStep = h('p', { class: 'muted proc-step', id: 'detail-step', 'aria-live': 'polite', hidden: true });
  const procFill = h('span', { class: 'progress-fill' });
  const procBar = h('span', { class: 'progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', hidden: true }, procFill);
  // Notes that wait for a language model say so and lead to the models.
  const procWaiting = h('p', { class: 'muted proc-waiting', hidden: true });
  const processing = h('section', { class: 'panel processing' }, h('div', { class: 'panel-head' }, procHeading, procBadge),
    procStep, procBar, procWaiting, procButtons, procState);

  const transcriptHeading = h('h3', { id: 'transcript-heading' });
  const findInput = h('input', { type: 'search', id: 'detail-find', class: 'input', autocomplete: 'off' });
  const findLabel = h('label', { for: 'detail-find', class: 'visually-hidden' });
  const replaceInput = h('input', { type: 'text', id: 'detail-replace', class: 'input', autocomplete: 'off' });
  const replaceLabel = h('label', { for: 'detail-replace', class: 'visually-hidden' });
  const replaceButton = h('button', { type: 'button', class: 'button' });
  const findCount = h('span', { class: 'muted find-count', 'aria-live': 'polite' });
  const findState = h('span', { class: 'inline-state', hidden: true });
  const lines = h('ol', { class: 'transcript', id: 'transcript', 'aria-labelledby': 'transcript-heading', tabindex: '0' });
  const transcriptState = h('p', { class: 'inline-state', hidden: true });
  const transcript = h('section', { class: 'panel transcript-panel' },
    h('div', { class: 'panel-head' }, transcriptHeading),
    h('div', { class: 'find-bar' }, findLabel, findInput, replaceLabel, replaceInput, replaceButton, findCount, findState),
    transcriptState, lines);

  const speakersHeading = h('h3');
  const speakerList = h('ul', { class: 'speakers' });
  const speakersState = h('p', { class: 'inline-state', hidden: true });
  const speakers = h('section', { class: 'panel speakers-panel' }, speakersHeading, speakerList, speakersState);

  const notesHeading = h('h3', { id: 'notes-heading' });
  const notesEdit = h('button', { type: 'button', class: 'button ghost' });
  const notesBody = h('div', { class: 'notes', id: 'notes' });
  const notesSources = h('ol', { class: 'sources' });
  const notesSourcesHeading = h('h4');
  const notesEditor = h('textarea', { class: 'notes-editor', rows: '14', hidden: true, id: 'notes-editor' });
  const notesEditorLabel = h('label', { for: 'notes-editor', class: 'visually-hidden' });
  const notesState = h('p', { class: 'inline-state', hidden: true });
  const notes = h('section', { class: 'panel notes-panel', 'aria-labelledby': 'notes-heading' },
    h('div', { class: 'panel-head' }, notesHeading, notesEdit), notesState, notesBody, notesEditorLabel, notesEditor,
    h('div', { class: 'sources-box' }, notesSourcesHeading, notesSources));

  const exportHeading = h('h3');
  const exportButtons = h('div', { class: 'button-row' });
  const exportResult = h('div', { class: 'export-result', 'aria-live': 'polite' });
  const exportsBox = h('section', { class: 'panel exports' }, exportHeading, exportButtons, exportResult);

  root.append(
    h('div', { class: 'detail-head' }, backButton, titleLabel, titleInput, titleState),
    meta, state, player,
    h('div', { class: 'detail-grid' },
      h('div', { class: 'detail-main' }, transcript),
      h('div', { class: 'detail-side' }, processing, notes, speakers, exportsBox)));

  backButton.addEventListener('click', () => back());

  function relabel() {
    backButton.textContent = `← ${t('detail.back')}`;
    titleLabel.textContent = t('detail.title');
    procHeading.textContent = t('detail.processing');
    transcriptHeading.textContent = t('detail.transcript');
    findLabel.textContent = t('detail.find');
    findInput.placeholder = t('detail.find');
    replaceLabel.textContent = t('detail.replaceWith');
    replaceInput.placeholder = t('detail.replaceWith');
    replaceButton.textContent = t('detail.replaceAll');
    speakersHeading.textContent = t('detail.speakers');
    notesHeading.textContent = t('detail.notes');
    notesEdit.textContent = t('detail.editNotes');
    notesEditorLabel.textContent = t('detail.notes');
    notesSourcesHeading.textContent = t('detail.sources');
    exportHeading.textContent = t('detail.exports');
    seekLabel.textContent = t('detail.waveform');
    wave.setAttribute('aria-label', t('detail.waveform'));
    renderExports();
    updatePlay();
    if (memo) render();
  }

  // Title.
  async function saveTitle() {
    if (!memo) return;
    const title = titleInput.value.trim();
    if (!title || title === memo.title) { titleInput.value = memoTitle(memo, t('library.untitled')); return; }
    try {
      const saved = await api('PATCH', memoPath(memo.id), { title });
      takeMemo(saved);
      clearState(titleState);
      store.dispatch({ type: 'memo/updated', memo: { id: memo.id, title: memo.title } });
    } catch (e) {
      showError(titleState, e);
      titleInput.value = memoTitle(memo, t('library.untitled'));
    }
  }
  titleInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); titleInput.blur(); }
    if (e.key === 'Escape') { e.preventDefault(); titleInput.value = memoTitle(memo, t('library.untitled')); titleInput.blur(); }
  });
  titleInput.addEventListener('change', saveTitle);

  // Player.
  function updatePlay() {
    playButton.textContent = audio.paused ? `▶ ${t('detail.play')}` : `❚❚ ${t('detail.pause')}`;
    playButton.setAttribute('aria-pressed', audio.paused ? 'false' : 'true');
  }
  function togglePlay() {
    if (!audio.src) return;
    if (audio.paused) audio.play().catch((e) => showError(playerState, e && e.message ? e.message : e));
    else audio.pause();
  }
  playButton.addEventListener('click', togglePlay);
  audio.addEventListener('play', updatePlay);
  audio.addEventListener('pause', updatePlay);
  // The web view may refuse to stream an asset address into the player even though it reads it:
  // then the player takes a copy of the file it read, once per recording.
  let assetAddress = '';
  let copyUrl = '';
  let copied = false;
  function dropCopy() {
    if (copyUrl) URL.revokeObjectURL(copyUrl);
    copyUrl = '';
  }
  async function playCopy(seq) {
    copied = true;
    try {
      const res = await fetch(assetAddress);
      if (!res.ok) throw new Error(String(res.status));
      const bytes = await res.arrayBuffer();
      if (seq !== openSeq) return;
      const type = audioType(memo && memo.source_path);
      copyUrl = URL.createObjectURL(new Blob([bytes], type ? { type } : {}));
      audio.src = copyUrl;
    } catch {
      if (seq === openSeq) showError(playerState, t('detail.noAudio'));
    }
  }
  audio.addEventListener('error', () => {
    if (!audio.src) return;
    const code = audio.error ? audio.error.code : 0;
    const unsupported = code === MediaError.MEDIA_ERR_SRC_NOT_SUPPORTED;
    if (unsupported && assetAddress && !copied && audio.src === assetAddress) { playCopy(openSeq); return; }
    showError(playerState, t(playerErrorKey(code, copied)));
  });
  audio.addEventListener('timeupdate', () => {
    const d = isFinite(audio.duration) ? audio.duration : (memo && memo.duration) || 0;
    clock.textContent = `${formatTimecode(audio.currentTime)} / ${formatDuration(d) || '0:00'}`;
    if (d > 0 && document.activeElement !== seek) seek.value = String(Math.round((audio.currentTime / d) * 1000));
    markActive(segmentAt(segments(), audio.currentTime));
    drawWave();
  });
  seek.addEventListener('input', () => {
    const d = isFinite(audio.duration) ? audio.duration : (memo && memo.duration) || 0;
    if (d > 0) audio.currentTime = (Number(seek.value) / 1000) * d;
  });

  function playFrom(seconds) {
    if (!audio.src || typeof seconds !== 'number' || !isFinite(seconds)) return;
    audio.currentTime = Math.max(0, seconds);
    audio.play().catch((e) => showError(playerState, e && e.message ? e.message : e));
  }

  let peaks = [];
  function drawWave() {
    const ctx = wave.getContext && wave.getContext('2d');
    if (!ctx) return;
    const w = (wave.width = Math.max(100, wave.clientWidth || 600));
    const hgt = wave.height;
    ctx.clearRect(0, 0, w, hgt);
    if (!peaks.length) return;
    const styles = getComputedStyle(root);
    const played = isFinite(audio.duration) && audio.duration > 0 ? audio.currentTime / audio.duration : 0;
    for (let x = 0; x < w; x += 3) {
      const p = peaks[Math.floor((x / w) * peaks.length)] || 0;
      const bar = Math.max(1, p * (hgt - 4));
      ctx.fillStyle = x / w <= played ? styles.getPropertyValue('--accent') || '#263454' : styles.getPropertyValue('--line') || '#bbb';
      ctx.fillRect(x, (hgt - bar) / 2, 2, bar);
    }
  }
  async function loadWave(id, seq) {
    peaks = [];
    try {
      const reply = await api('GET', memoPath(id, 'waveform'));
      if (seq !== openSeq) return;
      // {duration, peaks}: one peak per bin, already a fraction of full scale.
      peaks = waveformPeaks(reply);
    } catch {
      // Without a preview the seek bar still works; the player says nothing about it.
      peaks = [];
    }
    drawWave();
  }

  // Processing.
  function renderProcessing() {
    const badge = statusBadge(memo);
    procBadge.textContent = badge.key ? t(badge.key) : badge.text;
    procBadge.dataset.tone = badge.tone;
    const hasTranscript = segments().length > 0;
    const busy = isBusy(memo);
    const buttons = [];
    const add = (key, fn) => {
      const b = h('button', { type: 'button', class: 'button', dataset: { action: key.replace(/^detail\./, '') }, text: t(key) });
      b.addEventListener('click', () => fn(b));
      buttons.push(b);
    };
    if (busy) {
      add('detail.cancel', (b) => process(b, 'cancel', {}));
      if (memo.status === 'transcribing') {
        const paused = memo.asr_pause && memo.asr_pause.paused === true;
        add(paused ? 'detail.resumeWork' : 'detail.pauseWork', (b) => process(b, paused ? 'resume' : 'pause', {}));
      }
    } else {
      if (memo.status === 'error' || memo.status === 'failed') add('detail.retry', (b) => process(b, 'retry', {}));
      if (!hasTranscript) add('detail.transcribe', (b) => process(b, 'transcribe', { confirm: true }));
      else {
        add('detail.summarize', (b) => process(b, 'generate', {}));
        add('detail.retranscribe', async (b) => {
          if (await confirmDialog(t('detail.confirmRetranscribe'), t('detail.retranscribe'))) process(b, 'transcribe', { confirm: true });
        });
      }
    }
    procButtons.replaceChildren(...buttons);
    const step = busy && typeof memo.step === 'string' ? memo.step.trim() : '';
    // A step the page cannot say in its language is left to the badge.
    const said = step && knownNative(step) ? nativeText(step) : '';
    procStep.textContent = said;
    procStep.hidden = !said;
    const progress = busy && typeof badge.progress === 'number' ? badge.progress : null;
    procBar.hidden = progress === null;
    if (progress !== null) {
      procFill.style.width = formatPercent(progress);
      procBar.setAttribute('aria-valuenow', String(Math.round(progress * 100)));
      procBar.setAttribute('aria-label', `${procBadge.textContent} ${formatPercent(progress)}`);
    }
    const waiting = !busy && memo.auto_processing && typeof memo.auto_processing === 'object' &&
      memo.auto_processing.summary === 'waiting-model' && !(summary && typeof summary.markdown === 'string' && summary.markdown);
    procWaiting.hidden = !waiting;
    if (waiting) procWaiting.replaceChildren(t('detail.waitingModel'), ' ', h('a', { href: '#/models', text: t('detail.openModels') }));
    if (typeof memo.error === 'string' && memo.error && !busy) showProcessingError(memo.error);
    else if (procState.dataset.state !== 'error' && procState.dataset.state !== 'unavailable') clearState(procState);
  }

  async function process(button, action, body) {
    button.disabled = true;
    try {
      await api('POST', memoPath(memo.id, action), body);
      clearState(procState);
      await reload();
      store.dispatch({ type: 'library/stale' });
    } catch (e) {
      showProcessingError(e);
    } finally {
      button.disabled = false;
    }
  }

  function schedulePoll() {
    clearTimeout(pollTimer);
    if (memo && isBusy(memo)) pollTimer = setTimeout(() => reload(), 2000);
  }

  // Transcript.
  const segments = () => (memo && Array.isArray(memo.segments) ? memo.segments.filter((s) => s && typeof s === 'object') : []);
  const speakerLabel = (speaker) => speakerName(memo, speaker, (n) => t('detail.speakerN', { n }));

  // Lines are cloned from one template, and a long transcript is built in slices after the first
  // screenful has painted, so a recording of thousands of lines opens at once.
  const lineTemplate = (() => {
    const li = h('li', { class: 'line', tabindex: '-1' });
    li.append(h('button', { type: 'button', class: 'line-time', tabindex: '-1' }), h('span', { class: 'line-speaker' }), h('span', { class: 'line-text' }));
    return li;
  })();
  const FIRST_SLICE = 120;
  const SLICE = 600;
  let renderGeneration = 0;

  function lineElement(s, i, speaker, query) {
    const li = lineTemplate.cloneNode(true);
    li.id = `line-${i}`;
    li.dataset.index = String(i);
    li.dataset.segment = String(s.id ?? '');
    const [time, who, text] = li.children;
    const stamp = formatTimecode(s.start);
    time.textContent = stamp;
    time.setAttribute('aria-label', `${playLabel} ${stamp}`);
    who.textContent = speaker;
    text.textContent = typeof s.text === 'string' ? s.text : '';
    if (s.edited) li.classList.add('edited');
    if (query && text.textContent.toLocaleLowerCase().includes(query)) li.classList.add('match');
    return li;
  }
  let playLabel = '';

  function renderTranscript() {
    const segs = segments();
    const generation = ++renderGeneration;
    const query = findInput.value.trim().toLocaleLowerCase();
    playLabel = t('detail.play');
    const names = new Map();
    const label = (sp) => {
      if (typeof sp !== 'string' || !sp) return '';
      if (!names.has(sp)) names.set(sp, speakerLabel(sp));
      return names.get(sp);
    };
    let previousSpeaker = null;
    let next = 0;
    const build = (until) => {
      const frag = document.createDocumentFragment();
      for (; next < until; next++) {
        const speaker = label(segs[next].speaker);
        frag.append(lineElement(segs[next], next, speaker !== previousSpeaker ? speaker : '', query));
        previousSpeaker = speaker;
      }
      return frag;
    };
    lines.replaceChildren(build(Math.min(segs.length, FIRST_SLICE)));
    const more = () => {
      if (generation !== renderGeneration || next >= segs.length) return;
      lines.append(build(Math.min(segs.length, next + SLICE)));
      if (next < segs.length) requestAnimationFrame(() => setTimeout(more, 0));
      else if (audio.src) markActive(segmentAt(segs, audio.currentTime));
    };
    if (next < segs.length) requestAnimationFrame(() => setTimeout(more, 0));
    active = -1;
    editing = -1;
    let matches = 0;
    if (query) for (const s of segs) if (typeof s.text === 'string' && s.text.toLocaleLowerCase().includes(query)) matches++;
    findCount.textContent = query ? t('detail.matches', { n: matches }) : t('detail.lines', { n: segs.length });
    if (!segs.length) showState(transcriptState, t('detail.noTranscript'), 'ok'); else clearState(transcriptState);
    if (audio.src) markActive(segmentAt(segs, audio.currentTime));
  }

  function markActive(index) {
    if (index === active) return;
    const old = lines.children[active];
    if (old) old.classList.remove('playing');
    active = index;
    const li = lines.children[index];
    if (li) li.classList.add('playing');
  }

  function focusLine(index) {
    const n = lines.children.length;
    if (!n) return;
    focused = Math.max(0, Math.min(n - 1, index));
    const li = lines.children[focused];
    li.focus();
    li.scrollIntoView({ block: 'nearest' });
  }

  lines.addEventListener('click', (e) => {
    const li = e.target.closest('li.line');
    if (!li || li.classList.contains('editing')) return;
    const i = Number(li.dataset.index);
    focused = i;
    const s = segments()[i];
    if (s) playFrom(s.start);
  });
  lines.addEventListener('dblclick', (e) => {
    const li = e.target.closest('li.line');
    if (li) startEdit(Number(li.dataset.index));
  });
  lines.addEventListener('keydown', (e) => {
    if (editing >= 0) return;
    if (e.key === 'ArrowDown') { e.preventDefault(); focusLine(focused + 1); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); focusLine(focused - 1); }
    else if (e.key === 'Enter' && focused >= 0) { e.preventDefault(); startEdit(focused); }
    else if (e.key === 'Home') { e.preventDefault(); focusLine(0); }
    else if (e.key === 'End') { e.preventDefault(); focusLine(lines.children.length - 1); }
  });
  lines.addEventListener('focus', () => { if (focused < 0 && lines.children.length) focusLine(0); });

  function startEdit(index) {
    const li = lines.children[index];
    const s = segments()[index];
    if (!li || !s || editing >= 0) return;
    editing = index;
    li.classList.add('editing');
    const text = li.querySelector('.line-text');
    const input = h('textarea', { class: 'line-editor', rows: '2', 'aria-label': t('detail.edit'), value: s.text || '' });
    const hint = h('span', { class: 'muted hint', text: t('detail.editHint') });
    const status = h('span', { class: 'inline-state', hidden: true });
    text.replaceWith(input);
    li.append(hint, status);
    input.focus();
    const close = () => { editing = -1; renderTranscript(); focusLine(index); };
    input.addEventListener('keydown', async (e) => {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); }
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        if (input.value === s.text) { close(); return; }
        input.disabled = true;
        try {
          const saved = await api('PATCH', memoPath(memo.id, `segments/${index}`), { text: input.value });
          takeMemo(saved);
          close();
        } catch (err) {
          input.disabled = false;
          showError(status, err);
          input.focus();
        }
      }
    });
  }

  findInput.addEventListener('input', () => renderTranscript());
  findInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); const m = lines.querySelector('li.match'); if (m) focusLine(Number(m.dataset.index)); }
    if (e.key === 'Escape' && findInput.value) { e.preventDefault(); e.stopPropagation(); findInput.value = ''; renderTranscript(); }
  });
  replaceButton.addEventListener('click', async () => {
    const find = findInput.value;
    if (!find) { findInput.focus(); return; }
    replaceButton.disabled = true;
    try {
      const saved = await api('POST', memoPath(memo.id, 'replace'), { find, replace: replaceInput.value });
      takeMemo(saved);
      showState(findState, t('detail.replaced', { n: saved && typeof saved.replaced_count === 'number' ? saved.replaced_count : 0 }));
    } catch (e) {
      showError(findState, e);
    } finally {
      replaceButton.disabled = false;
    }
  });

  // Speakers.
  function renderSpeakers() {
    const ids = [...new Set(segments().map((s) => s.speaker).filter((s) => typeof s === 'string' && s))];
    if (!ids.length) { speakerList.replaceChildren(); showState(speakersState, t('detail.noSpeakers')); return; }
    clearState(speakersState);
    speakerList.replaceChildren(...ids.map((id, i) => {
      const nameInput = h('input', { type: 'text', class: 'input', id: `speaker-name-${i}`, value: speakerLabel(id) });
      const nameLabel = h('label', { for: `speaker-name-${i}`, class: 'visually-hidden', text: `${t('detail.rename')} ${speakerLabel(id)}` });
      const rename = h('button', { type: 'button', class: 'button', text: t('detail.rename') });
      const others = ids.filter((x) => x !== id);
      const target = h('select', { class: 'select', id: `speaker-merge-${i}`, disabled: others.length === 0 },
        ...others.map((o) => h('option', { value: o, text: speakerLabel(o) })));
      const targetLabel = h('label', { for: `speaker-merge-${i}`, class: 'muted small', text: t('detail.mergeInto') });
      const merge = h('button', { type: 'button', class: 'button', text: t('detail.merge'), disabled: others.length === 0 });
      const status = h('span', { class: 'inline-state', hidden: true });
      rename.addEventListener('click', async () => {
        rename.disabled = true;
        try {
          takeMemo(await api('PATCH', memoPath(memo.id, `speakers/${encodeURIComponent(id)}`), { name: nameInput.value }));
        } catch (e) { showError(status, e); } finally { rename.disabled = false; }
      });
      nameInput.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); rename.click(); } });
      merge.addEventListener('click', async () => {
        merge.disabled = true;
        try {
          const body = { names: {}, merges: { [id]: target.value } };
          if (Number.isInteger(memo.revision)) body.revision = memo.revision;
          takeMemo(await api('PATCH', memoPath(memo.id, 'speaker-management'), body));
        } catch (e) { showError(status, e); } finally { merge.disabled = false; }
      });
      return h('li', { class: 'speaker' },
        h('div', { class: 'speaker-row' }, nameLabel, nameInput, rename),
        others.length ? h('div', { class: 'speaker-row' }, targetLabel, target, merge) : null, status);
    }));
  }

  // Notes.
  async function loadNotes(id, seq) {
    summary = null;
    try {
      const reply = await api('GET', memoPath(id, 'summaries'));
      if (seq !== openSeq) return;
      const list = reply && Array.isArray(reply.summaries) ? reply.summaries : [];
      const chosen = list.find((s) => s && s.id === reply.selected_summary_id) || list[0] || null;
      summary = chosen;
      if (chosen && typeof chosen.markdown !== 'string' && typeof chosen.id === 'string') {
        summary = await api('GET', memoPath(id, `summaries/${encodeURIComponent(chosen.id)}`));
        if (seq !== openSeq) return;
      }
      clearState(notesState);
    } catch (e) {
      if (seq !== openSeq) return;
      showError(notesState, e);
    }
    renderNotes();
    renderExports();
    if (memo) renderProcessing();
  }

  function citeElement(segmentId, number) {
    const segs = segments();
    const index = segs.findIndex((s) => Number(s.id) === segmentId);
    const source = summary && Array.isArray(summary.source_segments)
      ? summary.source_segments.find((s) => s && Number(s.id) === segmentId) : null;
    const start = index >= 0 ? segs[index].start : source && source.start;
    const b = h('button', { type: 'button', class: 'cite', dataset: { segment: String(segmentId) }, text: `[${number}]`,
      'aria-label': t('detail.citation', { n: number, time: formatTimecode(start) }) });
    b.addEventListener('click', () => {
      if (index >= 0) { focusLine(index); markActive(index); }
      if (typeof start === 'number') playFrom(start);
    });
    return b;
  }

  function renderNotes() {
    const markdown = summary && typeof summary.markdown === 'string' ? summary.markdown : '';
    notesEdit.hidden = !summary || typeof summary.id !== 'string';
    notesEditor.hidden = true;
    notesBody.hidden = false;
    notesEdit.textContent = t('detail.editNotes');
    if (!markdown) {
      notesBody.replaceChildren(h('p', { class: 'muted', text: t('detail.noNotes') }));
      notesSources.replaceChildren();
      notesSources.parentElement.hidden = true;
      return;
    }
    const numbers = new Map();
    const cite = (segmentId) => {
      if (!numbers.has(segmentId)) numbers.set(segmentId, numbers.size + 1);
      return citeElement(segmentId, numbers.get(segmentId));
    };
    renderMarkdown(notesBody, parseMarkdown(markdown), cite);
    const segs = segments();
    notesSources.replaceChildren(...[...numbers].map(([segmentId, n]) => {
      const s = segs.find((x) => Number(x.id) === segmentId) ||
        (Array.isArray(summary.source_segments) ? summary.source_segments.find((x) => x && Number(x.id) === segmentId) : null);
      const li = h('li', { value: String(n) }, citeElement(segmentId, n), ' ', h('span', { text: s && typeof s.text === 'string' ? s.text : '' }));
      return li;
    }));
    notesSources.parentElement.hidden = numbers.size === 0;
  }

  notesEdit.addEventListener('click', async () => {
    if (!summary) return;
    if (notesEditor.hidden) {
      notesEditor.value = typeof summary.markdown === 'string' ? summary.markdown : '';
      notesEditor.hidden = false;
      notesBody.hidden = true;
      notesEdit.textContent = t('detail.saveNotes');
      notesEditor.focus();
      return;
    }
    notesEdit.disabled = true;
    try {
      // A document without a revision counts as revision 1.
      const body = { markdown: notesEditor.value, expected_revision: Number.isInteger(summary.revision) && summary.revision >= 0 ? summary.revision : 1 };
      const saved = await api('PATCH', memoPath(memo.id, `summaries/${encodeURIComponent(summary.id)}`), body);
      if (saved && typeof saved === 'object' && saved.id === memo.id) takeMemo(saved);
      await loadNotes(memo.id, openSeq);
    } catch (e) {
      showError(notesState, e);
    } finally {
      notesEdit.disabled = false;
    }
  });
  notesEditor.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); renderNotes(); }
  });

  // Exports: only what can be made now is offered.
  function renderExports() {
    const formats = exportFormats(memo, summary);
    exportsBox.hidden = formats.length === 0;
    exportButtons.replaceChildren(...EXPORTS.filter((x) => formats.includes(x.format)).map((x) => {
      const b = h('button', { type: 'button', class: 'button', dataset: { format: x.format }, text: t(x.key) });
      b.addEventListener('click', () => exportAs(x, b));
      return b;
    }));
  }

  async function exportAs(x, button) {
    if (!memo) return;
    const base = memoTitle(memo, 'recording').replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_').slice(0, 120);
    exportResult.replaceChildren(h('span', { class: 'muted', text: t('detail.exporting') }));
    button.disabled = true;
    try {
      const destination = await shellOp('dialog', 'save', {
        title: t('export.dialog', { title: memoTitle(memo, t('library.untitled')) }),
        defaultPath: `${base}${x.suffix || ''}.${x.ext}`,
        filters: [{ name: t(x.key), extensions: [x.ext] }],
      });
      if (typeof destination !== 'string' || !destination) { exportResult.replaceChildren(); return; }
      let args = { id: memo.id, format: x.format, destination, locale: locale(), includeSources: true };
      if (x.format === 'pdf') args = pdfExportArgs(args, summary, notesBody.innerText);
      else if (summary && typeof summary.id === 'string' && x.format === 'md') {
        args.summaryId = summary.id;
        if (Number.isInteger(summary.revision)) args.expectedRevision = summary.revision;
      }
      const reply = await invoke('voice_export', args);
      const path = reply && typeof reply.path === 'string' ? reply.path : (typeof reply === 'string' ? reply : destination);
      const reveal = h('button', { type: 'button', class: 'button ghost', text: t('detail.reveal') });
      const status = h('span', { class: 'inline-state', hidden: true });
      reveal.addEventListener('click', () => invoke('voice_reveal_export', { destination: path, id: memo.id }).catch((e) => {
        if (learnPending('reveal', e)) markUnavailable(reveal); else showError(status, e);
      }));
      exportResult.replaceChildren(h('span', { class: 'export-path', dataset: { state: 'ok' }, text: t('detail.exported', { path }) }), reveal, status);
      if (!inBuild('reveal')) markUnavailable(reveal);
    } catch (e) {
      const status = h('span', { class: 'inline-state' });
      showError(status, e);
      exportResult.replaceChildren(status);
    } finally {
      button.disabled = false;
    }
  }

  // The recording as a whole.
  function takeMemo(saved) {
    if (!saved || typeof saved !== 'object' || (memo && saved.id !== undefined && saved.id !== memo.id)) return;
    memo = { ...(memo || {}), ...saved };
    render();
  }

  function render() {
    if (!memo) return;
    if (document.activeElement !== titleInput) titleInput.value = memoTitle(memo, t('library.untitled'));
    titleInput.title = memoTitle(memo, t('library.untitled'));
    const items = [
      ['detail.created', formatDate(memo.created_at, locale())],
      ['detail.duration', formatDuration(memo.duration)],
      ['detail.language', typeof memo.language === 'string' && memo.language ? languageName(memo.language) : ''],
      ['detail.source', typeof memo.source_name === 'string' ? memo.source_name : ''],
    ].filter(([, v]) => v);
    meta.replaceChildren(...items.flatMap(([k, v]) => [h('dt', { text: t(k) }), h('dd', { text: v })]));
    renderProcessing();
    renderTranscript();
    renderSpeakers();
    renderNotes();
    schedulePoll();
  }

  async function reload() {
    if (!memoId) return;
    const seq = openSeq;
    try {
      const fresh = await api('GET', memoPath(memoId));
      if (seq !== openSeq) return;
      const wasBusy = memo && isBusy(memo);
      memo = fresh;
      render();
      if (wasBusy && !isBusy(memo)) loadNotes(memoId, seq);
    } catch (e) {
      if (seq === openSeq) showError(procState, e);
    }
  }

  // A missing speech model is named: the one in effect, as the catalogue calls it.
  let namedModel = null;
  async function modelInEffect() {
    if (namedModel === null) {
      namedModel = (async () => {
        const settings = await api('GET', 'settings');
        const prefs = settings && settings.preferences && typeof settings.preferences === 'object' ? settings.preferences : settings || {};
        const id = typeof prefs.batch_model === 'string' ? prefs.batch_model : '';
        const catalog = id ? await invoke('voice_model_catalog', {}) : null;
        const list = catalog && Array.isArray(catalog.speech) ? catalog.speech : [];
        const entry = list.find((m) => m && m.id === id);
        return entry ? String(entry.display_name || entry.name || id) : '';
      })().catch(() => '');
    }
    return namedModel;
  }
  function showProcessingError(error) {
    showError(procState, error);
    if (errorText(error) !== 'Model is not downloaded') return;
    const seq = openSeq;
    modelInEffect().then((name) => {
      const sentence = procState.firstChild;
      if (!name || seq !== openSeq || !sentence || sentence.nodeType !== 3) return;
      sentence.textContent = t('models.speechMissingNamed', { name });
    });
  }

  // What one recording leaves behind is cleared before the next one opens.
  function resetForRecording() {
    clock.textContent = '';
    seek.value = '0';
    findInput.value = '';
    replaceInput.value = '';
    findCount.textContent = '';
    for (const el of [playerState, procState, transcriptState, notesState, speakersState, titleState, findState]) clearState(el);
  }

  async function open(id) {
    const seq = ++openSeq;
    resetForRecording();
    clearTimeout(pollTimer);
    memoId = id;
    memo = null;
    summary = null;
    focused = -1;
    audio.pause();
    audio.removeAttribute('src');
    dropCopy();
    copied = false;
    assetAddress = '';
    clearState(playerState);
    exportResult.replaceChildren();
    root.dataset.state = 'pending';
    showState(state, t('detail.loading'), 'pending');
    titleInput.value = '';
    lines.replaceChildren();
    try {
      const m = await api('GET', memoPath(id));
      if (seq !== openSeq) return;
      memo = m && typeof m === 'object' ? m : null;
      if (!memo) throw t('detail.notFound');
    } catch (e) {
      if (seq !== openSeq) return;
      root.dataset.state = 'error';
      showError(state, e);
      return;
    }
    clearState(state);
    root.dataset.state = 'ok';
    const url = assetUrl(memo.source_path);
    assetAddress = url;
    if (url) audio.src = url; else showState(playerState, t('detail.noAudio'), 'muted');
    playButton.disabled = !url;
    seek.disabled = !url;
    updatePlay();
    render();
    loadWave(id, seq);
    loadNotes(id, seq);
  }

  // Space plays and pauses anywhere in the view outside fields and buttons.
  document.addEventListener('keydown', (e) => {
    if (root.hidden || e.key !== ' ' || document.querySelector('.scrim')) return;
    const tgt = e.target;
    if (tgt && (tgt.isContentEditable || /^(INPUT|TEXTAREA|SELECT|BUTTON|A)$/.test(tgt.tagName))) return;
    e.preventDefault();
    togglePlay();
  });

  // Finished notes of the open recording: its details and notes are read again.
  store.subscribe((st, prev) => {
    if (st.results === prev.results || root.hidden || !memoId || !st.lastResult || st.lastResult.id !== memoId) return;
    reload();
    loadNotes(memoId, openSeq);
  });

  relabel();
  return {
    open,
    relabel,
    hide() { audio.pause(); clearTimeout(pollTimer); },
    get memo() { return memo; },
    errorText,
  };
}

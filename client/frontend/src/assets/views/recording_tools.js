// A recording's smaller actions: its transcript or notes copied to the clipboard, its audio file
// shown in its folder, the results a new transcript replaced brought back, a mind map drawn from its
// notes, and its speakers identified again for the number of speakers the person gives.
import { api, errorText, invoke, memoPath } from '../bridge.js';
import { formatTimecode, isBusy } from '../format.js';
import { t } from '../i18n.js';
import { clearState, confirmDialog, h, sayState, showError } from '../ui.js';

// The program's refusals these actions meet, each in the page's words.
const REFUSALS = {
  clipboard_write_failed: 'tools.copyFailed',
  'This recording is stored on the NAS, not on this device': 'tools.revealElsewhere',
  'This recording has no file on this device': 'tools.revealNoFile',
  'The recording file is no longer available at this location': 'tools.revealMoved',
  'Finish or cancel processing before restoring results': 'tools.restoreBusy',
  'Restore this recording from Trash first': 'tools.restoreTrashed',
  'No previous results are available': 'tools.restoreNone',
  'Generate a summary before creating its mind map': 'tools.mindmapNoNotes',
  'That saved summary is no longer available': 'tools.mindmapGone',
  'Speaker count must be between 1 and 20': 'tools.speakerCountRange',
  'The recording changed. Reopen speaker management and try again.': 'tools.speakersChanged',
};
export function refusalKey(error) {
  const text = errorText(error);
  if (REFUSALS[text]) return REFUSALS[text];
  // The desktop's own words after the router's: the page says only that it could not.
  if (text.startsWith('Could not show the recording: ')) return 'detail.revealFailed';
  return '';
}
function sayRefusal(el, error) {
  const key = refusalKey(error);
  if (!key) { showError(el, error); return; }
  sayState(el, key, undefined, 'error');
  el.setAttribute('role', 'alert');
}

// The transcript as it is copied: a line per segment with its time and, where it changes, its speaker.
export function transcriptText(segments, speakerLabel) {
  let previous = null;
  return (Array.isArray(segments) ? segments : []).filter((s) => s && typeof s.text === 'string').map((s) => {
    const who = typeof s.speaker === 'string' && s.speaker ? speakerLabel(s.speaker) : '';
    const head = who && who !== previous ? `${who}: ` : '';
    previous = who || previous;
    return `[${formatTimecode(s.start)}] ${head}${s.text}`;
  }).join('\n');
}

// The number of speakers offered first: those the transcript has now, within what the program takes.
export const MAX_SPEAKERS = 20;
export function speakerCountOf(segments) {
  const n = new Set((Array.isArray(segments) ? segments : []).map((s) => s && s.speaker).filter((s) => typeof s === 'string' && s)).size;
  return Math.min(MAX_SPEAKERS, Math.max(1, n || 2));
}

// A mind map's node as the page draws it, or null where it has no label.
export function mindmapNode(node, depth = 0) {
  if (!node || typeof node !== 'object' || typeof node.label !== 'string' || !node.label.trim() || depth > 32) return null;
  const children = Array.isArray(node.children) ? node.children.map((c) => mindmapNode(c, depth + 1)).filter(Boolean) : [];
  return { label: node.label.trim(), children };
}
function outline(node) {
  const li = h('li', {}, h('span', { class: 'mindmap-label', text: node.label }));
  if (node.children.length) li.append(h('ul', {}, ...node.children.map(outline)));
  return li;
}

// Copy to the clipboard: `text()` what is copied now, `kind` "transcript" or "summary".
export function createCopyControl({ id, kind, text, memoId, label }) {
  const button = h('button', { type: 'button', class: 'button ghost', id });
  const state = h('span', { class: 'inline-state', id: `${id}-state`, hidden: true, 'aria-live': 'polite' });
  button.addEventListener('click', async () => {
    const value = text();
    if (!value) return;
    button.disabled = true;
    try {
      await invoke('voice_copy_text', { text: value, kind, memoId: memoId() || '' });
      sayState(state, kind === 'summary' ? 'tools.notesCopied' : 'tools.transcriptCopied');
    } catch (e) {
      sayRefusal(state, e);
    } finally {
      button.disabled = false;
    }
  });
  return {
    root: h('span', { class: 'copy-control' }, button, state),
    relabel() { button.textContent = t(label); },
    render(available) { button.hidden = !available; if (!available) clearState(state); },
    reset() { clearState(state); },
  };
}

// The actions of one recording's view. `memo()`: the recording shown; `changed(fresh)`: the
// recording as the program saved it; `started()`: work was queued, the view reads the recording again.
export function createRecordingTools({ memo, changed, started }) {
  // Its audio file, shown in the folder that holds it.
  const reveal = h('button', { type: 'button', class: 'button ghost', id: 'detail-reveal-audio' });
  const revealState = h('span', { class: 'inline-state', id: 'detail-reveal-audio-state', hidden: true });
  const revealRow = h('div', { class: 'button-row reveal-audio' }, reveal, revealState);
  reveal.addEventListener('click', async () => {
    const m = memo();
    if (!m) return;
    reveal.disabled = true;
    try {
      await api('POST', memoPath(m.id, 'reveal'), {});
      clearState(revealState);
    } catch (e) {
      sayRefusal(revealState, e);
    } finally {
      reveal.disabled = false;
    }
  });

  // The results from before the last transcription, brought back.
  const restoreNote = h('p', { class: 'muted', id: 'detail-restore-note' });
  const restore = h('button', { type: 'button', class: 'button', id: 'detail-restore-results' });
  const restoreState = h('p', { class: 'inline-state', id: 'detail-restore-state', hidden: true, 'aria-live': 'polite' });
  const restoreRow = h('div', { class: 'button-row' }, restore);
  // Its controls stand in the processing panel only while there is something to bring back.
  const restoreBox = h('div', { class: 'restore-results', hidden: true }, restoreState);
  restore.addEventListener('click', async () => {
    const m = memo();
    if (!m || !await confirmDialog(t('tools.confirmRestore'), t('tools.restore'))) return;
    restore.disabled = true;
    try {
      const fresh = await api('POST', memoPath(m.id, 'restore-results'), {});
      sayState(restoreState, 'tools.restored');
      changed(fresh);
    } catch (e) {
      sayRefusal(restoreState, e);
    } finally {
      restore.disabled = false;
    }
  });

  // The mind map of the notes shown.
  let summary = null;
  const mapHeading = h('h4', { id: 'detail-mindmap-heading' });
  const mapTree = h('ul', { class: 'mindmap', id: 'detail-mindmap', 'aria-labelledby': 'detail-mindmap-heading' });
  const mapNote = h('p', { class: 'muted', id: 'detail-mindmap-note', hidden: true });
  const mapButton = h('button', { type: 'button', class: 'button', id: 'detail-mindmap-make' });
  const mapState = h('p', { class: 'inline-state', id: 'detail-mindmap-state', hidden: true, 'aria-live': 'polite' });
  const mapBox = h('div', { class: 'mindmap-box', hidden: true }, mapHeading, mapNote, mapTree, h('div', { class: 'button-row' }, mapButton), mapState);
  mapButton.addEventListener('click', async () => {
    const m = memo();
    if (!m || !summary || typeof summary.id !== 'string') return;
    mapButton.disabled = true;
    try {
      await api('POST', memoPath(m.id, 'mindmap'), { summary_id: summary.id });
      sayState(mapState, 'tools.mindmapStarted', undefined, 'pending');
      asked(mapState);
      started();
    } catch (e) {
      sayRefusal(mapState, e);
    } finally {
      mapButton.disabled = false;
    }
  });

  // The speakers identified again, for the number the person gives.
  const countLabel = h('label', { for: 'detail-speaker-count' });
  const count = h('select', { class: 'select', id: 'detail-speaker-count' },
    ...Array.from({ length: MAX_SPEAKERS }, (_, i) => h('option', { value: String(i + 1), text: String(i + 1) })));
  const again = h('button', { type: 'button', class: 'button', id: 'detail-speakers-again' });
  const againState = h('p', { class: 'inline-state', id: 'detail-speakers-again-state', hidden: true, 'aria-live': 'polite' });
  const againBox = h('div', { class: 'speakers-again', hidden: true }, h('div', { class: 'button-row' }, countLabel, count, again), againState);
  let countOf = null;  // the recording the count was offered for
  again.addEventListener('click', async () => {
    const m = memo();
    if (!m) return;
    const n = Number(count.value);
    if (!await confirmDialog(t('tools.confirmSpeakersAgain', { n }), t('tools.speakersAgain'))) return;
    again.disabled = true;
    try {
      const body = { speaker_count: n };
      if (Number.isInteger(m.revision)) body.revision = m.revision;
      await api('POST', memoPath(m.id, 'diarize'), body);
      sayState(againState, 'tools.speakersStarted', undefined, 'pending');
      asked(againState);
      started();
    } catch (e) {
      sayRefusal(againState, e);
      // The recording moved on since it was shown: read it again.
      if (refusalKey(e) === 'tools.speakersChanged') started();
    } finally {
      again.disabled = false;
    }
  });

  const waits = [{ state: mapState, asked: false, running: false }, { state: againState, asked: false, running: false }];
  const asked = (state) => { const w = waits.find((x) => x.state === state); w.asked = true; w.running = false; };

  function renderMap() {
    const markdown = summary && typeof summary.markdown === 'string' ? summary.markdown.trim() : '';
    mapBox.hidden = !markdown;
    if (!markdown) return;
    const state = typeof summary.mindmap_state === 'string' ? summary.mindmap_state : 'missing';
    const node = state === 'current' || state === 'stale' ? mindmapNode(summary.mindmap) : null;
    mapTree.replaceChildren(...(node ? [outline(node)] : []));
    mapTree.hidden = !node;
    mapNote.hidden = !(node && state === 'stale');
    mapNote.textContent = t('tools.mindmapStale');
    mapButton.textContent = t(node ? 'tools.mindmapAgain' : 'tools.mindmapMake');
    const m = memo();
    mapButton.disabled = !!m && isBusy(m);
    if (node && mapState.dataset.state === 'pending') clearState(mapState);
  }

  function relabel() {
    reveal.textContent = t('tools.revealAudio');
    restoreNote.textContent = t('tools.restoreNote');
    restore.textContent = t('tools.restore');
    mapHeading.textContent = t('tools.mindmap');
    countLabel.textContent = t('tools.speakerCount');
    again.textContent = t('tools.speakersAgain');
    renderMap();
  }

  return {
    reveal: revealRow,
    restore: restoreBox,
    mindmap: mapBox,
    speakers: againBox,
    relabel,
    // The recording as shown now.
    render(m) {
      const busy = !!m && isBusy(m);
      const file = !!m && typeof m.source_path === 'string' && m.source_path !== '';
      revealRow.hidden = !file;
      const kept = !!m && m.previous_results_available === true && !busy;
      if (kept) restoreBox.replaceChildren(restoreNote, restoreRow, restoreState);
      else restoreBox.replaceChildren(restoreState);
      restoreBox.hidden = !kept && restoreState.hidden;
      const lines = !!m && Array.isArray(m.segments) && m.segments.length > 0;
      againBox.hidden = !lines || busy;
      if (m && countOf !== m.id) { countOf = m.id; count.value = String(speakerCountOf(m.segments)); }
      // The work asked for has run once it was seen busy and is no longer: what the processing
      // panel says of it stands.
      for (const w of waits) {
        if (w.asked && busy) w.running = true;
        if (w.running && !busy) { w.asked = false; w.running = false; if (w.state.dataset.state === 'pending') clearState(w.state); }
      }
      renderMap();
    },
    // The notes shown now.
    notes(s) { summary = s && typeof s === 'object' ? s : null; renderMap(); },
    // Nothing of the last recording is said over the next one.
    reset() {
      summary = null;
      countOf = null;
      for (const el of [revealState, restoreState, mapState, againState]) clearState(el);
      for (const w of waits) { w.asked = false; w.running = false; }
      renderMap();
    },
  };
}

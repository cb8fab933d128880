/*
 * Drives a recording's page by script, clicking its controls in a fixed order and gathering what
 * the page says into one report object, which goes back through the probe_report command. The two
 * ids are plain C++ constants that the script does not name: it reads window.__toolsId and
 * window.__traceRun, so the page must hold both before the walk begins. It also needs
 * window.__pageIds, __walkTools, __openMemo and __shot to be there already. The steps share one
 * open page, so order matters: the recording's own panels come first, then the merge opens another
 * recording, and the assistant's view is last because it leaves the recording.
 */
#pragma once
// "page-tools": a recording's smaller actions on the real program, as a person takes them: the
// transcript copied to the clipboard, a mind map asked of its notes, a word of its translation
// replaced, the results from before its last transcription brought back, a merged recording's
// sources checked again and how an answer of the assistant was made. Run by the probe's
// "walk" mode (views_probe.cc) over the recording page_walks_display_test.cc stores.

namespace recording_tools_walk {

// A transcribed recording with notes, a translation and the results of an earlier transcription.
inline constexpr const char* kTools = "8b4e0f6a-2d5c-4e9b-9f4e-6c8d0a2b4c6e";
// An earlier answer of the assistant, whose trace the workspace keeps.
inline constexpr const char* kTraceRun = "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

inline constexpr const char* kWalk = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { sleep, until, set, text, problemsOf } = window.__walkTools;
  const shown = (id) => { const el = document.getElementById(id); return el && !el.hidden && el.offsetParent !== null ? el : null; };
  const said = (id) => { const el = shown(id); return el ? { text: text(el), state: el.dataset.state || '' } : null; };
  const confirmDialog = async () => {
    if (!await until(() => document.querySelector('.dialog'), 5000)) return '';
    const question = text(document.querySelector('.dialog p'));
    document.querySelector('.dialog .dialog-actions .button:last-child').click();
    return question;
  };
  const report = {};
  setTimeout(() => V.invoke('probe_report', { ...report, error: 'the walk did not finish' }), 50000);
  (async () => {
    report.opened = await window.__openMemo(window.__toolsId,
      () => shown('detail-copy-transcript') && shown('detail-mindmap-make') && document.querySelector('#translation-rows .translation-text'));
    if (!report.opened) return V.invoke('probe_report', report);
    report.labels = ['detail-copy-transcript', 'detail-copy-notes', 'detail-reveal-audio', 'detail-restore-results',
      'detail-mindmap-make', 'detail-speakers-again', 'translation-replace-all'].map((id) => (shown(id) ? text(shown(id)) : null));

    // The transcript to the clipboard, through the program's own command.
    document.getElementById('detail-copy-transcript').click();
    await until(() => said('detail-copy-transcript-state'), 10000);
    report.copy = said('detail-copy-transcript-state');
    report.transcript_problems = problemsOf(document.querySelector('.transcript-panel .panel-head'));
    await window.__shot(document.querySelector('.transcript-panel'), 'tools-transcript');

    // A mind map of the notes.
    document.getElementById('detail-mindmap-make').click();
    await until(() => said('detail-mindmap-state') || (said('detail-state') && said('detail-state').state === 'error'), 15000);
    report.mindmap = said('detail-mindmap-state');
    report.notes_problems = problemsOf(document.querySelector('.notes-panel'));
    await window.__shot(document.querySelector('.notes-panel'), 'tools-notes');

    // A word of the translation replaced everywhere it stands.
    set(document.getElementById('translation-find'), 'there');
    set(document.getElementById('translation-replace'), 'again');
    document.getElementById('translation-replace-all').click();
    report.translation_question = await confirmDialog();
    await until(() => said('translation-edit-state'), 10000);
    report.translation = said('translation-edit-state');
    report.translation_rows = [...document.querySelectorAll('#translation-rows .translation-text')].map((e) => text(e));
    report.translation_problems = problemsOf(document.querySelector('.translation'));
    await window.__shot(document.querySelector('.translation'), 'tools-translation');
    await window.__shot(document.querySelector('.speakers-panel'), 'tools-speakers');

    // The results from before the last transcription, brought back.
    document.getElementById('detail-restore-results').click();
    report.restore_question = await confirmDialog();
    await until(() => said('detail-restore-state'), 10000);
    report.restore = said('detail-restore-state');
    await until(() => document.querySelector('#transcript li .line-text') &&
      text(document.querySelector('#transcript li .line-text')).startsWith('Earlier'), 10000);
    report.lines = [...document.querySelectorAll('#transcript li .line-text')].map((e) => text(e));
    report.processing_problems = problemsOf(document.querySelector('.processing'));
    await window.__shot(document.querySelector('.processing'), 'tools-processing');

    // Two recordings merged, the merged one's sources checked again.
    const merged = await V.invoke('voice_api', { path: 'memos/merge', method: 'POST',
      body: { source_memo_ids: [window.__pageIds.long, window.__toolsId], request_id: 'tools-walk' } }).catch((e) => ({ error: String(e) }));
    report.merged = merged && typeof merged.id === 'string' ? true : merged;
    if (report.merged === true) {
      await window.__openMemo(merged.id, () => shown('merge-check'));
      document.getElementById('merge-check').click();
      await until(() => said('merge-update-state'), 10000);
      report.merge_check = said('merge-update-state');
      report.merge_problems = problemsOf(document.querySelector('.merge-panel'));
      await window.__shot(document.querySelector('.merge-panel'), 'tools-merge');
    }

    // How an earlier answer of the assistant was made, and its file saved.
    await V.invoke('voice_assistant_history_save', { document: { sessions: { main: { messages: [
      { role: 'user', content: 'When do we ship?', runId: window.__traceRun },
      { role: 'assistant', content: 'In May.', runId: window.__traceRun, citations: [] }] } } } });
    location.hash = '#/assistant';
    await until(() => document.querySelector('#view-assistant .assistant-trace-show'), 15000);
    document.querySelector('#view-assistant .assistant-trace-show').click();
    await until(() => { const b = document.querySelector('#view-assistant .assistant-trace'); return b && !b.hidden; }, 10000);
    const box = document.querySelector('#view-assistant .assistant-trace');
    report.trace = box && !box.hidden ? [...box.querySelectorAll('p, li')].map((e) => text(e)) : null;
    document.querySelector('#view-assistant .assistant-trace-save').click();
    await until(() => text(document.querySelector('#view-assistant .assistant-trace-controls .inline-state')), 10000);
    report.trace_saved = text(document.querySelector('#view-assistant .assistant-trace-controls .inline-state'));
    report.assistant_problems = problemsOf(document.querySelector('#view-assistant .assistant-log'));
    await window.__shot(document.querySelector('#view-assistant .assistant-log'), 'tools-trace');
    await sleep(100);
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

}  // namespace recording_tools_walk

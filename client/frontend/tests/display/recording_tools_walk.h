#pragma once
// "page-tools": a recording's smaller actions on the real program, as a person takes them: the
// transcript copied to the clipboard, a mind map asked of its notes, a word of its translation
// replaced, and the results from before its last transcription brought back. Run by the probe's
// "walk" mode (views_probe.cc) over the recording page_walks_display_test.cc stores.

namespace recording_tools_walk {

// A transcribed recording with notes, a translation and the results of an earlier transcription.
inline constexpr const char* kTools = "8b4e0f6a-2d5c-4e9b-9f4e-6c8d0a2b4c6e";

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
    await sleep(100);
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

}  // namespace recording_tools_walk

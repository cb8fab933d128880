// The cloud search walk of frontend_views_probe: an answer connection and an embeddings connection
// are added in Settings, the first chosen for questions and the second, once checked, for search;
// in recording ci1 the search is switched on, what the index sends is reviewed, a first build is
// stopped while its first request waits at the service (released through "probe_release_embeddings"),
// a second one is built to the end, a question goes with the index, the index is cleared (which
// switches the search off), a question with the search on again but no index is refused in words,
// and the search is switched off.
#pragma once

// What the walks share, put on window.__walkTools ahead of a walk: waits, a value typed into a field,
// the visible words of a part of the page, what of it overflows the window or its button, a file
// dropped on the library, and the player moved and played.
constexpr const char* kWalkTools = R"JS(window.__walkTools = window.__walkTools || (() => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  // A wait also ends at the walk's own end (__walkEnd, when the probe sets it), so that a walk that
  // meets a hang still reports what it saw before the probe's limit ends it.
  const until = async (test, ms) => {
    for (let i = 0; i < ms * (window.__waitScale || 1) / 100 && !(window.__walkEnd && Date.now() >= window.__walkEnd); i++) {
      if (test()) return true;
      await sleep(100);
    }
    return !!test();
  };
  const set = (el, value) => { el.value = value; el.dispatchEvent(new Event('input')); el.dispatchEvent(new Event('change')); };
  const text = (root) => {
    if (!root || root.hidden) return '';
    const out = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const parent = n.parentElement;
      if (!n.textContent.trim() || !parent || parent.getClientRects().length === 0) continue;
      out.push(n.textContent.trim());
    }
    return out.join('\n');
  };
  const problemsOf = (section) => {
    const problems = [];
    for (const el of section.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width && (r.right > window.innerWidth + 1 || r.left < -1)) problems.push(el.tagName + ' ' + el.className);
      if (el.tagName === 'BUTTON' && !el.hidden && el.scrollWidth > el.clientWidth + 1) problems.push('button ' + (el.id || el.textContent));
    }
    return problems;
  };
  // Drops `file` on the library as a person drops it; answers its import line's outcome.
  const dropOnLibrary = async (file) => {
    const dt = new DataTransfer();
    dt.items.add(file);
    const library = document.getElementById('view-library');
    library.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    library.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    await until(() => document.querySelector('.import-line[data-state]'), 30000);
    const line = document.querySelector('.import-line[data-state]');
    return { state: line ? line.dataset.state : 'none', text: line ? line.querySelector('.import-text').textContent : '' };
  };
  // The open recording's player moved on its seek bar to `value` (per mille), then Play clicked.
  const seekAndPlay = (value) => {
    const seek = document.getElementById('detail-seek');
    seek.value = String(value);
    seek.dispatchEvent(new Event('input', { bubbles: true }));
    document.getElementById('detail-play').click();
  };
  return { sleep, frame, until, set, text, problemsOf, dropOnLibrary, seekAndPlay };
})();
)JS";

// Needs kWalkTools evaluated first and window.__cloudBase set. It does nothing until the page is
// complete and has its navigation, then marks itself started, so it can be evaluated repeatedly
// and still walks once. Most waits store their outcome and go on, so a timeout shows up as a false
// member of the report. After the stop click it polls probe_index_cancelled, up to 100 times 100
// ms apart, before releasing the held request; released earlier, the build could move on before
// the stop took effect. Answers are counted before the last question, so an earlier answer cannot
// pass for the new one.
constexpr const char* kCloudIndexWalk = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__cloudIndex || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__cloudIndex = true;
  const { sleep, frame, until, set, text, problemsOf } = window.__walkTools;
  const shot = async (el, view) => {
    el.scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    await V.invoke('probe_view', { view });
  };
  const connection = (name) => [...document.querySelectorAll('li.cloud-connection')].find((li) => li.querySelector('strong').textContent === name);
  const model = (name) => [...document.querySelectorAll('li.cloud-model')].find((li) => {
    const named = li.querySelector('.cloud-model-name');
    return !!named && named.textContent === name;
  });
  const addConnection = async (name, protocol, key, modelName, modelId) => {
    set(document.getElementById('cloud-name'), name);
    set(document.getElementById('cloud-protocol'), protocol);
    set(document.getElementById('cloud-address'), window.__cloudBase + '/v1');
    set(document.getElementById('cloud-key'), key);
    document.getElementById('cloud-add').click();
    if (!(await until(() => connection(name), 30000))) return false;
    const [n, id] = connection(name).querySelectorAll('.button-row input');
    set(n, modelName);
    set(id, modelId);
    connection(name).querySelector('.button-row button').click();
    if (!(await until(() => model(modelName), 30000))) return false;
    model(modelName).querySelector('button').click();
    return true;
  };
  // Kept outside the walk, so that a step that throws reports the steps before it and the words shown.
  const report = {};
  (async () => {
    location.hash = '#/settings';
    report.settings_shown = await until(() => { const b = document.getElementById('cloud-add'); return b && !b.disabled; }, 15000);
    report.answer_added = await addConnection('Answer service', 'openai-chat', 'sk-probe-answer-key', 'Answer model', 'answer-1');
    const askButton = () => model('Answer model') && [...model('Answer model').querySelectorAll('button')][2];
    report.answer_checked = await until(() => askButton() && !askButton().disabled, 45000);
    askButton().click();
    report.answer_chosen = await until(() => document.querySelector('li.cloud-model button[data-chosen="chat"]'), 10000);
    report.search_added = await addConnection('Search service', 'openai-embeddings', 'sk-probe-search-key', 'Search model', 'embed-1');
    const searchButton = () => model('Search model') && model('Search model').querySelector('.cloud-search-use');
    report.search_checked = await until(() => searchButton() && !searchButton().disabled, 45000);
    searchButton().click();
    report.search_chosen = await until(() => document.querySelector('li.cloud-model .cloud-search-use[data-chosen="embeddings"]'), 10000);
    const panel = document.getElementById('settings-cloud');
    report.settings_text = text(panel);
    report.settings_problems = problemsOf(panel);
    await shot(model('Search model'), 'settings-cloud-search');

    location.hash = '#/memo/ci1';
    const section = document.querySelector('section.cloud-index');
    const readiness = document.getElementById('cloud-index-readiness');
    const state = document.getElementById('cloud-index-state');
    report.panel_shown = await until(() => section && !section.hidden && !readiness.hidden, 15000);
    report.off_text = text(section);
    report.review_before = document.getElementById('cloud-index-review').disabled;
    await shot(section, 'cloud-index-off');
    document.getElementById('cloud-index-use').click();
    report.switched_on = await until(() => !document.getElementById('cloud-index-review').disabled, 10000);
    report.missing_text = text(readiness);
    document.getElementById('cloud-index-review').click();
    const preview = document.getElementById('cloud-index-preview');
    report.previewed = await until(() => !preview.hidden, 10000);
    report.preview = text(preview);
    report.preview_problems = problemsOf(section);
    await shot(preview, 'cloud-index-preview');

    // The first build waits at the service with its first piece; it is stopped there.
    document.getElementById('cloud-index-build').click();
    const progress = document.getElementById('cloud-index-progress');
    report.building = await until(() => !progress.hidden && Number(progress.max) > 1, 20000);
    report.building_text = text(readiness);
    report.building_problems = problemsOf(section);
    await shot(section, 'cloud-index-building');
    document.getElementById('cloud-index-stop').click();
    await until(() => document.getElementById('cloud-index-stop').disabled, 5000);
    for (let i = 0; i < 100 && !(await V.invoke('probe_index_cancelled', {})); i++) await sleep(100);
    await V.invoke('probe_release_embeddings', {});
    report.stopped = await until(() => progress.hidden && !state.hidden, 20000);
    report.stopped_text = text(state);
    report.stopped_readiness = text(readiness);

    // Reviewed again and built to the end.
    document.getElementById('cloud-index-review').click();
    report.previewed_again = await until(() => !preview.hidden, 10000);
    document.getElementById('cloud-index-build').click();
    report.built = await until(() => progress.hidden && !document.getElementById('cloud-index-clear').hidden, 30000);
    report.ready_text = text(readiness);
    report.built_state = text(state);
    report.ready_problems = problemsOf(section);
    await shot(section, 'cloud-index-ready');

    // A question goes with the index.
    const ask = document.querySelector('section.cloud-ask');
    report.ask_shown = await until(() => ask && !ask.hidden, 10000);
    set(document.getElementById('cloud-ask-question'), 'Who books the venue?');
    document.getElementById('cloud-ask-send').click();
    report.answered = await until(() => ask.querySelector('.cloud-message[data-role="assistant"]') &&
                                        document.getElementById('cloud-ask-stop').hidden, 30000);
    report.ask_text = text(ask);
    report.ask_state = text(document.getElementById('cloud-ask-state'));
    await shot(ask, 'cloud-index-asked');

    // Clearing switches the search off with the index; switched on again without an index, a question
    // is refused in words before anything leaves.
    document.getElementById('cloud-index-clear').click();
    report.cleared = await until(() => document.getElementById('cloud-index-clear').hidden && !state.hidden, 10000);
    report.cleared_text = text(section);
    report.cleared_off = !document.getElementById('cloud-index-use').checked;
    await shot(section, 'cloud-index-cleared');
    document.getElementById('cloud-index-use').click();
    await until(() => !document.getElementById('cloud-index-review').disabled, 10000);
    set(document.getElementById('cloud-ask-question'), 'And the budget?');
    document.getElementById('cloud-ask-send').click();
    const askState = document.getElementById('cloud-ask-state');
    report.refused = await until(() => !askState.hidden, 10000);
    report.refusal = text(askState);
    await shot(ask, 'cloud-index-refused');
    document.getElementById('cloud-index-use').click();
    report.switched_off = await until(() => document.getElementById('cloud-index-review').disabled, 10000);
    report.off_again = text(readiness);

    // A question whose answer is slow to come: "Stop waiting" ends the wait at once and frees the
    // question box; the answer that comes later is not saved, and the next question is answered.
    const question = document.getElementById('cloud-ask-question');
    const send = document.getElementById('cloud-ask-send');
    const stopWaiting = document.getElementById('cloud-ask-stop');
    set(question, 'When is the review held?');
    send.click();
    report.waiting = await until(() => !stopWaiting.hidden && send.disabled, 10000);
    report.waiting_text = text(askState);
    // Stopped while the service holds the question, as a person stops a slow answer.
    for (let i = 0; i < 300 && !(await V.invoke('probe_answer_asked', {})); i++) await sleep(100);
    stopWaiting.click();
    report.wait_ended = await until(() => stopWaiting.hidden && !send.disabled && !text(askState).includes(report.waiting_text), 10000);
    report.wait_ended_text = text(askState);
    report.question_kept = question.value;
    report.stopped_problems = problemsOf(ask);
    await shot(ask, 'cloud-ask-stopped');
    await V.invoke('probe_release_answer', {});
    const cancelled = async () => {
      const listed = await V.invoke('voice_api', { path: 'cloud/runs?memo_id=ci1', method: 'GET', body: null });
      return (listed && Array.isArray(listed.runs) ? listed.runs : []).some((r) => r && r.status === 'cancelled');
    };
    for (let i = 0; i < 300 && !report.run_cancelled; i++) { report.run_cancelled = await cancelled(); if (!report.run_cancelled) await sleep(100); }
    const answers = () => ask.querySelectorAll('.cloud-message[data-role="assistant"]').length;
    const before = answers();
    set(question, 'Who books the venue?');
    send.click();
    report.answered_after_stop = await until(() => answers() > before && stopWaiting.hidden, 30000);
    report.after_stop_text = text(ask);
    report.after_stop_state = text(askState);
    report.scrolls_sideways = document.documentElement.scrollWidth > window.innerWidth + 1;
    report.page_holds_key = document.documentElement.innerHTML.includes('sk-probe-');
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { ...report, error: String(e && e.stack ? `${e} ${e.stack}` : e),
    page_text: text(document.querySelector('section.view:not([hidden])')) }));
})();)JS";

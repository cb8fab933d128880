// The real program's pieces around a GtkShell, run by the display test under Xvfb:
//
//   frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> [bench|import|import-bench|record|recording-settings|recording-settings-again|merge|assistant|memory|updates|updates-check|models-offline|models-setup|models-download|update-offer|cloud|cloud-speech|cloud-index]
//   frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> process <llm-base-url>
//   frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> process-real
//   frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> player <media-file>
//   frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> player-bench <warm-id>,<id>[,<id>...]
//   frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> player-stream <id>
//
// opens the workspace, shows the built-in front end with the real command table behind it in a
// window of the given content size, walks the page through its main views, and for each one lets
// the page say what a person would see (its text, what sticks out of the window or is cut off) and
// takes the window's pixels (kept as <view>.png in the output). Writes everything to
// <out-dir>/report.json (with "bench" the figures of the benchmark below, with "import" how the
// import of a dropped file ended, with "import-bench" the import benchmark's figures, with "record" how a recording through the recorder ended, with
// "process" how an imported file was transcribed, summarised and exported: the processing service
// runs over the stand-in speech server, started by the speech runtime from a runtimes folder made
// here, and over the stand-in language-model server at <llm-base-url>, whose port reaches the
// service as the running server's port does; the export lands in <out-dir>/exports; "process-real"
// walks the same road over the real servers that scripts/build-engines built, installed as the
// program's runtime packages, with generated models: the speech model placed in the runtime's
// model folder, the language model downloaded from a loopback mirror through the real install;
// "player" imports <media-file> through the page and plays it, "player-bench" times the player
// over the stored recordings named, "player-stream" plays the stored recording named from the
// loopback address, see player_walk.h).
// Started as "frontend_views_probe --query-audio-devices" it is the recorder's device-query child,
// as the program is. Exit codes: 0 done, 2 usage or start failure, 3 timed out.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_runtime/service_state.h"
#include "app_menu/app_menu.h"
#include "app_setup/media_probe.h"
#include "app_setup/model_ports.h"
#include "app_setup/pipeline_register.h"
#include "app_setup/processing_install.h"
#include "app_setup/recorder_service.h"
#include "app_setup/update_install.h"
#include "ask_ai_models/catalog.h"
#include "ask_ai_runtime/program_host.h"
#include "capture_callbacks/capture_library.h"
#include "cloud_ai/keys.h"
#include "commands/dispatch.h"
#include "core/base64.h"
#include "core/detached.h"
#include "core/digest.h"
#include "core/fs.h"
#include "core/json.h"
#include "download_http/download_http.h"
#include "local_ai_models/storage.h"
#include "storage/sqlite.h"
#include "workspace/workspace.h"
#include "local_ai_runtime/tests/speech_server_fixture.h"
#include "local_ai_runtime_packages/install.h"
#include "recording/transcription/live_environment.h"
#include "model_catalog/install.h"
#include "processing/local_transcriber.h"
#include "processing/summary_host.h"
#include "processing/tests/fake_admission_models.h"
#include "recording/device_query.h"
#include "recording_windows/meeting_notice/meeting_notice.h"
#include "recording_windows/popover/popover.h"
#include "recording_windows/tray.h"
#include "shell/shell.h"
#include "testing/display_probe.h"
#include "testing/time_scale.h"
#include "testing/engines.h"
#include "testing/loopback_server.h"
#include "testing/ranged_file.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "updates/helper_files.h"
#include "updates/helper_process.h"
#include "updates/update_check.h"
#include "updates/update_service.h"
#include "workspace/router/register.h"
#include "cloud_index_walk.h"
#include "first_use_walks.h"
#include "models_walks.h"
#include "page_walks.h"
#include "player_walk.h"
#include "source_lost_walk.h"
#include "app_setup/router_wiring.h"

namespace {

using namespace std::chrono_literals;
using Json = core::json::Value;

// Walks the views one at a time: opens one, waits until nothing in it is still loading, measures
// it and hands the measure to the probe, which takes the pixels before the next view opens.
constexpr const char* kWalk = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walk || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walk = true;
  const views = [['library', '#/library'], ['detail', '#/memo/m1'], ['record', '#/record'], ['trash', '#/trash'],
                 ['models', '#/models'], ['settings', '#/settings']];
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const describe = (el) => `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}${el.className && typeof el.className === 'string' ? '.' + el.className.split(' ').join('.') : ''} "${(el.textContent || '').trim().slice(0, 40)}"`;
  function measure(name) {
    const section = document.getElementById(`view-${name}`);
    const W = window.innerWidth;
    const H = window.innerHeight;
    const problems = [];
    const owns = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()) || /^(INPUT|SELECT|TEXTAREA|BUTTON|METER|PROGRESS|CANVAS)$/.test(el.tagName);
    for (const el of document.querySelectorAll('.sidebar *, main .view:not([hidden]) *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility === 'hidden' || el.closest('.visually-hidden')) continue;
      if (!owns(el)) continue;
      if (r.right > W + 1 || r.left < -1) problems.push(`outside the window: ${describe(el)} [${Math.round(r.left)}, ${Math.round(r.right)}]`);
      const clipsText = el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0 && cs.textOverflow !== 'ellipsis' &&
        /^(hidden|clip)$/.test(cs.overflowX) && !/^(INPUT|SELECT|TEXTAREA)$/.test(el.tagName);
      if (clipsText) problems.push(`cut off: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})`);
      if (el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 1) problems.push(`button text wider than the button: ${describe(el)}`);
    }
    if (document.documentElement.scrollWidth > W + 1) problems.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${W}`);
    const pending = [...section.querySelectorAll('[data-state="pending"]')].filter((e) => !e.hidden).map(describe);
    // The words as written (a heading's capitals come from the style sheet), of visible text only.
    const words = [];
    const walker = document.createTreeWalker(section, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const parent = n.parentElement;
      if (!n.textContent.trim() || !parent || parent.closest('.visually-hidden') || parent.getClientRects().length === 0) continue;
      words.push(n.textContent.trim());
    }
    return { view: name, visible: !section.hidden, width: W, height: H, text: words.join('\n'),
             nav: (document.querySelector('.nav').innerText || '').trim(), problems: problems.slice(0, 12), pending,
             errors: [...section.querySelectorAll('[data-state="error"],[data-state="unavailable"]')].map((e) => e.textContent.trim()).slice(0, 8) };
  }
  (async () => {
    const shown = [];
    for (const [name, hash] of views) {
      location.hash = hash;
      for (let i = 0; i < 60; i++) {
        await frame();
        const section = document.getElementById(`view-${name}`);
        if (section && !section.hidden && !section.querySelector('[data-state="pending"]:not([hidden])')) break;
        await sleep(100);
      }
      await sleep(300);
      await frame();
      const m = measure(name);
      if (name === 'settings') {
        // The picture shows the updates and crash reports, below the preferences.
        const panel = document.getElementById('settings-updates');
        // And a picture of the usage statistics switch, in its own block.
        const usage = document.getElementById('settings-analytics');
        if (usage) {
          usage.scrollIntoView({ block: 'center' });
          await frame();
          await V.invoke('probe_view', { view: 'settings-analytics' });
        }
        // The transcription language offers the speech models' languages, in words; one chosen is
        // stored through the settings route.
        const tl = document.getElementById('set-transcription-language');
        if (tl) {
          for (let i = 0; i < 100 && tl.options.length <= 2; i++) await sleep(100);
          m.transcription_languages = [...tl.options].map((o) => [o.value, o.textContent]);
          tl.value = 'de';
          tl.dispatchEvent(new Event('change'));
          const said = () => (document.getElementById('settings-field-state') || {}).dataset || {};
          for (let i = 0; i < 100 && (tl.disabled || !said().state); i++) await sleep(100);
          m.transcription_saved = said().state || '';
          const stored = await V.invoke('voice_api', { method: 'GET', path: 'settings', body: null });
          m.transcription_stored = stored && stored.transcription_language;
        }
        // Two languages the person speaks, ticked among the speech models'; stored through the
        // settings route and put first in the transcription language.
        const spoken = (c) => document.getElementById(`set-common-${c}`);
        if (spoken('de') && spoken('ko')) {
          for (const c of ['de', 'ko']) {
            spoken(c).click();
            for (let i = 0; i < 100 && !spoken(c).checked; i++) await sleep(100);
          }
          m.common_ticked = [...document.querySelectorAll('#set-common-languages input:checked')].map((b) => [b.value, b.labels[0].textContent]).sort();
          m.common_first = [...document.getElementById('set-transcription-language').options].slice(2, 4).map((o) => o.value);
          const stored = await V.invoke('voice_api', { method: 'GET', path: 'settings', body: null });
          m.common_stored = stored && stored.common_languages;
          document.getElementById('set-common-languages').scrollIntoView({ block: 'center' });
          await frame();
          await V.invoke('probe_view', { view: 'settings-languages' });
        }
        // The diagnostics block with its report consent, then the consent turned on through the
        // settings route.
        const diag = document.getElementById('settings-diagnostics');
        const consent = document.getElementById('diag-reports');
        if (diag && consent) {
          m.diag_reports_shown = !consent.closest('[hidden]');
          m.diag_reports_before = consent.checked;
          consent.click();
          for (let i = 0; i < 50; i++) {
            const st = document.getElementById('diag-reports-state');
            if (st && !st.hidden && !consent.disabled) break;
            await sleep(100);
          }
          m.diag_reports_after = consent.checked;
          m.diag_reports_state = (document.getElementById('diag-reports-state') || {}).dataset?.state || '';
          // The preview's summary: counts, and what the report left out as a sentence.
          document.getElementById('diag-preview').click();
          for (let i = 0; i < 100 && document.getElementById('diag-summary').hidden; i++) await sleep(100);
          m.diag_summary = document.getElementById('diag-summary').innerText;
          const omitted = document.getElementById('diag-omitted');
          m.diag_omitted = omitted && !omitted.hidden ? omitted.textContent : '';
          m.about = (document.getElementById('settings-about') || {}).innerText || '';
          diag.scrollIntoView({ block: 'end' });
          await sleep(200);
          await frame();
          await V.invoke('probe_view', { view: 'settings-diagnostics' });
        }
        if (panel) panel.scrollIntoView({ block: 'center' });
        await frame();
      }
      if (name === 'detail') {
        // A recording with no transcript yet: the privacy review says so, on its check and its
        // preview, instead of "nothing found" or asking for ticks; then back to the first one.
        {
          const wait = async (test) => { for (let i = 0; i < 50 && !test(); i++) await sleep(100); };
          location.hash = '#/memo/m2';
          await wait(() => (document.getElementById('detail-title') || {}).value === 'Hiring sync');
          await sleep(300);
          const st = document.getElementById('redaction-state');
          const said = async (id) => {
            st.hidden = true;
            document.getElementById(id).click();
            await wait(() => !st.hidden && st.dataset.state !== 'pending');
            return { state: st.dataset.state || '', text: st.hidden ? '' : st.textContent };
          };
          m.no_transcript_check = await said('redaction-check');
          m.no_transcript_preview = await said('redaction-preview');
          st.scrollIntoView({ block: 'center' });
          await frame();
          await V.invoke('probe_view', { view: 'detail-no-transcript' });
          location.hash = '#/memo/m1';
          await wait(() => (document.getElementById('detail-title') || {}).value.startsWith('Quarterly planning') && document.querySelector('#line-0'));
          await sleep(300);
          await frame();
        }
        const cite = document.querySelector('#notes .cite[data-segment="2"]');
        if (cite) { cite.click(); await frame(); m.cite_jump = document.activeElement ? document.activeElement.id : ''; }
        else m.cite_jump = 'no citation of segment 2';
        // Replace all through the program's route, then its undo through the lines' route.
        const lineText = () => ((document.querySelector('#line-0 .line-text') || {}).textContent || '');
        const until = async (test) => { for (let i = 0; i < 50 && !test(); i++) await sleep(100); };
        const find = document.getElementById('detail-find');
        find.value = 'budget';
        find.dispatchEvent(new Event('input'));
        document.getElementById('detail-replace').value = 'plan';
        document.getElementById('detail-replace-all').click();
        await until(() => document.querySelector('.dialog'));
        const confirm = document.querySelector('.dialog .dialog-actions button:last-child');
        if (confirm) confirm.click();
        await until(() => document.getElementById('detail-undo-replace'));
        m.replaced_line = lineText();
        const undo = document.getElementById('detail-undo-replace');
        if (undo) undo.click();
        await until(() => lineText().includes('budget'));
        m.undone_line = lineText();
        m.undo_state = (document.querySelector('.find-state') || {}).textContent || '';
        find.value = '';
        find.dispatchEvent(new Event('input'));
        // The privacy review through the program's scan route; the panel is left in view.
        const check = document.getElementById('redaction-check');
        const previewRefused = async () => {
          const st = document.getElementById('redaction-state');
          const before = st.hidden ? '' : st.textContent;
          document.getElementById('redaction-preview').click();
          await until(() => (!st.hidden && st.textContent !== before) || !document.getElementById('redaction-preview-text').hidden);
          return { state: st.dataset.state || '', text: st.textContent, shown: !document.getElementById('redaction-preview-text').hidden };
        };
        if (check) {
          // Nothing chosen yet: the copy would be the clear text, so the preview waits for a check.
          m.redaction_before_check = await previewRefused();
          check.click();
          await until(() => { const st = document.getElementById('redaction-state'); return st && !st.hidden && st.dataset.state !== 'pending'; });
          const st = document.getElementById('redaction-state');
          m.redaction_state = st ? st.dataset.state || '' : 'no state';
          m.redaction_items = document.querySelectorAll('#redaction-groups .redaction-item').length;
          m.redaction_snippets = [...document.querySelectorAll('#redaction-groups .redaction-item .memo-meta')].map((e) => e.textContent);
          // Ticked but not saved: the preview would not hide them, so it waits for the save.
          m.redaction_unsaved = await previewRefused();
          // Nor is the copy edited from them: made from no saved choice it would be the clear text.
          const editFirst = document.getElementById('redaction-edit');
          if (editFirst) {
            const st = document.getElementById('redaction-state');
            st.hidden = true;
            editFirst.click();
            const copyBlocks = () => [...document.querySelectorAll('#redaction-editor-blocks textarea')];
            await until(() => !st.hidden || copyBlocks().length > 0);
            await sleep(300);
            m.editor_unsaved = { state: st.hidden ? '' : st.dataset.state || '', text: st.hidden ? '' : st.textContent,
              copy: copyBlocks().map((a) => a.value).join('\n') };
            st.scrollIntoView({ block: 'center' });
            await frame();
            await V.invoke('probe_view', { view: 'detail-edit-unsaved' });
          }
          // The found items stay checked: saved, they are hidden in the redacted copy's preview.
          const save = document.getElementById('redaction-save');
          if (save) {
            const before = document.getElementById('redaction-state').textContent;
            save.click();
            await until(() => document.getElementById('redaction-state').textContent !== before);
          }
          const preview = document.getElementById('redaction-preview');
          if (preview) {
            preview.click();
            await until(() => !document.getElementById('redaction-preview-text').hidden || document.getElementById('redaction-state').dataset.state === 'error');
            m.redaction_preview = document.getElementById('redaction-preview-text').textContent;
          }
          // The export-copy editor: one part edited by hand, undone, and the copy shot in view.
          const edit = document.getElementById('redaction-edit');
          if (edit) {
            edit.click();
            const blocks = () => document.querySelectorAll('#redaction-editor-blocks textarea');
            await until(() => blocks().length > 0 || document.getElementById('redaction-editor-state').dataset.state === 'error');
            m.editor_blocks = blocks().length;
            const first = blocks()[0];
            if (first) {
              first.value = 'Edited by hand.';
              // The part's change and the click that left it come together, as a person's click
              // on the preview button ends the edit: the first click shows the edited copy.
              first.dispatchEvent(new Event('change'));
              document.getElementById('redaction-editor-preview').click();
              await until(() => !document.getElementById('redaction-editor-undo').disabled);
              await until(() => !document.getElementById('redaction-editor-preview-text').hidden);
              m.editor_first_click = document.getElementById('redaction-editor-preview-text').hidden ? ''
                : document.getElementById('redaction-editor-preview-text').textContent;
              m.editor_edited = (blocks()[0] || {}).value || '';
              document.getElementById('redaction-editor-preview').click();
              await until(() => !document.getElementById('redaction-editor-preview-text').hidden || document.getElementById('redaction-editor-state').dataset.state === 'error');
              m.editor_preview = document.getElementById('redaction-editor-preview-text').textContent;
              // The preview with the name it will be saved under, at the editor's foot.
              await sleep(300);
              document.getElementById('redaction-editor-preview-text').scrollIntoView({ block: 'end' });
              await frame();
              m.editor_scrolled = (document.querySelector('main') || {}).scrollTop || 0;
              await V.invoke('probe_view', { view: 'detail-editor' });
              // Exported: the person picks the folder, the copy keeps the name the preview gave it.
              m.editor_filename = (document.getElementById('redaction-editor-file') || {}).textContent || '';
              const editorState = document.getElementById('redaction-editor-state');
              editorState.hidden = true;
              document.getElementById('redaction-editor-export').click();
              await until(() => !editorState.hidden);
              m.editor_export = { state: editorState.dataset.state || '', text: editorState.textContent };
              document.getElementById('redaction-editor-undo').click();
              await until(() => !document.getElementById('redaction-editor-redo').disabled);
              m.editor_undone = (blocks()[0] || {}).value || '';
              m.editor_redo_enabled = !document.getElementById('redaction-editor-redo').disabled;
              // The hidden address typed back with a zero-width space inside: the part says it
              // brings back a hidden item and the copy waits; undone, the copy is ready again.
              const editorLine = document.getElementById('redaction-editor-state');
              const withMail = [...blocks()].find((a) => a.value.includes('[redacted] before the review'));
              if (withMail) {
                withMail.value = withMail.value.replace('[redacted] before the review', 'an\u200Ba@example.com before the review');
                withMail.dispatchEvent(new Event('change'));
                await until(() => document.querySelector('#redaction-editor-blocks .redaction-editor-error'));
                m.editor_invisible = { error: (document.querySelector('#redaction-editor-blocks .redaction-editor-error') || {}).textContent || '',
                  state: editorLine.textContent, preview_enabled: !document.getElementById('redaction-editor-preview').disabled };
                editorLine.scrollIntoView({ block: 'center' });
                await frame();
                await V.invoke('probe_view', { view: 'detail-editor-invisible' });
                document.getElementById('redaction-editor-undo').click();
                await until(() => !document.querySelector('#redaction-editor-blocks .redaction-editor-error') &&
                  !document.getElementById('redaction-editor-preview').disabled);
                m.editor_invisible_undone = { state: editorLine.textContent, preview_enabled: !document.getElementById('redaction-editor-preview').disabled };
              } else m.editor_invisible = 'no part with the hidden address';
              // A saved choice of an occurrence the transcript no longer holds where it was chosen,
              // while its value stands elsewhere (as an earlier version saved from an edited copy):
              // the preview and the copy say the way on in words, the copy's box shows no part in
              // clear, and checking again and saving mends both.
              const plan = await V.invoke('voice_api', { method: 'GET', path: 'memos/m1/redaction/plan', body: null });
              const stale = { id: 'review-af61ade9f231:0000000000000000', category: 'contact.email', values: ['a@example.com'],
                action: 'hide', scope: 'occurrences', occurrence_ids: ['af61ade9f231:0000000000000000'] };
              await V.invoke('voice_api', { method: 'PUT', path: 'memos/m1/redaction/plan',
                body: { custom_terms: plan.custom_terms || [], entities: [...(plan.entities || []), stale] } });
              const reviewLine = document.getElementById('redaction-state');
              reviewLine.hidden = true;
              document.getElementById('redaction-preview').click();
              await until(() => !reviewLine.hidden && reviewLine.dataset.state === 'error');
              m.choice_gone_preview = reviewLine.textContent;
              document.getElementById('redaction-edit').click();
              await until(() => editorLine.dataset.state === 'warning');
              await sleep(300);
              m.choice_gone_editor = { state: editorLine.textContent, parts: blocks().length,
                box: document.getElementById('redaction-editor').textContent };
              editorLine.scrollIntoView({ block: 'center' });
              await frame();
              await V.invoke('probe_view', { view: 'detail-choice-gone' });
              document.getElementById('redaction-check').click();
              await until(() => !reviewLine.hidden && reviewLine.dataset.state !== 'pending' && document.querySelectorAll('#redaction-groups .redaction-item').length > 0);
              const saveAgain = document.getElementById('redaction-save');
              const beforeSave = reviewLine.textContent;
              saveAgain.click();
              await until(() => reviewLine.textContent !== beforeSave);
              await until(() => blocks().length > 0);
              document.getElementById('redaction-preview').click();
              await until(() => !document.getElementById('redaction-preview-text').hidden || reviewLine.dataset.state === 'error');
              m.choice_gone_mended = { shown: !document.getElementById('redaction-preview-text').hidden,
                copy: document.getElementById('redaction-preview-text').textContent, parts: blocks().length,
                editor_preview_enabled: !document.getElementById('redaction-editor-preview').disabled };
              // Only the recording's title changes: the copy made before says the recording changed,
              // not its transcript. The title is put back after.
              const titleInput = document.getElementById('detail-title');
              const oldTitle = titleInput.value;
              const renamed = async (title) => {
                titleInput.focus();
                titleInput.value = title;
                titleInput.dispatchEvent(new Event('change'));
                titleInput.blur();
                await until(() => titleInput.title === title);
              };
              await renamed('Quarterly planning, renamed');
              const renamedState = document.getElementById('redaction-editor-state');
              renamedState.hidden = true;
              document.getElementById('redaction-edit').click();
              await until(() => !renamedState.hidden && renamedState.dataset.state !== 'pending');
              m.editor_after_rename = renamedState.textContent;
              renamedState.scrollIntoView({ block: 'center' });
              await frame();
              await V.invoke('probe_view', { view: 'detail-editor-renamed' });
              await renamed(oldTitle);
            }
          }
          const panel = document.querySelector('section.redaction');
          if (panel) panel.scrollIntoView({ block: 'center' });
          await frame();
        }
        // The notes are a document of their own: the refusal of their copy asks for a check, which
        // their own panel offers; it finds what stands in them, and saved, the copy hides it.
        const notesCheck = document.getElementById('notes-redaction-check');
        m.notes_redaction_shown = !!notesCheck && !notesCheck.closest('[hidden]');
        if (m.notes_redaction_shown) {
          const nst = document.getElementById('notes-redaction-state');
          const notesPreviewText = document.getElementById('notes-redaction-preview-text');
          const notesPreview = async () => {
            nst.hidden = true;
            document.getElementById('notes-redaction-preview').click();
            await until(() => !notesPreviewText.hidden || (!nst.hidden && nst.dataset.state === 'error'));
            return { state: nst.hidden ? '' : nst.dataset.state || '', text: nst.hidden ? '' : nst.textContent,
              shown: !notesPreviewText.hidden, copy: notesPreviewText.hidden ? '' : notesPreviewText.textContent };
          };
          m.notes_before_check = await notesPreview();
          notesCheck.click();
          await until(() => !nst.hidden && nst.dataset.state !== 'pending');
          m.notes_redaction_items = [...document.querySelectorAll('#notes-redaction-groups .redaction-item .redaction-text')]
            .map((e) => e.textContent);
          const notesSave = document.getElementById('notes-redaction-save');
          if (notesSave && !notesSave.hidden) {
            const before = nst.textContent;
            notesSave.click();
            await until(() => nst.textContent !== before);
          }
          m.notes_after_save = await notesPreview();
          notesPreviewText.scrollIntoView({ block: 'end' });
          await frame();
          await V.invoke('probe_view', { view: 'detail-notes-redaction' });
        }
        // The speakers as people: each with its clip, its person and the voice enrolment, whose
        // dialog asks the program for the excerpts; shot each, then the view as it was.
        const speakersPanel = document.querySelector('#view-detail .speakers-panel');
        if (speakersPanel) {
          speakersPanel.scrollIntoView({ block: 'center' });
          await sleep(200);
          await frame();
          m.speaker_tools = speakersPanel.querySelectorAll('.speaker-tools').length;
          m.speaker_tools_text = [...speakersPanel.querySelectorAll('.speaker-tools button')].map((b) => b.textContent).join('|');
          const listen = speakersPanel.querySelector('.speaker-listen');
          if (listen) {
            listen.click();
            await until(() => { const st = listen.parentElement.querySelector('.inline-state'); return st && !st.hidden; });
            m.listen_said = listen.parentElement.querySelector('.inline-state').textContent;
            await frame();
          }
          await V.invoke('probe_view', { view: 'detail-speakers' });
          const enrol = speakersPanel.querySelector('.speaker-enrol');
          if (enrol) {
            enrol.click();
            await until(() => { const st = document.querySelector('.enrol-dialog .inline-state'); return st && !st.hidden; });
            const dialog = document.querySelector('.enrol-dialog');
            m.enrol_dialog = dialog ? dialog.innerText : '';
            m.enrol_save_disabled = !!(dialog && dialog.querySelector('.button.primary').disabled);
            await frame();
            await V.invoke('probe_view', { view: 'detail-enrol' });
            const cancel = dialog && dialog.querySelector('.dialog-actions .button:not(.primary)');
            if (cancel) cancel.click();
          }
          const redactionPanel = document.querySelector('section.redaction');
          if (redactionPanel) redactionPanel.scrollIntoView({ block: 'center' });
          await frame();
        }
        // The translation of the transcript: its languages, a request through the program's
        // route and what the panel says of it (this workspace has no translation model).
        const translationPanel = document.querySelector('section.translation');
        if (translationPanel) {
          translationPanel.scrollIntoView({ block: 'center' });
          m.translation_options = [...document.querySelectorAll('#translation-target option')].map((o) => o.textContent).join('|');
          m.translation_layouts = document.querySelectorAll('#translation-layout option').length;
          const startTranslation = document.getElementById('translation-start');
          if (startTranslation) {
            startTranslation.click();
            await until(() => { const st = document.getElementById('translation-state'); return st && !st.hidden; });
            await sleep(300);
          }
          const st = document.getElementById('translation-state');
          m.translation_state = st && !st.hidden ? st.dataset.state || '' : 'hidden';
          m.translation_text = translationPanel.innerText;
          await frame();
          await V.invoke('probe_view', { view: 'detail-translation' });
          const redactionAgain = document.querySelector('section.redaction');
          if (redactionAgain) redactionAgain.scrollIntoView({ block: 'center' });
          await frame();
        }
      }
      await V.invoke('probe_view', m);
      shown.push(m);
    }
    await V.invoke('probe_report', { views: shown });
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The benchmark mode, in the page as the program shows it and with its own views (one of each):
// the library over the workspace's whole list, first the obvious way (every row built, apart from
// the page) and then as the library shows it, with the first paint after the list reply, the long
// tasks while scrolling, the work of each search keystroke and of each filtering it leads to, and
// the detail view of the recording "bench-detail" opened after its reply.
constexpr const char* kBench = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__bench || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__bench = true;
  const paint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  (async () => {
    const [app, { memoTitle, formatDate, formatDuration, statusBadge }] = await Promise.all([
      import('/assets/app.js'), import('/assets/format.js')]);
    const { store, views } = app;
    const report = {};
    let t = performance.now();
    const reply = await V.invoke('voice_api', { path: 'memos?view=list', method: 'GET', body: null });
    report.list_reply_ms = performance.now() - t;
    report.memos = reply && Array.isArray(reply.memos) ? reply.memos.length : 0;

    // Baseline: every row built at once.
    t = performance.now();
    const ul = document.createElement('ul');
    for (const m of reply.memos) {
      const li = document.createElement('li');
      const a = document.createElement('span'); a.textContent = memoTitle(m, '');
      const b = document.createElement('span'); b.textContent = `${formatDate(m.created_at)} · ${formatDuration(m.duration)}`;
      const c = document.createElement('span'); c.textContent = statusBadge(m).key;
      li.append(a, b, c);
      ul.append(li);
    }
    document.body.append(ul);
    await paint();
    report.baseline_first_paint_ms = performance.now() - t;
    ul.remove();

    const longTasks = [];
    try { new PerformanceObserver((l) => { for (const e of l.getEntries()) longTasks.push(e.duration); }).observe({ type: 'longtask' }); }
    catch { report.long_task_observer = 0; }
    if (report.long_task_observer === undefined) report.long_task_observer = 1;
    location.hash = '#/library';
    await paint();
    t = performance.now();
    store.dispatch({ type: 'memos/loaded', reply });
    await paint();
    report.first_paint_ms = performance.now() - t;
    report.rows_built = document.querySelectorAll('#recordings li').length;

    const scroll = document.getElementById('library-scroll');
    let worst = 0;
    let last = performance.now();
    for (let i = 0; i < 240; i++) {
      scroll.scrollTop = (i % 2 ? 37 : 1) * i * 45;
      await frame();
      const now = performance.now();
      worst = Math.max(worst, now - last);
      last = now;
    }
    report.scroll_worst_frame_ms = worst;
    report.scroll_long_tasks = longTasks.filter((d) => d > 50).length;
    scroll.scrollTop = 0;

    // Typing in the search field: each key's own work, and each filtering of the whole list (as
    // the pause after typing, or Enter, runs it).
    const search = document.getElementById('library-search');
    let keyWorst = 0;
    let filterWorst = 0;
    for (const q of ['W', 'We', 'Wee', 'Weekly', 'Weekly ', 'Weekly 9', 'Weekly 99', 'Weekly 999', 'Weekly 99', '']) {
      search.value = q;
      t = performance.now();
      search.dispatchEvent(new Event('input', { bubbles: true }));
      keyWorst = Math.max(keyWorst, performance.now() - t);
      t = performance.now();
      search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      filterWorst = Math.max(filterWorst, performance.now() - t);
      await paint();
    }
    report.search_key_worst_ms = keyWorst;
    report.search_filter_worst_ms = filterWorst;
    const sort = document.getElementById('library-sort');
    let sortWorst = 0;
    for (const v of ['oldest', 'title', 'longest', 'newest']) {
      sort.value = v;
      t = performance.now();
      sort.dispatchEvent(new Event('change', { bubbles: true }));
      sortWorst = Math.max(sortWorst, performance.now() - t);
      await paint();
    }
    report.sort_worst_ms = sortWorst;

    // The page's own detail view, shown as its route shows it.
    const detail = await views.load('detail');
    t = performance.now();
    await V.invoke('voice_api', { path: 'memos/bench-detail', method: 'GET', body: null });
    report.detail_reply_ms = performance.now() - t;
    for (const section of document.querySelectorAll('main > .view')) section.hidden = section.id !== 'view-detail';
    t = performance.now();
    await detail.open('bench-detail');
    await paint();
    report.detail_open_ms = performance.now() - t;
    report.detail_after_reply_ms = Math.max(0, report.detail_open_ms - report.detail_reply_ms);
    report.detail_lines = document.querySelectorAll('#transcript li').length;
    report.detail_views = document.querySelectorAll('#view-detail .detail-head').length;
    report.library_views = document.querySelectorAll('#library-search').length;
    await V.invoke('probe_report', { bench: report });
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The updates mode: the update service starts as the program's set-up starts it, over an updates
// folder the test prepared; the page's update panel is measured and shot in Settings.
constexpr const char* kUpdates = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__updates || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__updates = true;
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {
    location.hash = '#/settings';
    const required = () => document.getElementById('updates-required');
    for (let i = 0; i < 80 && !window.__checkUpdates && !(required() && !required().hidden); i++) await sleep(100);
    const panel = document.getElementById('settings-updates');
    if (panel) panel.scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    const el = required();
    const r = el ? el.getBoundingClientRect() : { left: 0, right: 0 };
    const report = { required: el && !el.hidden ? el.textContent : '', status: (document.getElementById('updates-status') || {}).textContent || '',
      notice_hidden: !!(document.getElementById('updates-notice') || {}).hidden, left: r.left, right: r.right, width: window.innerWidth,
      page_width: document.documentElement.scrollWidth };
    // "Check for updates" pressed where the update service the program names cannot be reached.
    if (window.__checkUpdates) {
      const line = () => document.getElementById('updates-status');
      for (let i = 0; i < 80 && (!line() || line().dataset.state === 'pending'); i++) await sleep(100);
      document.getElementById('updates-check').click();
      for (let i = 0; i < 150 && !['failed', 'up_to_date', 'available'].includes(line().dataset.state); i++) await sleep(100);
      await sleep(200);
      report.checked = line().textContent;
      report.check_disabled = document.getElementById('updates-check').disabled;
      report.page_width = document.documentElement.scrollWidth;
      // The card and the cards above and below it, as wide as each other.
      const width = (id) => document.getElementById(id).getBoundingClientRect().width;
      report.card_widths = [width('settings-mcp'), width('settings-updates'), width('settings-analytics')];
      document.getElementById('settings-updates').scrollIntoView({ block: 'center' });
      await sleep(200);
      await frame();
    }
    await V.invoke('probe_view', { view: 'updates' });
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The models-offline mode: a speech model's Download is pressed where nothing answers (the test
// points the system proxy at a closed port); the failure's words, how soon they came, and whether
// the line fits are reported, and the view is shot.
constexpr const char* kModelsOffline = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__modelsOffline || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__modelsOffline = true;
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {
    location.hash = '#/models';
    const button = () => document.querySelector('#view-models .model .button.primary');
    for (let i = 0; i < 150 && !button(); i++) await sleep(100);
    const report = { offered: !!button() };
    // The engines' lines: each label with its state, as the language writes a colon.
    report.runtime = ['models-runtime-speech', 'models-runtime-state'].map((id) => (document.getElementById(id) || {}).textContent || '');
    if (button()) {
      const row = button().closest('.model');
      const started = Date.now();
      button().click();
      const line = () => row.isConnected ? row.querySelector('.inline-state') : document.querySelector('#view-models .model .inline-state[role="alert"]');
      for (let i = 0; i < 300 && !(line() && !line().hidden && line().getAttribute('role') === 'alert'); i++) await sleep(100);
      report.seconds = (Date.now() - started) / 1000;
      const el = line();
      report.failure = el && !el.hidden ? el.textContent : '';
      if (el) el.scrollIntoView({ block: 'center' });
      await sleep(200);
      await frame();
      const r = el ? el.getBoundingClientRect() : { left: 0, right: 0 };
      report.left = r.left;
      report.right = r.right;
    }
    report.width = window.innerWidth;
    report.page_width = document.documentElement.scrollWidth;
    await V.invoke('probe_view', { view: 'models-offline' });
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The update-offer mode: in Settings the person checks for updates against the loopback backend,
// which offers 0.3.0; the offer's notice is shot, put away, and a second check of the same offer
// must not bring it back. The download then goes to the stand-in helper; once it is ready the
// install route asks for the restart and the prompt is shot, then answered "Later".
constexpr const char* kUpdateOffer = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__updateOffer || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__updateOffer = true;
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (done, ms) => {
    const end = Date.now() + ms * (window.__waitScale || 1);
    while (Date.now() < end) { if (await done()) return true; await sleep(100); }
    return !!(await done());
  };
  const el = (id) => document.getElementById(id);
  const shown = (id) => !!el(id) && !el(id).hidden;
  const text = (id) => (el(id) ? el(id).textContent.trim() : '');
  const box = (id) => { const r = el(id).getBoundingClientRect(); return { left: r.left, right: r.right, width: window.innerWidth }; };
  const status = () => V.invoke('voice_api', { method: 'GET', path: 'updates/status', body: null });
  const shoot = async (id, view) => {
    el(id).scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    await V.invoke('probe_view', { view });
  };
  (async () => {
    const report = {};
    location.hash = '#/settings';
    await until(() => el('updates-status') && el('updates-status').dataset.state !== 'pending', 15000);
    el('updates-check').click();
    await until(() => shown('updates-notice'), 15000);
    report.offer = { shown: shown('updates-notice'), status: text('updates-status'), notice: text('updates-notice-text'),
      notes: shown('updates-notice-notes') ? text('updates-notice-notes') : '', prepare: shown('updates-prepare') ? text('updates-prepare') : '',
      later: text('updates-notice-later'), box: shown('updates-notice') ? box('updates-notice') : null };
    if (!report.offer.shown) return V.invoke('probe_report', report);
    await shoot('updates-notice', 'update-offer');
    // The program was told that the notice was shown.
    await until(async () => (await status()).notice_pending === false, 5000);
    report.offer.pending_after = (await status()).notice_pending;
    // Put away and checked again: the same offer brings no second notice.
    el('updates-notice-later').click();
    el('updates-check').click();
    await until(() => text('updates-status') === report.offer.status && !el('updates-check').disabled, 10000);
    await sleep(300);
    report.second_check = { status: text('updates-status'), notice: shown('updates-notice') };

    // The download goes to the helper; the page shows where it stands when Settings opens again.
    el('updates-prepare').click();
    await until(async () => (await status()).state === 'ready', 30000);
    location.hash = '#/';
    await sleep(300);
    location.hash = '#/settings';
    await until(() => el('updates-status').dataset.state === 'ready', 10000);
    report.ready = { status: text('updates-status'), restart: shown('updates-restart') };
    // The install at a safe point asks the person for the restart.
    await V.invoke('voice_api', { method: 'POST', path: 'updates/install', body: { safe_point: true } }).catch(() => {});
    await until(() => shown('updates-restart'), 10000);
    report.restart = { shown: shown('updates-restart'), text: text('updates-restart-text'), now: text('updates-restart-now'),
      later: text('updates-restart-later'), status: text('updates-status'), box: shown('updates-restart') ? box('updates-restart') : null };
    if (report.restart.shown) await shoot('updates-restart', 'update-restart');
    el('updates-restart-later').click();
    await sleep(500);
    report.after_later = { restart: shown('updates-restart'), state: (await status()).state };
    report.page_width = document.documentElement.scrollWidth;
    report.width = window.innerWidth;
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The import mode: a one-second WAV made here is dropped on the library, as a person drops a file;
// the page sends it through the upload commands and reports how its import line ended.
constexpr const char* kImport = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__import || document.readyState !== 'complete' || !document.querySelector('#recordings-state[data-state="ok"]')) return;
  window.__import = true;
  const rate = 16000;
  const samples = rate;
  const buf = new ArrayBuffer(44 + samples * 2);
  const d = new DataView(buf);
  const str = (o, s) => { for (let i = 0; i < s.length; i++) d.setUint8(o + i, s.charCodeAt(i)); };
  str(0, 'RIFF'); d.setUint32(4, 36 + samples * 2, true); str(8, 'WAVE'); str(12, 'fmt ');
  d.setUint32(16, 16, true); d.setUint16(20, 1, true); d.setUint16(22, 1, true); d.setUint32(24, rate, true);
  d.setUint32(28, rate * 2, true); d.setUint16(32, 2, true); d.setUint16(34, 16, true); str(36, 'data'); d.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i++) d.setInt16(44 + i * 2, Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), true);
  const file = new File([buf], 'tone.wav', { type: 'audio/wav' });
  const note = new File(['Plain notes, not a recording.\n'], 'notes.txt', { type: 'text/plain' });
  const view = document.getElementById('view-library');
  const drop = (...files) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(f);
    view.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    view.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  };
  // The n-th import line once it has its outcome (null after 30 s).
  const settled = (n) => new Promise((resolve) => {
    const started = Date.now();
    const poll = setInterval(() => {
      const lines = document.querySelectorAll('.import-line[data-state]');
      if (lines.length < n && Date.now() - started < 30000) return;
      clearInterval(poll);
      resolve(lines[n - 1] || null);
    }, 100);
  });
  const outcome = (line) => (line ? [line.dataset.state, line.querySelector('.import-text').textContent] : null);
  const answer = (call) => call.then(() => 'resolved', (e) => String(e));
  const summary = () => { const s = document.querySelector('.import-summary'); return s ? s.textContent : ''; };
  const colour = (el) => (el ? getComputedStyle(el).color : '');
  const show = async (name) => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await V.invoke('probe_view', { view: name });
  };
  (async () => {
    // The recording and a text file in one drop: the text file is refused, the recording imported.
    drop(file, note);
    await settled(2);
    const lines = [...document.querySelectorAll('.import-line[data-state]')];
    const line = lines.find((l) => l.textContent.includes('tone.wav')) || null;
    const refused = lines.find((l) => l.textContent.includes('notes.txt')) || null;
    await new Promise((r) => setTimeout(r, 1500));
    const titles = [...document.querySelectorAll('#recordings .memo-title')].map((e) => e.textContent);
    const report = { state: line ? line.dataset.state : 'none', text: line ? line.querySelector('.import-text').textContent : '',
      titles, size: buf.byteLength, refused: outcome(refused), summary: summary() };
    // Each line in its own colour: the imported file's as the page's text, the refused one's as an error.
    report.colours = { ok: colour(line && line.querySelector('.import-text')), refused: colour(refused && refused.querySelector('.import-text')),
      text: colour(view), summary: colour(document.querySelector('.import-summary')) };
    // Imported with automatic transcription on and no speech model: its badge says what it waits for.
    const row = [...document.querySelectorAll('#recordings li')].find((li) => (li.textContent || '').includes('tone'));
    report.badge = row && row.querySelector('.badge') ? row.querySelector('.badge').textContent : '';
    await show('import-mixed');
    // The same file again, while the banner is open, is refused in words and counted on its own.
    if (line && line.dataset.state === 'ok') {
      drop(file);
      report.again = outcome(await settled(1));
      report.again_lines = document.querySelectorAll('.import-line').length;
      report.again_summary = summary();
      await show('import-again');
    }
    // Hostile arguments through the program's command table: names cut by a NUL, and a text cut
    // through an emoji, are answered.
    report.nul_export = await answer(V.invoke('voice_export', { id: 'none', format: 'md', destination: window.__outDir + '/n\u0000m.md' }));
    report.nul_zip = await answer(V.invoke('voice_diagnostics_export', { options: {}, path: window.__outDir + '/a\u0000b.zip' }));
    report.cut_search = await answer(V.invoke('voice_api', { path: 'memos?q=' + encodeURIComponent('x') + '\uD83D\uDE00'.slice(0, 1), method: 'GET', body: null }));
    V.invoke('probe_report', report);
  })();
})();)JS";

// The import benchmark mode: a WAV of VESPERLYN_IMPORT_BENCH_MIB (default 256) MiB made in the page
// is dropped on the library and imported as a person's file is, timed from the drop until its line
// says it is done. Baseline: the obvious form, the same command with each 256 KiB chunk as a list
// of numbers, over VESPERLYN_IMPORT_BENCH_BASELINE_MIB (default 16) MiB, then cancelled.
constexpr const char* kImportBench = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__importBench || document.readyState !== 'complete' || !document.querySelector('#recordings-state[data-state="ok"]')) return;
  window.__importBench = true;
  const wav = (bytes) => {
    const buf = new ArrayBuffer(bytes);
    const d = new DataView(buf);
    const str = (o, s) => { for (let i = 0; i < s.length; i++) d.setUint8(o + i, s.charCodeAt(i)); };
    str(0, 'RIFF'); d.setUint32(4, bytes - 8, true); str(8, 'WAVE'); str(12, 'fmt ');
    d.setUint32(16, 16, true); d.setUint16(20, 1, true); d.setUint16(22, 1, true); d.setUint32(24, 48000, true);
    d.setUint32(28, 96000, true); d.setUint16(32, 2, true); d.setUint16(34, 16, true); str(36, 'data'); d.setUint32(40, bytes - 44, true);
    const samples = new Int16Array(buf, 44, (bytes - 44) >> 1);
    for (let i = 0; i < samples.length; i++) samples[i] = ((i * 37) & 0x3fff) - 0x2000;
    return buf;
  };
  const mib = __MIB__;
  const baseMib = __BASE_MIB__;
  (async () => {
    const report = { bytes: mib * 1048576, baseline_bytes: baseMib * 1048576 };
    const base = new Uint8Array(wav(report.baseline_bytes));
    const id = await V.invoke('voice_upload_begin', { filename: 'baseline.wav', size: base.length });
    let t0 = performance.now();
    for (let offset = 0; offset < base.length; offset += 262144) {
      const bytes = base.subarray(offset, offset + 262144);
      await V.invoke('voice_upload_chunk', { id, offset, bytes: Array.from(bytes) });
    }
    report.baseline_ms = performance.now() - t0;
    await V.invoke('voice_upload_cancel', { id });

    const file = new File([wav(report.bytes)], 'long.wav', { type: 'audio/wav' });
    const dt = new DataTransfer();
    dt.items.add(file);
    const view = document.getElementById('view-library');
    t0 = performance.now();
    view.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    view.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    for (;;) {
      const line = document.querySelector('.import-line[data-state]');
      if (line) {
        report.page_to_disk_ms = performance.now() - t0;
        report.state = line.dataset.state;
        report.text = line.querySelector('.import-text').textContent;
        break;
      }
      if (performance.now() - t0 > 600000) { report.state = 'timed out'; break; }
      await new Promise((r) => setTimeout(r, 5));
    }
    V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The script of the import benchmark with its sizes from the environment.
std::string import_bench_script() {
  // Reads one size in MiB from the environment and gives it back as decimal text, because it is
  // pasted straight into the JavaScript source as a number. An unset variable, text that atoi
  // reads as 0, a negative number and anything above 2048 give the fallback, so the page is handed
  // at most 2048 besides the two defaults. For example "64" gives 64, "64MB" also gives 64 since
  // atoi stops at the first letter, and "4096" gives the fallback.
  auto mib = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v != nullptr ? std::atoi(v) : 0;
    // The upper bound matters because the page builds the whole WAV in memory as one ArrayBuffer
    // and then wraps it in a File. At the bound of 2048 MiB that buffer alone is 2 GiB, so a
    // mistyped size falls back to the default instead of asking the web process for more than
    // that.
    return std::to_string(n > 0 && n <= 2048 ? n : fallback);
  };
  // Works on a copy, so the constant keeps its placeholders for the next call. The walk's step
  // callback builds this text again on each step until the page is ready to take it, and every
  // build has to find both placeholders still in place.
  std::string script = kImportBench;
  // The 7 is the length of the placeholder's name with its underscores, and has to change with it.
  // If the placeholder were gone from the script, find would give npos and replace would throw
  // std::out_of_range. The search cannot hit the baseline's placeholder by mistake: there the
  // letters MIB follow a single underscore, not two.
  script.replace(script.find("__MIB__"), 7, mib("VESPERLYN_IMPORT_BENCH_MIB", 256));
  // Here the count is 12, the length of the longer placeholder. The baseline gets its own and much
  // smaller size because it sends each chunk as a list of numbers, which takes far longer per MiB.
  // The page reports both byte counts beside the times, so that the two figures can be compared as
  // speeds.
  script.replace(script.find("__BASE_MIB__"), 12, mib("VESPERLYN_IMPORT_BENCH_BASELINE_MIB", 16));
  return script;
}

// The meeting-notice mode, in the notice's window: once Zoom is offered, the notice's words are
// read and Record is chosen; what the notice says then is kept for the main window's report.
constexpr const char* kMeetingNoticeWindow = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__noticeWalk || document.readyState !== 'complete') return;
  const title = document.getElementById('meeting-title');
  const record = document.getElementById('meeting-record');
  if (!title || !record || !title.textContent || record.disabled) return;
  window.__noticeWalk = true;
  V.invoke('probe_notice', {
    title: title.textContent,
    ask: document.getElementById('meeting-ask').textContent,
    record: record.textContent,
    later: document.getElementById('meeting-dismiss').textContent,
  }).then(() => record.click());
})();)JS";

// The quick-recording mode, in the popover's window as the tray's item opens it: its words when
// idle, the panel at the popover's smallest height, then Start, the running recording's words and
// Stop, with what sticks out of the window or is cut off at each step.
constexpr const char* kPopoverWindow = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__popoverWalk || document.readyState !== 'complete') return;
  const $ = (id) => document.getElementById(id);
  if (!$('popover-start') || !$('popover-phase') || !$('popover-phase').textContent || $('popover-start').hidden) return;
  window.__popoverWalk = true;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test, ms) => { for (let i = 0; i < ms * (window.__waitScale || 1) / 100; i++) { if (test()) return true; await sleep(100); } return !!test(); };
  const shown = (id) => (!$(id) || $(id).hidden ? null : $(id).textContent);
  const panel = $('recording-popover');
  // What lies outside the window, or is cut off inside the panel; the panel may scroll down.
  const cut = () => {
    const out = [];
    const p = panel.getBoundingClientRect();
    if (p.left < 0 || p.top < 0 || p.right > innerWidth + 0.5 || p.bottom > innerHeight + 0.5) out.push('panel');
    for (const el of panel.querySelectorAll('button, p')) {
      if (el.hidden || el.getClientRects().length === 0) continue;
      const r = el.getBoundingClientRect();
      if (r.left < p.left - 0.5 || r.right > p.right + 0.5 || el.scrollWidth > el.clientWidth + 1) out.push(el.id);
    }
    return out;
  };
  const reachable = () => panel.scrollHeight <= panel.clientHeight + 1 || getComputedStyle(panel).overflowY === 'auto';
  const view = () => ({ width: innerWidth, height: innerHeight, cut: cut(), reachable: reachable(), text: panel.innerText });
  (async () => {
    const style = getComputedStyle(panel);
    const report = { title: document.title, background: style.backgroundColor, radius: style.borderTopLeftRadius,
      page: getComputedStyle(document.body).backgroundColor };
    await sleep(300);
    report.idle = Object.assign(view(), { phase: shown('popover-phase'), start: shown('popover-start'),
      open: shown('popover-open'), stop: shown('popover-stop') });
    await V.invoke('probe_popover_view', { view: 'popover-idle' });
    await V.invoke('voice_recording', { action: 'popover-size', body: { height: 100 } });
    await until(() => innerHeight <= 180, 5000);
    await sleep(300);
    report.smallest = view();
    await V.invoke('probe_popover_view', { view: 'popover-smallest' });
    $('popover-start').click();
    report.started = await until(() => shown('popover-stop') !== null && !$('popover-stop').disabled, 40000);
    await sleep(1500);
    report.running = Object.assign(view(), { phase: shown('popover-phase'), time: shown('popover-time'),
      pause: shown('popover-pause'), stop: shown('popover-stop'), start: shown('popover-start') });
    await V.invoke('probe_popover_view', { view: 'popover-recording' });
    $('popover-stop').click();
    report.stopped = await until(() => shown('popover-start') !== null, 40000);
    report.after = { phase: shown('popover-phase'), problem: shown('popover-problem') };
    const recent = await V.invoke('voice_recording', { action: 'recent', body: null }).catch(() => []);
    report.saved = Array.isArray(recent) ? recent.length : 0;
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The meeting-notice mode, in the main window: the notice's Record arrives here, the Record view
// shows the recording of the meeting, which is then stopped.
constexpr const char* kMeetingNoticeMain = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__record || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__record = true;
  const { sleep, until } = window.__walkTools;
  (async () => {
    const report = {};
    // The main page listens for the notice's choice by now: the notice may offer it.
    await V.invoke('probe_main_ready', {});
    report.recording = await until(() => {
      const view = document.getElementById('view-record');
      return !!view && !view.hidden && view.dataset.phase === 'recording';
    }, 40000);
    report.hash = location.hash;
    report.notice = await V.invoke('probe_notice_seen', {});
    report.after = await V.invoke('voice_recording', { action: 'meeting-notice-state', body: null });
    await sleep(300);
    await V.invoke('probe_view', { view: 'meeting-recording' });
    const stopped = await V.invoke('voice_recording', { action: 'stop', body: null }).catch((e) => ({ error: String(e) }));
    report.stopped = !!stopped && typeof stopped.id === 'string';
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The mcp-activity mode: Settings reads the MCP activity history a page at a time, exports it as a
// file through the save dialog, and clears its completed events after asking.
constexpr const char* kMcpActivity = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__mcpWalk || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__mcpWalk = true;
  const { sleep, frame, until, problemsOf } = window.__walkTools;
  const el = (id) => document.getElementById(id);
  const rows = () => el('mcp-activity') ? el('mcp-activity').querySelectorAll('li').length : 0;
  const line = () => { const s = el('mcp-state'); return s && !s.hidden ? s.textContent : ''; };
  (async () => {
    const report = {};
    location.hash = '#/settings';
    await until(() => el('mcp-activity') && rows() > 1, 20000);
    report.pages = [rows()];
    report.more_first = !el('mcp-activity-more').hidden;
    for (let i = 0; i < 3 && !el('mcp-activity-more').hidden; i++) {
      const before = rows();
      el('mcp-activity-more').click();
      await until(() => rows() > before, 10000);
      report.pages.push(rows());
    }
    report.more_last = !el('mcp-activity-more').hidden;
    el('mcp-activity-export').click();
    report.exported = await until(() => line() !== '', 20000);
    report.export_line = line();
    el('mcp-activity-clear').click();
    await until(() => document.querySelector('.dialog .button.danger'), 5000);
    report.asked = document.getElementById('dialog-text') ? document.getElementById('dialog-text').textContent : '';
    document.querySelector('.dialog .button.danger').click();
    await until(() => rows() === 1, 10000);
    report.after_clear = [...el('mcp-activity').querySelectorAll('li')].map((li) => li.textContent);
    report.clear_line = line();
    el('settings-mcp').scrollIntoView({ block: 'center' });
    await frame();
    report.problems = problemsOf(el('settings-mcp'));
    await V.invoke('probe_view', { view: 'settings-mcp-activity' });
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The record-no-devices mode: the recorder cannot list the audio devices. The Record view says that
// no recording can start and why, keeps Start off, and asks again when told to.
constexpr const char* kRecordNoDevices = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__record || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__record = true;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (done, ms) => {
    const end = Date.now() + ms * (window.__waitScale || 1);
    while (Date.now() < end) { if (done()) return true; await sleep(100); }
    return done();
  };
  const shown = (id) => { const e = document.getElementById(id); return !!e && !e.hidden; };
  (async () => {
    const report = {};
    location.hash = '#/record';
    await until(() => document.getElementById('record-start'), 20000);
    report.blocked = await until(() => shown('record-devices-again'), 20000);
    const read = () => ({
      phase: document.getElementById('record-phase').textContent,
      start_disabled: document.getElementById('record-start').disabled,
      again: shown('record-devices-again') ? document.getElementById('record-devices-again').textContent : '',
      state: shown('record-state') ? document.getElementById('record-state').textContent : '',
    });
    report.first = read();
    // Asked again, the devices still cannot be read: it says so again, and Start stays off.
    document.getElementById('record-devices-again').click();
    await sleep(300);
    await until(() => !document.getElementById('record-devices-again').disabled, 15000);
    report.again = read();
    report.problems = window.__walkTools.problemsOf(document.getElementById('view-record'));
    await window.__walkTools.frame();
    await V.invoke('probe_view', { view: 'record-no-devices' });
    // The sound system comes back: the view says so on its own, with nothing pressed. A query that
    // was already running when it came back, or one a loaded machine slowed past its five seconds,
    // is asked again three seconds after its answer: room for a few of them.
    await V.invoke('probe_devices_back', {});
    report.back_ready = await until(() => !shown('record-devices-again') && !document.getElementById('record-start').disabled, 30000);
    report.back = read();
    await window.__walkTools.frame();
    await V.invoke('probe_view', { view: 'record-devices-back' });
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The record mode: the recording view records from the audio server's pipe source "mic" for a
// while, stops, and the saved memo opens; then the library is read for it.
constexpr const char* kRecord = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__record || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__record = true;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (done, ms) => {
    const end = Date.now() + ms * (window.__waitScale || 1);
    while (Date.now() < end) { if (done()) return true; await sleep(100); }
    return done();
  };
  const stateText = () => { const s = document.getElementById('record-state'); return s && !s.hidden ? s.textContent : ''; };
  (async () => {
    const report = {};
    location.hash = '#/record';
    const view = document.getElementById('view-record');
    // The view is made when first routed to, so its controls may come a moment later.
    await until(() => document.getElementById('record-mic'), 20000);
    const mic = document.getElementById('record-mic');
    await until(() => [...mic.options].some((o) => o.value === 'mic') || stateText(), 20000);
    report.devices = [...mic.options].map((o) => o.value);
    if (report.devices.includes('mic')) mic.value = 'mic';
    mic.dispatchEvent(new Event('change'));
    const sys = document.getElementById('record-system');
    sys.checked = false;
    sys.dispatchEvent(new Event('change'));
    const started = Date.now();
    document.getElementById('record-start').click();
    report.recording = await until(() => view.dataset.phase === 'recording' && document.getElementById('record-elapsed').textContent !== '0:00' || stateText(), 30000);
    report.phase = view.dataset.phase;
    report.elapsed = document.getElementById('record-elapsed').textContent;
    report.start_error = stateText();
    // A refused start settles before the view is shot.
    if (report.phase !== 'recording' && report.start_error) await until(() => !['starting', 'stopping'].includes(view.dataset.phase), 5000);
    report.notices = [...document.querySelectorAll('#notices .notice')].map((n) => n.textContent.replace(/\u00d7$/, '').trim());
    // The shot shows what the page says now, once it is painted.
    await sleep(300);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await V.invoke('probe_view', { view: 'record' });
    // A recording that did not start has nothing to stop.
    if (report.phase !== 'recording' && report.start_error) { await V.invoke('probe_report', report); return; }
    report.live_switch = !document.getElementById('record-live-on').disabled;
    // Without a speech model the live transcript stays off when switched on, and says why.
    const live = document.getElementById('record-live-on');
    const why = document.getElementById('record-live-why');
    live.checked = true;
    live.dispatchEvent(new Event('change'));
    report.live_why_shown = await until(() => why && !why.hidden, 15000);
    report.live_why = why ? (why.innerText || '').trim() : '';
    report.live_why_link = why && why.querySelector('a') ? why.querySelector('a').getAttribute('href') : '';
    report.live_on = live.checked;
    why.scrollIntoView({ block: 'center' });
    await window.__walkTools.frame();
    report.live_problems = window.__walkTools.problemsOf(view);
    await V.invoke('probe_view', { view: 'record-live-unavailable' });
    // Records a little longer than the first second the clock showed.
    await sleep(1500);
    report.record_seconds = (Date.now() - started) / 1000;
    // Every other view shows the recording's time and a Stop; this one stops it.
    location.hash = '#/library';
    const indicator = document.getElementById('rec-indicator');
    await until(() => !indicator.hidden && /\d:\d\d/.test(indicator.textContent), 10000);
    report.indicator = { shown: !indicator.hidden, text: indicator.textContent.trim().replace(/\s+/g, ' ') };
    await V.invoke('probe_view', { view: 'recording-indicator' });
    // The workspace cannot be written when the recording stops, as with a full disk: its save fails
    // and keeps the audio; once it can be written again, Retry saving saves it.
    await V.invoke('probe_disk_full', { full: true });
    document.getElementById('rec-indicator-stop').click();
    location.hash = '#/record';
    report.save_failed = await until(() => view.dataset.phase === 'save_failed', 30000);
    await sleep(300);
    report.failed_phase = document.getElementById('record-phase').textContent;
    report.failed_state = stateText();
    await V.invoke('probe_view', { view: 'record-save-failed' });
    await V.invoke('probe_disk_full', { full: false });
    document.getElementById('record-retry').click();
    report.opened = await until(() => location.hash.startsWith('#/memo/') || (stateText() && stateText() !== report.failed_state), 30000);
    report.indicator_after = !indicator.hidden;
    report.hash = location.hash;
    report.stop_error = stateText() === report.failed_state ? '' : stateText();
    await until(() => document.querySelector('#detail-title, #view-detail h2') !== null, 5000);
    // The saved recording as the player reads it.
    const audio = document.getElementById('detail-audio');
    if (audio) {
      // The player answers a refused asset stream by playing a copy: wait for its last word, not
      // for that first error.
      await until(() => audio.readyState >= 1 || document.querySelector('#view-detail .player .inline-state[data-state="error"]:not([hidden])'), 15000);
      report.audio = { error: audio.error ? audio.error.code : 0, duration: isFinite(audio.duration) ? audio.duration : -1 };
    }
    // Back in the Record view the saved recording's failure no longer stands, in the view or as a notice.
    location.hash = '#/record';
    await until(() => view.dataset.phase === 'idle', 10000);
    await sleep(500);
    report.after_state = stateText();
    report.after_phase = document.getElementById('record-phase').textContent;
    report.after_notices = [...document.querySelectorAll('#notices .notice')].map((n) => n.textContent.trim());
    await V.invoke('probe_view', { view: 'record-after-retry' });
    location.hash = '#/library';
    await until(() => document.querySelectorAll('#recordings .memo-title').length >= 3, 15000);
    report.titles = [...document.querySelectorAll('#recordings .memo-title')].map((e) => e.textContent);
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The record-live mode: the Record view records from the pipe source, the live transcript is
// switched on, and the lines the real speech server gives show as they come; they stay through
// Pause and Resume, new ones come after it, and the view is shot in each language and theme; then
// the recording stops and the saved recording opens.
constexpr const char* kRecordLive = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__record || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__record = true;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (done, ms) => {
    const end = Date.now() + ms * (window.__waitScale || 1);
    while (Date.now() < end) { if (done()) return true; await sleep(100); }
    return done();
  };
  const el = (id) => document.getElementById(id);
  const shown = (id) => !!el(id) && !el(id).hidden;
  const lines = () => [...document.querySelectorAll('#record-live li:not(#record-live-note)')].map((li) => ({
    text: (li.querySelector('.live-text') || li).textContent, provisional: li.classList.contains('provisional'),
    tag: (li.querySelector('.live-tag') || {}).textContent || '' }));
  const said = () => ({ note: el('record-live-note') ? el('record-live-note').textContent : '',
    status: shown('record-live-status') ? el('record-live-status').textContent : '',
    why: shown('record-live-why') ? el('record-live-why').textContent : '', state: shown('record-state') ? el('record-state').textContent : '' });
  const shot = async (view) => {
    el('record-live').scrollIntoView({ block: 'center' });
    await window.__walkTools.frame();
    await V.invoke('probe_view', { view });
  };
  (async () => {
    const report = { shots: [] };
    location.hash = '#/record';
    const view = el('view-record');
    await until(() => el('record-mic'), 20000);
    const mic = el('record-mic');
    await until(() => [...mic.options].some((o) => o.value === 'mic'), 20000);
    mic.value = 'mic';
    mic.dispatchEvent(new Event('change'));
    el('record-system').checked = false;
    el('record-system').dispatchEvent(new Event('change'));
    el('record-start').click();
    report.recording = await until(() => view.dataset.phase === 'recording', 30000);
    if (!report.recording) { report.said = said(); return V.invoke('probe_report', report); }
    // As a person does once the recording runs: the live transcript on.
    const box = el('record-live-on');
    box.checked = true;
    box.dispatchEvent(new Event('change'));
    report.switched = await until(() => box.checked && !box.disabled, 15000);
    // The real speech server on a loaded machine: minutes at the most.
    report.lines_came = await until(() => lines().length > 0, window.__liveLimit);
    report.first = { lines: lines(), said: said() };
    // A walk that cannot go on still ends the recording, as a person would, before it reports.
    const stopped = async () => {
      el('record-stop').click();
      report.opened = await until(() => location.hash.startsWith('#/memo/'), 60000);
      return V.invoke('probe_report', report);
    };
    if (!report.lines_came) return stopped();
    el('record-pause').click();
    report.paused = await until(() => view.dataset.phase === 'paused', 15000);
    await until(() => said().status !== '', 15000);
    report.during_pause = { lines: lines(), said: said() };
    // The view with its lines, in each language and theme, at this size.
    for (const theme of ['light', 'dark']) {
      await V.invoke('probe_theme', { theme });
      for (const lang of ['en', 'ru', 'zh-CN']) {
        await V.invoke('voice_set_locale_preference', { preference: lang });
        const heading = { en: 'New recording', ru: 'Новая запись', 'zh-CN': '新录音' }[lang];
        await until(() => el('record-heading').textContent === heading, 10000);
        await sleep(300);
        const name = `record-live-${theme}-${lang}`;
        await shot(name);
        report.shots.push({ name, problems: window.__walkTools.problemsOf(view), lines: lines(), said: said() });
      }
    }
    await V.invoke('voice_set_locale_preference', { preference: 'en' });
    await until(() => el('record-heading').textContent === 'New recording', 10000);
    const atPause = lines().length;
    el('record-pause').click();
    report.resumed = await until(() => view.dataset.phase === 'recording', 15000);
    report.after_resume_came = await until(() => lines().length > atPause, window.__liveLimit);
    report.after_resume = { lines: lines(), said: said() };
    await shot('record-live-resumed');
    // Up to Stop the lines stay; the saved recording opens.
    report.before_stop = lines().length;
    el('record-stop').click();
    report.opened = await until(() => location.hash.startsWith('#/memo/'), 60000);
    location.hash = '#/record';
    await until(() => view.dataset.phase === 'idle', 20000);
    report.after_stop = { lines: lines(), said: said() };
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The recording-settings modes: Settings shows the recorder's preferences; with window.__change
// each is changed as a person would (a refused shortcut pair first, said in words), and the
// values are read back; the test starts the program again on the same workspace and reads them.
constexpr const char* kRecordingSettings = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__recSettings || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__recSettings = true;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const el = (id) => document.getElementById(id);
  const line = () => el('rec-settings-state');
  const until = async (test, ms) => { for (let i = 0; i < ms * (window.__waitScale || 1) / 100; i++) { if (test()) return true; await sleep(100); } return !!test(); };
  const values = () => ({
    mode: el('rec-settings-mode').value,
    apps: [...document.querySelectorAll('#rec-settings-apps input:checked')].map((b) => b.dataset.app),
    shortcuts: el('rec-settings-global-shortcuts').checked,
    flag: el('rec-settings-flag-shortcut').value,
    screenshot: el('rec-settings-screenshot-shortcut').value,
    saved_notification: el('rec-settings-saved-notification').checked,
    launch_at_login: el('rec-settings-launch-at-login').checked,
    live: el('rec-settings-live-transcription').checked,
  });
  const settled = () => until(() => !el('rec-settings-mode').disabled && line().dataset.state !== 'pending', 15000);
  const said = () => ({ state: line().hidden ? 'hidden' : line().dataset.state || '', text: line().hidden ? '' : line().textContent });
  async function change(input, value) {
    if (input.type === 'checkbox') input.checked = value; else input.value = value;
    input.dispatchEvent(new Event('change'));
    await sleep(50);
    await settled();
    return said();
  }
  (async () => {
    const report = {};
    location.hash = '#/settings';
    await until(() => el('rec-settings-mode'), 20000);
    report.loaded = await until(() => !el('rec-settings-mode').disabled, 20000);
    report.load_state = said();
    report.before = values();
    if (window.__change) {
      // Two shortcuts on the same keys are refused in words and the field shows the kept text.
      report.same_keys = await change(el('rec-settings-screenshot-shortcut'), el('rec-settings-flag-shortcut').value);
      report.same_keys.field = el('rec-settings-screenshot-shortcut').value;
      el('rec-settings-screenshot-shortcut').scrollIntoView({ block: 'start' });
      await sleep(100);
      await frame();
      await V.invoke('probe_view', { view: 'settings-recording-refused' });
      report.steps = {};
      report.steps.mode = await change(el('rec-settings-mode'), 'ask');
      report.steps.teams = await change(el('rec-settings-app-teams'), true);
      report.steps.zoom = await change(el('rec-settings-app-zoom'), false);
      report.steps.flag = await change(el('rec-settings-flag-shortcut'), 'Ctrl+Alt+J');
      report.steps.shortcuts = await change(el('rec-settings-global-shortcuts'), true);
      report.steps.saved_notification = await change(el('rec-settings-saved-notification'), false);
      report.steps.launch_at_login = await change(el('rec-settings-launch-at-login'), true);
      report.steps.live = await change(el('rec-settings-live-transcription'), true);
    }
    report.after = values();
    const panel = el('settings-recording');
    panel.scrollIntoView({ block: 'start' });
    await sleep(100);
    await frame();
    const r = panel.getBoundingClientRect();
    report.box = { left: r.left, right: r.right, width: window.innerWidth };
    report.page_width = document.documentElement.scrollWidth;
    // As written: the heading's capitals come from the style sheet.
    report.text = panel.textContent;
    await V.invoke('probe_view', { view: 'settings-recording' });
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The merge mode: two recordings of one folder are selected in the library and merged; a
// selection across folders is refused in words first. The merged recording opens with its sources.
constexpr const char* kMerge = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__merge || document.readyState !== 'complete' || !document.querySelector('#recordings-state[data-state="ok"]')) return;
  window.__merge = true;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const until = async (test, ms) => { for (let i = 0; i < ms * (window.__waitScale || 1) / 100; i++) { if (test()) return true; await sleep(100); } return !!test(); };
  const row = (title) => [...document.querySelectorAll('#recordings li[data-index]')].find((li) => li.textContent.includes(title));
  const pick = (title) => row(title).querySelector('.memo-check').click();
  const words = (el) => (el.innerText || '').trim();
  (async () => {
    const report = {};
    await until(() => row('Standup') && row('Review') && row('Elsewhere'), 15000);
    pick('Standup');
    pick('Elsewhere');
    await frame();
    const button = document.getElementById('library-merge');
    report.across_folders = { disabled: button.disabled, title: button.title };
    pick('Elsewhere');
    pick('Review');
    await frame();
    report.one_folder_enabled = !button.disabled;
    report.library_text = words(document.getElementById('view-library'));
    await V.invoke('probe_view', { view: 'merge-library' });
    button.click();
    report.opened = await until(() => location.hash.startsWith('#/memo/') && document.getElementById('merge-sources') &&
      !document.querySelector('.merge-panel').hidden, 30000);
    report.merge_state = words(document.getElementById('library-merge-state'));
    await sleep(300);
    await frame();
    const panel = document.querySelector('.merge-panel');
    report.sources_text = panel ? words(panel) : '';
    report.update_hidden = document.getElementById('merge-update').hidden;
    // What became of the people the sources named.
    report.line_speakers = [...document.querySelectorAll('#transcript li .line-speaker')].map((e) => e.textContent.trim());
    const lost = document.getElementById('detail-speakers-lost');
    report.speakers_lost = lost && !lost.hidden ? lost.textContent : '';
    const problems = [];
    for (const el of panel ? panel.querySelectorAll('*') : []) {
      const r = el.getBoundingClientRect();
      if (r.width && (r.right > window.innerWidth + 1 || r.left < -1)) problems.push(el.tagName + ' ' + el.className);
      if (el.tagName === 'BUTTON' && !el.hidden && el.scrollWidth > el.clientWidth + 1) problems.push('button ' + el.id);
    }
    report.problems = problems;
    report.scrolls_sideways = document.documentElement.scrollWidth > window.innerWidth + 1;
    panel.scrollIntoView();
    await frame();
    await V.invoke('probe_view', { view: 'merge-detail' });
    if (lost) {
      lost.scrollIntoView({ block: 'nearest' });
      await frame();
      await V.invoke('probe_view', { view: 'merge-speakers' });
    }
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The assistant mode: a question is typed into the assistant and asked as a person asks it; the
// answer (or the program's refusal) arrives over the command's channel and is shown; the kept
// conversation is read back through the history command.
constexpr const char* kAssistant = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__assistant || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__assistant = true;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const until = async (test, ms) => { for (let i = 0; i < ms * (window.__waitScale || 1) / 100; i++) { if (test()) return true; await sleep(100); } return !!test(); };
  (async () => {
    const report = {};
    location.hash = '#/assistant';
    report.shown = await until(() => document.getElementById('assistant-question') && !document.getElementById('view-assistant').hidden, 15000);
    const section = document.getElementById('view-assistant');
    report.empty_text = (document.getElementById('assistant-empty').innerText || '').trim();
    report.scopes = [...document.querySelectorAll('#assistant-scope option')].map((o) => o.value);
    const question = document.getElementById('assistant-question');
    question.value = "What's in my recordings?";
    document.getElementById('assistant-ask').click();
    report.answered = await until(() => {
      const msgs = section.querySelectorAll('.assistant-message[data-role="assistant"]');
      return msgs.length && !msgs[msgs.length - 1].querySelector('[data-state="pending"]') && document.getElementById('assistant-stop').hidden;
    }, 30000);
    await sleep(300);
    await frame();
    report.text = (section.innerText || '').trim();
    const problems = [];
    for (const el of section.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width && (r.right > window.innerWidth + 1 || r.left < -1)) problems.push(el.tagName + ' ' + el.className);
      if (el.tagName === 'BUTTON' && !el.hidden && el.scrollWidth > el.clientWidth + 1) problems.push('button ' + el.id);
    }
    report.problems = problems;
    report.scrolls_sideways = document.documentElement.scrollWidth > window.innerWidth + 1;
    await V.invoke('probe_view', { view: 'assistant' });
    const stored = await V.invoke('voice_assistant_history_load', {});
    report.stored_messages = stored && stored.sessions && stored.sessions.main ? stored.sessions.main.messages.length : 0;
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The memory mode: the memory view shows the remembered facts with their lines and the suggested
// disagreement; one of the two facts is kept over the other as a person decides it, and a question
// is asked, which the program refuses in words while no local model is prepared.
constexpr const char* kMemory = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__memory || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__memory = true;
  const { sleep, frame, until, problemsOf } = window.__walkTools;
  (async () => {
    const report = {};
    location.hash = '#/memory';
    const section = document.getElementById('view-memory');
    report.shown = await until(() => !section.hidden && document.querySelectorAll('#memory-facts .memory-fact').length >= 2, 15000);
    await frame();
    report.conflicts = section.querySelectorAll('.memory-conflict').length;
    report.problems = problemsOf(section);
    report.scrolls_sideways = document.documentElement.scrollWidth > window.innerWidth + 1;
    report.text = (section.innerText || '').trim();
    await V.invoke('probe_view', { view: 'memory' });
    const keep = section.querySelector('.memory-conflict button');
    if (keep) keep.click();
    report.decided = await until(() => !!section.querySelector('.memory-fact[data-state="superseded"]'), 10000);
    document.getElementById('memory-question').value = 'When is the launch?';
    document.getElementById('memory-ask').click();
    report.refused = await until(() => { const s = document.getElementById('memory-chat-state'); return s && !s.hidden && s.dataset.state !== 'pending'; }, 15000);
    report.chat_state = (document.getElementById('memory-chat-state').innerText || '').trim();
    await frame();
    report.after = (section.innerText || '').trim();
    report.problems_after = problemsOf(section);
    await V.invoke('probe_view', { view: 'memory-decided' });
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The cloud mode: a cloud connection to the provider at window.__cloudBase is added in Settings as a
// person adds one (its key typed into the form), its model checked and chosen for questions; then a
// question about the recording m1 is asked in its detail view and the answer shown.
constexpr const char* kCloud = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__cloud || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__cloud = true;
  const { sleep, frame, until, set, text: words, problemsOf } = window.__walkTools;
  (async () => {
    const report = {};
    location.hash = '#/settings';
    report.settings_shown = await until(() => { const b = document.getElementById('cloud-add'); return b && !b.disabled; }, 15000);
    set(document.getElementById('cloud-name'), 'Test service');
    set(document.getElementById('cloud-protocol'), 'openai-chat');
    set(document.getElementById('cloud-address'), window.__cloudBase + '/v1');
    set(document.getElementById('cloud-key'), 'sk-probe-typed-key');
    document.getElementById('cloud-add').click();
    report.connection_added = await until(() => document.querySelector('li.cloud-connection'), 10000);
    const row = document.querySelector('li.cloud-connection');
    const [modelName, modelId] = row.querySelectorAll('.button-row input');
    set(modelName, 'Probe model');
    set(modelId, 'probe-1');
    row.querySelector('.button-row button').click();
    report.model_added = await until(() => document.querySelector('li.cloud-model'), 10000);
    document.querySelector('li.cloud-model button').click();
    const askButton = () => [...document.querySelectorAll('li.cloud-model button')][2];
    report.model_checked = await until(() => askButton() && !askButton().disabled, 15000);
    askButton().click();
    report.chosen = await until(() => document.querySelector('li.cloud-model button[data-chosen="chat"]'), 10000);
    // Chosen for notes too, and allowed to write them automatically.
    [...document.querySelectorAll('li.cloud-model button')][1].click();
    const automatic = () => [...document.querySelectorAll('li.cloud-model button')][3];
    await until(() => automatic() && !automatic().hidden && !automatic().disabled, 10000);
    automatic().click();
    report.automatic = await until(() => document.querySelector('li.cloud-model button[data-granted="summary"]'), 10000);
    const config = await V.invoke('voice_api', { path: 'cloud/config', method: 'GET', body: null });
    report.authorized = !!(config && config.authorization && config.authorization.summary === true);
    // The redaction switch starts off, as the program's configuration does.
    const redactionSwitch = document.getElementById('cloud-redaction');
    report.redaction_switch = !!redactionSwitch && !redactionSwitch.disabled && !redactionSwitch.checked;
    const panel = document.getElementById('settings-cloud');
    panel.scrollIntoView({ block: 'center' });
    await frame();
    report.settings_text = words(panel);
    report.settings_problems = problemsOf(panel);
    await V.invoke('probe_view', { view: 'settings-cloud' });

    // The review chose to hide the speaker's name; with redaction off both cloud sends say so first,
    // and the notice's switch turns protection on for every send.
    await V.invoke('voice_api', { path: 'memos/m1/redaction/plan', method: 'PUT',
      body: { entities: [{ category: 'person', values: ['Alice'], action: 'hide', scope: 'values' }] } });
    location.hash = '#/memo/m1';
    report.panel_shown = await until(() => { const s = document.querySelector('section.cloud-ask'); return s && !s.hidden; }, 15000);
    const section = document.querySelector('section.cloud-ask');
    const askNotice = document.getElementById('cloud-ask-privacy');
    const notesNotice = document.getElementById('detail-notes-privacy');
    report.notices_shown = await until(() => !askNotice.hidden && !notesNotice.hidden, 10000);
    report.notice_text = (askNotice.innerText || '').trim();
    report.notes_notice_text = (notesNotice.innerText || '').trim();
    report.notice_problems = problemsOf(section);
    askNotice.scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    await V.invoke('probe_view', { view: 'cloud-ask-notice' });
    askNotice.querySelector('button').click();
    report.notices_gone = await until(() => askNotice.hidden && notesNotice.hidden, 10000);
    const after = await V.invoke('voice_api', { path: 'cloud/config', method: 'GET', body: null });
    report.redaction_on = !!(after && after.redaction && after.redaction.enabled === true);
    report.destination = (document.getElementById('cloud-ask-destination').innerText || '').trim();
    set(document.getElementById('cloud-ask-question'), 'When does the launch happen?');
    document.getElementById('cloud-ask-send').click();
    report.answered = await until(() => section.querySelector('.cloud-message[data-role="assistant"]') &&
                                        document.getElementById('cloud-ask-stop').hidden, 20000);
    section.scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    report.text = words(section);
    report.state = (document.getElementById('cloud-ask-state').innerText || '').trim();
    report.problems = problemsOf(section);
    // The cited excerpt as the notes show theirs: a citation, and the line with its time; a press opens the line.
    const answer = section.querySelector('.cloud-message[data-role="assistant"]');
    report.answer_cites = [...answer.querySelectorAll('.cloud-message-text button.cite')].map((b) => b.textContent);
    report.answer_cited = [...answer.querySelectorAll('.cloud-cited li')].map((li) => words(li));
    const cite = answer.querySelector('.cloud-message-text button.cite');
    if (cite) cite.click();
    report.cite_opens = await until(() => document.querySelector('#transcript li.playing') !== null, 10000);
    const opened = document.querySelector('#transcript li.playing');
    report.cite_line = opened ? words(opened) : '';
    report.scrolls_sideways = document.documentElement.scrollWidth > window.innerWidth + 1;
    report.page_holds_key = document.documentElement.innerHTML.includes('sk-probe-typed-key');
    await V.invoke('probe_view', { view: 'cloud-ask' });
    // Three more questions: past the box's height, each new question and the start of its answer
    // are in its view, and its scroll bar is drawn.
    const box = document.getElementById('cloud-ask-messages');
    const inBox = (el) => { const b = box.getBoundingClientRect(); const e = el.getBoundingClientRect(); return e.top >= b.top - 1 && e.top < b.bottom - 8; };
    report.later_questions = [];
    for (const asked of ['Who orders the hardware?', 'Is the review still on Friday?', 'What did Alice decide?']) {
      const answers = section.querySelectorAll('.cloud-message[data-role="assistant"]').length;
      set(document.getElementById('cloud-ask-question'), asked);
      document.getElementById('cloud-ask-send').click();
      const came = await until(() => section.querySelectorAll('.cloud-message[data-role="assistant"]').length > answers &&
                                     document.getElementById('cloud-ask-stop').hidden, 20000);
      await frame();
      const users = box.querySelectorAll('.cloud-message[data-role="user"]');
      const question = users[users.length - 1];
      const answer = box.querySelector('.cloud-message[data-role="assistant"]:last-child');
      report.later_questions.push({ came, question: question ? words(question) : '', question_seen: !!question && inBox(question),
        answer_seen: !!answer && inBox(answer) });
    }
    report.box_overflows = box.scrollHeight > box.clientHeight + 1;
    report.box_bar_width = box.offsetWidth - box.clientWidth;
    section.scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    report.long_problems = problemsOf(section);
    await V.invoke('probe_view', { view: 'cloud-ask-long' });

    // A recording whose notes waited for a local language model: the Processing panel says where
    // "Write notes" sends the transcript instead, and the notes come back from the cloud model
    // though no local language model is installed.
    await V.invoke('voice_api', { path: 'memos/m4/redaction/plan', method: 'PUT',
      body: { entities: [{ category: 'person', values: ['Alice'], action: 'hide', scope: 'values' }] } });
    location.hash = '#/memo/m4';
    const route = document.getElementById('detail-notes-route');
    report.route_shown = await until(() => route && !route.hidden && document.getElementById('detail-title').value === 'Launch review', 15000);
    const processing = document.querySelector('section.panel.processing');
    processing.scrollIntoView({ block: 'start' });
    await sleep(200);
    await frame();
    report.processing_text = words(processing);
    report.processing_problems = problemsOf(processing);
    await V.invoke('probe_view', { view: 'cloud-notes-route' });
    processing.querySelector('button[data-action="summarize"]').click();
    const notes = document.getElementById('notes');
    report.notes_written = await until(() => (notes.innerText || '').includes('The cloud model moved the launch to May'), 30000);
    report.notes_text = (notes.innerText || '').trim();
    notes.scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    await V.invoke('probe_view', { view: 'cloud-notes-written' });
    report.processing_error = (processing.querySelector('.inline-state:not([hidden])') || {}).innerText || '';

    // What runs on this computer only says so, and leads to Models.
    const link = (note) => (note && note.querySelector('a') ? note.querySelector('a').getAttribute('href') : '');
    const translationNote = document.getElementById('translation-local-only');
    report.translation_note = (await until(() => translationNote && !translationNote.hidden, 10000)) ? words(translationNote) : '';
    translationNote.closest('section').scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    await V.invoke('probe_view', { view: 'translation-local-only' });
    // An English recording is translated into the pair's other language; without the local model
    // the failure is said once.
    const translation = translationNote.closest('section');
    report.translation_targets = [...document.getElementById('translation-target').options].map((o) => o.value);
    report.translation_pair = words(document.getElementById('translation-pair'));
    set(document.getElementById('translation-target'), 'zh');
    document.getElementById('translation-start').click();
    const errorLines = () => [...translation.querySelectorAll('.inline-state[data-state="error"]')].filter((l) => !l.hidden);
    report.translation_failed = await until(() => errorLines().length > 0 && !document.getElementById('translation-start').disabled, 20000);
    // A record's failure may follow the reply: it is given the time to arrive.
    await sleep(1500);
    report.translation_errors = errorLines().map(words);
    translation.scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    report.translation_problems = problemsOf(translation);
    await V.invoke('probe_view', { view: 'translation-error' });
    const localNotes = [translationNote];
    for (const [view, id] of [['assistant', 'assistant-local-only'], ['memory', 'memory-local-only']]) {
      location.hash = `#/${view}`;
      const note = () => document.getElementById(id);
      const shown = await until(() => note() && !note().hidden && note().getClientRects().length > 0, 15000);
      report[`${view}_note`] = shown ? words(note()) : '';
      localNotes.push(note());
      await sleep(200);
      await frame();
      report[`${view}_problems`] = problemsOf(document.getElementById(`view-${view}`));
      await V.invoke('probe_view', { view: id });
    }
    report.local_only_links = localNotes.map(link);

    // Models names the cloud model that writes the notes instead of asking for a download.
    location.hash = '#/models';
    report.models_shown = await until(() => { const r = document.getElementById('models-runtime'); return r && !r.hidden; }, 15000);
    const modelsNotes = document.getElementById('models-guidance-notes');
    report.models_notes = modelsNotes ? words(modelsNotes) : '';
    report.models_text = words(document.getElementById('view-models'));
    report.models_problems = problemsOf(document.getElementById('view-models'));
    await sleep(200);
    await frame();
    await V.invoke('probe_view', { view: 'models-cloud-notes' });

    // A model whose check confirms questions but not notes shows that one state on its card.
    location.hash = '#/settings';
    await until(() => document.querySelector('li.cloud-connection li.cloud-model'), 15000);
    const connection = document.querySelector('li.cloud-connection');
    const [secondName, secondId] = connection.querySelectorAll(':scope > .button-row input');
    set(secondName, 'Chat-only model');
    set(secondId, 'chat-only-1');
    connection.querySelector(':scope > .button-row button').click();
    const card = () => [...document.querySelectorAll('li.cloud-model')].find((li) => words(li.querySelector('.cloud-model-name')) === 'Chat-only model');
    await until(card, 10000);
    card().querySelector('button').click();
    report.partly_checked = await until(() => card() && card().querySelector('.cloud-model-state') &&
                                              card().querySelector('.cloud-model-state').dataset.state !== 'checkFirst', 15000);
    report.partly_states = [...card().querySelectorAll('.cloud-model-state, .cloud-model-reason')].map(words);
    report.partly_text = words(card());
    report.partly_ask_enabled = !card().querySelectorAll('button')[2].disabled;
    card().scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    report.partly_problems = problemsOf(card());
    await V.invoke('probe_view', { view: 'settings-cloud-partly' });
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The cloud speech mode: a speech connection to the service at window.__cloudBase is added in
// Settings, its model checked on a recording chosen there (first one without audio, which is
// refused in words, then m1: what leaves is shown and sent only after the confirmation) and chosen
// for transcription; then m1's audio is reviewed and sent from its detail view, and the result is
// shown once the program committed it.
constexpr const char* kCloudSpeech = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__cloudSpeech || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__cloudSpeech = true;
  const { sleep, frame, until, set, text, problemsOf } = window.__walkTools;
  const row = () => document.querySelector('li.cloud-speech-model');
  const verdict = () => row() && row().querySelector('.cloud-speech-verdict');
  (async () => {
    const report = {};
    location.hash = '#/settings';
    report.settings_shown = await until(() => { const b = document.getElementById('cloud-add'); return b && !b.disabled; }, 15000);
    set(document.getElementById('cloud-name'), 'Speech service');
    set(document.getElementById('cloud-protocol'), 'deepgram');
    set(document.getElementById('cloud-address'), window.__cloudBase + '/v1');
    set(document.getElementById('cloud-key'), 'sk-probe-speech-key');
    document.getElementById('cloud-add').click();
    report.connection_added = await until(() => document.querySelector('li.cloud-connection'), 10000);
    const conn = document.querySelector('li.cloud-connection');
    const [modelName, modelId] = conn.querySelectorAll(':scope > .button-row input');
    set(modelName, 'Probe speech');
    set(modelId, 'probe-speech-1');
    conn.querySelector(':scope > .button-row button').click();
    report.model_added = await until(() => row() && row().querySelectorAll('.cloud-speech-recording option').length >= 3, 10000);
    // A recording without audio is refused before anything leaves.
    set(row().querySelector('.cloud-speech-recording'), '9a1c3e5f-7b2d-4f6a-8c0e-1d3b5f7a9c2e');
    row().querySelector('.cloud-speech-check').click();
    await until(() => verdict() && verdict().dataset.state === 'error', 15000);
    report.refusal = text(verdict());
    set(row().querySelector('.cloud-speech-recording'), '3f2b8c1e-5d4a-4e7b-9c1f-2a6d8e0b4c71');
    row().querySelector('.cloud-speech-check').click();
    report.check_previewed = await until(() => text(row().querySelector('.cloud-speech-check-preview')), 20000);
    report.check_preview = text(row().querySelector('.cloud-speech-check-preview'));
    row().querySelector('.cloud-speech-check-send').click();
    report.checked = await until(() => verdict() && verdict().dataset.state === 'ok' && row().querySelector('.cloud-speech-use') &&
                                       !row().querySelector('.cloud-speech-use').disabled, 60000);
    report.verdict = text(verdict());
    if (!report.checked) report.verdict_state = verdict() ? verdict().dataset.state : 'none';
    row().scrollIntoView({ block: 'center' });
    await frame();
    await sleep(300);
    await frame();
    await V.invoke('probe_view', { view: 'settings-cloud-speech-verdict' });
    row().querySelector('.cloud-speech-use').click();
    report.chosen = await until(() => document.querySelector('li.cloud-speech-model .cloud-speech-use[data-chosen="transcription_file"]'), 10000);
    row().scrollIntoView({ block: 'center' });
    await frame();
    report.settings_text = text(document.getElementById('settings-cloud'));
    report.settings_problems = problemsOf(document.getElementById('settings-cloud'));
    await V.invoke('probe_view', { view: 'settings-cloud-speech' });

    // In the library the recording whose automatic transcript waits says that it waits for the
    // person's word to send its audio, not for a download.
    location.hash = '#/library';
    const waitingRow = () => [...document.querySelectorAll('#recordings li[data-index]')].find((li) => text(li).includes('Imported interview'));
    report.library_row_shown = await until(() => waitingRow() && text(waitingRow().querySelector('.badge')) !== '' &&
                                                 !document.querySelector('#recordings-state[data-state="pending"]'), 15000);
    await until(() => false, 1500);
    report.library_badge = waitingRow() ? text(waitingRow().querySelector('.badge')) : '';
    await V.invoke('probe_view', { view: 'cloud-speech-library' });

    // A recording whose automatic transcript waited for a local speech model: the processing panel
    // names the cloud model that "Transcribe" sends its audio to, and waits for no download.
    location.hash = '#/memo/5c7e9a1b-3d5f-4b7a-9e1c-3f5a7c9e1b3d';
    const speechRoute = document.getElementById('detail-speech-route');
    report.route_shown = await until(() => speechRoute && !speechRoute.hidden && document.getElementById('detail-title').value === 'Imported interview', 15000);
    const waiting = document.querySelector('section.panel.processing');
    waiting.scrollIntoView({ block: 'start' });
    await sleep(200);
    await frame();
    report.route_processing = text(waiting);
    report.route_problems = problemsOf(waiting);
    await V.invoke('probe_view', { view: 'cloud-speech-route' });

    location.hash = '#/memo/3f2b8c1e-5d4a-4e7b-9c1f-2a6d8e0b4c71';
    const section = () => document.querySelector('section.cloud-speech');
    report.panel_shown = await until(() => section() && !section().hidden && document.querySelector('.line-text'), 15000);
    report.transcript_before = text(document.querySelector('.line-text'));
    // Transcribing again asks the program, which wants the audio confirmed first: the processing
    // panel says so and offers both ways; its review shows the same preview as the panel's own.
    const again = document.querySelector('section.processing button[data-action="retranscribe"]');
    if (again) {
      again.click();
      await until(() => document.querySelector('.dialog .button.primary'), 5000);
      const ok = document.querySelector('.dialog .button.primary');
      if (ok) ok.click();
      await until(() => document.getElementById('proc-cloud-review'), 20000);
      const line = document.querySelector('section.processing .inline-state');
      report.confirm = { text: line ? text(line) : '', buttons: [...document.querySelectorAll('#proc-cloud-review, #proc-cloud-allow')].map(text),
        state: line ? line.dataset.state || '' : '', alert: !!line && line.getAttribute('role') === 'alert' };
      if (line) line.scrollIntoView({ block: 'center' });
      await sleep(100);
      await frame();
      report.confirm.problems = problemsOf(document.querySelector('section.processing'));
      await V.invoke('probe_view', { view: 'cloud-speech-confirm' });
    }
    const fromPanel = document.getElementById('proc-cloud-review');
    (fromPanel || document.getElementById('cloud-speech-review')).click();
    report.previewed = await until(() => !document.getElementById('cloud-speech-preview').hidden, 20000);
    section().scrollIntoView({ block: 'center' });
    await frame();
    report.preview = text(section());
    report.preview_problems = problemsOf(section());
    await V.invoke('probe_view', { view: 'cloud-speech-preview' });
    document.getElementById('cloud-speech-send').click();
    report.sent = await until(() => { const r = document.getElementById('cloud-speech-result'); return !r.hidden && r.dataset.state; }, 60000);
    report.result_state = document.getElementById('cloud-speech-result').dataset.state || '';
    report.state = text(document.getElementById('cloud-speech-state'));
    await until(() => text(document.querySelector('.line-text')) !== report.transcript_before, 10000);
    report.transcript_after = text(document.querySelector('.line-text'));
    report.processing = text(document.querySelector('section.processing'));
    document.querySelector('section.processing').scrollIntoView({ block: 'start' });
    await sleep(100);
    await frame();
    await V.invoke('probe_view', { view: 'cloud-speech-processing-after' });
    section().scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    report.text = text(section());
    report.problems = problemsOf(section());
    report.scrolls_sideways = document.documentElement.scrollWidth > window.innerWidth + 1;
    report.page_holds_key = document.documentElement.innerHTML.includes('sk-probe-speech-key');
    await V.invoke('probe_view', { view: 'cloud-speech-result' });
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The processing mode: a four-second WAV made here is dropped on the library; once imported, its
// recording is opened, transcribed and summarised (by the program on its own, or through the
// view's buttons when it waits), a citation of the notes is followed and the notes are exported as
// Markdown through the save dialog, which the probe answers.
constexpr const char* kProcess = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__process || document.readyState !== 'complete' || !document.querySelector('#recordings-state[data-state="ok"]')) return;
  window.__process = true;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (done, ms) => {
    const end = Date.now() + ms * (window.__waitScale || 1);
    while (Date.now() < end) { if (done()) return true; await sleep(100); }
    return !!done();
  };
  const text = (sel) => { const e = document.querySelector(sel); return e ? e.textContent.trim() : ''; };
  const all = (sel) => [...document.querySelectorAll(sel)];
  const button = (key) => all('#view-detail .processing button').find((b) => b.dataset.action === key && !b.disabled);
  const lines = () => all('#transcript li .line-text').map((e) => e.textContent);
  const errors = () => all('#view-detail [data-state="error"],#view-detail [data-state="unavailable"]').filter((e) => !e.hidden).map((e) => e.textContent.trim());
  (async () => {
    const report = {};
    const rate = 16000;
    const samples = rate * 4;
    const buf = new ArrayBuffer(44 + samples * 2);
    const d = new DataView(buf);
    const str = (o, s) => { for (let i = 0; i < s.length; i++) d.setUint8(o + i, s.charCodeAt(i)); };
    str(0, 'RIFF'); d.setUint32(4, 36 + samples * 2, true); str(8, 'WAVE'); str(12, 'fmt ');
    d.setUint32(16, 16, true); d.setUint16(20, 1, true); d.setUint16(22, 1, true); d.setUint32(24, rate, true);
    d.setUint32(28, rate * 2, true); d.setUint16(32, 2, true); d.setUint16(34, 16, true); str(36, 'data'); d.setUint32(40, samples * 2, true);
    for (let i = 0; i < samples; i++) d.setInt16(44 + i * 2, Math.round(8000 * Math.sin((2 * Math.PI * 220 * i) / rate) * (0.6 + 0.4 * Math.sin(i / 900))), true);
    const imported = await window.__walkTools.dropOnLibrary(new File([buf], 'flac planning.wav', { type: 'audio/wav' }));
    report.import_state = imported.state;
    report.import_text = imported.text;
    if (report.import_state !== 'ok') return V.invoke('probe_report', report);

    const row = () => all('#recordings li[data-index]').find((li) => ((li.querySelector('.memo-title') || {}).textContent || '').startsWith('flac planning'));
    await until(row, 15000);
    if (!row()) { report.titles = all('#recordings .memo-title').map((e) => e.textContent); return V.invoke('probe_report', report); }
    row().click();
    await until(() => document.getElementById('view-detail').dataset.state === 'ok', 15000);
    report.hash = location.hash;

    // The recording is transcribed and summarised; a step that waits for the person is started here.
    const steps = [];
    // What the processing showed and when (seconds from here): where a walk that ran out of time waited.
    const began = Date.now();
    report.timeline = [];
    const mark = () => {
      const bar = document.querySelector('#view-detail .processing .progress');
      const seen = { badge: text('#view-detail .processing .badge'), progress: bar && !bar.hidden ? bar.getAttribute('aria-valuenow') || '' : '',
        lines: lines().length };
      const last = report.timeline[report.timeline.length - 1];
      if (!last || last.badge !== seen.badge || last.progress !== seen.progress || last.lines !== seen.lines)
        report.timeline.push({ s: Math.round((Date.now() - began) / 1000), ...seen });
    };
    // The real servers on a machine other work shares can take minutes: they get what the probe's
    // own limit leaves once the exports have their time.
    const end = window.__processDeadline || Date.now() + 120000;
    // Over the real servers the generated model's notes may cite nothing: notes ready, or an error, ends it.
    const settled = () => window.__processAny && (text('#view-detail .processing .badge') === 'Notes ready' || errors().length > 0);
    while (Date.now() < end && !document.querySelector('#notes .cite') && !settled()) {
      mark();
      const busy = button('cancel');
      if (!busy && !lines().length && button('transcribe')) { steps.push('transcribe'); button('transcribe').click(); }
      else if (!busy && lines().length && button('summarize') && !steps.includes('summarize')) { steps.push('summarize'); button('summarize').click(); }
      await sleep(500);
    }
    mark();
    report.steps = steps;
    // What follows has what is left of the probe's limit at the most, so that the report is written.
    const left = (ms) => Math.max(0, Math.min(ms, end + 45000 - Date.now()));
    // The notes can show while the work after them is still queued: the badge settles after.
    await until(() => text('#view-detail .processing .badge') === 'Notes ready' || errors().length > 0, left(30000));
    report.badge = text('#view-detail .processing .badge');
    report.lines = lines();
    report.speakers = all('#transcript li .line-speaker').map((e) => e.textContent);
    report.notes = text('#notes');
    report.notices = all('#notices .notice').map((n) => n.textContent.trim());
    report.errors = errors();
    // The player reads the recording's audio through the asset protocol.
    const audio = document.getElementById('detail-audio');
    await until(() => audio.readyState >= 1 || document.querySelector('#view-detail .player .inline-state[data-state="error"]:not([hidden])'), left(15000));
    report.audio = { scheme: (audio.currentSrc || audio.src || '').split(':')[0], error: audio.error ? audio.error.code : 0,
      ready: audio.readyState, duration: isFinite(audio.duration) ? audio.duration : -1 };

    const cite = document.querySelector('#notes .cite');
    if (cite) {
      cite.click();
      await sleep(200);
      const active = document.activeElement;
      report.cite_segment = cite.dataset.segment;
      report.cite_focus = active && active.id ? active.id : '';
      report.cite_focus_segment = active && active.dataset ? active.dataset.segment || '' : '';
      // The citation also plays the audio from its line.
      await until(() => audio.currentTime > 0 || document.querySelector('#view-detail .player .inline-state[data-state="error"]:not([hidden])'), 10000);
      report.cite_played_from = audio.currentTime;
      report.cite_player_state = text('#view-detail .player .inline-state:not([hidden])');
      audio.pause();
    }

    // Every format the page offers, each to the name the page proposes.
    report.exports = {};
    report.offered = all('#view-detail .exports button[data-format]').map((b) => b.dataset.format);
    for (const format of report.offered) {
      const b = document.querySelector(`#view-detail .exports button[data-format="${format}"]`);
      if (!b) continue;
      document.querySelector('#view-detail .export-result').replaceChildren();
      b.click();
      await until(() => document.querySelector('#view-detail .export-result .export-path, #view-detail .export-result [data-state="error"]'), left(60000));
      report.exports[format] = { text: text('#view-detail .export-result'),
        ok: !!document.querySelector('#view-detail .export-result .export-path[data-state="ok"]') };
      await until(() => b && !b.disabled, 5000);
    }
    if (report.exports.md) { report.export_text = report.exports.md.text; report.export_ok = report.exports.md.ok; }
    // Show in folder: the desktop is handed the last export's folder (the program answers once it
    // handed it over; the test reads what the desktop's handler was given).
    const reveal = document.querySelector('#view-detail .export-result button');
    if (reveal) {
      reveal.click();
      await sleep(1500);
      const line = document.querySelector('#view-detail .export-result .inline-state');
      report.reveal = { said: line && !line.hidden ? line.textContent : '',
        unavailable: !!document.querySelector('#view-detail .export-result .not-available') };
    }
    // The notice that the notes are ready goes by itself, wherever the person went since.
    location.hash = '#/library';
    report.notices_gone = await until(() => all('#notices .notice').length === 0, 20000);
    report.notices_after = all('#notices .notice').map((n) => n.textContent.trim());
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// Every sample of a chunk is speech: the recording the processing mode imports is a tone.
class AllSpeech final : public batch_asr::SpeechDetector {
 public:
  // Answers with one range from the start of the chunk to its end, in seconds at 16000 samples a
  // second: 64000 samples, the page's four-second recording, give 0.0 to 4.0. The sample values
  // are not looked at, so the result does not depend on how a detector would judge a tone. An
  // empty chunk still gives one range, from 0.0 to 0.0.
  core::Result<std::vector<batch_asr::VadRange>> detect_speech_segments_stoppable(std::span<const float> samples,
                                                                                  const batch_asr::StopCheck& stop) override {
    // The stop check comes before the answer, so a cancelled transcription ends with the error
    // that stop returned instead of going on with a range. TRY hands that error to the caller
    // unchanged.
    TRY(stop());
    return std::vector<batch_asr::VadRange>{{0.0, static_cast<double>(samples.size()) / 16000.0}};
  }
  // The scan that also counts samples must agree with the plain detection above, so it reports the
  // same single range. A change to the sample rate or to the range in one of the two methods
  // belongs in the other as well, or the two ways of asking would describe the same chunk
  // differently.
  core::Result<batch_asr::ClearSilenceScan> detect_speech_with_quiet_gain(std::span<const float> samples,
                                                                          const batch_asr::VadScanControl& control) override {
    // In this form the stop check travels inside the control value. The rest of the control is not
    // used, since nothing here depends on how a scan is tuned.
    TRY(control.stop());
    batch_asr::ClearSilenceScan scan;
    scan.ranges = {{0.0, static_cast<double>(samples.size()) / 16000.0}};
    // All three counts are the full length of the chunk, which is what one unbroken and certain
    // stretch of speech amounts to. With 64000 samples the speech, the confident speech and the
    // longest confident run are 64000 each, so no caller can find a part of the chunk that it
    // might drop as silence.
    scan.speech_samples = scan.confident_speech_samples = scan.longest_confident_run_samples = samples.size();
    return scan;
  }
};

// The summary model counts as installed; its server is the one the processing service reports.
class InstalledSummaryModels final : public processing::SummaryModels {
 public:
  // Takes shared ownership of the models object it wraps. The two questions about what is
  // installed are answered here, and the two that need the server are passed on, so the wrapped
  // object has to be able to name a server but need not find any model file.
  explicit InstalledSummaryModels(std::shared_ptr<processing::SummaryModels> running) : running_(std::move(running)) {}
  // Answers without asking the wrapped object: an installed runtime on "cpu". A summary asks
  // whether something is installed before it asks for a server, and on a machine with no package
  // in place the honest answer would end the walk before the language-model server got its first
  // request.
  core::Result<std::optional<pipeline::InstalledLlmRuntime>> installed_runtime() override {
    return std::optional<pipeline::InstalledLlmRuntime>(pipeline::InstalledLlmRuntime{true, "cpu"});
  }
  // The model's name is ignored, so whichever summary model the settings choose counts as present.
  // This method and the one above have to give matching answers: a runtime without its model, or
  // the reverse, would still read as a summary that cannot run.
  core::Result<bool> model_files_installed(std::string_view) override { return true; }
  // The model's entry comes from the wrapped object, so the summary works with the same details
  // that it would have without this class in between. Errors pass through as they are.
  core::Result<pipeline::AnswerModelEntry> managed_answer_model(std::string_view model) override {
    return running_->managed_answer_model(model);
  }
  // Passes on both the model and the cancel flag. The flag is shared, not copied as a value, so
  // setting it during a summary is seen by whatever the wrapped object does with it. Replacing it
  // with a fresh flag here would cut the person's Cancel off from the request.
  core::Result<std::shared_ptr<pipeline::SummaryServer>> obtain_server(std::string_view model,
                                                                 const std::shared_ptr<std::atomic<int32_t>>& cancel) override {
    return running_->obtain_server(model, cancel);
  }

 private:
  // Set once by the constructor and used without a null check in two of the methods, so the
  // constructor must be given a real object.
  std::shared_ptr<processing::SummaryModels> running_;
};

// The speech model ids a processing request may name; the generated model answers for each.
constexpr const char* kSpeechModelIds[] = {"large-v3-turbo-q5_0", "large-v3-turbo", "small", "small-q5_1", "base", "large-v3-q5_0"};

// The real servers' road: both built servers installed as the program installs a runtime package,
// the generated speech model in the speech runtime's model folder, and the generated language model
// downloaded from a loopback mirror through the program's own install (size and SHA-256 checked).
struct RealEngines {
  // Members would go in reverse order of declaration by themselves, but the wait has to come
  // between two of them: after the speech runtime is gone and before its host and the folder go.
  // That is why the runtime is reset by hand here. The mirror's address is taken out of the
  // environment last, so that nothing later in the process asks an address whose server is about
  // to close.
  ~RealEngines() {
    // Ends the runtime first, while speech_host and the files under root still exist. Left to the
    // implicit member destruction, it would go only after the wait below had already run.
    speech.reset();
    // The wait belongs after the reset: what it waits for comes from servers that the runtime
    // started, and as long as the runtime lives there could be more of them.
    speech_fixture::SpeechServerFixture::wait_for_readers();
    ::unsetenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL");
  }
  // Declared first and so destroyed last. The runtime packages, the links to the speech model and
  // the downloaded language model all lie in this folder, and the members below still refer to it
  // while they go.
  vtest::TempDir dir;
  // The canonical path of dir, empty until set_up_real_engines fills it. It is kept as a member
  // because main needs it later: the summary's start host is given the same root, and would look
  // in the wrong place if it were built before the set-up ran.
  std::filesystem::path root;
  // Stands before weights in the declaration order, since weights is built over this server. In
  // destruction the served file therefore goes before the server does.
  vtest::LoopbackServer mirror;
  // Optional because it cannot be built with the object: the entry needs the size and the SHA-256
  // of a model that is generated only during the set-up. It lasts as long as the engines do, so
  // the changed catalogue entry holds for the whole walk.
  std::optional<ask_ai_models::ScopedCatalogFile> catalog;
  // Built last of the members that the download needs, because the path it answers on contains the
  // revision from the catalogue entry.
  std::optional<vtest::RangedFile> weights;
  // Shared with the runtime that is built on it, and declared before it, so the host is still
  // there while the runtime is destroyed.
  std::shared_ptr<speech_fixture::TestHost> speech_host;
  // The processing service's transcriber is given a reference to this runtime, not a share of it.
  // The object must therefore outlive every transcription, which is why main declares its
  // RealEngines before the processing service and shuts the service down at the end of the walk.
  std::unique_ptr<local_ai_runtime::WhisperRuntime> speech;
};

// Fills e step by step and returns the first failure. What was set up until then stays in e, whose
// destructor clears it away, so main can simply leave with the message. The order is fixed by the
// needs of the last step: the install of the language model uses the storage root, the catalogue
// entry, the mirror and the environment variable. The app serves only to give that install its
// ports.
core::Status set_up_real_engines(RealEngines& e, app::App& app) {
  namespace lar = local_ai_runtime;
  // Both programs are looked for before anything is changed, so a machine without one of them gets
  // its reason at once and no half-made folder or setting.
  const auto whisper = vtest::engine_executable("whisper-server");
  const auto llama = vtest::engine_executable("llama-server");
  // The helper's own text says why the program cannot be used here. Main prints it and exits with
  // 2, which tells a start failure from a walk that ran out of time.
  if (!whisper) return core::fail(vtest::engine_missing_reason("whisper-server"));
  if (!llama) return core::fail(vtest::engine_missing_reason("llama-server"));
  // Symbolic links in the temporary path are resolved once, and everything below uses this one
  // spelling, so paths compared as text agree. canonical needs an existing folder and throws when
  // there is none; dir has made it by now.
  e.root = std::filesystem::canonical(e.dir.path());
  // This is a setting of the whole process, not of e. It has to come before the install at the end
  // of this function, and in this mode main makes no other choice of root: it sets the workspace
  // folder only on the other branch.
  local_ai_models::set_model_storage_root(e.root);
  // One description of the host serves both packages. It names "cpu" as the only backend, so the
  // same packages are installed on a machine with a graphics card and on one without.
  const auto host = lar::HostPlatform::running({"cpu"}, "auto");
  // Installs the server that was just built through the package code instead of starting it from
  // the build folder. The runtime below then finds it under the root in the way it finds a
  // package.
  TRY(local_ai_runtime_packages::install_local_build(lar::RuntimeComponent::Asr, e.root, host,
                                                     {*whisper, vtest::engine_version("whisper-server"), "sha512-test"}));
  // The language-model server goes under the same root by the same road. Nothing in e keeps a
  // handle to it: each summary starts its own server later, from what lies in this folder.
  TRY(local_ai_runtime_packages::install_local_build(lar::RuntimeComponent::Llm, e.root, host,
                                                     {*llama, vtest::engine_version("llama-server"), "sha512-test"}));
  // One generated file serves all the speech model names below. Its words carry no meaning, so a
  // walk over it can check that a transcript comes, but not what it says.
  const auto speech_model = TRY(vtest::generated_model("whisper", "micro"));
  // The error of create_directories is not read by itself. If the folder could not be made, the
  // first link below cannot be made either, and that failure is the one reported.
  std::error_code ec;
  std::filesystem::create_directories(e.root / "models", ec);
  // Gives the same file every name that a request may use. The name "base", for example, becomes
  // models/base.bin, a link to the generated model. Without a link for the model the settings
  // choose, the walk would depend on which model is the default.
  for (const char* id : kSpeechModelIds) {
    // A link costs nothing per name, where copies would multiply the model's size. create_symlink
    // fails when the name already exists, so this expects a fresh folder, which the temporary one
    // is.
    std::filesystem::create_symlink(speech_model, e.root / "models" / (std::string(id) + ".bin"), ec);
    if (ec) return core::fail("cannot place the speech model: " + ec.message());
  }
  // The host comes after the packages and the model are in place, and takes the root where both
  // lie. e keeps its own share, so the host's life does not depend on the runtime's.
  e.speech_host = std::make_shared<speech_fixture::TestHost>(e.root);
  e.speech = std::make_unique<lar::WhisperRuntime>(e.speech_host);

  // The second generated model is small enough to hold in memory as a whole, which the next step
  // relies on.
  const auto gguf = TRY(vtest::generated_model("qwen2", "micro"));
  // The bytes are held once and shared: the mirror serves them, and the size and digest for the
  // catalogue are taken from them. As both sides use the same immutable string, the numbers
  // checked after the download cannot drift from what was sent.
  auto body = std::make_shared<const std::string>(TRY(core::fs::read_file(gguf)));
  // Set before the download begins, so that a wrong address in the walk ends in an error instead
  // of fetching a model over the network. It is a setting of the process and is not taken back
  // here.
  download_http::restrict_peers_to_loopback(true);
  ::setenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL", e.mirror.url("/").c_str(), 1);
  // The generated file takes the place of the managed model, so the walk uses the id that the
  // program itself would ask for and needs no special choice in the settings.
  const std::string id(ask_ai_models::kManagedGemmaModel);
  // Must come before the entry is read back below and before the install. Size and digest come
  // from the served bytes, so the install's own check runs for real: one changed byte on the way
  // would give another SHA-256 and fail the download.
  e.catalog.emplace(id, "micro-qwen2.gguf", body->size(), core::sha256_hex(*body));
  // Read after the catalogue was changed, for the revision that belongs to the entry. The install
  // asks for the file under that revision, so the mirror cannot use a made-up one.
  const auto entry = TRY(ask_ai_models::catalog_entry(id));
  // The path has three parts, the model id, the revision and the file name, as in
  // /<id>/<revision>/micro-qwen2.gguf. A difference in any of them would leave the download
  // without an answer, even though the mirror is running.
  e.weights.emplace(e.mirror, "/" + id + "/" + std::string(entry.revision) + "/micro-qwen2.gguf", body);
  // Last, because it uses all that was prepared above. When it returns without an error the model
  // is on disk and checked, and the page can start a summary without any further set-up.
  TRY(model_catalog::install_model(*app_setup::model_ports(app), id, true));
  // An empty value is the success of core::Status. Reaching it means that both packages, the
  // speech model and the language model are in place.
  return {};
}

// The record-live mode's speech: the real whisper-server installed as the program installs its
// runtime package, with a generated model whose every window decodes to one word, answering for
// each speech model the recorder may choose. The live sessions are the program's, over this
// runtime instead of the catalogue's downloaded and verified model.
struct LiveEngine {
  // Resets the runtime by hand for the same reason as in RealEngines: the wait must fall after the
  // runtime has gone and before the host and the folder go. There is no environment variable to
  // clear, because this set-up downloads nothing.
  ~LiveEngine() {
    speech.reset();
    speech_fixture::SpeechServerFixture::wait_for_readers();
  }
  // Declared first so that it goes last: the server program and the model that a live session may
  // still be using lie in it.
  vtest::TempDir dir;
  // Kept beside the runtime, which is built on it, and declared before it so that it is destroyed
  // after it.
  std::shared_ptr<speech_fixture::TestHost> host;
  // Used by reference in the live sessions that live_services_over starts. Main therefore declares
  // the LiveEngine outside the block that holds the app.
  std::unique_ptr<local_ai_runtime::WhisperRuntime> speech;
};

// A shorter set-up than the one for the processing walk: only the speech server is installed, the
// process-wide model root stays untouched, and no catalogue or mirror takes part. Returns the
// first failure; what exists by then is cleared by e's destructor.
core::Status set_up_live_engine(LiveEngine& e) {
  namespace lar = local_ai_runtime;
  const auto whisper = vtest::engine_executable("whisper-server");
  if (!whisper) return core::fail(vtest::engine_missing_reason("whisper-server"));
  // Local, unlike in RealEngines: after the set-up only the host needs the path, and it is given
  // the path when it is built.
  const auto root = std::filesystem::canonical(e.dir.path());
  const auto host = lar::HostPlatform::running({"cpu"}, "auto");
  // Installs the package before the runtime object is made, so the runtime never sees a root
  // without its server.
  TRY(local_ai_runtime_packages::install_local_build(lar::RuntimeComponent::Asr, root, host,
                                                     {*whisper, vtest::engine_version("whisper-server"), "sha512-test"}));
  // The recording walk feeds whatever the audio source plays, and a model that really decoded it
  // might give no text at all. With a fixed answer per window a line is sure to come as soon as
  // the server has worked on one, which is what the walk waits for.
  const auto model = TRY(vtest::generated_fixed_decode_whisper("micro"));
  std::error_code ec;
  std::filesystem::create_directories(root / "models", ec);
  for (const char* id : kSpeechModelIds) {
    // The recorder picks the model by its own settings, so each possible name leads to the same
    // file. A failure names the cause from the system and ends the set-up, because a missing name
    // would show up later only as a live transcript without lines.
    std::filesystem::create_symlink(model, root / "models" / (std::string(id) + ".bin"), ec);
    if (ec) return core::fail("cannot place the speech model: " + ec.message());
  }
  // The host takes the root by now complete with package and model folder. The runtime on the next
  // line shares it.
  e.host = std::make_shared<speech_fixture::TestHost>(root);
  e.speech = std::make_unique<lar::WhisperRuntime>(e.host);
  return {};
}

// Starts from the program's own live services and changes two of their callbacks, so everything
// else runs as it does in the program. The callbacks keep references to app and e, so both must
// outlive the services returned here and any session they started.
recording::LiveServices live_services_over(app::App& app, LiveEngine& e) {
  recording::LiveServices live = recording::program_live_services(app);
  // No reason means that live transcription is available. The program's own check looks at the
  // model it downloaded and verified, which this mode does not have, so without this the switch in
  // the Record view would be turned back off.
  live.unavailable_reason = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // Runs once for each session. It builds the environment afresh each time, so one session's
  // environment, which is moved into the start call, is never used by a second one.
  live.start = [&app, &e](recording::transcription::LiveStartOptions options) {
    auto env = recording::program_live_environment(app);
    // The one part of the environment that differs from the program's: the speech comes from e's
    // runtime. It is a wrapper over a reference, so it does not keep the runtime alive.
    env.runtime = recording::transcription::live_speech_runtime(*e.speech);
    return recording::transcription::start_live_transcription(std::move(env), std::move(options));
  };
  return live;
}

// Answers the save dialog as a person would: the folder and name first, then "Save" a tick later.
void answer_save_dialog(const std::filesystem::path& folder) {
  // Runs on every step of the walk and finds the dialogs by itself, because the page cannot see or
  // press a dialog of the toolkit. The returned list is ours to free, but the windows in it are
  // not.
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    auto* w = static_cast<GtkWidget*>(l->data);
    // Hidden windows are passed over, so a chooser that has been answered and put away is not
    // answered again. The chooser's action is not asked here: any visible file chooser is taken as
    // the one to accept.
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
    auto* chooser = GTK_FILE_CHOOSER(w);
    // The mark is kept on the dialog itself, so each new dialog starts unmarked and two open
    // dialogs do not confuse each other. The first step gives the folder and stops; the chooser
    // loads it asynchronously, and an accept in the same step could still save to the old folder.
    if (!g_object_get_data(G_OBJECT(w), "probe-named")) {
      // The name stays the one the page proposed.
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      // Any non-null pointer would do as the mark; only its presence is tested.
      g_object_set_data(G_OBJECT(w), "probe-named", GINT_TO_POINTER(1));
    } else {
      // From the second step on the dialog is accepted, once per step as long as it stays visible.
      // A save that the chooser was not ready to take is thus tried again without any extra state.
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    }
  }
  // Frees the list's cells only. The toolkit owns the windows themselves.
  g_list_free(windows);
}

// The texts of every label inside `widget`, the toolkit's own ones too (its places, its field names).
void collect_labels(GtkWidget* widget, Json& out) {
  // Walks the widget tree depth first and adds texts in the order they are met, so the result is a
  // flat list without the tree's shape. A label is also looked at as a container below, though it
  // has no children to give.
  if (GTK_IS_LABEL(widget)) {
    const char* text = gtk_label_get_text(GTK_LABEL(widget));
    // Empty labels are left out, because a dialog holds several that have no text at the moment
    // and they would only blur the list that the test reads.
    if (text && *text) out.push_back(text);
  }
  // gtk_container_forall is used and not gtk_container_foreach, since only the former also visits
  // a container's internal children. The chooser's list of places and its field names are such
  // children, and their language is what the walk wants to see. The recursion ends at widgets that
  // are not containers.
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { collect_labels(child, *static_cast<Json*>(data)); },
                         &out);
}

// The label of the button of `dialog` that answers `response`, or empty.
std::string response_label(GtkDialog* dialog, gint response) {
  // The dialog gives null for a response that no button carries, and the result is then an empty
  // string. Callers use that to ask for several possible buttons and keep the ones that exist.
  GtkWidget* b = gtk_dialog_get_widget_for_response(dialog, response);
  // Three cases end in null: no widget for the response, a widget that is not a button, and a
  // button without a text label. They are folded into one empty string, because a std::string must
  // not be built from a null pointer.
  const char* label = b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : nullptr;
  return label ? label : "";
}

// The dialogs walk, as a person answers the shell's dialogs: the export's save dialog is pointed
// at `folder`, where a file of the proposed name is made first, and "Save" pressed; what follows
// (a question, or a sentence) is read and answered, then another name is saved. The file chooser
// of the library is read and cancelled. Each dialog's title, buttons and text go to `seen`.
// The whole screen as a person sees it with the dialogs on it, saved as <out>/<name>.png.
void save_screen(const std::filesystem::path& out, const char* name) {
  // Takes the root window and not the dialog's own, so that the picture also holds what lies
  // behind and around the dialog, as far as the display draws it.
  GdkWindow* root = gdk_get_default_root_window();
  // The pixbuf is a new object that this function has to release. The size is read at the same
  // moment, so the picture covers the whole screen whatever size the display was started with.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  // Without pixels there is just no picture: the walk goes on, as its result rests on the texts
  // that were read and not on the shots.
  if (!shot) return;
  (void)gdk_pixbuf_save(shot, (out / (std::string(name) + ".png")).c_str(), "png", nullptr, nullptr);
  // Releases the pixbuf whether or not the file could be written; the result of saving is not used
  // either.
  g_object_unref(shot);
}

// Called on every step of the walk, and moves each dialog on by at most one stage per call. The
// stage is kept on the dialog: 0 not touched yet, 1 folder given, 2 Save pressed, 3 another name
// typed, 4 saved again and left alone. Message dialogs use two marks of their own. The pictures go
// to the parent of folder, beside the report.
void answer_dialogs_walk(const std::filesystem::path& folder, Json& seen, shell::Window& page) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    auto* w = static_cast<GtkWidget*>(l->data);
    // The list also holds the program's own windows and dialogs that were put away. Hidden ones
    // are dropped here, and the type checks below drop the rest.
    if (!gtk_widget_get_visible(w)) continue;
    // A dialog is read once it has been on screen a step, so that its shot shows it drawn.
    if (GTK_IS_MESSAGE_DIALOG(w) && !g_object_get_data(G_OBJECT(w), "probe-seen")) {
      // The first step that sees a message dialog only leaves this mark. The next one finds it set
      // and goes on to the reading below.
      g_object_set_data(G_OBJECT(w), "probe-seen", GINT_TO_POINTER(1));
      continue;
    }
    // Reached from the second sight of a message dialog on. The mark is set before the work, so a
    // message still visible at a later step is neither reported nor answered twice.
    if (GTK_IS_MESSAGE_DIALOG(w) && !g_object_get_data(G_OBJECT(w), "probe-read")) {
      g_object_set_data(G_OBJECT(w), "probe-read", GINT_TO_POINTER(1));
      // Taken before the answer is given, because the response closes the dialog. Each message
      // writes the same file, so the picture left at the end is of the last one.
      save_screen(folder.parent_path(), "dialogs-taken");
      gchar* said = nullptr;
      // The property comes back as a newly allocated string, or null, which is why it is freed
      // below and why the report falls back to an empty text.
      g_object_get(w, "text", &said, nullptr);
      Json buttons = Json::array();
      // Asks for four responses in a fixed order and keeps those that have a button. A question
      // with Cancel and a confirming button gives two labels, a plain sentence gives one. The
      // order in the report is that of this list, not that of the buttons on the screen.
      for (gint r : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_OK, GTK_RESPONSE_YES})
        if (auto label = response_label(GTK_DIALOG(w), r); !label.empty()) buttons.push_back(label);
      seen.push_back(Json{{"kind", "message"}, {"text", said ? said : ""}, {"buttons", buttons}});
      g_free(said);
      // Whatever it asks, the person keeps the existing file.
      const bool asks = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT) != nullptr;
      // A dialog with an accepting button is a question, here whether to replace the file, and
      // gets Cancel. One without is a sentence to be acknowledged and gets OK. Cancelling the
      // replacement is what makes the save dialog go on to its stage for another name.
      gtk_dialog_response(GTK_DIALOG(w), asks ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
      continue;
    }
    // What is neither a message nor a file chooser, such as the main window, needs no answer here.
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) continue;
    auto* chooser = GTK_FILE_CHOOSER(w);
    auto* dialog = GTK_DIALOG(w);
    // A dialog without the mark gives a null pointer, which reads as 0, so stage 0 needs no set-up
    // of its own.
    const int stage = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "probe-stage"));
    // The library's chooser for a file to import. It is read and cancelled in the same step, as
    // there is nothing in it to wait for.
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_OPEN) {
      // Already read and cancelled at an earlier step, but still visible. It must not be reported
      // again.
      if (stage) continue;
      // Marked before the response is sent, since the response runs its handlers at once and they
      // may destroy the dialog.
      g_object_set_data(G_OBJECT(w), "probe-stage", GINT_TO_POINTER(1));
      Json labels = Json::array();
      // Reads every label, not just the title and buttons, because the words that the toolkit
      // brings itself are the ones that show whether its language was set.
      collect_labels(w, labels);
      // The title may be null for a window without one, and a JSON string cannot be made from a
      // null pointer, hence the test before each use.
      seen.push_back(Json{{"kind", "open"}, {"title", gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : ""},
                          {"buttons", Json::array({response_label(dialog, GTK_RESPONSE_CANCEL), response_label(dialog, GTK_RESPONSE_ACCEPT)})},
                          {"labels", labels}});
      // Cancel ends the import without a file. The page is told right after it, through a flag on
      // its window, that the chooser has been seen, so its script need not guess how long to wait.
      gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
      (void)page.eval("window.__chooserSeen = true;");
      continue;
    }
    // A chooser for a folder, or of any other kind, is left as it is. From here on the dialog is a
    // save dialog.
    if (gtk_file_chooser_get_action(chooser) != GTK_FILE_CHOOSER_ACTION_SAVE) continue;
    // First sight of the save dialog: its words are noted and the folder is set, with a file of
    // the proposed name already in it, so that saving has to run into the taken name.
    if (stage == 0) {
      // The name is allocated for the caller. It is copied into a std::string at once, so the
      // original can be freed before the name is used three times below.
      gchar* proposed = gtk_file_chooser_get_current_name(chooser);
      const std::string name = proposed ? proposed : "";
      g_free(proposed);
      seen.push_back(Json{{"kind", "save"}, {"title", gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : ""},
                          {"name", name},
                          {"buttons", Json::array({response_label(dialog, GTK_RESPONSE_CANCEL), response_label(dialog, GTK_RESPONSE_ACCEPT)})}});
      (void)core::fs::write_new_file(folder / name, "kept\n");
      // Set after the taken file was written, so the chooser lists a folder that already holds it.
      // The dialog does not switch to the folder within this call, which is the reason for the
      // separate stage that follows.
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      // Keeps the expected full path on the dialog for the next steps. The copy belongs to the
      // dialog, which frees it with g_free when it goes, so nothing leaks if the dialog closes
      // early.
      g_object_set_data_full(G_OBJECT(w), "probe-wanted", g_strdup((folder / name).c_str()), g_free);
      g_object_set_data(G_OBJECT(w), "probe-stage", GINT_TO_POINTER(1));
    } else if (stage == 1) {
      // The chooser takes the folder in asynchronously: "Save" once it names the taken file.
      char* chosen = gtk_file_chooser_get_filename(chooser);
      // Belongs to the dialog and must not be freed here, unlike the chooser's own answer above,
      // which is a new string.
      const auto* wanted = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "probe-wanted"));
      // Compares whole paths. With the proposed name Plan.txt the chooser has to say
      // <folder>/Plan.txt; as long as it has no answer, or still names the file in its old folder,
      // Save would write somewhere else.
      const bool ready = chosen && wanted && std::string_view(chosen) == wanted;
      g_free(chosen);
      // Tries again at the next step and sets no limit of its own. If the folder never arrives,
      // the walk's overall time limit ends the run.
      if (!ready) continue;
      // The one moment when the dialog shows both the folder with the taken file and the proposed
      // name.
      save_screen(folder.parent_path(), "dialogs-save");
      // The stage moves on before the response, for the handlers that it calls at once may ask the
      // question about the taken name, or close the dialog, before the call returns.
      g_object_set_data(G_OBJECT(w), "probe-stage", GINT_TO_POINTER(2));
      gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
    } else if (stage == 2) {
      // Still open after the taken name: another one, as the person would type it.
      g_object_set_data(G_OBJECT(w), "probe-stage", GINT_TO_POINTER(3));
      // This entry tells the test that the dialog survived the taken name. If the save had gone
      // through, or the dialog had closed, the report would have no such entry.
      seen.push_back(Json{{"kind", "save-again"}});
      // Only the name changes; the folder stays from stage 0. Save is left to the next step, so
      // the field has taken the name by then.
      gtk_file_chooser_set_current_name(chooser, "second take.txt");
    } else if (stage == 3) {
      // Stage 4 has no branch, so after this accept the dialog is not touched again, even if it
      // stays open.
      g_object_set_data(G_OBJECT(w), "probe-stage", GINT_TO_POINTER(4));
      gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
    }
  }
  // Only the list itself is freed. Dialogs that closed during the loop are the toolkit's concern.
  g_list_free(windows);
}

// The seconds of a PCM WAV body, from its "fmt " and "data" chunks (0 when it is none).
double probe_wav_seconds(const std::string& wav) {
  // Reads four bytes as a little-endian number. Each goes through unsigned char first, since a
  // plain char may be signed and a byte of 0x80 or more would spread its sign bit over the higher
  // bytes. The bytes 00 7D 00 00, for example, give 32000. The caller makes sure that all four
  // exist.
  auto u32 = [&wav](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(wav[at])) | static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
  };
  // Twelve bytes are the RIFF header: the tag, a size that is not used here, and the WAVE tag. The
  // length is tested first, so the comparisons stay within the text, and anything else counts as
  // no WAV, with 0 seconds.
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return 0;
  // Stays 0 until a "fmt " chunk was read, and serves in that state as the sign that the length
  // cannot be told yet.
  uint32_t byte_rate = 0;
  // Steps from chunk to chunk, starting behind the 12-byte header. Each has an 8-byte head of tag
  // and size, which must lie within the body for the loop to go on. Chunks other than the two used
  // here are passed over, so extra ones in front of the audio do no harm.
  for (size_t at = 12; at + 8 <= wav.size();) {
    const uint32_t size = u32(at + 4);
    if (wav.compare(at, 4, "fmt ") == 0 && at + 16 <= wav.size()) byte_rate = u32(at + 16);
    if (wav.compare(at, 4, "data") == 0) {
      // A size in the header can be larger than what was sent, for instance when the body was cut.
      // The smaller of the two counts, so the seconds describe the audio that is there. The
      // subtraction cannot go below zero, as the loop's condition left room for the chunk's head.
      const uint64_t bytes = std::min<uint64_t>(size, wav.size() - at - 8);
      // Bytes divided by bytes per second: 128000 bytes at 32000 a second are 4.0 seconds. Samples
      // and channels need no separate look, because the byte rate already includes them. A "data"
      // chunk in front of "fmt " gives 0 rather than a division by zero.
      return byte_rate ? static_cast<double>(bytes) / byte_rate : 0;
    }
    at += 8 + size + (size & 1);
  }
  // The body ended without a "data" chunk, so there is no audio to measure.
  return 0;
}

}  // namespace

// Runs in four parts. The arguments choose a mode; the mode decides which services, local servers
// and models are set up; the window then opens and one script walks the page, while a callback run
// on each step plays the person outside the page; at the end things are taken down in a fixed
// order. Page and probe talk through the shell's commands, whose handler answers the probe_ names
// itself and gives the rest to the program.
int main(int argc, char** argv) {
  // The real servers' walk counts its time from here, as its test does: the set-up before the
  // window (runtimes and model installed) comes out of the same limit.
  const auto probe_began = std::chrono::system_clock::now();
  // Has to come before the check of the argument count and before any window system is touched.
  // The recorder starts this same program again with this one argument, and the child needs
  // neither a workspace nor a display.
  if (argc == 2 && std::string(argv[1]) == "--query-audio-devices") {
    // The record-no-devices walk: a device query that fails as a broken sound system makes it fail,
    // for good ("1") or while the named file exists (the sound system comes back when it goes).
    if (const char* fail = std::getenv("VESPERLYN_PROBE_DEVICES_FAIL");
        fail && (std::string_view(fail) == "1" || std::filesystem::exists(fail)))
      return 1;
    (void)recording::bind_capture_library(VESPERLYN_CAPTURE_LIBRARY);
    // The child is a process of its own, so the library had to be bound here again; the parent's
    // binding does not reach it. Its result is the exit code of the whole child.
    return recording::device_query_child_main();
  }
  // The one processing mode without a seventh argument, as it needs no server address. It is told
  // from other one-word modes here because much of the set-up and all of the time limits depend on
  // it.
  const bool real = argc == 7 && std::string(argv[6]) == "process-real";
  // True for both roads, so code under process runs for either and asks real where they differ.
  // Only when real is false may argv[7] be read as the server's address.
  const bool process = (argc == 8 && std::string(argv[6]) == "process") || real;
  // All three player modes need one more argument: a file, a list of ids or a single id. With the
  // argument missing none of them matches, but the word alone still counts as a mode of its own
  // further down.
  const bool player = argc == 8 && (std::string(argv[6]) == "player" || std::string(argv[6]) == "player-bench" ||
                                    std::string(argv[6]) == "player-stream");
  // The name of the walk is looked up in both tables at once, so a mistyped one ends in the usage
  // text instead of opening a window with an empty script. Later code can rely on at least one of
  // the two lookups giving a script.
  const bool walk = argc == 8 && std::string(argv[6]) == "walk" &&
                    (!first_use::walk_named(argv[7]).empty() || !page_walks::walk_named(argv[7]).empty());
  // With five values the views are walked, with six a mode word is taken as it stands. The word is
  // not checked here: one that no branch below knows falls through to the plain views walk at the
  // end of the script choice. Eight arguments are accepted only for the modes that were recognised
  // above.
  if (argc != 6 && argc != 7 && !process && !player && !walk) {
    std::fprintf(stderr, "usage: frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> [bench|import|import-bench|record|recording-settings|recording-settings-again|merge|assistant|memory|updates|updates-check|models-offline|models-setup|models-download|update-offer|cloud|cloud-speech|cloud-index]\n"
                         "       frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> process <llm-base-url>\n"
                         "       frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> process-real\n"
                         "       frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> player <media-file>\n"
                         "       frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> player-bench <warm-id>,<id>[,<id>...]\n"
                         "       frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> player-stream <id>\n"
                         "       frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark> walk <notes-ask|disk-full|notes-kept|speakers|cloud-unreachable|speech-unreachable|import-lines|dialogs>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::filesystem::path out = argv[2];
  // The size and theme go to the walk as the window's content size and look. atoi gives 0 for text
  // that is no number, and no check is made here.
  const vtest::probe::WalkWindow at{std::atoi(argv[3]), std::atoi(argv[4]), argv[5]};
  // Compared as text all the way down, with "views" standing for the call without a mode. For the
  // named walks its value is "walk", and the walk's own name has to be read from argv[7].
  const std::string mode = argc >= 7 ? argv[6] : "views";
  // The shell comes first, for the app is built on it. Without a display there is nothing to test,
  // and the probe ends with the code for a start failure.
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  // Only a reference: created keeps the shell, and it stands outside the block below, so the shell
  // is still there while the app and its services are destroyed.
  auto& sh = *created;
  // Lives outside the block so that the walk's result survives the teardown and is returned only
  // after it. The early exits return 2 by themselves.
  int code = 2;
  // The record-live mode's speech server outlives the program's services, whose recorder may still
  // end a live session as they go.
  std::optional<LiveEngine> live_engine;
  // The record-source-lost walk's tone into the pipe source, while the source is there.
  std::unique_ptr<vtest::MicrophoneFeed> microphone_feed;
  {
    // Opens the block whose end takes the services down. Being declared first in it, the app is
    // destroyed last, after the local servers, mirrors and runtimes declared below. What has to
    // outlive even the app stands above the block.
    app::App app(sh, dir);
    // The flags name the recorder's variants once, so the set-up, the command handler and the
    // script choice cannot disagree about them.
    const bool no_devices = mode == "record-no-devices";
    const bool meeting = mode == "meeting-notice";
    const bool quick = mode == "recording-popover";
    const bool live_walk = mode == "record-live";
    const bool source_lost = mode == "record-source-lost";
    // Covers every mode that has to have a running recorder. In the script choice it is therefore
    // asked after the special ones: put in front of them, it would give each of them the plain
    // recording script.
    const bool record = mode == "record" || no_devices || meeting || quick || live_walk || source_lost;
    // The recording preferences in Settings are the recorder's: it runs as the program starts it.
    const bool recording_settings = mode == "recording-settings" || mode == "recording-settings-again";
    // The dialogs walk: the capture library carries the language of the desktop's own dialogs, as
    // the program binds it at its start.
    const bool dialogs = walk && std::string_view(argv[7]) == "dialogs";
    // The search walk removes a model, which asks the recorder first whether it records.
    const bool models_search = mode == "models-search";
    // The binding must come before the recorder is created further down. The dialogs walk appears
    // here but not there: it needs the library for its language only and never records.
    if (record || recording_settings || dialogs || models_search) {
      // A failure ends the probe at once. Going on would let the page report a recorder that
      // cannot record, which looks like a fault of the page and not of the set-up.
      if (auto bound = recording::bind_capture_library(VESPERLYN_CAPTURE_LIBRARY); !bound) {
        std::fprintf(stderr, "probe: %s\n", bound.error().message.c_str());
        return 2;
      }
    }
    // The program's own services, as its start registers them (the recorder starts only to record).
    app::register_built_services(app);
    // Runs after the built services are registered and before the workspace is handed over, so
    // that the app's state is complete when the first command can ask for it.
    app_context::install_context_services(app);
    // Opens the workspace that the test filled. A folder that cannot be opened ends the probe with
    // the reason on standard error, because every mode needs a workspace.
    auto opened = workspace::Workspace::open(dir);
    if (!opened) {
      std::fprintf(stderr, "probe: %s\n", opened.error().message().c_str());
      return 2;
    }
    // Hands the workspace over to the app; the local value is moved from and must not be used
    // after this. The code below reaches it again through managed_state, as the program's own
    // services do.
    workspace::router::manage_workspace(app, std::move(*opened));
    app_setup::install_import_media_probe();
    // The processing mode's speech runtime (with its runtimes folder) outlives the service.
    std::optional<speech_fixture::SpeechServerFixture> speech;
    // Declared ahead of the processing service, so that it is destroyed after it: the service's
    // transcriber holds a reference into one of these two. Only one of them is filled in a
    // processing mode, and neither in the others.
    std::optional<RealEngines> engines;
    // Stays null in the modes without processing, which the shutdown at the end tests. At most one
    // of the branches below sets it, since their modes exclude each other.
    std::shared_ptr<processing::ProcessingService> processing_service;
    std::error_code made_exports;
    // Made in every mode, because the dialog answers in several walks save into it, and because it
    // creates out as well, which a later step resolves as an existing path. A folder left from an
    // earlier run is no error.
    std::filesystem::create_directories(out / "exports", made_exports);
    if (process) {
      // Left as it is for the real servers. The other road fills in the one member that tells the
      // service where its language model runs.
      pipeline::AiServiceEnvironment env;
      if (real) {
        // Built before the set-up fills it. If the set-up fails half-way, the object already
        // exists and its destructor removes what was made.
        engines.emplace();
        if (auto ready = set_up_real_engines(*engines, app); !ready) {
          std::fprintf(stderr, "probe: %s\n", ready.error().message.c_str());
          return 2;
        }
      } else {
        // Models below the workspace, as set-up places them below the program's data: the speaker
        // subsystem then reports its models (none verified in this build), as the program's does.
        local_ai_models::set_model_storage_root(dir);
        // Started before the models are placed, since the models below are files within this
        // fixture's own folders.
        speech.emplace();
        // Two segments that together cover the four seconds of the page's recording, from 0 to 2
        // and from 2 to 4. The transcript then has two lines whose text is known, so the test can
        // compare them word by word.
        const nlohmann::json words = {{"segments",
                                       {{{"start", 0.0}, {"end", 2.0}, {"text", " The launch moves to the second week of May."}},
                                        {{"start", 2.0}, {"end", 4.0}, {"text", " Ana books the venue for the review."}}}}};
        // The model file is the stand-in's script, whichever model the request names.
        for (const char* id : kSpeechModelIds) speech->model(id, {{"answers", nlohmann::json::array({words})}});
        const std::string base = argv[7];
        const auto colon = base.rfind(':');
        const int port = colon == std::string::npos ? 0 : std::atoi(base.c_str() + colon + 1);
        // Asked as a function whenever the service wants to know, and holding its own copy of the
        // number. No value means that no server runs. Zero and anything beyond 65535 end there
        // too, so the narrowing to sixteen bits cannot turn a bad number into a wrong but valid
        // port.
        env.llm_port = [port]() -> std::optional<uint16_t> {
          if (port <= 0 || port > 65535) return std::nullopt;
          return static_cast<uint16_t>(port);
        };
      }
      // The service has to exist before the parts, because the summary part below asks it for its
      // endpoint and the install at the end ties the two together.
      auto ai = pipeline::install_processing_service(app, std::move(env));
      // The summary's callback gets a weak pointer, so that the parts given to the processing
      // service do not keep the other service alive after the app lets it go.
      std::weak_ptr<pipeline::AiService> weak_ai = ai;
      processing::ServiceParts parts;
      // Looks the workspace up on each call and does not keep a pointer from now. Null means that
      // no workspace is managed at the moment. The pointer belongs to the workspace, so the caller
      // must not free it.
      auto writer = [&app]() -> workspace_database::WorkspaceWriter* {
        auto ws = workspace::router::managed_state(app);
        return ws ? &(*ws)->writer() : nullptr;
      };
      // Either runtime is passed by reference, and either lives in one of the optionals declared
      // above the service. The voice detector that calls everything speech is needed on both
      // roads: the page's recording is a tone, which a real detector could drop.
      parts.transcriber = std::make_shared<processing::RuntimeTranscriber>(real ? *engines->speech : *speech->runtime,
                                                                           std::make_shared<AllSpeech>(), writer);
      // The speech model is the test's, not a catalogue download.
      parts.models = std::make_shared<processing_test::FakeModels>();
      // The two roads part here: the real one starts a server per summary, the other one uses a
      // server that already runs.
      if (real) {
        // Each summary starts its own server from the installed package and model, as the program does.
        const auto root = engines->root;
        // Captures a copy of the root path and not the engines object, so the callback stays valid
        // by itself however long the host keeps it.
        parts.summary = processing::started_server_models(std::make_shared<ask_ai_runtime::ProgramStartHost>(
            [root]() -> core::Result<std::filesystem::path> { return root; }));
      } else {
        // The wrapper answers that runtime and model are installed; the inner object names the
        // server. Both are needed, because the endpoint alone would not satisfy the questions that
        // come before a summary.
        parts.summary = std::make_shared<InstalledSummaryModels>(processing::running_server_models(
            [weak_ai]() -> core::Result<summary_generation::LocalModelEndpoint> {
              // Locks for the length of one question. If the service has gone by then, the summary
              // ends with the sentence below and does not reach into a destroyed object.
              auto a = weak_ai.lock();
              if (!a) return core::fail("The processing service is not running");
              return processing::llm_endpoint(*a);
            }));
      }
      // The service takes the parts over. The pointer kept here is used at the end of the walk to
      // shut it down while the runtimes still exist.
      processing_service = processing::install(app, ai, std::move(parts));
    }
    // The cloud mode's provider on 127.0.0.1, and keys kept in memory: the probe has no keyring.
    // The cloud index mode's hold on its first build (declared first: the provider's handler uses it).
    std::mutex embeddings_mutex;
    // Wakes the held embedding request. The matching flag is released, guarded by
    // embeddings_mutex; the pause for the answer has its own variable and flag but shares that
    // mutex. Everything in this group is touched by the server's handler threads and by the
    // command handler.
    std::condition_variable embeddings_released;
    bool released = false;
    // Set by the first request with several texts, so that it alone is held. Later batches, and
    // those arriving while the first one waits, go through.
    bool first_build_seen = false;
    std::condition_variable answer_released;
    bool answer_free = false;
    // Lets the walk ask whether the question has arrived before it does something in the middle of
    // the answer. Without it the walk would have to guess with a pause, which a loaded machine
    // could outlast.
    bool answer_asked = false;  // the held question reached the service; guarded by embeddings_mutex
    // One server variable for the three cloud modes, of which at most one runs. The report looks
    // at whether it is filled to decide if there are requests to list. Standing after the mutex
    // and flags, it is destroyed before them.
    std::optional<vtest::LoopbackServer> provider;
    if (mode == "cloud") {
      // Set before the page can add a connection, since the key typed into the form is stored at
      // that moment. The keys go with the process.
      cloud_ai::set_secret_store(std::make_shared<secret_store::MemoryStore>());
      // Models below the workspace, none of them downloaded, as set-up places them below the program's data.
      local_ai_models::set_model_storage_root(dir);
      provider.emplace();
      // One address answers the whole mode, so the handler tells the requests apart by words in
      // their body. The order of the tests counts: a body that mentions "markdown" gets the notes
      // even if it also asks for a JSON object. What matches nothing gets a plain "OK".
      provider->handle("POST", "/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
        std::string content = "OK";
        // The notes: only their instructions ask for a "markdown" field.
        if (req.body.find("markdown") != std::string::npos)
          content = core::json::write_compact(
              Json{{"title", "Launch plan"}, {"markdown", "## Launch\n\nThe cloud model moved the launch to May [S1]."}});
        // The chat-only model answers its notes check in plain words, not the JSON asked for.
        else if (req.body.find("json_object") != std::string::npos)
          content = req.body.find("chat-only-1") != std::string::npos ? "OK" : R"({"ok":true})";
        // The answer cites the excerpt it was sent, by the label the excerpt came with.
        else if (req.body.find("exactly one recording") != std::string::npos) content = "The launch moves to the second week of May [S1].";
        // The shape of a chat completion, with the text at choices[0].message.content. Each branch
        // above only picks that text, so the envelope is written in one place.
        res.set_content(core::json::write_compact(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}}),
                        "application/json");
      });
      // No local language model is installed: notes can come only from the cloud model.
      auto ai = pipeline::install_processing_service(app);
      // Only the parts that this mode needs are given. No transcriber and no summary model are
      // set, because the transcripts come with the workspace and the notes are meant to come from
      // the provider.
      processing::ServiceParts parts;
      auto models = std::make_shared<processing_test::FakeModels>();
      // Set through the concrete type before the object is handed over as the interface. It is the
      // condition of the test: with a local model ready, notes from the cloud could not be told
      // from local ones by the fact that they arrive.
      models->summary_ready = false;
      parts.models = models;
      // These recordings have no speaker models to run, and a step that identifies speakers would
      // only add a failure of its own to what the Processing panel shows.
      parts.identify_speakers = false;
      processing_service = processing::install(app, ai, std::move(parts));
    }
    // The tools walk asks its mind map of the processing service, with no local language model.
    if (walk && std::string_view(argv[7]) == "page-tools") {
      // Stands apart from the cloud branch, though the parts are alike, because the mode's word is
      // "walk" here. The two can therefore never both run and install a second service.
      auto ai = pipeline::install_processing_service(app);
      processing::ServiceParts parts;
      auto models = std::make_shared<processing_test::FakeModels>();
      models->summary_ready = false;
      parts.models = models;
      parts.identify_speakers = false;
      processing_service = processing::install(app, ai, std::move(parts));
    }
    // The cloud speech mode's service on 127.0.0.1: each WAV sent to its listen address is
    // answered with the words of its first seconds and its own duration, as a speech service
    // answers; the recording's transcription runs through the processing service.
    if (mode == "cloud-speech") {
      // As in the cloud mode, the key typed into the form needs a store before the page opens, and
      // this one leaves nothing on the machine.
      cloud_ai::set_secret_store(std::make_shared<secret_store::MemoryStore>());
      provider.emplace();
      // Answers any body, whatever audio it holds, with the same nine words. What depends on the
      // request is the duration, so a test can still see that the right recording was sent.
      provider->handle("POST", "/v1/listen", [](const httplib::Request& req, httplib::Response& res) {
        const char* said[] = {"The", "launch", "moves", "to", "the", "second", "week", "of", "May."};
        Json words = Json::array();
        // The bound is the length of the list above and must follow it. Word i starts at 0.3 times
        // i and lasts a quarter of a second, so "The" runs from 0 to 0.25 and "May." from 2.4 to
        // 2.65, all of it inside a recording of three seconds or more.
        for (int i = 0; i < 9; ++i) {
          std::string plain = said[i];
          // The cast to unsigned char is needed because std::tolower has no defined result for
          // negative values, which a plain char can hold.
          for (char& c : plain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // The plain form has neither capitals nor the closing point, so "May." is sent as "may"
          // beside its written form. Only a point is removed, since the sentence has no other
          // punctuation.
          if (plain.back() == '.') plain.pop_back();
          words.push_back(Json{{"word", plain}, {"punctuated_word", said[i]}, {"start", 0.3 * i}, {"end", 0.3 * i + 0.25},
                               {"speaker", 0}, {"confidence", 0.9}});
        }
        const Json alternative{{"transcript", "The launch moves to the second week of May."}, {"words", words}};
        // The duration is measured from the bytes that arrived. A four-second recording of 16-bit
        // mono at 16000 Hz gives 4.0, and a body that is no WAV gives 0, which shows up in the
        // walk as a length that does not fit the recording.
        const Json answer{{"metadata", Json{{"duration", probe_wav_seconds(req.body)}, {"request_id", "probe-request"}}},
                          {"results", Json{{"channels", Json::array({Json{{"alternatives", Json::array({alternative})}}})}}}};
        res.set_content(core::json::write_compact(answer), "application/json");
      });
      auto ai = pipeline::install_processing_service(app);
      // The processing service takes part because a cloud transcript is committed through it. No
      // local transcriber is given, so text that appears in the recording can only have come from
      // the service above.
      processing::ServiceParts parts;
      parts.models = std::make_shared<processing_test::FakeModels>();
      parts.identify_speakers = false;
      processing_service = processing::install(app, ai, std::move(parts));
    }
    // The cloud index mode's services on 127.0.0.1: answers as the cloud mode's, and embeddings that
    // count three words of each text, so the question about the venue lands nearest its line. The
    // first build's first request waits until the walk says (probe_release_embeddings).
    if (mode == "cloud-index") {
      // In memory again, before the walk adds its connection.
      cloud_ai::set_secret_store(std::make_shared<secret_store::MemoryStore>());
      provider.emplace();
      // Unlike the cloud mode's handler this one captures by reference, since it waits on the
      // variables declared above the provider. They stay valid for as long as the server can call
      // it.
      provider->handle("POST", "/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        // The question about when the review is held is answered once the walk says (probe_release_answer).
        if (req.body.find("When is the review held?") != std::string::npos) {
          // The lock is needed for both the flag and the wait. While it waits the mutex is free,
          // so the command handler can take it to read answer_asked or to set answer_free.
          std::unique_lock lock(embeddings_mutex);
          // Set before the wait begins: once the walk reads true, the request is known to be held
          // here, and what it does next falls between the question and its answer.
          answer_asked = true;
          // Bounded, so a walk that never releases it still ends.
          answer_released.wait_for(lock, std::chrono::seconds(60), [&] { return answer_free; });
        }
        // Three outcomes: the JSON that a model check asks for, the sentence for a question about
        // one recording, and a plain "OK" for anything else, such as the check for questions.
        std::string content = "OK";
        if (req.body.find("json_object") != std::string::npos) content = R"({"ok":true})";
        else if (req.body.find("exactly one recording") != std::string::npos) content = "Ana books the venue for the review.";
        res.set_content(core::json::write_compact(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}}),
                        "application/json");
      });
      provider->handle("POST", "/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
        // Parsing with exceptions turned off gives a discarded value for bad JSON. It is not an
        // object, so it leads to an empty list below and an answer without vectors, and no
        // exception leaves the handler.
        const Json body = Json::parse(req.body, nullptr, false);
        // The input may be a single text or a list of them. Both are brought to a list here, so
        // the rest has one case to handle and the count tells a batch from a single text.
        const Json inputs = body.is_object() && body.contains("input")
                                ? (body["input"].is_array() ? body["input"] : Json::array({body["input"]}))
                                : Json::array();
        // Only a request with several texts is a piece of a build worth holding. A single text, as
        // a question sends it, is answered at once, or the walk could be kept waiting by its own
        // hold.
        if (inputs.size() > 1) {
          std::unique_lock lock(embeddings_mutex);
          if (!first_build_seen) {
            // Set before waiting, and under the lock, so a second batch that arrives during the
            // wait finds it set and is not held as well.
            first_build_seen = true;
            // Bounded, so a walk that never releases it still ends.
            embeddings_released.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
          }
        }
        // The vectors go back in the order of the inputs, each with its index, so the receiver can
        // match them by either.
        Json data = Json::array();
        for (size_t i = 0; i < inputs.size(); ++i) {
          std::string t = inputs[i].is_string() ? inputs[i].get<std::string>() : "";
          // Lower case first, so that "Venue" at the start of a question counts like "venue" in a
          // line.
          for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // The constant first component keeps a text with none of the three words from being a
          // zero vector, which has no direction and would leave a cosine undefined.
          Json v = Json::array({1.0});
          // Adds one component per word, 4 for each occurrence. "Ana books the venue" gives [1, 4,
          // 0, 0] and a line about the launch [1, 0, 4, 0]. A question with "venue" has cosine 1
          // with the first and 1/17 with the second, so the nearest line is beyond doubt.
          for (const char* word : {"venue", "launch", "budget"}) {
            double n = 0;
            // Goes on one character behind each hit, so every occurrence is counted. A word that
            // is part of a longer one counts too, as "budgets" does for "budget".
            for (size_t pos = t.find(word); pos != std::string::npos; pos = t.find(word, pos + 1)) n += 4;
            v.push_back(n);
          }
          data.push_back(Json{{"index", i}, {"embedding", v}});
        }
        res.set_content(core::json::write_compact(Json{{"data", data}}), "application/json");
      });
    }
    // The assistant's turns wait their turn in the processing service's inference queue.
    std::shared_ptr<pipeline::AiService> assistant_ai;
    // Only this mode needs the assistant's own service besides the command table. No language
    // model is prepared, so the walk may end in an answer or in a refusal, and its script waits
    // for either.
    if (mode == "assistant") {
      app.state.manage(std::make_shared<app::AskAiService>());
      // The pointer is held in a variable of the outer block, so the queue exists until the walk
      // is over and the services are taken down.
      assistant_ai = pipeline::install_processing_service(app);
    }
    // The update-offer mode's backend (TLS with the test CA) offers 0.3.0; the update service runs
    // over a program folder holding the stand-in update helper, as setup starts it otherwise.
    std::optional<vtest::TestCa> update_ca;
    // Declared after the certificate authority it is built with, and so destroyed before it.
    std::optional<vtest::LoopbackServer> update_backend;
    if (mode == "update-offer") {
#ifdef FAKE_UPDATE_HELPER
      // The authority comes first, because the server takes its certificate from it in the next
      // line and the update check is later pointed at its file.
      update_ca.emplace();
      update_backend.emplace(*update_ca);
      // A complete offer, as the check has to accept it before the page can show anything. The
      // digest has the 64 hex characters of a SHA-256. The version and notes are what the walk
      // reads back from the notice.
      const Json offer{{"status", "optional_update"}, {"version", "0.3.0"},
                       {"download_url", "https://dl.example.invalid/vesperlyn-0.3.0.tar"},
                       {"sha256", std::string(64, 'a')}, {"size_bytes", 100}, {"release_id", "rel-030"},
                       {"notes", "Faster transcripts and clearer notes."}};
      update_backend->reply("GET", "/quarrix/api/client/apps/com.calbrest.vesperlyn/updates/check",
                            {.status = 200, .body = offer.dump(), .content_type = "application/json"});
      // canonical needs an existing folder and throws otherwise. It exists by now, because the
      // exports folder inside it was made further up.
      const std::filesystem::path program = std::filesystem::canonical(out) / "program";
      std::filesystem::create_directories(program);
      (void)core::fs::write_new_file(program / "vesperlyn_app", "#!/bin/sh\n");
      // The helper is copied under the name that the update code looks for beside the program.
      // Overwriting lets the mode run again over an output folder that was used before, where the
      // copy would otherwise throw.
      std::filesystem::copy_file(FAKE_UPDATE_HELPER, program / updates::kHelperProgramName,
                                 std::filesystem::copy_options::overwrite_existing);
      // Lies inside the same folder that the service is given as its data folder below. The script
      // of states written there is read by the helper, so both sides must mean the same place.
      const std::filesystem::path handoff = dir / updates::kUpdaterDirName;
      std::filesystem::create_directories(handoff);
      ::chmod(dir.c_str(), 0700);
      ::chmod(handoff.c_str(), 0700);
      (void)core::fs::write_new_file(handoff / "fake-scenario",
                                     "lock\nstate downloading 10 100 0.1\nsleep 300\nstate verifying 100 100 0.9\n"
                                     "sleep 300\nstate ready 100 100 1\nwait-approval\nhang\n");
      // The check asks the loopback backend, trusting the test CA.
      const std::string base = update_backend->url("/quarrix/");
      // Plain values, so that the callback below can hold its own copies of the address and the
      // file name and need not refer to this block's variables.
      const std::filesystem::path ca = update_ca->ca_file();
      updates::UpdatePorts ports;
      // An empty list means that nothing stands against an install, such as a running recording.
      // The walk wants to reach the question about the restart, and a blocker would stop it before
      // that.
      ports.install_blockers = [] { return std::vector<std::string>{}; };
      // Forwards the service's events to the page's window, and answers whether the shell took
      // them. The notice in Settings appears through these events, so without them the check would
      // succeed and the page would not show it.
      ports.emit = [&app](std::string_view window, std::string_view event, const Json& payload) {
        return app.shell.emit_to(std::string(window), std::string(event), payload).has_value();
      };
      // Runs the real check, with its parsing and its TLS, against the local backend. Only the
      // address and the trusted authority differ from an ordinary run.
      ports.ask_backend = [base, ca](const std::string& install_id) {
        return updates::check_for_update(
            {.base_url = base, .app_id = "com.calbrest.vesperlyn", .install_id = install_id, .ca_file = ca});
      };
      // The executable is a small script in the folder made above, so the helper is looked for
      // there and not beside the probe. The process id is the probe's own, the program that an
      // install would have to wait for.
      updates::setup_update_service({.app_data_dir = dir,
                                     .executable = program / "vesperlyn_app",
                                     .main_pid = static_cast<uint32_t>(::getpid()),
                                     .clock = app.clock,
                                     .ports = std::move(ports)});
#else
      // Ends with a start failure in a build that has no helper. Going on would open the page and
      // let it wait for an offer that cannot come.
      std::fprintf(stderr, "probe: built without the stand-in update helper\n");
      return 2;
#endif
    }
    // The models below the workspace, as set-up places them below the program's data (the views
    // walk too: Settings offers the speech models' languages from the model catalogue).
    if (mode == "views" || mode == "models-offline" || mode == "models-setup" || mode == "models-download" || models_search)
      local_ai_models::set_model_storage_root(dir);
    // The set-up walk's system proxy, which holds what reaches it (see models_walks.h).
    std::optional<models_walk::HoldingProxy> proxy;
    // The proxy has to listen, and its address has to be in the environment, before the window
    // opens and the first download reads it.
    if (mode == "models-setup") {
      proxy.emplace();
      // The port is chosen by the proxy when it starts, so the address can only be written now.
      const std::string proxy_address = fmt::format("http://127.0.0.1:{}", proxy->port());
      ::setenv("https_proxy", proxy_address.c_str(), 1);
      ::setenv("HTTPS_PROXY", proxy_address.c_str(), 1);
    }
    // The download walk: the language-model runtime already in place (a stand-in of the server
    // program), and the managed model's file on a loopback mirror that answers "503, try again
    // later", as a busy mirror does.
    std::optional<ask_ai_models::ScopedCatalogFile> walk_catalog;
    // Declared in the outer block, as the catalogue entry and the mirror must hold for the whole
    // walk and not just for the set-up below.
    std::optional<vtest::LoopbackServer> walk_mirror;
    // Used twice: for the mirror's path in the set-up, and by the page's script, which is told
    // which model to download.
    const std::string walk_model(ask_ai_models::kManagedGemmaModel);
    if (mode == "models-download") {
      // Built below the output folder, and only as the source of the install: the package itself
      // is placed under the workspace folder, which this mode also uses as the model root.
      const std::filesystem::path build = out / "runtime-build";
      std::error_code ec;
      std::filesystem::create_directories(build, ec);
      (void)core::fs::write_new_file(build / "llama-server", "#!/bin/sh\nexit 0\n");
      ::chmod((build / "llama-server").c_str(), 0755);
      // With the runtime in place the download has one thing left to fetch, the model. What the
      // page then says is about the model's mirror and not about a missing runtime.
      auto placed = local_ai_runtime_packages::install_local_build(
          local_ai_runtime::RuntimeComponent::Llm, dir, local_ai_runtime::HostPlatform::running({"cpu"}, "auto"),
          {build / "llama-server", "1.0.0", "sha512-test"});
      if (!placed) {
        std::fprintf(stderr, "probe: %s\n", placed.error().message.c_str());
        return 2;
      }
      // The content is never delivered, since the mirror answers each request with 503. The bytes
      // serve to give the catalogue entry a size, 4096, and a digest that belong together.
      const std::string body(4096, 'w');
      walk_catalog.emplace(walk_model, "walk-model.gguf", body.size(), core::sha256_hex(body));
      // Asked after the entry was put in place, for the revision that the download will have in
      // its path.
      auto entry = ask_ai_models::catalog_entry(walk_model);
      if (!entry) return 2;
      walk_mirror.emplace();
      // The path must be the one the download asks for, made of id, revision and file name. Only
      // then does the page see a busy mirror; a wrong path would test a different failure.
      walk_mirror->reply("GET", "/" + walk_model + "/" + std::string(entry->revision) + "/walk-model.gguf",
                         {.status = 503, .body = "busy"});
      // Together with the address set next, this keeps the download on this machine even if the
      // address were not used.
      download_http::restrict_peers_to_loopback(true);
      ::setenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL", walk_mirror->url("/").c_str(), 1);
    }
    // The search walk's models, mirror and refusing proxy (see models_walks.h).
    std::optional<models_walk::SearchWalk> search_walk;
    // The walk's state is created first and then filled, so that a failure half-way still cleans
    // up through its destructor. The script choice below reads from the same object.
    if (models_search) {
      search_walk.emplace();
      if (auto ready = models_walk::prepare_search_walk(*search_walk, dir, out); !ready) {
        std::fprintf(stderr, "probe: %s\n", ready.error().message.c_str());
        return 2;
      }
    }
    // Both modes start the service over the workspace as its data folder. They differ in the
    // page's script, where a flag adds the press on the check button.
    if (mode == "updates" || mode == "updates-check") {
      app_setup::start_updates(app, dir);
    }
    // Empty options give the recorder its usual live services. Only the live walk replaces them.
    recording::ServiceOptions recorder_options;
    // The engine has to be complete before the recorder is created, because the options that the
    // recorder is given already refer to it.
    if (live_walk) {
      live_engine.emplace();
      if (auto ready = set_up_live_engine(*live_engine); !ready) {
        std::fprintf(stderr, "probe: %s\n", ready.error().message.c_str());
        return 2;
      }
      recorder_options.live = live_services_over(app, *live_engine);
    }
    // The dialogs walk is absent here on purpose of its own set-up: it bound the library above but
    // needs no recorder, and a running one would watch devices for nothing.
    if (record || recording_settings || models_search) {
      // Started with the options from above. A recorder that cannot start ends the probe, as each
      // of these modes would otherwise wait for something that cannot happen.
      if (auto started = recording::create_service(app, recorder_options); !started) {
        std::fprintf(stderr, "probe: %s\n", started.error().message.c_str());
        return 2;
      }
    }
    // The first-use walks: keys in memory (the probe has no keyring), the recordings they open, and
    // for the unreachable service an address that refuses every connection.
    std::string walk_setup;
    // Filled for two of the walks only. The port has to stay taken until the walk is over, or
    // another program could open it and the address would start to answer.
    std::optional<vtest::RefusingPort> dead_port;  // held until the walk ends
    if (walk) {
      cloud_ai::set_secret_store(std::make_shared<secret_store::MemoryStore>());
      // Builds the script's preamble once: the tools, the function that opens a recording, and a
      // table from short names to recording ids. The ids come from the constants that the walks'
      // set-up uses, so page and workspace cannot name different recordings. The walk's own script
      // is appended later.
      walk_setup = std::string(kWalkTools) + first_use::kOpen + "window.__ids = " +
                   core::json::write_compact(Json{{"edited", first_use::kEditedNotes}, {"plain", first_use::kPlainNotes},
                                                  {"disk", first_use::kDiskFull}, {"unavailable", first_use::kNoSpeakerModels},
                                                  {"two", first_use::kTwoSpeakers}, {"diskSettled", first_use::kDiskFullSettled},
                                                  {"kept", first_use::kKeptNotes}, {"audio", first_use::kWithAudio},
                                                  {"earlier", first_use::kEarlierNotes}, {"permission", first_use::kNotesPermission}}) +
                   ";";
      if (std::string_view(argv[7]) == "cloud-unreachable" || std::string_view(argv[7]) == "speech-unreachable")
        walk_setup += "window.__deadBase = " + core::json::quote(dead_port.emplace().url()) + ";";
      if (const char* other = std::getenv("VESPERLYN_WALK_OTHER_LANGUAGE"))
        walk_setup += "window.__otherLanguage = " + core::json::quote(other) + ";";
    }
    // The player walks' inputs: the media file a person drops, or the recordings the benchmark stored.
    std::string player_setup;
    // The file is read before the window opens, so a wrong path ends at once with its reason and
    // not as a walk that runs out of time.
    if (mode == "player") {
      auto bytes = core::fs::read_file(argv[7]);
      if (!bytes) {
        std::fprintf(stderr, "probe: %s\n", bytes.error().message.c_str());
        return 2;
      }
      const std::filesystem::path media = argv[7];
      // Only the .mp4 ending gets a type of its own; other files go as plain bytes, so the program
      // has to recognise them by their content or name. The comparison is exact, so .MP4 counts as
      // plain bytes too.
      const std::string type = media.extension() == ".mp4" ? "video/mp4" : "application/octet-stream";
      // The page cannot read a path, so the whole file travels in the script as base64, which
      // makes four characters of every three bytes. The name keeps only its last part. The script
      // is sent again on each step, so the media file should be small.
      player_setup = "window.__media = " +
                     core::json::write_compact(Json{{"name", media.filename().string()}, {"type", type},
                                                    {"data", core::encode_base64(std::span(
                                                                 reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()))}}) +
                     ";";
    } else if (mode == "player-stream") {
      // Quoted as JSON, so that whatever the argument holds becomes one valid string in the
      // script.
      player_setup = "window.__streamId = " + core::json::quote(argv[7]) + ";";
    } else if (mode == "player-bench") {
      Json ids = Json::array();
      // Splits at the commas: "a,b,c" gives a, b and c. After the last part there is no comma, and
      // the rest is set to empty, which ends the loop. An empty part between two commas stays in
      // the list as an empty id, while a comma at the very end adds none.
      for (std::string_view rest = argv[7]; !rest.empty();) {
        const size_t comma = rest.find(',');
        ids.push_back(std::string(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      // One id warms the player up and at least one more is timed, so a single id has nothing to
      // measure and counts as a usage failure.
      if (ids.size() < 2) return 2;
      player_setup = "window.__benchWarm = " + core::json::write_compact(ids[0]) + ";";
      // The warming id is taken out before the rest is written, so it does not appear among the
      // timed ones with a figure that is too good.
      ids.erase(ids.begin());
      player_setup += "window.__benchIds = " + core::json::write_compact(ids) + ";";
    }
    // Built when the services are in place and before the window opens, because the page and its
    // scripts are loaded through the schemes installed next. The same context later gives the main
    // window its configuration.
    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    app_context::install_schemes(app, context);
    // The window as a person sees it: with its menu bar.
    (void)app_menu::build_app_menu(app);
    // The meeting-notice walk: the notice's own window, as the tray's set-up makes it.
    if (meeting) {
      // Created before the walk and kept out of the main window's way. Its own script runs in it
      // later, from the step callback.
      if (auto made = recording::meeting_notice::create_window(app); !made) {
        std::fprintf(stderr, "probe: %s\n", made.error().message.c_str());
        return 2;
      }
    }
    // The quick-recording walk: the popover's own window, as the tray's set-up makes it.
    if (quick) {
      // The window is only made here; opening it is left to the tray item that the step callback
      // chooses, as that is the road under test.
      if (auto made = recording::popover::create_window(app); !made) {
        std::fprintf(stderr, "probe: %s\n", made.error().message.c_str());
        return 2;
      }
    }
    // The step callback runs many times, and the tray item has to be chosen once. Chosen again, it
    // could close the popover it just opened.
    bool popover_opened = false;
    Json popover_shots = Json::object();
    // What the dialogs walk saw of the shell's file dialogs (see answer_dialogs_walk).
    Json dialogs_seen = Json::array();
    // The callback adds what only the probe knows to the report that came from the page, just
    // before it is written. It captures by reference, so it sees the state at the end of the walk
    // and not that of this moment.
    vtest::probe::WalkReport walk_report(sh, out, [&](Json& report) {
      if (!dialogs_seen.empty()) report["dialogs"] = dialogs_seen;
      if (quick) report["popover_pixels"] = popover_shots;
      if (provider) {
        // What reached the provider: the turn with the transcript, the key only as the bearer.
        Json seen = Json::array();
        // Counted and not listed, so the list below keeps one entry for each send that the walk's
        // own steps caused and can be compared by position.
        int chat_only_checks = 0;
        for (const auto& q : provider->requests()) {
          // The chat-only model's checks are counted apart from the walk's sends.
          if (q.body.find("chat-only-1") != std::string::npos) {
            ++chat_only_checks;
            continue;
          }
          // Notes yes or no for a few telling words instead of keeping the whole request. The
          // "names" entry shows whether Alice's name left the program although the recording asks
          // for it to be hidden, and "turn" whether a line of the transcript went along. The
          // authorization text is kept in full, so the test can see that the typed key went there.
          seen.push_back(Json{{"authorization", q.headers.count("Authorization") ? q.headers.find("Authorization")->second : ""},
                              {"turn", q.body.find("hardware order is late") != std::string::npos},
                              {"names", q.body.find("Alice") != std::string::npos},
                              {"notes", q.body.find("markdown") != std::string::npos},
                              {"path", q.path},
                              // Excerpts of the index stand as "[S<line>] " before the line as the index keeps it.
                              {"index_excerpts", q.body.find("] [S") != std::string::npos},
                              {"venue_line", q.body.find("Ana books the venue") != std::string::npos}});
        }
        report["provider_requests"] = seen;
        report["chat_only_checks"] = chat_only_checks;
      }
    });
    // Null until the notice was answered. The main page reads it later through probe_notice_seen,
    // since the two windows have no other way to share it.
    Json notice_seen = nullptr;  // what the notice said when Record was chosen (meeting-notice walk)
    // Set by the main page's own command. The step callback holds the notice's script back until
    // then, as a Record chosen earlier would arrive at a page that does not listen yet.
    bool main_ready = false;      // the main page is loaded and listens for the notice's choice
    // Every command of every window passes here. The probe's own names are answered first and
    // return true; what is left goes to the program's real command table, so the page works
    // against the same commands as in the program. Some names are tied to their mode and fall
    // through to the program in another one.
    sh.set_command_handler([&](shell::CommandRequest r) {
      // Takes the two commands that most walks use, one for a picture and one for the final
      // report. True means that the request is done with and must not be answered a second time.
      if (walk_report.handle(r)) return true;
      // The popover is a window of its own, so the usual picture of the main window would not show
      // it. The figures are kept by view name and join the report at the end.
      if (r.name == "probe_popover_view") {
        const std::string view = r.args.value("view", std::string("popover"));
        if (auto w = sh.window(recording::popover::kWindowLabel))
          popover_shots[view] = vtest::probe::window_pixels(*w, out / (view + ".png"));
        // Answered after the picture is taken. The page waits for this reply before its next
        // click, so the shot cannot show a later state. The answer is JSON text, which is why it
        // is the word null.
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      // The record-live walk's shots in the other theme, as the window's theme changes.
      if (r.name == "probe_theme") {
        // Changes the theme of the window itself, so the page sees it as a change of the system's
        // theme and not as a class set by the script.
        if (auto w = sh.window("main")) (void)w->set_theme(r.args.value("theme", std::string("light")));
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      if (r.name == "probe_main_ready") {
        // From the next step on the notice's script is allowed to run.
        main_ready = true;
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      if (r.name == "probe_notice" || r.name == "probe_notice_seen") {
        // The first name stores what the notice said, the second gives it back. If no notice was
        // answered, the second gives null as JSON, which the test can tell from a notice with
        // empty words.
        if (r.name == "probe_notice") notice_seen = r.args;
        if (r.reply) r.reply->resolve(r.name == "probe_notice" ? "null" : notice_seen.dump());
        return true;
      }
      // The record walk's failing save: the workspace database refuses every write, as a full
      // disk makes it, until the walk gives it back.
      if (r.name == "probe_disk_full" && record) {
        // Takes the same writer that the recorder's save uses, under its lock, so the switch
        // cannot fall into the middle of a running write. A workspace that is not there becomes an
        // ordinary error and is sent to the page below.
        auto ws = workspace::router::managed_state(app);
        auto guard = ws ? workspace_database::lock_writer_checked((*ws)->writer())
                        : core::Result<workspace_database::WriterGuard>(core::fail("no workspace"));
        // With query_only on, SQLite refuses changes on this connection but still answers reads,
        // so the page goes on working while the save fails. It stays in force until the walk sends
        // false, and without that Retry could not succeed.
        core::Status done = guard ? guard->connection().exec(r.args.value("full", false) ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0")
                                  : core::Status(std::unexpected(guard.error()));
        // A refusal is passed on as a quoted JSON string, so the script stops with a readable
        // reason. If the switch failed in silence, the walk would wait for a failed save that
        // never comes.
        if (r.reply) {
          if (done) r.reply->resolve("null");
          else r.reply->reject(core::json::quote(done.error().message));
        }
        return true;
      }
      // The record-source-lost walk: the microphone is unplugged or plugged in again.
      if (r.name == "probe_microphone" && source_lost) {
        // The helper owns the rule for what plugging in and out means and works on the feed
        // declared outside the block. An empty text is its success.
        const std::string error = source_lost_walk::microphone(r.args, microphone_feed);
        if (r.reply) {
          if (error.empty()) r.reply->resolve("null");
          else r.reply->reject(core::json::quote(error));
        }
        return true;
      }
      // The record-no-devices walk: the sound system is back.
      if (r.name == "probe_devices_back") {
        std::error_code ec;
        // The device query runs in child processes that look for this file each time they start.
        // Once it is gone the next query succeeds, with nothing to tell the recorder. A file that
        // is already gone is no error here.
        if (const char* fail = std::getenv("VESPERLYN_PROBE_DEVICES_FAIL")) std::filesystem::remove(fail, ec);
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      // Tied to the proxy's existence and not to the mode's name, so the request falls through to
      // the program where there is no proxy to ask.
      if (r.name == "probe_proxy" && proxy) {
        if (r.reply) r.reply->resolve(proxy->seen().dump());
        return true;
      }
      if (r.name == "probe_answer_asked") {
        // Copied out under the lock, so the reply is sent without holding a mutex that a server
        // thread may be waiting for.
        bool asked = false;
        {
          std::lock_guard lock(embeddings_mutex);
          asked = answer_asked;
        }
        if (r.reply) r.reply->resolve(asked ? "true" : "false");
        return true;
      }
      if (r.name == "probe_release_answer") {
        {
          // The flag changes under the mutex that the waiting handler uses. Changed without it,
          // the change could fall between the handler's look at the flag and its going to sleep,
          // and the wake-up would be lost.
          std::lock_guard lock(embeddings_mutex);
          answer_free = true;
        }
        // Sent after the lock is given back, so the woken thread can take the mutex at once.
        answer_released.notify_all();
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      // Whether the stopped build's cancel has reached the store, which the build reads before each
      // piece it sends: only then is the held piece let go.
      if (r.name == "probe_index_cancelled") {
        // Stays false when the database cannot be opened or the query fails, so an error looks
        // like "not yet" and the walk simply asks again.
        bool cancelled = false;
        // Opens a connection of its own to the workspace file, so the answer is what was committed
        // and other connections can see, not what is still in the writer's open transaction.
        if (auto conn = storage::Connection::open((dir / workspace::kDatabaseFileName).string()))
          if (auto stmt = conn->prepare("SELECT 1 FROM cloud_index_runs WHERE json_extract(payload,'$.status')='cancelled'"))
            cancelled = stmt->step().value_or(false);
        if (r.reply) r.reply->resolve(cancelled ? "true" : "false");
        return true;
      }
      if (r.name == "probe_release_embeddings") {
        {
          // The same pattern as for the held answer: the flag under the lock, then the wake-up. It
          // stays set, so no later build is held.
          std::lock_guard lock(embeddings_mutex);
          released = true;
        }
        embeddings_released.notify_all();
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      // Nothing of the probe's own: the program's command table answers, or refuses, as it does
      // for the program's page. The request is moved, so it must not be used after this.
      return commands::dispatch_command(app, std::move(r));
    });
    // The walk over the real servers: nearly all the time its test waits for it (and the test
    // nearly all CTest gives one test), from the probe's start; the processing may wait until what
    // the exports and the report take after the notes is left.
    constexpr auto kRealWalkLimit = std::chrono::seconds(560);
    // Kept back from the processing so that the exports, the last waits and the writing of the
    // report still fit. Without it a slow machine would run into the limit with no report to say
    // where the time went.
    constexpr auto kAfterTheNotes = std::chrono::seconds(50);
    // Counted from the probe's start, not from the window, so a slow set-up shortens the walk and
    // does not lengthen the whole run. The scale factor stretches it for builds that run slower.
    const auto real_end = probe_began + kRealWalkLimit * vtest::kTimeScale;
    // Sent to the page as milliseconds since the epoch, because its script compares it with
    // Date.now(). That is also why the probe's start is taken from the system clock: a steady
    // clock's numbers would mean nothing to the page.
    const int64_t process_deadline_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>((real_end - kAfterTheNotes).time_since_epoch()).count();
    // What is left of the limit, but at least 30 seconds, so the page still gets a chance to
    // report after a very long set-up. It is divided by the scale because the walk limit counts
    // unscaled seconds: with a scale of 2 and 100 seconds used, 1120 less 100 is 1020, and the
    // limit becomes 510.
    const auto real_left = std::max(std::chrono::duration_cast<std::chrono::seconds>(real_end - std::chrono::system_clock::now()),
                                    std::chrono::seconds(30) * vtest::kTimeScale) / vtest::kTimeScale;
    // Unscaled seconds. The live walk gets 270 instead of 180, because it waits twice for lines
    // from a real speech server and takes its pictures in six combinations of language and theme
    // in between.
    const std::chrono::seconds walk_limit =
        real ? real_left : std::chrono::seconds(mode == "player-bench" ? 180 : live_walk ? 270 : 180);
    // The walk's waits end 30 s before the probe's limit: its shots and report still fit.
    const int64_t walk_end_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    (std::chrono::system_clock::now() + (walk_limit - std::chrono::seconds(30)) * vtest::kTimeScale)
                                        .time_since_epoch())
                                    .count();
    // Opens the program's first window and calls the second callback again and again until the
    // first says that the report has come, or until the limit is over. The scripts are built for
    // this: each returns at once while its page is not ready, and sets a mark when it begins, so
    // the many repeats start one walk only.
    code = vtest::probe::run_walk(
        sh, app_context::initial_window_configs(context).front(), at, [&] { return walk_report.reported(); },
        [&](shell::Window& window) {
          // The modes in which the page opens a save dialog of the toolkit. The page cannot press
          // it, so it is looked for on each step, and in most steps there is none.
          if (process || mode == "views" || mode == "mcp-activity" || (walk && !page_walks::walk_named(argv[7]).empty()))
            answer_save_dialog(out / "exports");
          if (walk && std::string_view(argv[7]) == "dialogs") answer_dialogs_walk(out / "exports", dialogs_seen, window);
          // The first step opens the popover; the flag keeps later ones from choosing the tray
          // item again.
          if (quick && !popover_opened) {
            // As a person opens it: the tray menu's quick-recording item, in the window's theme.
            popover_opened = true;
            // Set before the item is chosen, so the popover is never seen in the wrong theme by
            // the picture taken of it.
            if (auto w = sh.window(recording::popover::kWindowLabel)) (void)w->set_theme(at.theme);
            // Goes through the tray menu's own handler and not straight to the popover, so the
            // walk also covers the way from the menu item to the window.
            recording::handle_tray_menu_event(app, recording::kTrayQuickRecording);
          }
          if (quick)
            if (auto popover = sh.window(recording::popover::kWindowLabel)) (void)popover->eval(kPopoverWindow);
          // Repeats the observation on each step, like a report that keeps coming in while the
          // meeting goes on. The notice has to take the repeats without starting over, or its
          // words could change under the walk.
          if (meeting) {
            // Zoom uses the microphone, as the capture library's observation reports it.
            recording::meeting_notice::on_input_activity(
                app, Json{{"supported", true}, {"watching", true}, {"query_succeeded", true},
                          {"processes", Json::array({Json{{"input_active", true}, {"app_key", "zoom"}, {"app_name", "Zoom"}}})}});
            // Both conditions are needed: the notice's window has to exist, and the main page has
            // to listen, since the script presses Record as soon as the notice has its words.
            if (auto notice = sh.window("meeting-notice"); notice && main_ready) (void)notice->eval(kMeetingNoticeWindow);
          }
          // A walk's waits are limits, not expectations: three times what an idle machine needs, so
          // that only a hang, not a loaded machine, runs one out. The walk over the real servers
          // keeps its own deadline.
          if (!real) (void)window.eval("window.__waitScale = 3; window.__walkEnd = " + std::to_string(walk_end_ms) + ";");
          (void)window.eval(walk                      ? walk_setup + std::string(first_use::walk_named(argv[7])) + page_walks::walk_named(argv[7])
                             : mode == "import-bench" ? import_bench_script()
                             : mode == "bench"        ? kBench
                             : mode == "import"       ? "window.__outDir = " + core::json::quote(out.string()) + ";" + kImport
                             : mode == "merge"        ? kMerge
                             : mode == "assistant"    ? kAssistant
                             : mode == "memory"       ? std::string(kWalkTools) + kMemory
                             : mode == "updates"      ? kUpdates
                             : mode == "updates-check" ? std::string("window.__checkUpdates = true;") + kUpdates
                             : mode == "models-offline" ? kModelsOffline
                             : mode == "models-setup" ? std::string(kWalkTools) + models_walk::kModelsSetup
                             : mode == "models-download" ? std::string(kWalkTools) + "window.__downloadModel = " +
                                                               core::json::quote(walk_model) + ";" + models_walk::kModelsDownload
                             : models_search          ? std::string(kWalkTools) + models_walk::search_walk_script(*search_walk)
                             : mode == "update-offer" ? kUpdateOffer
                             : mode == "cloud"        ? "window.__cloudBase = " + core::json::quote(provider->url("")) + ";" + kWalkTools + kCloud
                             : mode == "cloud-speech" ? "window.__cloudBase = " + core::json::quote(provider->url("")) + ";" + kWalkTools + kCloudSpeech
                             : mode == "cloud-index"  ? "window.__cloudBase = " + core::json::quote(provider->url("")) + ";" + kWalkTools + kCloudIndexWalk
                             : mode == "player"       ? player_setup + kWalkTools + kPlayerWalk
                             : mode == "player-bench" ? player_setup + kWalkTools + kPlayerBench
                             : mode == "player-stream" ? player_setup + kWalkTools + kPlayerStream
                             : no_devices             ? std::string(kWalkTools) + kRecordNoDevices
                             : meeting                ? std::string(kWalkTools) + kMeetingNoticeMain
                             : quick                  ? std::string("")
                             : mode == "mcp-activity" ? std::string(kWalkTools) + kMcpActivity
                             : live_walk              ? std::string(kWalkTools) + "window.__liveLimit = " +
                                                            std::to_string(150'000 * vtest::kTimeScale) + ";" + kRecordLive
                             : source_lost            ? std::string(kWalkTools) + source_lost_walk::kWalk
                             : record                 ? std::string(kWalkTools) + kRecord
                             : recording_settings     ? std::string(mode == "recording-settings" ? "window.__change = true;" : "") +
                                                            kRecordingSettings
                             : real                   ? "window.__processAny = true; window.__processDeadline = " +
                                                            std::to_string(process_deadline_ms) + ";" + kWalkTools + kProcess
                             : process                ? std::string(kWalkTools) + kProcess
                                                      : kWalk);
        },
        walk_limit);
    // First in the teardown: no new work may start, and running work has to end, while the speech
    // runtimes, the workspace and the local servers still exist. The destructors of this block run
    // only after all the steps here.
    if (processing_service) processing_service->shutdown();
    // A recording's late finish (a live session still transcribing its last windows, then its
    // commit) reaches the workspace and the speech runtime: it ends before either goes.
    (void)core::wait_detached_idle(std::chrono::minutes(5) * vtest::kTimeScale, core::real_clock());
    // The stand-in helper the offer started is ours to stop.
    if (mode == "update-offer")
      if (updates::UpdateService* svc = updates::update_service()) (void)svc->stop_update_handoff();
    // Ends the app's remaining tasks last, after the work that could still hand them something.
    // The locals that those tasks may use are still alive at this point, since they are destroyed
    // when the block closes just below.
    app.tasks.shutdown();
  }
  // Returned after the services are gone, so the exit code stands for the whole run. It is the
  // walk's own result, in the meaning that the head of the file gives the codes.
  return code;
}

// Preferences: automatic transcription and notes, languages, the interface language, what's new,
// the recording preferences, and the diagnostics ZIP. Each change is sent at once; a refusal is
// shown beside the control and the control goes back.
import { api, invoke, shellOp } from '../bridge.js';
import { formatBytes } from '../format.js';
import { languageName, nativeText, t } from '../i18n.js';
import { h, showError, sayState, clearState } from '../ui.js';
import { createMcpPanel } from './mcp_access.js';
import { createUpdatesPanel } from './updates.js';
import { createCloudPanel } from './cloud_connections.js';
import { createAnalyticsPanel } from './analytics.js';
import { createRecordingSettingsPanel } from './recording_settings.js';
import { createLibraryFolderPanel, createWebsiteRow } from './settings_places.js';

const SUMMARY_LANGUAGES = ['follow-interface', 'auto', 'English', 'Русский', '简体中文', '日本語'];

export function createSettings({ store, onLocale }) {
  const root = document.getElementById('view-settings');
  const heading = h('h2', { id: 'settings-heading' });
  const state = h('p', { class: 'list-state', id: 'settings-state', 'aria-live': 'polite' });
  const autoT = h('input', { type: 'checkbox', id: 'set-auto-transcribe' });
  const autoTL = h('label', { for: 'set-auto-transcribe' });
  const autoS = h('input', { type: 'checkbox', id: 'set-auto-summarize' });
  const autoSL = h('label', { for: 'set-auto-summarize' });
  const tLang = h('select', { id: 'set-transcription-language', class: 'select' });
  const tLangL = h('label', { for: 'set-transcription-language' });
  // The languages the person speaks (1 to 8), among those the speech models transcribe.
  const commonL = h('legend', { class: 'field-label' });
  const commonBoxes = h('div', { class: 'common-languages-list' });
  const commonHint = h('p', { class: 'muted small', id: 'set-common-languages-hint' });
  const commonField = h('fieldset', { class: 'field common-languages', id: 'set-common-languages', 'aria-describedby': 'set-common-languages-hint' },
    commonL, commonBoxes, commonHint);
  const sLang = h('select', { id: 'set-summary-language', class: 'select' });
  const sLangL = h('label', { for: 'set-summary-language' });
  const uiLang = h('select', { id: 'set-interface-language', class: 'select' });
  const uiLangL = h('label', { for: 'set-interface-language' });
  const fieldState = h('p', { class: 'inline-state', id: 'settings-field-state', hidden: true, 'aria-live': 'polite' });
  const newsHeading = h('h3');
  const news = h('div', { class: 'whats-new', id: 'whats-new' });
  // About: the program's state for a person asked to report it.
  const aboutHeading = h('h3');
  const about = h('dl', { class: 'status', id: 'settings-about' });
  // Diagnostics: a preview stages the ZIP and says what it holds; the export saves exactly that ZIP.
  const diagHeading = h('h3');
  const diagIntro = h('p', { class: 'muted', id: 'diag-intro' });
  const diagScope = h('select', { id: 'diag-scope', class: 'select' });
  const diagScopeL = h('label', { for: 'diag-scope' });
  const diagRedact = h('input', { type: 'checkbox', id: 'diag-redact' });
  const diagRedactL = h('label', { for: 'diag-redact' });
  const diagMedia = h('input', { type: 'checkbox', id: 'diag-media' });
  const diagMediaL = h('label', { for: 'diag-media' });
  const diagPreview = h('button', { type: 'button', class: 'button', id: 'diag-preview' });
  const diagExport = h('button', { type: 'button', class: 'button', id: 'diag-export', disabled: true });
  const diagSummary = h('dl', { class: 'status', id: 'diag-summary', hidden: true });
  const diagOmitted = h('p', { class: 'muted small', id: 'diag-omitted', hidden: true });
  const diagState = h('p', { class: 'inline-state', id: 'diag-state', hidden: true, 'aria-live': 'polite' });
  // The consent to automatic reports that carry a recording's transcript and audio; off unless
  // the user turns it on, shown only when the program offers it.
  const diagReports = h('input', { type: 'checkbox', id: 'diag-reports' });
  const diagReportsL = h('label', { for: 'diag-reports' });
  const diagReportsField = h('div', { class: 'field check', hidden: true }, diagReports, diagReportsL);
  const diagReportsHint = h('p', { class: 'muted', id: 'diag-reports-hint', hidden: true });
  const diagReportsState = h('p', { class: 'inline-state', id: 'diag-reports-state', hidden: true, 'aria-live': 'polite' });
  root.append(heading, state,
    h('section', { class: 'panel settings' },
      h('div', { class: 'field check' }, autoT, autoTL),
      h('div', { class: 'field check' }, autoS, autoSL),
      h('div', { class: 'field' }, tLangL, tLang),
      commonField,
      h('div', { class: 'field' }, sLangL, sLang),
      h('div', { class: 'field' }, uiLangL, uiLang),
      fieldState),
    h('section', { class: 'panel' }, newsHeading, news));
  const recording = createRecordingSettingsPanel();
  root.append(recording.section);
  const mcp = createMcpPanel();
  const updates = createUpdatesPanel();
  const cloud = createCloudPanel();
  const analytics = createAnalyticsPanel();
  const libraryFolder = createLibraryFolderPanel();
  const website = createWebsiteRow();
  root.append(cloud.section);
  root.append(libraryFolder.section, mcp.section, updates.section, analytics.section,
    h('section', { class: 'panel settings', id: 'settings-diagnostics' }, diagHeading, diagIntro,
      h('div', { class: 'field' }, diagScopeL, diagScope),
      h('div', { class: 'field check' }, diagRedact, diagRedactL),
      h('div', { class: 'field check' }, diagMedia, diagMediaL),
      h('div', { class: 'button-row' }, diagPreview, diagExport),
      diagSummary, diagOmitted, diagState, diagReportsHint, diagReportsField, diagReportsState),
    h('section', { class: 'panel' }, aboutHeading, about, website.element));

  let settings = null;
  // The languages the speech models transcribe, in their order ("auto" is its own entry).
  let speechLanguages = [];
  async function loadSpeechLanguages() {
    try {
      const catalog = await invoke('voice_model_catalog', {});
      const models = catalog && Array.isArray(catalog.speech) ? catalog.speech : [];
      const codes = models.filter((m) => m && m.choice_visible !== false)
        .flatMap((m) => (Array.isArray(m.languages) ? m.languages : []))
        .filter((c) => typeof c === 'string' && c && c !== 'auto');
      speechLanguages = [...new Set(codes)];
    } catch { speechLanguages = []; }
    render();
  }

  function relabel() {
    heading.textContent = t('settings.heading');
    autoTL.textContent = t('settings.autoTranscribe');
    autoSL.textContent = t('settings.autoSummarize');
    tLangL.textContent = t('settings.transcriptionLanguage');
    commonL.textContent = t('settings.commonLanguages');
    commonHint.textContent = t('settings.commonLanguagesHint');
    sLangL.textContent = t('settings.summaryLanguage');
    uiLangL.textContent = t('settings.interfaceLanguage');
    newsHeading.textContent = t('settings.whatsNew');
    aboutHeading.textContent = t('settings.about');
    diagHeading.textContent = t('diag.heading');
    diagIntro.textContent = t('diag.intro');
    diagScopeL.textContent = t('diag.scope');
    const scope = diagScope.value || '24h';
    diagScope.replaceChildren(...['24h', '7d'].map((v) => h('option', { value: v, text: t(`diag.scope.${v}`) })));
    diagScope.value = scope;
    diagRedactL.textContent = t('diag.redact');
    diagMediaL.textContent = t('diag.media');
    diagPreview.textContent = t('diag.preview');
    diagExport.textContent = t('diag.export');
    diagReportsL.textContent = t('diag.reports');
    diagReportsHint.textContent = t('diag.reportsHint');
    renderPreview();
    uiLang.replaceChildren(...['system', 'en', 'ru', 'zh-CN'].map((v) => h('option', { value: v, text: t(`lang.${v}`) })));
    uiLang.value = store.state.locale.preference || 'system';
    recording.relabel();
    mcp.relabel();
    updates.relabel();
    cloud.relabel();
    analytics.relabel();
    libraryFolder.relabel();
    website.relabel();
    render();
    renderNews();
  }

  // The program answers the preferences themselves, with the model in effect added.
  const prefsOf = (s) => (s && typeof s === 'object' ? s : {});

  function render() {
    const p = prefsOf(settings);
    autoT.checked = p.auto_transcribe !== false;
    autoS.checked = p.auto_summarize === true;
    const common = Array.isArray(p.common_languages) ? p.common_languages.filter((x) => typeof x === 'string') : [];
    const langs = [...common, ...speechLanguages];
    const tValue = typeof p.transcription_language === 'string' ? p.transcription_language : 'follow-interface';
    tLang.replaceChildren(h('option', { value: 'follow-interface', text: t('settings.followInterface') }),
      h('option', { value: 'auto', text: t('settings.auto') }),
      ...[...new Set([...langs, tValue])].filter((c) => c !== 'auto' && c !== 'follow-interface').map((c) => h('option', { value: c, text: languageName(c) })));
    tLang.value = tValue;
    renderCommon(common);
    const sValue = typeof p.default_summary_language === 'string' ? p.default_summary_language : 'follow-interface';
    sLang.replaceChildren(...SUMMARY_LANGUAGES.map((v) => h('option', { value: v, text: languageName(v) })));
    sLang.value = sValue;
    const consent = p.diagnostic_reports;
    diagReportsField.hidden = typeof consent !== 'boolean';
    diagReportsHint.hidden = diagReportsField.hidden;
    diagReports.checked = consent === true;
    renderAbout();
  }

  const MAX_COMMON = 8;
  // One box a language of the speech models, those chosen before kept even if no model lists them now.
  function renderCommon(common) {
    const codes = [...new Set([...speechLanguages, ...common])];
    commonField.hidden = codes.length === 0;
    commonBoxes.replaceChildren(...codes.map((c) => {
      const box = h('input', { type: 'checkbox', id: `set-common-${c}`, value: c });
      box.checked = common.includes(c);
      // Never none and never more than eight: the one left cannot be cleared, the rest wait.
      box.disabled = commonBusy || (box.checked ? common.length === 1 : common.length >= MAX_COMMON);
      box.addEventListener('change', () => saveCommon(c, box.checked));
      return h('div', { class: 'field check' }, box, h('label', { for: box.id, text: languageName(c) }));
    }));
  }
  let commonBusy = false;
  async function saveCommon(code, on) {
    const p = prefsOf(settings);
    const now = Array.isArray(p.common_languages) ? p.common_languages.filter((x) => typeof x === 'string') : [];
    const next = on ? [...now.filter((c) => c !== code), code] : now.filter((c) => c !== code);
    commonBusy = true;
    render();
    try {
      settings = await api('PUT', 'settings', { common_languages: next });
      sayState(fieldState, 'settings.saved');
    } catch (e) {
      showError(fieldState, e);
    } finally {
      commonBusy = false;
      render();
    }
  }

  let version = '';
  function renderAbout() {
    const loc = store.state.locale || {};
    const pref = loc.preference || 'system';
    const language = pref === 'system'
      ? `${t('lang.system')}${loc.systemTag ? ` (${languageName(loc.systemTag)})` : ''}` : (t(`lang.${pref}`) !== `lang.${pref}` ? t(`lang.${pref}`) : languageName(pref));
    const rows = [];
    if (version) rows.push([t('settings.version', { v: '' }).trim(), version]);
    rows.push([t('status.language'), loc.error ? nativeText(loc.error) : language]);
    about.replaceChildren(...rows.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]));
  }

  async function put(body, control) {
    control.disabled = true;
    try {
      settings = await api('PUT', 'settings', body);
      sayState(fieldState, 'settings.saved');
    } catch (e) {
      showError(fieldState, e);
    } finally {
      control.disabled = false;
      render();
    }
  }
  autoT.addEventListener('change', () => put({ auto_transcribe: autoT.checked }, autoT));
  autoS.addEventListener('change', () => put({ auto_summarize: autoS.checked }, autoS));
  tLang.addEventListener('change', () => put({ transcription_language: tLang.value }, tLang));
  sLang.addEventListener('change', () => put({ default_summary_language: sLang.value }, sLang));
  diagReports.addEventListener('change', async () => {
    diagReports.disabled = true;
    try {
      settings = await api('PUT', 'settings', { diagnostic_reports: diagReports.checked });
      sayState(diagReportsState, 'settings.saved');
    } catch (e) {
      showError(diagReportsState, e);
    } finally {
      diagReports.disabled = false;
      render();
    }
  });
  uiLang.addEventListener('change', async () => {
    uiLang.disabled = true;
    try {
      await invoke('voice_set_locale_preference', { preference: uiLang.value });
      clearState(fieldState);
      await onLocale();
    } catch (e) {
      showError(fieldState, e);
      uiLang.value = store.state.locale.preference || 'system';
    } finally {
      uiLang.disabled = false;
    }
  });

  // The note about what is new in this version is the page's own; the program says which
  // version runs and which note the user has last seen.
  let seen = null;
  let newsError = null;
  async function loadNews() {
    try {
      const status = await api('GET', 'status');
      version = status && typeof status.app_version === 'string' ? status.app_version : '';
      seen = status && typeof status.whats_new_last_seen_version === 'string' ? status.whats_new_last_seen_version : null;
      newsError = null;
    } catch (e) {
      newsError = e;
    }
    renderAbout();
    renderNews();
  }

  // Drawn from what the program said, so a language switch says it again in the new language.
  function renderNews() {
    if (newsError !== null) {
      const line = h('p', { class: 'inline-state' });
      showError(line, newsError);
      news.replaceChildren(line);
      return;
    }
    const children = [];
    if (version) children.push(h('p', { class: 'muted', text: t('settings.version', { v: version }) }));
    children.push(h('p', { id: 'whats-new-text', text: t('whatsNew.current') }));
    if (version && seen !== version) {
      const mark = h('button', { type: 'button', class: 'button', text: t('settings.markSeen') });
      const line = h('span', { class: 'inline-state', hidden: true });
      mark.addEventListener('click', () => api('PUT', 'whats-new/seen', { version }).then(() => { seen = version; mark.remove(); })
        .catch((e) => showError(line, e)));
      children.push(mark, line);
    }
    news.replaceChildren(...children);
  }

  let preview = null;
  const diagOptions = () => ({ scope: diagScope.value || '24h', redact_personal: diagRedact.checked, include_media: diagMedia.checked });
  const count = (v) => (Number.isInteger(v) && v >= 0 ? v : 0);

  function renderPreview() {
    diagExport.disabled = !preview;
    if (!preview) { diagSummary.hidden = diagOmitted.hidden = true; diagSummary.replaceChildren(); return; }
    const omitted = Array.isArray(preview.missing) ? preview.missing.length : 0;
    const rows = [
      [t('diag.size'), formatBytes(count(preview.estimated_bytes))],
      [t('diag.recordings'), String(count(preview.recording_count))],
      [t('diag.tasks'), String(count(preview.task_count))],
      [t('diag.mediaCount'), String(count(preview.media_count))],
    ];
    diagSummary.replaceChildren(...rows.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]));
    diagSummary.hidden = false;
    // The report itself names each part it could not hold and why; here only how many there are.
    diagOmitted.textContent = t('diag.omittedSentence', { n: omitted });
    diagOmitted.hidden = omitted === 0;
  }

  // A changed choice makes the staged ZIP stale: the next export needs a new preview.
  const forget = () => { preview = null; clearState(diagState); renderPreview(); };
  diagScope.addEventListener('change', forget);
  diagRedact.addEventListener('change', forget);
  diagMedia.addEventListener('change', forget);

  diagPreview.addEventListener('click', async () => {
    diagPreview.disabled = true;
    diagExport.disabled = true;
    sayState(diagState, 'diag.previewing', null, 'pending');
    try {
      const reply = await invoke('voice_diagnostics_preview', { options: diagOptions() });
      preview = reply && typeof reply.preview_token === 'string' ? reply : null;
      if (preview) sayState(diagState, 'diag.ready'); else showError(diagState, t('error.failed'));
    } catch (e) {
      preview = null;
      showError(diagState, e);
    } finally {
      diagPreview.disabled = false;
      renderPreview();
    }
  });

  diagExport.addEventListener('click', async () => {
    if (!preview) return;
    diagExport.disabled = true;
    try {
      const path = await shellOp('dialog', 'save', {
        title: t('diag.dialog'),
        defaultPath: 'vesperlyn-diagnostics.zip',
        filters: [{ name: t('diag.zip'), extensions: ['zip'] }],
      });
      if (typeof path !== 'string' || !path) return;
      sayState(diagState, 'diag.exporting', null, 'pending');
      const reply = await invoke('voice_diagnostics_export', { options: { ...diagOptions(), preview_token: preview.preview_token }, path });
      const saved = reply && typeof reply.path === 'string' ? reply.path : path;
      preview = null;
      sayState(diagState, 'diag.exported', { path: saved });
    } catch (e) {
      showError(diagState, e);
    } finally {
      renderPreview();
    }
  });

  // "#/settings/cloud" opens at the cloud models' card, where their permissions are given.
  async function show(part) {
    sayState(state, 'common.loading', null, 'pending');
    try {
      settings = await api('GET', 'settings');
      clearState(state);
    } catch (e) {
      showError(state, e);
    }
    relabel();
    const loads = [loadSpeechLanguages(), loadNews(), recording.load(), mcp.load(), updates.load(), cloud.load(), analytics.load()];
    if (Array.isArray(part) && part[0] === 'cloud') {
      // The panels above it are filled first, so the card stays where it is put.
      await Promise.allSettled(loads);
      cloud.section.scrollIntoView({ block: 'start' });
    }
  }

  relabel();
  return { show, relabel };
}

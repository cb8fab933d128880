// Settings → outside AI clients: what the read-only MCP bridge offers an assistant on this
// computer, whether the bridge program is installed, and the activity history of connections:
// read a page at a time, its completed events cleared, the whole history exported as a file.
import { api, invoke, shellOp } from '../bridge.js';
import { locale, t } from '../i18n.js';
import { formatDate } from '../format.js';
import { confirmDialog, h, showError, clearState, sayState } from '../ui.js';

const TOOLS = ['vesperlyn_get_status', 'vesperlyn_list_workspaces', 'vesperlyn_search_recordings', 'vesperlyn_get_recording',
  'vesperlyn_get_transcript'];
const EVENTS = ['mcp_disabled', 'connection_revoked', 'history_cleared'];

// What an outside AI client is given to start the bridge: its MCP server entry, the bridge's path
// as the program found it.
export function mcpConfiguration(path) {
  return `${JSON.stringify({ mcpServers: { vesperlyn: { command: path, args: [] } } }, null, 2)}\n`;
}

export function createMcpPanel() {
  const heading = h('h3', { id: 'mcp-heading' });
  const intro = h('p', { class: 'muted', id: 'mcp-intro' });
  const access = h('p', { id: 'mcp-access', 'data-state': 'pending' });
  const helper = h('p', { id: 'mcp-helper' });
  // The configuration is copied by the program; where the clipboard refuses it, the text is shown
  // to be copied by hand.
  const copy = h('button', { type: 'button', class: 'button', id: 'mcp-copy', hidden: true });
  const copyState = h('p', { class: 'inline-state', id: 'mcp-copy-state', hidden: true, 'aria-live': 'polite' });
  const manual = h('textarea', { class: 'mcp-configuration', id: 'mcp-configuration', readonly: true, rows: 6, hidden: true });
  const toolsHeading = h('h4', { id: 'mcp-tools-heading' });
  const tools = h('ul', { class: 'mcp-tools', id: 'mcp-tools' });
  const activityHeading = h('h4', { id: 'mcp-activity-heading' });
  const activity = h('ul', { class: 'mcp-activity', id: 'mcp-activity' });
  const more = h('button', { type: 'button', class: 'button', id: 'mcp-activity-more', hidden: true });
  const clear = h('button', { type: 'button', class: 'button', id: 'mcp-activity-clear' });
  const exportButton = h('button', { type: 'button', class: 'button', id: 'mcp-activity-export' });
  const line = h('p', { class: 'inline-state', id: 'mcp-state', hidden: true, 'aria-live': 'polite' });
  const section = h('section', { class: 'panel', id: 'settings-mcp' }, heading, intro, access, helper,
    h('div', { class: 'button-row' }, copy), copyState, manual, toolsHeading, tools,
    activityHeading, activity, h('div', { class: 'row-actions' }, more, clear, exportButton), line);
  let status = null;
  let events = [];
  let nextBefore = null;  // where the next page of the history begins, or null after the last

  function render() {
    heading.textContent = t('mcp.heading');
    intro.textContent = t('mcp.intro');
    toolsHeading.textContent = t('mcp.tools');
    activityHeading.textContent = t('mcp.activity');
    more.textContent = t('mcp.activityMore');
    clear.textContent = t('mcp.activityClear');
    exportButton.textContent = t('mcp.activityExport');
    more.hidden = nextBefore === null;
    copy.textContent = t('mcp.copy');
    manual.setAttribute('aria-label', t('mcp.copyManual'));
    if (!status) {
      access.textContent = t('common.loading');
      helper.textContent = '';
      tools.replaceChildren();
      activity.replaceChildren();
      return;
    }
    access.dataset.state = status.enabled === true ? 'on' : 'off';
    access.textContent = status.enabled === true ? t('mcp.on') : t('mcp.off');
    helper.textContent = status.helper_available === true ? t('mcp.helperPresent') : t('mcp.helperMissing');
    copy.hidden = !(status.helper_available === true && typeof status.helper_path === 'string' && status.helper_path);
    // Only the tools the page can name; the program's own texts stay with the client.
    const offered = Array.isArray(status.tools) ? status.tools.map((d) => d && d.name).filter((n) => TOOLS.includes(n)) : [];
    tools.replaceChildren(...offered.map((n) => h('li', { 'data-tool': n },
      h('strong', { text: t(`mcp.tool.${n}`) }), ' — ', h('span', { class: 'muted', text: t(`mcp.toolHint.${n}`) }))));
    const rows = events.filter((e) => e && typeof e === 'object');
    activity.replaceChildren(...(rows.length
      ? rows.map((e) => h('li', {}, h('span', { text: EVENTS.includes(e.event) ? t(`mcp.event.${e.event}`) : t('mcp.event.other') }),
        ' ', h('span', { class: 'muted', text: typeof e.occurred_at === 'string' ? formatDate(e.occurred_at, locale()) : '' })))
      : [h('li', { class: 'muted', text: t('mcp.noActivity') })]));
    const problem = typeof status.service_error === 'string' ? status.service_error
      : typeof status.audit_error === 'string' ? status.audit_error : null;
    // The line says what the last action did, or what the service reports wrong.
    if (problem) showError(line, new Error(problem));
  }

  // One page of the history, newest first; `before` continues after the page read last.
  async function readPage(before) {
    const page = await api('POST', 'mcp/audit/query', before === null ? {} : { before });
    const rows = page && Array.isArray(page.events) ? page.events : [];
    nextBefore = page && Number.isInteger(page.next_before) ? page.next_before : null;
    return rows;
  }

  async function load() {
    clearState(line);
    try {
      status = await api('GET', 'mcp');
      events = await readPage(null);
    } catch (e) {
      showError(line, e);
    }
    render();
  }

  copy.addEventListener('click', async () => {
    if (!status || typeof status.helper_path !== 'string') return;
    const text = mcpConfiguration(status.helper_path);
    copy.disabled = true;
    clearState(copyState);
    manual.hidden = true;
    let copied = false;
    try {
      const r = await invoke('voice_mcp_copy', { text });
      copied = !!(r && r.ok === true);
    } catch {
      copied = false;
    }
    if (copied) {
      sayState(copyState, 'mcp.copied');
    } else {
      manual.value = text;
      manual.hidden = false;
      sayState(copyState, 'mcp.copyFailed', undefined, 'error');
      invoke('voice_mcp_copy_report', { stage: 'manual', outcome: 'shown' }).catch(() => {});
    }
    copy.disabled = false;
  });

  more.addEventListener('click', async () => {
    if (nextBefore === null) return;
    more.disabled = true;
    try {
      events = events.concat(await readPage(nextBefore));
    } catch (e) {
      showError(line, e);
    } finally {
      more.disabled = false;
      render();
    }
  });

  clear.addEventListener('click', async () => {
    if (!(await confirmDialog(t('mcp.activityClearConfirm'), t('mcp.activityClear'), { danger: true }))) return;
    clear.disabled = true;
    try {
      await api('DELETE', 'mcp/audit', { confirm: true });
      events = await readPage(null);
      sayState(line, 'mcp.activityCleared');
    } catch (e) {
      showError(line, e);
    } finally {
      clear.disabled = false;
      render();
    }
  });

  exportButton.addEventListener('click', async () => {
    exportButton.disabled = true;
    try {
      const destination = await shellOp('dialog', 'save', {
        title: t('mcp.activityExport'),
        defaultPath: 'vesperlyn-mcp-activity.json',
        filters: [{ name: 'JSON', extensions: ['json'] }],
      });
      if (typeof destination !== 'string' || !destination) return;
      await invoke('voice_mcp_audit_export', { destination });
      sayState(line, 'mcp.activityExported', { path: destination });
    } catch (e) {
      showError(line, e);
    } finally {
      exportButton.disabled = false;
    }
  });

  render();
  return { section, load, relabel: render };
}

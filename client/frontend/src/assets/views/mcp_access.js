// Settings → outside AI clients: what the read-only MCP bridge offers an assistant on this
// computer, whether the bridge program is installed, and the activity history of connections.
import { api } from '../bridge.js';
import { locale, t } from '../i18n.js';
import { formatDate } from '../format.js';
import { h, showError, clearState } from '../ui.js';

const TOOLS = ['vesperlyn_get_status', 'vesperlyn_list_workspaces', 'vesperlyn_search_recordings', 'vesperlyn_get_recording',
  'vesperlyn_get_transcript'];
const EVENTS = ['mcp_disabled', 'connection_revoked', 'history_cleared'];

export function createMcpPanel() {
  const heading = h('h3', { id: 'mcp-heading' });
  const intro = h('p', { class: 'muted', id: 'mcp-intro' });
  const access = h('p', { id: 'mcp-access', 'data-state': 'pending' });
  const helper = h('p', { id: 'mcp-helper' });
  const toolsHeading = h('h4', { id: 'mcp-tools-heading' });
  const tools = h('ul', { class: 'mcp-tools', id: 'mcp-tools' });
  const activityHeading = h('h4', { id: 'mcp-activity-heading' });
  const activity = h('ul', { class: 'mcp-activity', id: 'mcp-activity' });
  const line = h('p', { class: 'inline-state', id: 'mcp-state', hidden: true, 'aria-live': 'polite' });
  const section = h('section', { class: 'panel', id: 'settings-mcp' }, heading, intro, access, helper, toolsHeading, tools,
    activityHeading, activity, line);
  let status = null;
  let events = [];

  function render() {
    heading.textContent = t('mcp.heading');
    intro.textContent = t('mcp.intro');
    toolsHeading.textContent = t('mcp.tools');
    activityHeading.textContent = t('mcp.activity');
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
    if (problem) showError(line, new Error(problem));
    else clearState(line);
  }

  async function load() {
    try {
      status = await api('GET', 'mcp');
      const page = await api('POST', 'mcp/audit/query', {});
      events = page && Array.isArray(page.events) ? page.events : [];
    } catch (e) {
      showError(line, e);
    }
    render();
  }

  render();
  return { section, load, relabel: render };
}

// Settings → where the library lives, and the program's website. The library's folder is chosen in
// the program's own folder dialog, whose words the page gives; the move takes effect at the next
// start. Every refusal the program answers is said in the page's words.
import { invoke } from '../bridge.js';
import { t } from '../i18n.js';
import { clearState, h, sayState } from '../ui.js';

const LOCATION_ERRORS = ['blocked', 'unavailable', 'folder_not_empty', 'failed'];

function codeOf(e, known) {
  const text = typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : '';
  return known.includes(text) ? text : 'other';
}

export function createLibraryFolderPanel() {
  const heading = h('h3', { id: 'library-folder-heading' });
  const intro = h('p', { class: 'muted', id: 'library-folder-intro' });
  const move = h('button', { type: 'button', class: 'button', id: 'library-folder-move' });
  const line = h('p', { class: 'inline-state', id: 'library-folder-state', hidden: true, 'aria-live': 'polite' });
  const section = h('section', { class: 'panel settings', id: 'settings-library-folder' }, heading, intro,
    h('div', { class: 'button-row' }, move), line);

  function relabel() {
    heading.textContent = t('libraryFolder.heading');
    intro.textContent = t('libraryFolder.intro');
    move.textContent = t('libraryFolder.move');
  }

  move.addEventListener('click', async () => {
    move.disabled = true;
    clearState(line);
    try {
      const chosen = await invoke('voice_change_workspace_location', {
        labels: {
          title: t('libraryFolder.dialogTitle'),
          explanation: t('libraryFolder.dialogExplanation'),
          confirm: t('libraryFolder.dialogConfirm'),
          cancel: t('common.cancel'),
        },
      });
      // Nothing chosen leaves everything as it was, and says nothing.
      if (typeof chosen === 'string' && chosen) sayState(line, 'libraryFolder.moved', { path: chosen });
    } catch (e) {
      sayState(line, `libraryFolder.error.${codeOf(e, LOCATION_ERRORS)}`, undefined, 'error');
    }
    move.disabled = false;
  });

  relabel();
  return { section, relabel };
}

// The program's website, opened in the system's browser by the program.
export function createWebsiteRow() {
  const open = h('button', { type: 'button', class: 'button', id: 'settings-website' });
  const line = h('p', { class: 'inline-state', id: 'settings-website-state', hidden: true, 'aria-live': 'polite' });
  const element = h('div', {}, h('div', { class: 'button-row' }, open), line);

  function relabel() { open.textContent = t('settings.website'); }

  open.addEventListener('click', async () => {
    open.disabled = true;
    clearState(line);
    try {
      await invoke('voice_open_official_website', {});
    } catch {
      sayState(line, 'settings.websiteFailed', undefined, 'error');
    }
    open.disabled = false;
  });

  relabel();
  return { element, relabel };
}

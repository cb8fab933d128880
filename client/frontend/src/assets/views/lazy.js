// The views not shown at start load when first routed to (or once the first render has been
// shown), so the page's first render does not wait to compile them. A view whose module cannot
// be loaded says so in its section instead of leaving it blank.
import { errorText } from '../bridge.js';
import { t } from '../i18n.js';
import { h, showError } from '../ui.js';

// `factories` make a view (or a promise of one) by name; `ready` holds the views made already.
export function createViewLoader(factories, ready = {}) {
  const made = { ...ready };
  const pending = {};
  function load(name) {
    if (made[name]) return Promise.resolve(made[name]);
    if (!Object.hasOwn(factories, name)) return Promise.reject(new Error(`no view named ${name}`));
    if (!pending[name]) {
      // A failure is not kept: the next route to the view tries again.
      pending[name] = Promise.resolve().then(() => factories[name]()).then(
        (view) => { made[name] = view; delete pending[name]; return view; },
        (error) => { delete pending[name]; throw error; });
    }
    return pending[name];
  }
  return {
    made,
    load,
    known: (name) => Object.hasOwn(made, name) || Object.hasOwn(factories, name),
    lazy: () => Object.keys(factories).filter((name) => !made[name]),
  };
}

// Answers the view once it is loaded, or null after showing in `section` why it could not be.
export async function loadInto(loader, name, section) {
  try {
    const view = await loader.load(name);
    if (section) for (const old of section.querySelectorAll(':scope > .view-error')) old.remove();
    return view;
  } catch (error) {
    if (section) {
      let box = section.querySelector(':scope > .view-error');
      if (!box) { box = h('p', { class: 'list-state view-error' }); section.prepend(box); }
      showError(box, `${t('error.view')}: ${errorText(error)}`);
    }
    return null;
  }
}

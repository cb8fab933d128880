// The languages a person speaks, chosen in Settings among those of the speech models: the real
// settings module over the bridge stub, with the list it sends, the order of the transcription
// language it gives, and each refusal of the program said in the page's own words.
import { resayStates } from '/assets/ui.js';
import { setLocale, t } from '/assets/i18n.js';
import { createStore } from '/assets/events.js';
import { createSettings } from '/assets/views/settings.js';

const until = async (test) => { for (let i = 0; i < 200 && !test(); i++) await new Promise((r) => setTimeout(r, 10)); return test(); };

// The program's refusals of a list, each with the page's sentence for it.
const REFUSALS = [
  ['Common languages must be a list', 'settings.common.notList'],
  ['Choose 1 to 8 common languages', 'settings.common.count'],
  ['Each common language must be a code', 'settings.common.notCode'],
  ['This language is not offered by any integrated transcription model', 'settings.common.notOffered'],
];

export async function settingsLanguagesCases(check, eq, all) {
  let saved = { auto_transcribe: true, transcription_language: 'follow-interface', common_languages: [] };
  let refuse = null;
  const sent = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke(name, args) {
      if (name === 'voice_model_catalog') {
        return Promise.resolve({ speech: [{ id: 'small', languages: ['auto', 'en', 'ru', 'zh'] }, { id: 'de', languages: ['de', 'en'] },
          { id: 'hidden', choice_visible: false, languages: ['ja'] }], ai: { models: [] } });
      }
      if (name === 'voice_api' && args.path === 'settings' && args.method === 'GET') return Promise.resolve(saved);
      if (name === 'voice_api' && args.path === 'settings' && args.method === 'PUT') {
        sent.push(args.body);
        if (refuse) return Promise.reject(refuse);
        saved = { ...saved, ...args.body };
        return Promise.resolve(saved);
      }
      return Promise.reject('Record not found');
    },
    listen() { return () => {}; },
  } });
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-settings" class="view"></section>';
  setLocale('en');
  const view = createSettings({ store: createStore(), onLocale: async () => {} });
  try {
    await view.show();
    const box = (c) => document.getElementById(`set-common-${c}`);
    await until(() => box('en'));
    const boxes = () => [...document.querySelectorAll('#set-common-languages input')].map((b) => [b.value, b.checked, b.disabled]);
    const names = () => [...document.querySelectorAll('#set-common-languages label')].map((l) => l.textContent);
    const order = () => [...document.getElementById('set-transcription-language').options].map((o) => o.value);
    const line = () => document.getElementById('settings-field-state').textContent;
    const tick = async (c) => { box(c).checked = !box(c).checked; box(c).dispatchEvent(new Event('change')); await until(() => !box(c).disabled || box(c).checked); };

    const first = { boxes: boxes(), names: names(), order: order() };
    await tick('ru');
    await until(() => box('ru').checked);
    const one = { sent: sent.at(-1), boxes: boxes(), order: order(), line: line() };
    await tick('zh');
    await until(() => box('zh').checked && !box('ru').disabled);
    const two = { sent: sent.at(-1), boxes: boxes(), order: order() };
    const shownIn = {};
    for (const locale of ['ru', 'zh-CN']) { setLocale(locale); view.relabel(); shownIn[locale] = names(); }
    setLocale('en');
    view.relabel();
    check('settings: the languages a person speaks are chosen among the speech models\' and come first in the transcription language', () => all(
      eq(first.boxes, [['en', false, false], ['ru', false, false], ['zh', false, false], ['de', false, false]]),
      eq(first.names, ['English', 'Russian', 'Chinese', 'German']),
      eq(first.order, ['follow-interface', 'auto', 'en', 'ru', 'zh', 'de']),
      eq(one.sent, { common_languages: ['ru'] }), eq(one.line, 'Settings saved'),
      // The one language left cannot be cleared.
      eq(one.boxes, [['en', false, false], ['ru', true, true], ['zh', false, false], ['de', false, false]]),
      eq(one.order, ['follow-interface', 'auto', 'ru', 'en', 'zh', 'de']),
      eq(two.sent, { common_languages: ['ru', 'zh'] }),
      eq(two.boxes, [['en', false, false], ['ru', true, false], ['zh', true, false], ['de', false, false]]),
      eq(two.order, ['follow-interface', 'auto', 'ru', 'zh', 'en', 'de']),
      eq(shownIn.ru, ['Английский', 'Русский', 'Китайский', 'Немецкий']), eq(shownIn['zh-CN'], ['英语', '俄语', '中文', '德语'])));

    // Each refusal in each language, the box back as the program keeps it.
    const said = [];
    for (const [sentence] of REFUSALS) {
      refuse = sentence;
      setLocale('en');
      await tick('de');
      await until(() => !box('de').disabled && line() !== 'Settings saved');
      const shown = { en: line() };
      for (const locale of ['ru', 'zh-CN']) { setLocale(locale); resayStates(); shown[locale] = line(); }
      said.push([shown, box('de').checked]);
    }
    setLocale('en');
    const expected = REFUSALS.map(([, key]) => {
      const words = {};
      for (const locale of ['en', 'ru', 'zh-CN']) { setLocale(locale); words[locale] = t(key); }
      return [words, false];
    });
    setLocale('en');
    const rawShown = said.filter(([shown], i) => Object.values(shown).some((text) => text.includes(REFUSALS[i][0])));
    const distinct = new Set(expected.flatMap(([w]) => Object.values(w))).size;
    check('settings: each refusal of the spoken languages is said in the page\'s words in every language', () => all(
      eq(said, expected), eq(rawShown, []), eq(distinct, REFUSALS.length * 3), eq(saved.common_languages, ['ru', 'zh'])));
  } finally {
    setLocale('en');
    stage.replaceChildren();
    Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  }
}

// The front end's first page: the application's status and the list of recordings, both read
// through the command table (window.__VESPERLYN__.invoke). Texts from the program are shown with
// textContent only, never as markup.

const shell = window.__VESPERLYN__;

function show(id, text, state) {
  const el = document.getElementById(id);
  el.textContent = text;
  el.dataset.state = state;
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

function memoList(reply) {
  if (Array.isArray(reply)) return reply;
  if (reply && typeof reply === 'object') {
    for (const key of ['memos', 'items', 'list']) if (Array.isArray(reply[key])) return reply[key];
  }
  return null;
}

function formatDuration(seconds) {
  if (typeof seconds !== 'number' || !isFinite(seconds) || seconds < 0) return '';
  const s = Math.round(seconds);
  const m = Math.floor(s / 60);
  return `${m}:${String(s % 60).padStart(2, '0')}`;
}

function renderMemos(memos) {
  const list = document.getElementById('recordings');
  list.replaceChildren();
  for (const memo of memos) {
    const item = document.createElement('li');
    item.dataset.id = typeof memo.id === 'string' ? memo.id : '';
    const title = document.createElement('span');
    title.className = 'memo-title';
    const meta = document.createElement('span');
    meta.className = 'memo-meta';
    if (memo.damaged === true) {
      // Its stored details could not be read: keep it visible and say so, without alarm.
      item.dataset.state = 'damaged';
      title.textContent = 'Damaged recording';
      meta.textContent = 'Its details cannot be read';
    } else {
      title.textContent = (typeof memo.title === 'string' && memo.title) || memo.id || 'Untitled recording';
      meta.textContent = formatDuration(memo.duration ?? memo.duration_seconds);
    }
    item.append(title, meta);
    list.append(item);
  }
  show('recordings-state', memos.length === 0 ? 'No recordings yet' : `${memos.length} recording(s)`, 'ok');
}

async function loadStatus() {
  try {
    const state = await shell.invoke('voice_locale_state', {});
    show('status-app', 'Running', 'ok');
    const tag = state && state.systemTag ? ` (system: ${state.systemTag})` : '';
    show('status-locale', `${state && state.preference ? state.preference : 'system'}${tag}`, 'ok');
  } catch (error) {
    show('status-app', 'Running', 'ok');
    show('status-locale', errorText(error), 'error');
  }
}

async function loadRecordings() {
  try {
    const reply = await shell.invoke('voice_api', { path: 'memos?view=list', method: 'GET', body: null });
    const memos = memoList(reply);
    if (memos) renderMemos(memos);
    else show('recordings-state', 'The recordings list has an unexpected form', 'error');
  } catch (error) {
    show('recordings-state', errorText(error), 'error');
  }
}

async function main() {
  if (!shell || typeof shell.invoke !== 'function') {
    show('status-app', 'The application shell is not available', 'error');
    show('status-locale', '', 'error');
    show('recordings-state', 'The application shell is not available', 'error');
    return;
  }
  await Promise.all([loadStatus(), loadRecordings()]);
  // The main window stays hidden until the first render is committed.
  // A hidden window paints no frames, so the report cannot wait for one.
  const commit = () => shell.invoke('voice_frontend_committed', {}).catch(() => {});
  if (document.visibilityState === 'visible') requestAnimationFrame(commit);
  else setTimeout(commit, 0);
  if (typeof shell.listen === 'function') shell.listen('vesperlyn:locale', () => loadStatus());
}

main();

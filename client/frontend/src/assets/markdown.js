// The notes' Markdown as a small block tree, and its rendering into elements. Only the forms the
// summaries write are read (headings, paragraphs, lists, task items, emphasis, code, citation
// markers "[S<segment id>]"); everything else stays text. Rendering builds nodes, never markup.

const INLINE = /(\*\*([^*]+)\*\*|\*([^*]+)\*|`([^`]+)`|\[S(\d+)\])/g;

export function parseInline(text) {
  const out = [];
  let last = 0;
  for (const m of text.matchAll(INLINE)) {
    if (m.index > last) out.push({ type: 'text', text: text.slice(last, m.index) });
    if (m[2] !== undefined) out.push({ type: 'strong', text: m[2] });
    else if (m[3] !== undefined) out.push({ type: 'em', text: m[3] });
    else if (m[4] !== undefined) out.push({ type: 'code', text: m[4] });
    else out.push({ type: 'cite', segment: Number(m[5]) });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ type: 'text', text: text.slice(last) });
  return out;
}

export function parseMarkdown(source) {
  const blocks = [];
  let para = [];
  let list = null;
  const flush = () => {
    if (para.length) blocks.push({ type: 'p', inline: parseInline(para.join(' ')) });
    para = [];
  };
  const endList = () => { if (list) blocks.push(list); list = null; };
  for (const raw of String(source ?? '').split(/\r?\n/)) {
    const line = raw.replace(/\s+$/, '');
    let m;
    if (!line.trim()) { flush(); endList(); continue; }
    if ((m = /^(#{1,6})\s+(.*)$/.exec(line))) {
      flush(); endList();
      blocks.push({ type: 'h', level: m[1].length, inline: parseInline(m[2]) });
    } else if ((m = /^\s*(?:[-*+]|(\d+)[.)])\s+(?:\[( |x|X)\]\s+)?(.*)$/.exec(line))) {
      flush();
      const ordered = m[1] !== undefined;
      if (!list || list.ordered !== ordered) { endList(); list = { type: 'list', ordered, items: [] }; }
      list.items.push({ task: m[2] === undefined ? null : m[2] !== ' ', inline: parseInline(m[3]) });
    } else {
      endList();
      para.push(line.trim());
    }
  }
  flush();
  endList();
  return blocks;
}

// The inline parts without the citations `known(segmentId)` finds no line for. A label left out
// takes the space before it along when punctuation, a space or the end follows it, so no numbered
// source without a line and no stray space before a full stop stays.
export function keepKnownCites(parts, known) {
  const out = [];
  let dropped = false;
  const tidy = (next) => {
    const prev = out[out.length - 1];
    if (!prev) return next && next.type === 'text' ? { ...next, text: next.text.replace(/^\s+/u, '') } : next;
    if (prev.type !== 'text') return next;
    if (next && !(next.type === 'text' && /^[\s\p{P}]/u.test(next.text))) return next;
    out[out.length - 1] = { ...prev, text: prev.text.replace(/\s+$/u, '') };
    return next;
  };
  for (const part of parts) {
    if (part.type === 'cite' && !known(part.segment)) { dropped = true; continue; }
    out.push(dropped ? tidy(part) : part);
    dropped = false;
  }
  if (dropped) tidy(null);
  return out;
}

// Renders the blocks into `container`; `cite(segmentId)` makes the element of one citation, and
// only of those `known(segmentId)` accepts: the others are left out.
export function renderMarkdown(container, blocks, cite, known = () => true) {
  const inline = (parent, parts) => {
    for (const part of keepKnownCites(parts, known)) {
      if (part.type === 'text') parent.append(part.text);
      else if (part.type === 'cite') parent.append(cite(part.segment));
      else {
        const el = document.createElement(part.type === 'strong' ? 'strong' : part.type === 'em' ? 'em' : 'code');
        el.textContent = part.text;
        parent.append(el);
      }
    }
  };
  container.replaceChildren();
  for (const b of blocks) {
    if (b.type === 'h') {
      const el = document.createElement(`h${Math.min(6, b.level + 2)}`);
      inline(el, b.inline);
      container.append(el);
    } else if (b.type === 'p') {
      const el = document.createElement('p');
      inline(el, b.inline);
      container.append(el);
    } else if (b.type === 'list') {
      const el = document.createElement(b.ordered ? 'ol' : 'ul');
      for (const item of b.items) {
        const li = document.createElement('li');
        if (item.task !== null) {
          li.className = 'task';
          li.dataset.done = item.task ? 'true' : 'false';
          const mark = document.createElement('span');
          mark.className = 'task-mark';
          mark.setAttribute('aria-hidden', 'true');
          mark.textContent = item.task ? '☑' : '☐';
          li.append(mark, ' ');
        }
        inline(li, item.inline);
        el.append(li);
      }
      container.append(el);
    }
  }
}

// The notes with their n-th task item (counted from 0 in reading order) ticked or not; null when
// there is no such item. Only the marker changes, so the rest of the text stays as written.
export function toggleTask(source, n, done) {
  const parts = String(source ?? '').split(/(\r?\n)/);
  let k = -1;
  for (let i = 0; i < parts.length; i += 2) {
    if (/^(#{1,6})\s+/.test(parts[i])) continue;
    const m = /^(\s*(?:[-*+]|\d+[.)])\s+)\[( |x|X)\](?=\s+\S)/.exec(parts[i]);
    if (m && ++k === n) {
      parts[i] = `${m[1]}${done ? '[x]' : '[ ]'}${parts[i].slice(m[0].length)}`;
      return parts.join('');
    }
  }
  return null;
}

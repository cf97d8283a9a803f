// markdown-it rules for "$…$", "$$…$$" and "[[…]]". They emit placeholders
// only: math is typeset into them after sanitising, wiki links are followed by
// the preview's click handler. No DOM here.
const escapeAttr = (s) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const escapeText = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// Inline math: "$" not doubled, content not starting or ending with a blank,
// closing "$" not escaped and not followed by a digit ("$5 and $6" is text).
function mathInline(state, silent) {
  const src = state.src;
  const start = state.pos;
  if (src.charCodeAt(start) !== 0x24 || src.charCodeAt(start + 1) === 0x24) return false;
  const first = src.charCodeAt(start + 1);
  if (Number.isNaN(first) || first === 0x20 || first === 0x09 || first === 0x0a) return false;
  let end = start + 1;
  while (true) {
    end = src.indexOf('$', end);
    if (end < 0) return false;
    let backslashes = 0;
    for (let i = end - 1; src.charCodeAt(i) === 0x5c; i--) backslashes++;
    if (backslashes % 2 === 0) break;
    end++;
  }
  const last = src.charCodeAt(end - 1);
  if (last === 0x20 || last === 0x09 || last === 0x0a) return false;
  const after = src.charCodeAt(end + 1);
  if (after >= 0x30 && after <= 0x39) return false;
  const content = src.slice(start + 1, end);
  if (content.includes('\n\n')) return false;
  if (!silent) {
    const token = state.push('math_inline', 'span', 0);
    token.content = content;
    token.markup = '$';
  }
  state.pos = end + 1;
  return true;
}

// Display math: a block opening with "$$" at the line start and closing at
// the first line that ends with "$$" (the same line when it holds both).
function mathBlock(state, startLine, endLine, silent) {
  let pos = state.bMarks[startLine] + state.tShift[startLine];
  let max = state.eMarks[startLine];
  if (state.sCount[startLine] - state.blkIndent >= 4) return false;
  if (pos + 2 > max || state.src.slice(pos, pos + 2) !== '$$') return false;
  pos += 2;
  let firstLine = state.src.slice(pos, max);
  let lastLine = '';
  let next = startLine;
  let found = false;
  if (firstLine.trim().endsWith('$$') && firstLine.trim().length >= 2) {
    firstLine = firstLine.trim().slice(0, -2);
    found = true;
  }
  if (silent) return true;
  while (!found) {
    next++;
    if (next >= endLine) break;
    pos = state.bMarks[next] + state.tShift[next];
    max = state.eMarks[next];
    if (pos < max && state.tShift[next] < state.blkIndent) break;
    const line = state.src.slice(pos, max).trim();
    if (line.endsWith('$$')) {
      lastLine = line.slice(0, -2);
      found = true;
    }
  }
  if (!found) return false;
  state.line = next + 1;
  const token = state.push('math_block', 'div', 0);
  token.block = true;
  token.content = [firstLine, found && next > startLine ? state.getLines(startLine + 1, next, state.tShift[startLine], false) : '', lastLine]
    .filter((s) => s.trim() !== '')
    .join('\n');
  token.map = [startLine, state.line];
  token.markup = '$$';
  return true;
}

// The wiki-link grammar the library's backlinks use: "[[inside]]" (or the
// embed "![[inside]]") on one line, the inside neither blank nor holding "["
// or "]". The target is the inside cut at its first "|" (a "\" before it, as
// tables write it, dropped), then at its first "#" (a heading, or with "#^" a
// block); label and heading are for display. Code spans and fences are
// markdown-it's own, so nothing inside them reaches this rule. An empty
// target (a reference inside the same note) is left as text here.
function wikiLink(state, silent) {
  const src = state.src;
  const embed = src.charCodeAt(state.pos) === 0x21;
  const start = embed ? state.pos + 1 : state.pos;
  if (src.charCodeAt(start) !== 0x5b || src.charCodeAt(start + 1) !== 0x5b) return false;
  let end = start + 2;
  while (end < state.posMax && !'[]\n'.includes(src[end])) end++;
  if (src.charCodeAt(end) !== 0x5d || src.charCodeAt(end + 1) !== 0x5d || end + 1 >= state.posMax) return false;
  const inner = src.slice(start + 2, end);
  if (inner.trim() === '') return false;
  const bar = inner.indexOf('|');
  let head = bar >= 0 ? inner.slice(0, bar) : inner;
  if (bar >= 0 && head.endsWith('\\')) head = head.slice(0, -1);
  const hash = head.indexOf('#');
  const target = (hash >= 0 ? head.slice(0, hash) : head).trim();
  if (target === '') return false;
  const label = (bar >= 0 ? inner.slice(bar + 1).trim() : '') || head.trim();
  if (!silent) {
    const token = state.push('wikilink', 'a', 0);
    token.meta = { target, label };
  }
  state.pos = end + 2;
  return true;
}

// A list item whose text opens with "[ ] " or "[x] " is a task: the marker
// becomes a box placeholder that carries its source line (the item's first).
const TASK = /^\[([ xX])\](?:\s|$)/;
function taskItems(state) {
  const tokens = state.tokens;
  for (let i = 2; i < tokens.length; i++) {
    if (tokens[i].type !== 'inline' || tokens[i - 1].type !== 'paragraph_open' || tokens[i - 2].type !== 'list_item_open') continue;
    const m = TASK.exec(tokens[i].content);
    if (!m) continue;
    const first = tokens[i].children?.[0];
    if (!first || first.type !== 'text' || !first.content.startsWith(m[0].trimEnd())) continue;
    first.content = first.content.slice(m[0].length).replace(/^\s+/, '');
    const box = new state.Token('task_box', 'span', 0);
    box.meta = { done: m[1] !== ' ', line: tokens[i - 2].map ? tokens[i - 2].map[0] : -1 };
    tokens[i].children.unshift(box);
    tokens[i - 2].attrJoin('class', 'task-item');
  }
}

export function markdownRules(md) {
  md.core.ruler.after('inline', 'task_items', taskItems);
  md.renderer.rules.task_box = (tokens, i) => {
    const { done, line } = tokens[i].meta;
    return `<span class="task-box${done ? ' done' : ''}" role="checkbox" aria-checked="${done}" data-task-line="${line}"></span>`;
  };
  md.inline.ruler.after('escape', 'math_inline', mathInline);
  md.inline.ruler.before('link', 'wikilink', wikiLink);
  md.block.ruler.after('blockquote', 'math_block', mathBlock, { alt: ['paragraph', 'reference', 'blockquote', 'list'] });
  md.renderer.rules.math_inline = (tokens, i) =>
    `<span class="ql-math" data-tex="${escapeAttr(tokens[i].content)}">${escapeText(tokens[i].content)}</span>`;
  md.renderer.rules.math_block = (tokens, i) =>
    `<div class="ql-math ql-math-display" data-tex="${escapeAttr(tokens[i].content)}">${escapeText(tokens[i].content)}</div>\n`;
  md.renderer.rules.wikilink = (tokens, i) => {
    const { target, label } = tokens[i].meta;
    return `<a class="ql-wikilink" href="#" data-wiki="${escapeAttr(target)}">${escapeText(label)}</a>`;
  };
}

// Which link targets the preview may follow: web and mail links open outside,
// relative ones name a note or file of the library; nothing else survives.
export function linkKind(href) {
  const h = String(href ?? '').trim();
  if (h === '' || h.startsWith('#')) return 'anchor';
  if (/^(https?:|mailto:)/i.test(h)) return 'external';
  if (/^[a-z][a-z0-9+.-]*:/i.test(h) || h.startsWith('//') || h.startsWith('\\')) return 'refused';
  return 'relative';
}

// What DOMPurify keeps of rendered note HTML, for the preview and the export:
// no scripts, forms, frames, embedded documents, style or inline SVG/MathML
// markup from the note (typeset math is added afterwards as DOM nodes).
export const SANITIZE_CONFIG = {
  FORBID_TAGS: ['style', 'script', 'form', 'input', 'button', 'textarea', 'select', 'option', 'iframe', 'frame',
    'frameset', 'object', 'embed', 'base', 'meta', 'link', 'template', 'svg', 'math', 'audio', 'video', 'source'],
  FORBID_ATTR: ['style', 'srcset', 'action', 'formaction', 'xlink:href', 'ping', 'background'],
  ALLOW_DATA_ATTR: true,
  RETURN_DOM_FRAGMENT: true,
};

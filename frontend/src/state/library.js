// Pure helpers of the library views: tag counts, list selection, the table
// view's request and the tasks of a note. No DOM, no signals.

// The statuses a note can have in the table view, as the page names them.
export const STATUS_LABEL = { unset: '未设置', active: '进行中', draft: '草稿', done: '已完成' };

// get_tag_note_counts answers [[tagId, count], …]; the sidebar reads it by id.
export function countsById(answer) {
  if (!answer) return {};
  if (!Array.isArray(answer)) return { ...answer };
  const out = {};
  for (const [id, count] of answer) out[id] = count;
  return out;
}

// The note list's selection after a click on row `index`: a plain click
// selects that row alone, Ctrl toggles it, Shift selects the range from the
// anchor (kept) to it. `selected` is a Set of keys; items are keyed by `key`.
export function clickSelection(items, selected, anchor, index, { shift = false, ctrl = false } = {}, key = (n) => n.file_path) {
  const k = key(items[index]);
  if (shift && anchor !== null && anchor >= 0 && anchor < items.length) {
    const [a, b] = anchor < index ? [anchor, index] : [index, anchor];
    const next = ctrl ? new Set(selected) : new Set();
    for (let i = a; i <= b; i++) next.add(key(items[i]));
    return { selected: next, anchor };
  }
  if (ctrl) {
    const next = new Set(selected);
    if (next.has(k)) next.delete(k);
    else next.add(k);
    return { selected: next, anchor: index };
  }
  return { selected: new Set([k]), anchor: index };
}

// Task items of a note: "- [ ] …", "* [x] …", "1. [ ] …" at any indent.
const TASK_LINE = /^(\s*(?:[-*+]|\d+[.)])\s+\[)([ xX])(\](?:\s+(.*))?)$/;
export function extractTasks(text) {
  const out = [];
  const lines = String(text ?? '').split(/\r\n|\n|\r/);
  let fence = false;
  for (let i = 0; i < lines.length; i++) {
    if (/^\s*(```|~~~)/.test(lines[i])) fence = !fence;
    if (fence) continue;
    const m = TASK_LINE.exec(lines[i]);
    if (m) out.push({ line: i, done: m[2] !== ' ', text: (m[4] ?? '').trim() });
  }
  return out;
}

// The text with the task on `line` checked or cleared; line endings kept.
// Null when that line holds no task.
export function setTask(text, line, done) {
  const parts = String(text).split(/(\r\n|\n|\r)/);
  const at = line * 2;
  if (at >= parts.length) return null;
  const m = TASK_LINE.exec(parts[at]);
  if (!m) return null;
  parts[at] = m[1] + (done ? 'x' : ' ') + m[3];
  return parts.join('');
}

// Today's date as the local "YYYY-MM-DD" that stored times begin with.
export function localDay(date = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}`;
}

// The 字数 a Chinese reader expects: each CJK character (Han, kana, Hangul)
// one, each word of another script (a run of letters, digits and marks) one;
// punctuation, spaces and Markdown marks none. The stored word count keeps
// its own rule.
const CJK = String.raw`\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}`;
const COUNTED = new RegExp(String.raw`[${CJK}]|(?:(?![${CJK}])[\p{L}\p{N}\p{M}])+(?:['’](?:(?![${CJK}])\p{L})+)*`, 'gu');
export function readerCount(text) {
  let n = 0;
  for (const _ of String(text ?? '').matchAll(COUNTED)) n++;
  return n;
}

// The ids most recently opened first, without repeats, at most `max`.
export function pushRecent(list, id, max = 12) {
  if (!id) return list;
  return [id, ...list.filter((x) => x !== id)].slice(0, max);
}

// ---- library refresh: the rows a watcher batch changed ----

// What a batch of changed paths does to the listed notes: {rows} the indexes
// of listed rows to read again, or null when the list must be read whole (a
// path that is not a note, or a note the list may gain or lose). `under` is
// the listed folder's path with its trailing '/', or null when the list is
// not a folder's (a tag's notes).
export function changedRows(items, paths, under) {
  const rows = [];
  for (const path of paths) {
    if (!/\.md$/i.test(path)) return null;
    const at = items.findIndex((n) => n.file_path === path);
    if (at >= 0 && !String(items[at].id).startsWith('disk-')) rows.push(at);
    else if (under === null || path.startsWith(under)) return null;
  }
  return { rows };
}

const listOrder = (a, b) => (b.is_pinned ? 1 : 0) - (a.is_pinned ? 1 : 0) || (a.note_order ?? 0) - (b.note_order ?? 0)
  || (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0);

// The list with row `at` replaced by what the note's metadata says now, in the
// list's order (pinned first, then note order, then the latest change first).
export function withRow(items, at, meta) {
  const old = items[at];
  const row = { ...old, title: meta.title, created_at: meta.created_at, updated_at: meta.updated_at, is_pinned: meta.is_pinned };
  const next = items.slice();
  next[at] = row;
  const inPlace = (at === 0 || listOrder(next[at - 1], row) <= 0) && (at === next.length - 1 || listOrder(row, next[at + 1]) <= 0);
  return inPlace ? next : next.sort(listOrder);
}

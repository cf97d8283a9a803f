// Edits of the open note made by other views (attachments, properties, the
// AI assistant): each goes through the editor and is saved like typing.
import * as s from '../store.js';
import { relinkText } from '../note_paths.js';
import { HOLD, drafts, dropNote, editorHost, queue, texts } from './session.js';

// The open note went to the trash or away: it is closed, nothing of it is saved again.
export function forgetNote(path) {
  dropNote(path);
  if (s.current.value?.path === path) {
    s.current.value = null;
    editorHost.load('', true);
    s.previewText.value = '';
  }
}

// [from, to] pairs of moved notes: the open one follows its file.
export function followMoves(pairs) {
  const cur = s.current.value;
  for (const [from, to] of pairs) {
    if (!to || from === to) continue;
    if (cur?.path === from) s.current.value = { ...cur, path: to };
    texts.move(from, to);
  }
}

// Replaces a link target in the open note's text (after an attachment was
// renamed) and saves the result like any edit.
export function replaceInOpenNote(path, from, to) {
  const cur = s.current.value;
  const editor = editorHost.api;
  if (!cur || cur.path !== path || cur.readOnly || !editor) return false;
  const text = editor.getText();
  const next = relinkText(text, from, to);
  if (next === text) return false;
  editorHost.load(next, false);
  s.previewText.value = next;
  queue.schedule(path, next, 0);
  drafts.journal.put(path, texts.hash(path), next).catch(() => {});
  return true;
}

// Text inserted at the cursor of the open note, saved like typing.
export function insertInOpenNote(path, text) {
  const cur = s.current.value;
  const view = editorHost.api?.view;
  if (!cur || cur.path !== path || cur.readOnly || !view) return false;
  const at = view.state.selection.main.head;
  view.dispatch({ changes: { from: at, insert: text }, selection: { anchor: at + text.length } });
  view.focus();
  return true;
}

// The open note's text as the editor holds it, or null for another note.
export function editorText(path) {
  const cur = s.current.value;
  const editor = editorHost.api;
  return cur && cur.path === path && !cur.readOnly && editor ? editor.getText() : null;
}

// The same, and null while the note is still loading (the AI assistant's view).
export function openNoteText(path) {
  const cur = s.current.value;
  if (!cur || cur.loading) return null;
  return editorText(path);
}

// Replaces the open note's text through the editor, so the save queue writes
// it like any edit and Ctrl+Z takes it back; '' when done, else the reason.
export function replaceOpenNote(path, text) {
  if (openNoteText(path) === null) return '笔记已关闭或为只读，未应用修改';
  if (s.conflict.value?.path === path) return HOLD;
  const editor = editorHost.api;
  editor.replaceAll(text);
  const cur = s.current.value?.path;
  if (cur) queue.flush(cur).catch(() => {});
  editor.focus();
  return '';
}

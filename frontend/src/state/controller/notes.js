// Opening, editing and saving notes; outside edits, conflicts and drafts.
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { planDraft } from '../../save/journal.js';
import { textOf } from '../../save/snapshot.js';
import * as s from '../store.js';
import { createJournalBatch } from '../journal_batch.js';
import { HOLD, drafts, dropNote, editorHost, libraryGate, queue, texts, titleOf } from './session.js';
import { refreshNotes } from './listing.js';
import { rememberRecent } from './recent.js';

const opening = { generation: 0 };

export async function openNote(item) {
  const path = item.file_path;
  if (s.current.value?.path === path) return;
  const generation = ++opening.generation;
  rememberRecent(item.id);
  const previous = s.current.value?.path;
  if (previous) queue.flush(previous).catch(() => {});
  s.conflict.value = null;
  s.current.value = { path, id: item.id, title: item.title, loading: true };
  let text = null;
  let error = '';
  try {
    text = await cmd.readNote(path);
  } catch (e) {
    error = errorText(e);
  }
  if (generation !== opening.generation) return;
  if (text === null) {
    s.current.value = { path, id: item.id, title: item.title, readOnly: true, error };
    editorHost.load('', true);
    s.previewText.value = '';
    return;
  }
  s.current.value = { path, id: item.id, title: item.title, readOnly: false };
  texts.set(path, text);
  s.saveState.value = { state: queue.isStopped(path) ? 'stopped' : 'idle', error: '' };
  editorHost.load(text, false);
  s.previewText.value = text;
}

// Changes made in one task (one editor transaction) are journalled together
// before the task ends, so a lost web process loses nothing that was painted.
const journalBatch = createJournalBatch((path, values) => {
  drafts.journal.record(path, texts.hash(path), values).catch(() => {});
});

export function onEditorChange(text) {
  const cur = s.current.value;
  if (!cur || cur.readOnly) return;
  libraryGate.key();
  const path = cur.path;
  s.previewText.value = text;
  if (s.conflict.value?.path === path) {
    s.conflict.value = { ...s.conflict.value, mine: textOf(text) };
    return;
  }
  queue.schedule(path, text);
  journalBatch.add(path, text);
}

export function saveNow() {
  const path = s.current.value?.path;
  if (path) queue.flush(path).catch(() => {});
}

// Saves everything waiting; a failure is shown and stops what asked for it.
export async function flushAll() {
  try {
    await queue.flush();
    return true;
  } catch (e) {
    s.notify(`保存失败：${errorText(e)}`, 'error', 0);
    return false;
  }
}

// Compares the open note with the disk: unchanged locally reloads quietly;
// local edits stop autosave and show both versions.
export async function checkOutsideEdit() {
  const cur = s.current.value;
  if (!cur || cur.readOnly || !texts.has(cur.path) || s.conflict.value) return;
  let disk;
  try {
    disk = await cmd.readNote(cur.path);
  } catch (e) {
    return;
  }
  if (s.current.value?.path !== cur.path) return;
  const base = texts.get(cur.path);
  if (disk === base) return;
  const mine = editorHost.api?.getText() ?? base;
  if (mine === disk) {
    texts.set(cur.path, disk);
    return;
  }
  if (mine === base && !queue.hasUnsaved(cur.path)) {
    texts.set(cur.path, disk);
    editorHost.load(disk, false);
    s.previewText.value = disk;
    return;
  }
  queue.discard(cur.path);
  s.conflict.value = { path: cur.path, mine, disk };
  s.saveState.value = { state: 'held', error: HOLD };
}

export async function resolveConflict(keepMine) {
  const c = s.conflict.value;
  if (!c) return;
  s.conflict.value = null;
  queue.discard(c.path);
  texts.set(c.path, c.disk);
  if (keepMine) {
    queue.schedule(c.path, c.mine, 0);
    await queue.flush(c.path).catch(() => {});
  } else {
    drafts.journal.clear(c.path).catch(() => {});
    if (s.current.value?.path === c.path) {
      editorHost.load(c.disk, false);
      s.previewText.value = c.disk;
    }
    s.saveState.value = { state: 'idle', error: '' };
  }
}

export async function restoreDrafts() {
  let all;
  try {
    all = await drafts.journal.all();
  } catch (e) {
    return;
  }
  for (const draft of all) {
    let disk = null;
    try {
      disk = await cmd.readNote(draft.path);
    } catch (e) {
      disk = null;
    }
    const plan = planDraft(draft, disk);
    if (plan === 'drop') {
      drafts.journal.clear(draft.path).catch(() => {});
    } else if (plan === 'save') {
      queue.schedule(draft.path, draft.text, 0);
      texts.set(draft.path, disk);
      queue.flush(draft.path).then(
        () => s.notify(`已恢复未保存的修改：${titleOf(draft.path)}`),
        (e) => s.notify(`${titleOf(draft.path)}：${errorText(e)}`, 'error', 0),
      );
      if (s.current.value?.path === draft.path) editorHost.load(draft.text, false);
    } else {
      texts.set(draft.path, disk ?? '');
      await openNote({ file_path: draft.path, id: null, title: titleOf(draft.path) });
      s.conflict.value = { path: draft.path, mine: draft.text, disk: disk ?? '' };
      s.saveState.value = { state: 'held', error: HOLD };
      break;
    }
  }
}

export async function createNote() {
  const dir = s.joinPath(s.notesRoot.value, s.currentFolder.value);
  try {
    const item = await cmd.createNote(dir, '未命名笔记');
    if (s.view.value !== 'notes') s.view.value = 'notes';
    await refreshNotes();
    await openNote(item);
    editorHost.api?.focus();
  } catch (e) {
    s.notify(errorText(e), 'error');
  }
}

export async function trashCurrent() {
  const cur = s.current.value;
  if (!cur) return;
  try {
    await queue.flush(cur.path).catch(() => {});
    await cmd.deleteNote(cur.path, s.notesRoot.value);
    dropNote(cur.path);
    s.current.value = null;
    editorHost.load('', true);
    refreshNotes();
  } catch (e) {
    s.notify(errorText(e), 'error');
  }
}

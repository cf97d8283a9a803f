// Renaming the open note or a folder; saves wait first, and edits made
// meanwhile follow the file.
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../store.js';
import { checkName } from '../names.js';
import { pathAfterFolderRename } from '../note_paths.js';
import { dropNote, editorHost, queue, texts } from './session.js';
import { flushAll } from './notes.js';
import { refreshFolders, refreshNotes } from './listing.js';

// Renames the open note. Resolves with an error text, or '' when done.
export async function renameCurrent(name) {
  const cur = s.current.value;
  if (!cur || cur.readOnly) return '';
  const checked = checkName(name, '笔记');
  if (checked.error) return checked.error;
  const target = `${cur.path.slice(0, cur.path.lastIndexOf('/'))}/${checked.name}.md`;
  if (target === cur.path) return '';
  if (!(await flushAll())) return '请先保存笔记';
  const base = texts.get(cur.path);
  // The answer is the moved note's text, which the title may have changed.
  let moved;
  try {
    moved = await cmd.renameNote(cur.path, target, checked.name);
  } catch (e) {
    return errorText(e);
  }
  const mine = editorHost.api?.getText() ?? base;
  dropNote(cur.path);
  let disk = typeof moved === 'string' ? moved : base;
  try {
    disk = await cmd.readNote(target);
  } catch (e) {
    // The listing refresh below shows what happened.
  }
  if (s.current.value?.path === cur.path) {
    s.current.value = { ...s.current.value, path: target, title: checked.name };
    texts.set(target, disk);
    if (mine === base || mine === disk) {
      editorHost.load(disk, false);
      s.previewText.value = disk;
    } else {
      queue.schedule(target, mine);
    }
  }
  refreshNotes();
  return '';
}

// Renames a folder (relative to the root) in place; the open note inside it follows.
export async function renameFolder(rel, name) {
  const checked = checkName(name, '文件夹');
  if (checked.error) return checked.error;
  const parent = rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '';
  const targetRel = parent ? `${parent}/${checked.name}` : checked.name;
  if (targetRel === rel) return '';
  if (!(await flushAll())) return '请先保存笔记';
  const root = s.notesRoot.value;
  const oldDir = s.joinPath(root, rel);
  const newDir = s.joinPath(root, targetRel);
  try {
    await cmd.renameDirectory(oldDir, newDir);
  } catch (e) {
    return errorText(e);
  }
  // Base texts of other notes inside follow too, so a later save is still guarded.
  for (const path of texts.paths()) {
    const to = pathAfterFolderRename(path, oldDir, newDir);
    if (to && path !== s.current.value?.path) texts.move(path, to);
  }
  const cur = s.current.value;
  const newPath = cur ? pathAfterFolderRename(cur.path, oldDir, newDir) : null;
  if (newPath) {
    const mine = editorHost.api?.getText();
    const base = texts.get(cur.path);
    dropNote(cur.path);
    s.current.value = { ...cur, path: newPath };
    if (base !== undefined) texts.set(newPath, base);
    if (mine !== undefined && mine !== base) queue.schedule(newPath, mine);
  }
  const cf = s.currentFolder.value;
  if (cf === rel || cf.startsWith(`${rel}/`)) s.currentFolder.value = targetRel + cf.slice(rel.length);
  await refreshFolders();
  refreshNotes();
  return '';
}

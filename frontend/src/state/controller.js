// What the page does with the back end: start-up, the library, opening and
// saving notes, outside edits, drafts, lock, root switching and quitting.
import * as cmd from '../bridge/commands.js';
import { errorText, listen } from '../bridge/client.js';
import { SaveQueue } from '../save/queue.js';
import { DraftJournal, planDraft } from '../save/journal.js';
import { textHash } from '../save/hash.js';
import { textOf } from '../save/snapshot.js';
import * as s from './store.js';
import { checkName } from './names.js';
import { createTypingGate } from './typing_gate.js';
import { createSearchRunner } from './search_runner.js';
import { changedRows, countsById, pushRecent, withRow } from './library.js';
import { refreshNoteTags } from './note_tags.js';

const HOLD = '此笔记已在别处修改，已暂停自动保存';
const CHANGED_ELSEWHERE = '笔记已在别处修改，未覆盖磁盘上的内容';

let journal = new DraftJournal('');
let editor = null; // {getText(), load(text, readOnly), focus(), replaceAll(text)}
const known = new Map(); // path -> last text read from or written to disk
const knownHashes = new Map(); // path -> {text, hash}: the hash of that text, taken once

function baseHash(path) {
  const text = known.get(path) ?? '';
  const memo = knownHashes.get(path);
  if (memo?.text === text) return memo.hash;
  const hash = textHash(text);
  knownHashes.set(path, { text, hash });
  return hash;
}

let lastLoad = null;
export function attachEditor(api) {
  // The editor goes with its view: what it holds then is what it shows when it
  // is mounted again, edits since the note was loaded included.
  if (!api && editor && lastLoad) lastLoad = { text: editor.getText(), readOnly: lastLoad.readOnly };
  editor = api;
  if (api && lastLoad) api.load(lastLoad.text, lastLoad.readOnly);
}

// The editor module loads on demand: the last text given to it is kept for its mount.
function loadEditor(text, readOnly) {
  lastLoad = { text, readOnly };
  editor?.load(text, readOnly);
}

// write_note is given the last text read or written as its base and refuses
// to replace a file that holds neither it nor the new text, so an outside
// edit is never overwritten, even one made while this save is on its way.
async function guardedWrite(path, text) {
  if (!known.has(path)) return cmd.writeNote(path, text);
  try {
    await cmd.writeNote(path, text, known.get(path));
  } catch (e) {
    if (errorText(e) !== CHANGED_ELSEWHERE) throw e;
    const disk = await cmd.readNote(path);
    s.conflict.value = { path, mine: text, disk };
    throw { hold: true, message: HOLD };
  }
}

export const queue = new SaveQueue({
  write: guardedWrite,
  onState(path, state, error, text) {
    if (state === 'saved') s.savedNote.value = { path, at: Date.now() };
    if (state === 'saved' || state === 'saved-partly') {
      known.set(path, text);
      // Once nothing waits for the note, every draft of it is on disk, even
      // one journalled before the last keystroke whose own entry never came.
      journal.clear(path, state === 'saved' ? undefined : text).catch(() => {});
    }
    if (s.current.value?.path !== path) {
      if (state === 'failed' || state === 'stopped') s.notify(`${titleOf(path)}：${error}`, 'error');
      return;
    }
    s.saveState.value = { state, error: error ?? '' };
  },
});

function titleOf(path) {
  return path.split('/').pop().replace(/\.md$/i, '');
}

// ---- start-up ----

export async function boot() {
  listen('quillora-tray-quit', () => quit());
  listen('quillora-app-locked', () => onLocked());
  listen('quillora-app-lock-requested', () => lockNow());
  listen('quillora-startup-status', (status) => onStartup(status));
  listen('quillora-library-changed', (change) => {
    noteChange(change);
    libraryGate.run(onLibraryChanged);
  });
  listen('quillora-index-progress', (p) => {
    s.indexProgress.value = p;
    if (p.phase === 'completed') {
      setTimeout(() => {
        if (s.indexProgress.value?.jobId === p.jobId) s.indexProgress.value = null;
      }, 1500);
      refreshNotes();
      refreshTags();
    }
  });
  window.addEventListener('focus', () => checkOutsideEdit());
  window.addEventListener('pagehide', () => queue.flush().catch(() => {}));
  // The lock is asked first: while locked only the lock commands pass.
  try {
    s.lockStatus.value = await cmd.appLockStatus();
  } catch (e) {
    s.lockStatus.value = null;
  }
  if (s.lockStatus.value?.locked) {
    showLocked();
    return;
  }
  await afterUnlock();
}

async function afterUnlock() {
  let status;
  try {
    status = await cmd.startupStatus();
  } catch (e) {
    status = { ready: false, code: 'bridge', message: errorText(e) };
  }
  return onStartup(status);
}

function onStartup(status) {
  if (!status || status.code === 'initializing') {
    s.startup.value = status;
    return;
  }
  s.startup.value = status;
  if (!status.ready) {
    s.phase.value = 'failed';
    return;
  }
  if (s.phase.value !== 'ready' && s.phase.value !== 'locked') return openLibrary();
}

export async function retryStartup() {
  try {
    const status = await cmd.retryDatabaseStartup();
    if (status && typeof status === 'object') onStartup(status);
    else onStartup(await cmd.startupStatus());
  } catch (e) {
    s.startup.value = { ...s.startup.value, message: errorText(e) };
  }
}

async function openLibrary() {
  try {
    s.notesRoot.value = await cmd.activateNotesRoot();
  } catch (e) {
    s.startup.value = { ready: false, code: 'notes_root', message: errorText(e) };
    s.phase.value = 'failed';
    return;
  }
  journal = new DraftJournal(s.notesRoot.value);
  s.phase.value = 'ready';
  document.documentElement.removeAttribute('data-startup-code');
  await Promise.all([refreshFolders(), refreshNotes({ head: true }), refreshTags()]);
  restoreDrafts();
  const root = s.notesRoot.value;
  cmd.startIndexWatcher(root).catch((e) => s.notify(errorText(e), 'error'));
  cmd.startScanAndIndex(root).catch((e) => s.notify(errorText(e), 'error'));
}

// ---- library ----

export async function refreshFolders() {
  try {
    s.folders.value = await cmd.listSubdirs(s.notesRoot.value);
  } catch (e) {
    s.notify(errorText(e), 'error');
  }
}

// Rows asked for ahead of a folder's whole listing when the list starts empty:
// a screenful shows while the rest is read and sent.
const HEAD_ROWS = 60;

let listGeneration = 0;
// What s.notes holds the whole listing of ("dir:<folder path>" or "tag:<id>"),
// kept current by the library events; null while a listing is read or after
// one failed. Showing that folder again needs no new listing.
let listed = null;
const listingKey = () => (s.view.value === 'tag' && s.currentTag.value ? `tag:${s.currentTag.value.id}` : `dir:${s.joinPath(s.notesRoot.value, s.currentFolder.value)}`);
export async function refreshNotes({ head = false } = {}) {
  const generation = ++listGeneration;
  const key = listingKey();
  listed = null;
  s.notesLoading.value = true;
  try {
    let items;
    if (s.view.value === 'tag' && s.currentTag.value) items = await cmd.getNotesByTag(s.currentTag.value.id);
    else {
      const dir = s.joinPath(s.notesRoot.value, s.currentFolder.value);
      if (head && !s.notes.value.length) {
        const first = await cmd.listNotesHead(dir, HEAD_ROWS);
        if (generation !== listGeneration) return;
        if (first.length) {
          s.notes.value = first;
          s.notesPartial.value = true;
        }
      }
      items = await cmd.listNotes(dir);
      // Before the first scan has indexed a folder, the files on disk are listed.
      if (!items.length) items = await cmd.listNotesFast(dir);
    }
    if (generation !== listGeneration) return;
    followIds(items);
    s.notes.value = items;
    s.notesError.value = '';
    listed = key;
  } catch (e) {
    if (generation === listGeneration) s.notesError.value = errorText(e);
  } finally {
    if (generation === listGeneration) {
      s.notesLoading.value = false;
      s.notesPartial.value = false;
    }
  }
}

export async function refreshTags() {
  try {
    const [tags, counts] = await Promise.all([cmd.getTags(), cmd.getTagNoteCounts().catch(() => [])]);
    s.tags.value = tags;
    s.tagCounts.value = countsById(counts);
    refreshNoteTags();
  } catch (e) {
    s.tags.value = [];
  }
}

export function showFolder(rel) {
  s.view.value = 'notes';
  s.currentTag.value = null;
  s.currentFolder.value = rel;
  if (listed !== listingKey()) refreshNotes();
}

export function showTag(tag) {
  s.view.value = 'tag';
  s.currentTag.value = tag;
  refreshNotes();
}

// ---- notes ----

let openGeneration = 0;
export async function openNote(item) {
  const path = item.file_path;
  if (s.current.value?.path === path) return;
  const generation = ++openGeneration;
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
  if (generation !== openGeneration) return;
  if (text === null) {
    s.current.value = { path, id: item.id, title: item.title, readOnly: true, error };
    loadEditor('', true);
    s.previewText.value = '';
    return;
  }
  known.set(path, text);
  s.current.value = { path, id: item.id, title: item.title, readOnly: false };
  s.saveState.value = { state: queue.isStopped(path) ? 'stopped' : 'idle', error: '' };
  loadEditor(text, false);
  s.previewText.value = text;
}

// Changes made in one task (one editor transaction) are journalled together
// before the task ends, so a lost web process loses nothing that was painted.
let journalPending = null;
function journalChange(path, text) {
  if (journalPending?.path === path) {
    journalPending.values.push(text);
    return;
  }
  if (journalPending) flushJournal();
  journalPending = { path, values: [text] };
  queueMicrotask(flushJournal);
}
function flushJournal() {
  const j = journalPending;
  journalPending = null;
  if (j) journal.record(j.path, baseHash(j.path), j.values).catch(() => {});
}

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
  journalChange(path, text);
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

// Each save makes the watcher report a library change: while the user types
// the refresh waits for a pause of 1.2 s.
const libraryGate = createTypingGate(1200);

// ---- library refresh: only the rows a batch changed ----
// The paths reported since the last refresh; `all` once a batch came without them.
let pendingChange = { paths: new Set(), all: false };
function noteChange(change) {
  const paths = change?.paths;
  if (!Array.isArray(paths)) pendingChange.all = true;
  else for (const p of paths) pendingChange.paths.add(p);
}

// Reads again the listed rows of the changed notes; false when the list has to be read whole.
async function refreshRows(paths) {
  const generation = listGeneration;
  const under = s.view.value === 'tag' ? null : `${s.joinPath(s.notesRoot.value, s.currentFolder.value).replace(/\/+$/, '')}/`;
  const plan = changedRows(s.notes.value, paths, under);
  if (!plan) return false;
  for (const at of plan.rows) {
    const path = s.notes.value[at]?.file_path;
    let meta;
    try {
      meta = await cmd.getNoteMeta(s.notes.value[at].id);
    } catch (e) {
      return false;
    }
    if (generation !== listGeneration) return true;
    const now = s.notes.value.findIndex((n) => n.file_path === path);
    if (now < 0 || meta.file_path !== path) return false;
    s.notes.value = withRow(s.notes.value, now, meta);
  }
  return true;
}

async function onLibraryChanged() {
  const change = pendingChange;
  pendingChange = { paths: new Set(), all: false };
  if (change.all || !(await refreshRows(change.paths))) {
    refreshNotes();
    refreshFolders();
  }
  await checkOutsideEdit();
}
// ---- end of library refresh ----

// Compares the open note with the disk: unchanged locally reloads quietly;
// local edits stop autosave and show both versions.
export async function checkOutsideEdit() {
  const cur = s.current.value;
  if (!cur || cur.readOnly || !known.has(cur.path) || s.conflict.value) return;
  let disk;
  try {
    disk = await cmd.readNote(cur.path);
  } catch (e) {
    return;
  }
  if (s.current.value?.path !== cur.path) return;
  const base = known.get(cur.path);
  if (disk === base) return;
  const mine = editor?.getText() ?? base;
  if (mine === disk) {
    known.set(cur.path, disk);
    return;
  }
  if (mine === base && !queue.hasUnsaved(cur.path)) {
    known.set(cur.path, disk);
    loadEditor(disk, false);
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
  known.set(c.path, c.disk);
  if (keepMine) {
    queue.schedule(c.path, c.mine, 0);
    await queue.flush(c.path).catch(() => {});
  } else {
    journal.clear(c.path).catch(() => {});
    if (s.current.value?.path === c.path) {
      loadEditor(c.disk, false);
      s.previewText.value = c.disk;
    }
    s.saveState.value = { state: 'idle', error: '' };
  }
}

async function restoreDrafts() {
  let drafts;
  try {
    drafts = await journal.all();
  } catch (e) {
    return;
  }
  for (const draft of drafts) {
    let disk = null;
    try {
      disk = await cmd.readNote(draft.path);
    } catch (e) {
      disk = null;
    }
    const plan = planDraft(draft, disk);
    if (plan === 'drop') {
      journal.clear(draft.path).catch(() => {});
    } else if (plan === 'save') {
      known.set(draft.path, disk);
      queue.schedule(draft.path, draft.text, 0);
      queue.flush(draft.path).then(
        () => s.notify(`已恢复未保存的修改：${titleOf(draft.path)}`),
        (e) => s.notify(`${titleOf(draft.path)}：${errorText(e)}`, 'error', 0),
      );
      if (s.current.value?.path === draft.path) loadEditor(draft.text, false);
    } else {
      known.set(draft.path, disk ?? '');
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
    editor?.focus();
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
    queue.discard(cur.path);
    journal.clear(cur.path).catch(() => {});
    s.current.value = null;
    loadEditor('', true);
    refreshNotes();
  } catch (e) {
    s.notify(errorText(e), 'error');
  }
}

// ---- search: one in flight, the latest query next ----

const searchRunner = createSearchRunner({
  run: (query) => cmd.searchNotes(query),
  scope: () => s.notesRoot.value,
  show: (hits) => {
    s.searchResults.value = hits;
    s.searchError.value = '';
  },
  showError: (e) => {
    s.searchError.value = errorText(e);
  },
  clear: () => {
    s.searchResults.value = [];
    s.searchError.value = '';
  },
});
export function search(query) {
  s.searchQuery.value = query;
  searchRunner.search(query);
}

// ---- leaving: saves are awaited before the window, the lock or the root goes ----

export async function closeWindow() {
  if (await flushAll()) cmd.windowCall('close').catch(() => {});
}

export async function quit() {
  await flushAll();
  cmd.processExit(0).catch(() => {});
}

export async function hideToTray() {
  if (await flushAll()) cmd.hideToTray().catch((e) => s.notify(errorText(e), 'error'));
}

export async function lockNow() {
  await flushAll();
  try {
    s.lockStatus.value = await cmd.appLockNow();
    if (s.lockStatus.value.locked) showLocked();
  } catch (e) {
    s.notify(errorText(e), 'error');
  }
}

function onLocked() {
  // The back end locked already: saves are refused until unlocked and stay queued.
  cmd.appLockStatus().then((st) => (s.lockStatus.value = st), () => {});
  showLocked();
}

// The note open when the lock came, opened again once unlocked.
let openBeforeLock = null;

function showLocked() {
  const cur = s.current.value;
  if (cur && !cur.loading) openBeforeLock = { file_path: cur.path, id: cur.id, title: cur.title };
  s.phase.value = 'locked';
  s.current.value = null;
  s.previewText.value = '';
  s.searchResults.value = [];
  document.documentElement.setAttribute('data-ql-app-lock', '');
}

export async function unlock(password, recoveryCode) {
  const action = recoveryCode ? { kind: 'recover', recoveryCode, newPassword: password } : { kind: 'unlock', password };
  const response = await cmd.appLockAuth(action);
  s.lockStatus.value = response.status;
  // Recovery replaced the code it used: the new one is shown this once.
  if (response.recoveryCode) s.notify(`密码已重设。新的恢复码（只显示这一次，请妥善保存）：${response.recoveryCode}`, 'info', 0);
  if (!response.status.locked) {
    document.documentElement.removeAttribute('data-ql-app-lock');
    s.phase.value = 'starting';
    await afterUnlock();
    await queue.flush().catch(() => {});
    const reopen = openBeforeLock;
    openBeforeLock = null;
    if (reopen && s.phase.value === 'ready' && !s.current.value) await openNote(reopen);
  }
  return response;
}

export async function switchRoot(rollback = false) {
  if (!(await flushAll())) return;
  try {
    const root = rollback ? await cmd.rollbackNotesRoot() : await cmd.pickNotesRoot();
    if (!root) return;
    s.current.value = null;
    loadEditor('', true);
    s.currentFolder.value = '';
    s.view.value = 'notes';
    s.phase.value = 'starting';
    known.clear();
    knownHashes.clear();
    forgetFolderState();
    await openLibrary();
    s.notify(`笔记目录：${s.notesRoot.value}`);
  } catch (e) {
    s.notify(errorText(e), 'error', 0);
  }
}

// What the page held about the previous notes folder: its search, the tag
// and conflict on show, an attachment handed to the import view, the note to
// reopen after a lock. (The note list's selection clears itself.)
function forgetFolderState() {
  searchRunner.search(''); // drops a search in flight
  s.searchQuery.value = '';
  s.searchResults.value = [];
  s.searchError.value = '';
  s.currentTag.value = null;
  s.conflict.value = null;
  s.documentSource.value = null;
  openBeforeLock = null;
}

// ---- idle lock ----

let lastActivity = Date.now();
for (const type of ['keydown', 'mousedown', 'mousemove', 'wheel', 'touchstart']) {
  window.addEventListener(type, () => (lastActivity = Date.now()), { passive: true, capture: true });
}
setInterval(() => {
  const st = s.lockStatus.value;
  const minutes = st?.options?.idleMinutes ?? 0;
  if (!st?.enabled || st.locked || minutes <= 0 || s.phase.value !== 'ready') return;
  if (Date.now() - lastActivity >= minutes * 60000) lockNow();
}, 15000);

// ---- renaming ----

// Renames the open note; saves wait first, and edits made meanwhile follow it.
// Resolves with an error text, or '' when done.
export async function renameCurrent(name) {
  const cur = s.current.value;
  if (!cur || cur.readOnly) return '';
  const checked = checkName(name, '笔记');
  if (checked.error) return checked.error;
  const target = `${cur.path.slice(0, cur.path.lastIndexOf('/'))}/${checked.name}.md`;
  if (target === cur.path) return '';
  if (!(await flushAll())) return '请先保存笔记';
  const base = known.get(cur.path);
  // The answer is the moved note's text, which the title may have changed.
  let moved;
  try {
    moved = await cmd.renameNote(cur.path, target, checked.name);
  } catch (e) {
    return errorText(e);
  }
  const newPath = target;
  const mine = editor?.getText() ?? base;
  queue.discard(cur.path);
  known.delete(cur.path);
  journal.clear(cur.path).catch(() => {});
  let disk = typeof moved === 'string' ? moved : base;
  try {
    disk = await cmd.readNote(newPath);
  } catch (e) {
    // The listing refresh below shows what happened.
  }
  known.set(newPath, disk);
  if (s.current.value?.path === cur.path) {
    s.current.value = { ...s.current.value, path: newPath, title: checked.name };
    if (mine === base || mine === disk) {
      loadEditor(disk, false);
      s.previewText.value = disk;
    } else {
      queue.schedule(newPath, mine);
    }
  }
  refreshNotes();
  return '';
}

// Renames a folder (relative to the root) in place; open notes inside it follow.
export async function renameFolder(rel, name) {
  const checked = checkName(name, '文件夹');
  if (checked.error) return checked.error;
  const parent = rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '';
  const targetRel = parent ? `${parent}/${checked.name}` : checked.name;
  if (targetRel === rel) return '';
  if (!(await flushAll())) return '请先保存笔记';
  const root = s.notesRoot.value;
  const oldPrefix = `${s.joinPath(root, rel)}/`;
  try {
    await cmd.renameDirectory(s.joinPath(root, rel), s.joinPath(root, targetRel));
  } catch (e) {
    return errorText(e);
  }
  const cur = s.current.value;
  if (cur?.path.startsWith(oldPrefix)) {
    const newPath = `${s.joinPath(root, targetRel)}/${cur.path.slice(oldPrefix.length)}`;
    const mine = editor?.getText();
    known.set(newPath, known.get(cur.path));
    known.delete(cur.path);
    queue.discard(cur.path);
    journal.clear(cur.path).catch(() => {});
    s.current.value = { ...cur, path: newPath };
    if (mine !== undefined && mine !== known.get(newPath)) queue.schedule(newPath, mine);
  }
  const cf = s.currentFolder.value;
  if (cf === rel || cf.startsWith(`${rel}/`)) s.currentFolder.value = targetRel + cf.slice(rel.length);
  await refreshFolders();
  refreshNotes();
  return '';
}

// ---- library: notes moved, copied or trashed by the bulk actions and properties ----

const RECENT = 'ql-recent-notes';
function rememberRecent(id) {
  if (!id || String(id).startsWith('disk-')) return;
  try {
    localStorage.setItem(RECENT, JSON.stringify(pushRecent(recentNoteIds(), id)));
  } catch {}
}
export function recentNoteIds() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENT) || '[]');
    return Array.isArray(list) ? list.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

// The open note went to the trash or away: it is closed, nothing of it is saved again.
export function forgetNote(path) {
  queue.discard(path);
  known.delete(path);
  journal.clear(path).catch(() => {});
  if (s.current.value?.path === path) {
    s.current.value = null;
    loadEditor('', true);
    s.previewText.value = '';
  }
}

// The open note listed from disk before it was indexed takes its index id.
function followIds(items) {
  const cur = s.current.value;
  if (!cur || !String(cur.id).startsWith('disk-')) return;
  const found = items.find((n) => n.file_path === cur.path);
  if (found && found.id !== cur.id) s.current.value = { ...cur, id: found.id };
}

// [from, to] pairs of moved notes: the open one follows its file.
export function followMoves(pairs) {
  const cur = s.current.value;
  for (const [from, to] of pairs) {
    if (!to || from === to) continue;
    if (known.has(from)) {
      known.set(to, known.get(from));
      known.delete(from);
    }
    if (cur?.path === from) s.current.value = { ...cur, path: to };
  }
}

// Replaces a link target in the open note's text (after an attachment was
// renamed) and saves the result like any edit.
export function replaceInOpenNote(path, from, to) {
  const cur = s.current.value;
  if (!cur || cur.path !== path || cur.readOnly || !editor) return false;
  const text = editor.getText();
  const encode = (p) => p.split('/').map(encodeURIComponent).join('/');
  let next = text.split(`(${from})`).join(`(${encode(to)})`).split(`(${encode(from)})`).join(`(${encode(to)})`)
    .split(`(<${from}>)`).join(`(<${to}>)`).split(`"${from}"`).join(`"${to}"`);
  if (next === text) return false;
  loadEditor(next, false);
  s.previewText.value = next;
  queue.schedule(path, next, 0);
  journal.put(path, baseHash(path), next).catch(() => {});
  return true;
}

// Text inserted at the cursor of the open note, saved like typing.
export function insertInOpenNote(path, text) {
  const cur = s.current.value;
  if (!cur || cur.path !== path || cur.readOnly || !editor?.view) return false;
  const view = editor.view;
  const at = view.state.selection.main.head;
  view.dispatch({ changes: { from: at, insert: text }, selection: { anchor: at + text.length } });
  view.focus();
  return true;
}

// The open note's text as the editor holds it, or null for another note.
export function editorText(path) {
  const cur = s.current.value;
  return cur && cur.path === path && !cur.readOnly && editor ? editor.getText() : null;
}

// ---- AI assistant: an accepted proposal is one edit of the open note ----

// The open note's text as the editor holds it, or null when `path` is not open.
export function openNoteText(path) {
  const cur = s.current.value;
  if (!cur || cur.path !== path || cur.readOnly || cur.loading || !editor) return null;
  return editor.getText();
}

// Replaces the open note's text through the editor, so the save queue writes
// it like any edit and Ctrl+Z takes it back; '' when done, else the reason.
export function replaceOpenNote(path, text) {
  if (openNoteText(path) === null) return '笔记已关闭或为只读，未应用修改';
  if (s.conflict.value?.path === path) return HOLD;
  editor.replaceAll(text);
  saveNow();
  editor.focus();
  return '';
}

// ---- capture: a note handed over by a clip, a link or the command line ----
// Shows the note's folder and opens the note; an id the list does not know
// yet is left to the list (the index watcher reports it moments later).
export async function openNoteAt(path, title) {
  const rel = s.relativeTo(s.notesRoot.value, path);
  s.view.value = 'notes';
  s.currentTag.value = null;
  s.currentFolder.value = rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '';
  await Promise.all([refreshNotes(), refreshFolders()]);
  const item = s.notes.value.find((n) => n.file_path === path) ?? { file_path: path, id: null, title: title ?? '' };
  await openNote(item);
}

export function showSearch(query) {
  s.view.value = 'search';
  search(query ?? '');
}
// ---- end of capture ----

// Leaving: saves are awaited before the window, the lock or the notes folder goes.
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../store.js';
import { editorHost, queue, texts } from './session.js';
import { flushAll, openNote } from './notes.js';
import { afterUnlock, openLibrary } from './startup.js';
import { forgetSearch } from './search.js';

// The note open when the lock came, opened again once unlocked.
const lockState = { openBefore: null };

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

export function onLocked() {
  // The back end locked already: saves are refused until unlocked and stay queued.
  cmd.appLockStatus().then((st) => (s.lockStatus.value = st), () => {});
  showLocked();
}

export function showLocked() {
  const cur = s.current.value;
  if (cur && !cur.loading) lockState.openBefore = { file_path: cur.path, id: cur.id, title: cur.title };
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
    const reopen = lockState.openBefore;
    lockState.openBefore = null;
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
    editorHost.load('', true);
    s.currentFolder.value = '';
    s.view.value = 'notes';
    s.phase.value = 'starting';
    texts.clear();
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
  forgetSearch();
  s.currentTag.value = null;
  s.conflict.value = null;
  s.documentSource.value = null;
  lockState.openBefore = null;
}

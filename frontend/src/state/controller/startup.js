// Start-up: the lock first, then the database, the notes folder and its listing.
import * as cmd from '../../bridge/commands.js';
import { errorText, listen } from '../../bridge/client.js';
import * as s from '../store.js';
import { drafts, libraryGate, queue } from './session.js';
import { refreshFolders, refreshNotes, refreshTags } from './listing.js';
import { noteChange, onLibraryChanged } from './library_refresh.js';
import { checkOutsideEdit, restoreDrafts } from './notes.js';
import { lockNow, onLocked, quit, showLocked } from './leaving.js';
import { startIdleLock } from './idle_lock.js';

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
  startIdleLock();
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

export async function afterUnlock() {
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

export async function openLibrary() {
  try {
    s.notesRoot.value = await cmd.activateNotesRoot();
  } catch (e) {
    s.startup.value = { ready: false, code: 'notes_root', message: errorText(e) };
    s.phase.value = 'failed';
    return;
  }
  drafts.openRoot(s.notesRoot.value);
  s.phase.value = 'ready';
  document.documentElement.removeAttribute('data-startup-code');
  await Promise.all([refreshFolders(), refreshNotes({ head: true }), refreshTags()]);
  restoreDrafts();
  const root = s.notesRoot.value;
  cmd.startIndexWatcher(root).catch((e) => s.notify(errorText(e), 'error'));
  cmd.startScanAndIndex(root).catch((e) => s.notify(errorText(e), 'error'));
}

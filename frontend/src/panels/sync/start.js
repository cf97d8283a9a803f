// Run once the library is open: follows the round events for the glance and
// restarts the watcher of the configured target, as the back end expects of
// the page (a watcher lives only as long as the process).
import { errorText } from '../../bridge/client.js';
import { glanceOf } from './model.js';
import { applyWatcher, forgetLists, lastResult, refreshStatus, running, settings, status, watching } from './state.js';
import { effect } from '@preact/signals';

let listening = false;

export async function start(ctx) {
  if (!listening) {
    listening = true;
    ctx.listen('quillora-sync-started', () => { running.value = true; });
    ctx.listen('quillora-sync-finished', (result) => {
      running.value = false;
      lastResult.value = result;
      refreshStatus(ctx.notesRoot()).catch(() => {});
      // A round may bring notes, folders, tags (their files) and a new text of the open note.
      if (result) ctx.refreshLibrary();
    });
    // Saving or clearing a token and a reset stop the watcher in the back end;
    // the page starts it again when the person wants one.
    ctx.listen('quillora-sync-config-changed', () => {
      watching.value = false;
      if (settings.value.watch) applyWatcher(ctx.notesRoot()).catch(() => {});
    });
    // Set only when it changes: each new glance draws the sidebar again, and
    // the status is read again on every opening of the panel.
    let shown;
    effect(() => {
      const g = glanceOf({ running: running.value, status: status.value, lastResult: lastResult.value, watching: watching.value });
      const key = g ? `${g.kind} ${g.text}` : '';
      if (key === shown) return;
      shown = key;
      ctx.setGlance(g?.text, g?.kind);
    });
  }
  forgetLists();
  refreshStatus(ctx.notesRoot()).catch(() => {});
  if (settings.value.watch) {
    try {
      await applyWatcher(ctx.notesRoot());
    } catch (e) {
      ctx.notify(`自动同步未能启动：${errorText(e)}`, 'error');
    }
  }
}

// The graph view's answers and its worker, started as soon as the view is
// chosen: the worker loads and the answers travel while the view's code loads.
// Each answer goes to the worker as it arrives, so the page does nothing with
// them but pass the text on.
import { effect, untracked } from '@preact/signals';
import * as cmd from '../bridge/commands.js';
import * as s from '../state/store.js';

let pending = null;

// The listing is read too unless the list shown is the whole library's, whose
// ids and titles go to the worker.
function start() {
  const listed = s.currentFolder.value === '' && !s.currentTag.value && !s.notesPartial.value && s.notes.value.length ? s.notes.value : null;
  const worker = new Worker(__GRAPH_WORKER_URL__, { type: 'module' });
  // In a task of its own, out of the one that shows the view.
  if (listed) setTimeout(() => {
    const ids = new Array(listed.length), titles = new Array(listed.length);
    for (let i = 0; i < listed.length; i++) { ids[i] = listed[i].id; titles[i] = listed[i].title; }
    worker.postMessage({ type: 'notes', ids, titles });
  }, 0);
  const pass = (type) => (reply) => { worker.postMessage({ type, reply }); };
  const replies = Promise.all([listed ? null : cmd.listNotesText(s.notesRoot.value).then(pass('list')), cmd.getAllLinksText().then(pass('links'))]);
  replies.catch(() => {}); // taken, and reported, by the view
  return { worker, listed, replies };
}

// Starts a read each time the view becomes the graph; one the view never took is dropped.
export function readGraphWhenShown() {
  // The view's code, fetched once the page has started, so that opening it waits for no script.
  setTimeout(() => import('../views/graph/Graph.jsx').catch(() => {}), 3000);
  return effect(() => {
    if (s.view.value !== 'graph') {
      pending?.worker.terminate();
      pending = null;
    } else if (!pending) pending = untracked(start);
  });
}

// The read started for this opening of the view, or a new one; its worker is the caller's.
export function takeGraphRead() {
  const read = pending ?? untracked(start);
  pending = null;
  return read;
}

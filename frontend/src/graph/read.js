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
  // Two strings joined by NUL (when every id and title is a string without
  // one) are copied to the worker in a fraction of the time 21,000 strings take.
  if (listed) setTimeout(() => {
    const count = listed.length, ids = new Array(count), titles = new Array(count);
    let joinable = true;
    for (let i = 0; i < count; i++) {
      ids[i] = listed[i].id;
      titles[i] = listed[i].title;
      if (joinable && !(typeof ids[i] === 'string' && typeof titles[i] === 'string' && !ids[i].includes('\0') && !titles[i].includes('\0'))) joinable = false;
    }
    worker.postMessage(joinable ? { type: 'notes', count, ids: ids.join('\0'), titles: titles.join('\0') } : { type: 'notes', count, ids, titles });
  }, 0);
  // A fetched answer's bytes are moved, not copied, and decoded by the worker.
  const pass = (type) => (reply) => { worker.postMessage({ type, reply }, reply instanceof ArrayBuffer ? [reply] : []); };
  const replies = Promise.all([listed ? null : cmd.listNotesBytes(s.notesRoot.value).then(pass('list')), cmd.getAllLinksBytes().then(pass('links'))]);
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

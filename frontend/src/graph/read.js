// The graph view's answers, asked for as soon as the view is chosen: they are
// on their way while the view's code and its worker load.
import { effect, untracked } from '@preact/signals';
import * as cmd from '../bridge/commands.js';
import * as s from '../state/store.js';

let pending = null;

// The listing is read too unless the list shown is the whole library's.
function start() {
  const listed = s.currentFolder.value === '' && !s.currentTag.value && !s.notesPartial.value && s.notes.value.length ? s.notes.value : null;
  const replies = Promise.all([listed ? null : cmd.listNotesText(s.notesRoot.value), cmd.getAllLinksText()]);
  replies.catch(() => {}); // taken, and reported, by the view
  return { listed, replies };
}

// Starts a read each time the view becomes the graph.
export function readGraphWhenShown() {
  return effect(() => {
    if (s.view.value !== 'graph') pending = null;
    else if (!pending) pending = untracked(start);
  });
}

// The read started for this opening of the view, or a new one.
export function takeGraphRead() {
  const read = pending ?? untracked(start);
  pending = null;
  return read;
}

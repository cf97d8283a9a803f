// Search: one in flight, the latest query next.
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../store.js';
import { createSearchRunner } from '../search_runner.js';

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

export function showSearch(query) {
  s.view.value = 'search';
  search(query ?? '');
}

// The previous notes folder's search is not shown again (an answer still on
// its way is dropped by the runner, whose scope is the root).
export function forgetSearch() {
  s.searchQuery.value = '';
  s.searchResults.value = [];
  s.searchError.value = '';
}

// Search as you type: one search in flight at a time; the keys typed
// meanwhile leave only their latest query to run next. An answer is shown
// only while its query is still the box's latest and the scope (the notes
// library) is the one it ran in: a newer key, a cleared box or a switched
// library drops it, so an older answer never replaces a newer one.
export function createSearchRunner({ run, show, showError, clear, scope = () => null }) {
  let latest = 0; // counts every query given
  let running = false;
  let next = null; // { query, id }

  async function pump() {
    running = true;
    while (next !== null) {
      const job = next;
      next = null;
      const at = scope();
      const current = () => job.id === latest && at === scope();
      try {
        const hits = await run(job.query);
        if (current()) show(hits);
      } catch (e) {
        if (current()) showError(e);
      }
    }
    running = false;
  }

  return {
    search(query) {
      latest += 1;
      if (query.trim() === '') {
        next = null;
        clear();
        return;
      }
      next = { query, id: latest };
      if (!running) pump();
    },
  };
}

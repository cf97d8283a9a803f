// Texts of one note changed in one task (one editor transaction) go to the
// draft journal together at the end of the task; a change of another note
// sends what was gathered first.
export function createJournalBatch(record, defer = queueMicrotask) {
  let pending = null; // {path, values}

  function flush() {
    const batch = pending;
    pending = null;
    if (batch) record(batch.path, batch.values);
  }

  return {
    add(path, text) {
      if (pending?.path === path) {
        pending.values.push(text);
        return;
      }
      if (pending) flush();
      pending = { path, values: [text] };
      defer(flush);
    },
    flush,
  };
}

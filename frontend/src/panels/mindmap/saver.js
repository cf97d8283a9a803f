// Saves of one map file the way the page saves notes: at most one write in
// flight, and the text given last is the one that ends up on disk.
export function createSaver(write, onState) {
  let pending = null;
  let flying = null;
  async function loop() {
    while (pending !== null) {
      const text = pending;
      pending = null;
      onState({ state: 'saving' });
      try {
        await write(text);
        if (pending === null) onState({ state: 'saved' });
      } catch (e) {
        onState({ state: 'failed', error: e });
        if (pending === null) pending = text; // kept for the next try
        break;
      }
    }
    flying = null;
  }
  return {
    save(text) {
      pending = text;
      if (!flying) flying = loop();
      return flying;
    },
    // Resolves once everything given so far was written (or failed).
    flush() { return flying ?? Promise.resolve(); },
    retry() { if (pending !== null && !flying) flying = loop(); return flying ?? Promise.resolve(); },
  };
}

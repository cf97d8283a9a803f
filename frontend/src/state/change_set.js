// The note paths the library events reported since the last refresh; `all`
// once an event came without paths.
export function createChangeSet() {
  let paths = new Set();
  let all = false;
  return {
    add(change) {
      const list = change?.paths;
      if (!Array.isArray(list)) all = true;
      else for (const p of list) paths.add(p);
    },
    // What was gathered, and a fresh start.
    take() {
      const taken = { paths, all };
      paths = new Set();
      all = false;
      return taken;
    },
  };
}

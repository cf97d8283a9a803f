// Search snippets hold the note's unescaped text around "<mark>"/"</mark>":
// split on the markers into runs that become text nodes, never markup.
export function splitSnippet(snippet) {
  const runs = [];
  let marked = false;
  let rest = String(snippet ?? '');
  while (rest.length) {
    const marker = marked ? '</mark>' : '<mark>';
    const at = rest.indexOf(marker);
    const text = at < 0 ? rest : rest.slice(0, at);
    if (text) {
      const last = runs[runs.length - 1];
      if (last && last.mark === marked) last.text += text;
      else runs.push({ text, mark: marked });
    }
    if (at < 0) break;
    rest = rest.slice(at + marker.length);
    marked = !marked;
  }
  return runs;
}

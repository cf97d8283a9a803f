// Search snippets hold the note's unescaped text around "<mark>"/"</mark>":
// split on the markers into runs that become text nodes, never markup. A
// snippet without markers (the CJK search gives none) has the query's words
// marked where they occur, letter case ignored.
export function splitSnippet(snippet, query = '') {
  const text = String(snippet ?? '');
  if (!text.includes('<mark>')) return markWords(text, query);
  return splitMarkers(text);
}

function markWords(text, query) {
  const words = String(query ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return text ? [{ text, mark: false }] : [];
  const lower = text.toLowerCase();
  const runs = [];
  const push = (t, mark) => {
    if (!t) return;
    const last = runs[runs.length - 1];
    if (last && last.mark === mark) last.text += t;
    else runs.push({ text: t, mark });
  };
  let at = 0;
  while (at < text.length) {
    let best = -1;
    let len = 0;
    for (const w of words) {
      const i = lower.indexOf(w, at);
      if (i >= 0 && (best < 0 || i < best || (i === best && w.length > len))) { best = i; len = w.length; }
    }
    // Lower-casing may change lengths outside ASCII: then nothing more is marked.
    if (best < 0 || lower.length !== text.length) break;
    push(text.slice(at, best), false);
    push(text.slice(best, best + len), true);
    at = best + len;
  }
  push(text.slice(at), false);
  return runs;
}

function splitMarkers(snippet) {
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

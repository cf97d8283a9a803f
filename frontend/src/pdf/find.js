// Where a query falls on a PDF page: boxes in the page's own units over the
// text items the matches cover. Items are the text layer's runs
// ({str, transform: [a, b, c, d, e, f], width, hasEOL}); the page's text is
// their strings joined, an end of line after each run that has one, so a
// match may span runs. Case is ignored.
export function matchBoxes(items, query) {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const runs = [];
  let text = '';
  for (const item of items) {
    const str = (item.str ?? '').toLowerCase();
    runs.push({ item, from: text.length, to: text.length + str.length, len: str.length });
    text += str + (item.hasEOL ? '\n' : '');
  }
  const boxes = [];
  for (let at = text.indexOf(q); at >= 0; at = text.indexOf(q, at + q.length)) {
    const end = at + q.length;
    const match = [];
    for (const run of runs) {
      if (run.to <= at || run.from >= end || !run.len) continue;
      const [, , c, d, e, f] = run.item.transform;
      const size = Math.hypot(c, d) || run.item.height || 10;
      const x0 = e + (run.item.width * (Math.max(at, run.from) - run.from)) / run.len;
      const x1 = e + (run.item.width * (Math.min(end, run.to) - run.from)) / run.len;
      match.push([x0, f - 0.25 * size, x1, f + 0.9 * size]);
    }
    if (match.length) boxes.push(match);
  }
  return boxes;
}

// An editor update as edits of the text it started from: a flat list of
// (from, to, inserted) in that text's own positions, ascending. The editor
// counts a line break as one position; under a CR LF separator the text has
// two, and the inserted text is joined with the separator as sliceDoc() does.
export function editsOf(changes, startDoc, lineBreak) {
  const extra = lineBreak.length - 1;
  const at = extra ? (pos) => pos + (startDoc.lineAt(pos).number - 1) * extra : (pos) => pos;
  const out = [];
  changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    out.push(at(fromA), at(toA), inserted.sliceString(0, inserted.length, lineBreak));
  });
  return out;
}

// The text after one list of edits.
export function applyEdits(text, edits) {
  if (!edits.length) return text;
  const parts = [];
  let pos = 0;
  for (let i = 0; i < edits.length; i += 3) {
    parts.push(text.slice(pos, edits[i]), edits[i + 2]);
    pos = edits[i + 1];
  }
  parts.push(text.slice(pos));
  return parts.join('');
}

// The characters a list of edits carries.
export function editsSize(edits) {
  let n = 0;
  for (let i = 0; i < edits.length; i += 3) n += edits[i + 2].length;
  return n;
}

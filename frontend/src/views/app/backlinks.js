// get_backlinks answers one entry per stored link, newest first; the note's
// footer lists each linking note once, where its newest link puts it, with
// the number of its links.
export function backlinkSources(links) {
  const bySource = new Map();
  for (const l of links) {
    const seen = bySource.get(l.source_note_id);
    if (seen) seen.count++;
    else bySource.set(l.source_note_id, { id: l.source_note_id, title: l.source_title, path: l.source_file_path, count: 1 });
  }
  return [...bySource.values()];
}

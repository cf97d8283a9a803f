// Pure helpers of the library views: tag counts, list selection, the table
// view's request and the tasks of a note. No DOM, no signals.

// get_tag_note_counts answers [[tagId, count], …]; the sidebar reads it by id.
export function countsById(answer) {
  if (!answer) return {};
  if (!Array.isArray(answer)) return { ...answer };
  const out = {};
  for (const [id, count] of answer) out[id] = count;
  return out;
}

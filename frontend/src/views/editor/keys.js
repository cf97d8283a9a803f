// The keys the window owns: Alt+↑ and Alt+↓ step to the previous and next
// note, so the editor's bindings for them (moving a line) are left out and a
// step never edits the note it leaves. Kept free of the editor's modules: the
// page's entry reads it.
export const WINDOW_KEYS = new Set(['Alt-ArrowUp', 'Alt-ArrowDown']);

export function withoutWindowKeys(bindings) {
  return bindings.filter((b) => !WINDOW_KEYS.has(b.key) && !WINDOW_KEYS.has(b.linux ?? ''));
}

// The step a key event asks for: 1 for the next note, -1 for the previous, else 0.
export function noteStep(e) {
  if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return 0;
  return e.key === 'ArrowDown' ? 1 : e.key === 'ArrowUp' ? -1 : 0;
}

// A note or folder name as typed: {name} trimmed, or {error} with the text that refuses it.
export function checkName(name, what) {
  const clean = name.trim();
  if (!clean) return { error: `${what}名称不能为空` };
  if (/[/\\]/.test(clean)) return { error: `${what}名称不能包含 / 或 \\` };
  if (clean === '.' || clean === '..') return { error: `${what}名称无效` };
  return { name: clean };
}

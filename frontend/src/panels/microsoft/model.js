// Pure logic of the OneNote and Microsoft 365 panel.

export const M365_KINDS = [['mail', '邮件'], ['contacts', '联系人'], ['calendar', '日历'], ['tasks', '待办']];

// The library answer as notebooks with their sections; sections whose
// notebook is not listed go under a notebook of their own name.
export function notebookTree(library) {
  const out = [];
  for (const entry of Array.isArray(library) ? library : []) {
    const nb = entry?.notebook;
    if (!nb?.id) continue;
    out.push({ id: nb.id, name: nb.displayName || '（未命名笔记本）', sections: (entry.sections ?? []).map((s) => ({ id: s.id, name: s.displayName || '（未命名分区）' })) });
  }
  return out;
}

// Checking a notebook checks or clears all its sections.
export function toggleNotebook(selected, notebook) {
  const next = new Set(selected);
  const all = notebook.sections.every((s) => next.has(s.id));
  for (const s of notebook.sections) (all ? next.delete(s.id) : next.add(s.id));
  return next;
}

// "导入 3 篇，跳过 1 篇，附件 2 个，失败 1 项".
export function summaryText(s) {
  if (!s) return '';
  const parts = [`导入 ${s.imported} 篇`];
  if (s.skipped) parts.push(`跳过 ${s.skipped} 篇`);
  if (s.copiedAttachments) parts.push(`附件 ${s.copiedAttachments} 个`);
  if (s.failed?.length) parts.push(`失败 ${s.failed.length} 项`);
  return `${parts.join('，')}（共 ${s.scanned} 项）`;
}

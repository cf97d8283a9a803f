// The line above the search results: every hit the list shows is counted,
// notes and text recognised in their attachments alike.
export function resultCountText(query, noteHits, attachmentHits) {
  if (!query.trim()) return '输入关键词开始搜索';
  return `${noteHits + attachmentHits} 条结果`;
}

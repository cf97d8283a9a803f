// Pure logic of the WeChat panel: how a preview and inbox items are shown,
// and the note an item of the collection server becomes.

export const DEFAULT_CHAT_FOLDER = '微信聊天';
export const DEFAULT_INBOX_FOLDER = '微信收集';

export function spanText(start, end) {
  if (!start && !end) return '没有可识别的消息时间';
  if (!end || start === end) return start ?? end;
  return `${start} 至 ${end}`;
}

export function bytesText(n) {
  if (!Number.isFinite(n) || n < 0) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// A collection-server address as the back end expects it: trimmed, no
// trailing "/"; "" when it is not an https address.
export function serverAddress(text) {
  const t = String(text ?? '').trim().replace(/\/+$/, '');
  return /^https:\/\/[^/\s]+/i.test(t) ? t : '';
}

const IMAGE = /^image\//i;
const linkTarget = (rel) => rel.split('/').map(encodeURIComponent).join('/');

// The note of a pulled item: its title (the item's, else its address), the
// folder it goes to (the item's target folder, else the default) and its
// Markdown, with the saved attachments linked (images shown).
export function inboxNote(item, saved = []) {
  const title = (item.title ?? '').trim() || (item.url ?? '').trim() || '微信收集';
  const lines = [`# ${title}`, ''];
  if (item.url) lines.push(`> 来源: ${item.url}`);
  if (item.receivedAt) lines.push(`> 收到时间: ${item.receivedAt}`);
  if (item.tags?.length) lines.push(`> 标签: ${item.tags.map((t) => `#${t}`).join(' ')}`);
  lines.push('');
  if (item.description) lines.push(item.description, '');
  if (item.content) lines.push(item.content, '');
  for (const a of saved) {
    const label = a.fileName.replace(/[[\]]/g, '');
    lines.push(IMAGE.test(a.contentType) ? `![${label}](${linkTarget(a.rel)})` : `[${label}](${linkTarget(a.rel)})`, '');
  }
  const folder = (item.targetFolder ?? '').trim().replace(/^\/+|\/+$/g, '') || DEFAULT_INBOX_FOLDER;
  return { title: title.replace(/[\\/:*?"<>|\r\n]/g, '_').slice(0, 80), folder, content: lines.join('\n') };
}

export const KIND_TEXT = { link: '链接', text: '文字', image: '图片', file: '文件' };

// Pure logic of the AI panel and the assistant: how a result becomes the
// note's new text, the state of one streamed answer, and the stored form of
// a conversation.
import { lineSeparatorFor } from '../../save/line_endings.js';

export const ACTIONS = [
  { id: 'summarize', label: '生成摘要', running: '正在生成摘要…' },
  { id: 'improve', label: '润色改写', running: '正在润色…' },
  { id: 'translate', label: '翻译', running: '正在翻译…' },
  { id: 'tags', label: '提取标签', running: '正在提取标签…' },
  { id: 'organize', label: '整理笔记', running: '正在整理…' },
];

export const LANGUAGES = ['英文', '中文', '日文', '韩文', '法文', '德文'];

export const SCENARIOS = [
  ['general', '知识笔记'], ['tasks', '待办清单'], ['daily', '日记复盘'],
  ['writing', '写作提纲'], ['study', '学习笔记'], ['meeting', '会议纪要'],
];

// The summary goes below the note's first heading (and the blank line after
// it), or at the top when the note does not begin with one.
function withSummary(text, summary) {
  const block = `## 摘要\n\n${summary.trim()}\n\n`;
  const m = /^#[ \t][^\n]*\n(?:[ \t]*\n)?/.exec(text);
  if (!m) return block + text;
  const head = /\n[ \t]*\n$/.test(m[0]) ? m[0] : `${m[0]}\n`;
  return head + block + text.slice(m[0].length);
}

// The note's new text from the text the result was made of and the result;
// line breaks follow the note's own.
export function composeProposal(action, base, result) {
  const lf = base.replace(/\r\n/g, '\n');
  let next;
  if (action === 'summarize') next = withSummary(lf, result);
  else next = result.endsWith('\n') || !lf.endsWith('\n') ? result : `${result}\n`;
  next = next.replace(/\r\n/g, '\n');
  return lineSeparatorFor(base) === '\r\n' ? next.replace(/\n/g, '\r\n') : next;
}

// Whether an action replaces the whole note: it is then refused once the
// note has changed since the text was sent.
export const replacesNote = (action) => action === 'improve' || action === 'translate' || action === 'organize';

// ---- one streamed answer ----
// status: streaming | done | stopped | error. Once it is not streaming, every
// later event is ignored: a stopped answer keeps what had arrived.
export function startAnswer() {
  return { text: '', status: 'streaming', error: '' };
}

export function answerStep(a, event) {
  if (a.status !== 'streaming') return a;
  switch (event.type) {
    case 'chunk': return { ...a, text: a.text + event.text };
    case 'done': return { ...a, text: event.text, status: 'done' };
    case 'error': return { ...a, status: 'error', error: event.text };
    case 'stop': return { ...a, status: 'stopped' };
    default: return a;
  }
}

// ---- conversations ----
// Stored as the JSON text of [{role, content, stopped?}]; the back end keeps it unread.
export function encodeMessages(messages) {
  return JSON.stringify(messages.map((m) => (m.stopped ? { role: m.role, content: m.content, stopped: true } : { role: m.role, content: m.content })));
}

export const UNREADABLE = '无法读取此对话的内容';
export function decodeMessages(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw UNREADABLE;
  }
  if (!Array.isArray(value) || !value.every((m) => m && typeof m.role === 'string' && typeof m.content === 'string')) {
    throw UNREADABLE;
  }
  return value.map((m) => (m.stopped ? { role: m.role, content: m.content, stopped: true } : { role: m.role, content: m.content }));
}

export function conversationTitle(messages, max = 24) {
  const first = messages.find((m) => m.role === 'user')?.content.replace(/\s+/g, ' ').trim() ?? '';
  if (!first) return '新对话';
  const chars = [...first];
  return chars.length > max ? `${chars.slice(0, max).join('')}…` : first;
}

// What goes to the service: the user's turns and the answers that carry text.
export function chatPayload(messages) {
  return messages.filter((m) => (m.role === 'user' || m.role === 'assistant') && m.content !== '')
    .map((m) => ({ role: m.role, content: m.content }));
}

// The chat: one streamed answer at a time. The answer grows with the stream
// events; "停止" ends it on screen at once, keeps what arrived, ignores the
// call's later events and result, and ends the call in the back end (its
// stopKey). Because the events name no call, a new streamed question waits
// until a stopped streamed call has ended, which the stop makes at once.
// Conversations are saved after each answer and can be reopened or deleted.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText, listen } from '../../bridge/client.js';
import { endpoint, endpointSettings } from './settings.js';
import { answerStep, chatPayload, conversationTitle, decodeMessages, encodeMessages, startAnswer } from './model.js';
import { SafeMarkdown } from './SafeMarkdown.jsx';

const LIST_LIMIT = 100;
// A stream call is running in the back end (also one stopped, or one of a
// panel that was left): until it ends no new one starts.
const callRunning = signal(false);
let calls = 0;
const newStopKey = () => `chat-${Date.now().toString(36)}-${++calls}`;

function Message({ m, notify }) {
  if (m.role === 'user') return <div class="ai-msg user" data-ai-msg="user">{m.content}</div>;
  return (
    <div class="ai-msg assistant" data-ai-msg="assistant" data-ai-state={m.state ?? 'done'}>
      {m.content ? <SafeMarkdown text={m.content} notify={notify} data-ai-answer /> : m.state === 'streaming' && <span class="muted">正在思考…</span>}
      {m.state === 'streaming' && m.content && <div class="ai-msg-state" role="status">正在生成…</div>}
      {m.state === 'stopped' && <div class="ai-msg-state stopped" data-ai-stopped>（已停止）</div>}
      {m.error && <p class="error-text" role="alert" data-ai-error="chat">{m.error}</p>}
    </div>
  );
}

function Conversations({ list, error, activeId, onOpen, onNew, onDelete, busy }) {
  const [confirm, setConfirm] = useState(null);
  return (
    <aside class="ai-convs" aria-label="对话记录">
      <button type="button" class="small" onClick={onNew} disabled={busy} data-action="ai-new-chat">＋ 新对话</button>
      {error && <p class="error-text" role="alert" data-ai-error="list">{error}</p>}
      <ul class="ai-conv-list">
        {list.map((c) => (
          <li key={c.id} class={`ai-conv${c.id === activeId ? ' active' : ''}`}>
            <button type="button" onClick={() => onOpen(c)} disabled={busy} data-ai-conv={c.id} title={c.title ?? ''}>
              <span class="ai-conv-title">{c.title || '未命名对话'}</span>
              <span class="ai-conv-time">{c.updated_at}</span>
            </button>
            {confirm === c.id
              ? <button type="button" class="small danger" onClick={() => { setConfirm(null); onDelete(c); }} data-action="ai-confirm-delete">删除</button>
              : <button type="button" class="ghost tiny" aria-label={`删除对话 ${c.title ?? ''}`} onClick={() => setConfirm(c.id)} data-action="ai-delete-chat">×</button>}
          </li>
        ))}
      </ul>
      {list.length === 0 && !error && <p class="muted small-text">还没有保存的对话。在右侧输入问题，回答结束后自动保存。</p>}
    </aside>
  );
}

export function Chat({ ctx }) {
  const [messages, setMessages] = useState([]);
  const [conv, setConv] = useState({ id: undefined, noteId: undefined });
  const [input, setInput] = useState('');
  const [withNote, setWithNote] = useState(false);
  const [streamed, setStreamed] = useState(() => localStorage.getItem('ql-ai-streamed') !== 'no');
  const [list, setList] = useState([]);
  const [listError, setListError] = useState('');
  const [saveError, setSaveError] = useState('');
  const [streaming, setStreaming] = useState(false);
  const call = useRef(null);
  const alive = useRef(true);
  const scroller = useRef(null);

  const refresh = () => cmd.listAiConversations(LIST_LIMIT).then(
    (l) => { if (alive.current) { setList(l); setListError(''); } },
    (e) => alive.current && setListError(errorText(e)));
  useEffect(() => {
    refresh();
    return () => {
      alive.current = false;
      stop();
    };
  }, []);
  useEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages]);

  const persist = async (all, c) => {
    const kept = all.filter((m) => m.content !== '').map((m) => ({ role: m.role, content: m.content, stopped: m.state === 'stopped' }));
    if (!kept.some((m) => m.role === 'assistant')) return;
    try {
      const id = await cmd.saveAiConversation({
        noteId: c.noteId, title: conversationTitle(kept), messages: encodeMessages(kept),
        model: endpointSettings.peek().model || undefined, conversationId: c.id,
      });
      if (!alive.current) return;
      setConv((now) => (now === c ? { ...c, id } : now));
      setSaveError('');
      refresh();
    } catch (e) {
      if (alive.current) setSaveError(errorText(e));
    }
  };

  const send = async () => {
    const question = input.trim();
    if (!question || streaming || callRunning.peek()) return;
    const note = withNote ? ctx.currentNote() : null;
    let context;
    if (note) {
      try {
        context = await cmd.readNote(note.path);
      } catch (e) {
        setSaveError(`读取当前笔记失败：${errorText(e)}`);
        return;
      }
    }
    const c = conv.noteId === undefined && note?.id ? { ...conv, noteId: note.id } : conv;
    if (c !== conv) setConv(c);
    const asked = [...messages, { role: 'user', content: question }];
    let answer = startAnswer();
    const show = () => setMessages([...asked, { role: 'assistant', content: answer.text, state: answer.status, error: answer.error }]);
    setInput('');
    show();
    setStreaming(true);
    const step = (event) => {
      const before = answer;
      answer = answerStep(answer, event);
      if (answer === before) return;
      if (alive.current) show();
      if (answer.status !== 'streaming') {
        if (alive.current) setStreaming(false);
        unlisten();
        persist([...asked, { role: 'assistant', content: answer.text, state: answer.status }], c);
      }
    };
    // Without streaming the answer comes whole from ai_chat; no events to follow.
    const stops = streamed ? [
      listen('ai-stream-chunk', (text) => step({ type: 'chunk', text })),
      listen('ai-stream-done', (text) => step({ type: 'done', text })),
      listen('ai-stream-error', (text) => step({ type: 'error', text: errorText(text) })),
    ] : [];
    const unlisten = () => stops.splice(0).forEach((f) => f());
    const stopKey = newStopKey();
    call.current = {
      stop: () => {
        step({ type: 'stop' });
        cmd.aiStopChat(stopKey).catch(() => {});
      },
    };
    // A whole answer sends no events: nothing of it can reach a later question.
    if (streamed) callRunning.value = true;
    (streamed ? cmd.aiChatStream(chatPayload(asked), context, endpoint(), stopKey) : cmd.aiChat(chatPayload(asked), context, endpoint(), stopKey)).then(
      (text) => step({ type: 'done', text }),
      (e) => step({ type: 'error', text: errorText(e) }),
    ).finally(() => {
      unlisten();
      if (streamed) callRunning.value = false;
    });
  };

  const stop = () => {
    call.current?.stop();
    call.current = null;
  };

  const open = (c) => {
    try {
      const msgs = decodeMessages(c.messages).map((m) => ({ role: m.role, content: m.content, state: m.stopped ? 'stopped' : 'done' }));
      setMessages(msgs);
      setConv({ id: c.id, noteId: c.note_id ?? undefined });
      setSaveError('');
    } catch (e) {
      setSaveError(errorText(e));
    }
  };
  const fresh = () => { setMessages([]); setConv({ id: undefined, noteId: undefined }); setSaveError(''); };
  const remove = async (c) => {
    try {
      await cmd.deleteAiConversation(c.id);
      if (!alive.current) return;
      if (conv.id === c.id) fresh();
      refresh();
    } catch (e) {
      if (alive.current) setListError(errorText(e));
    }
  };

  const note = ctx.currentNote();
  return (
    <div class="ai-chat" data-ai-card="chat">
      <Conversations list={list} error={listError} activeId={conv.id} onOpen={open} onNew={fresh} onDelete={remove} busy={streaming} />
      <section class="ai-talk" aria-label="对话">
        <div class="ai-messages" ref={scroller} aria-live="polite">
          {messages.length === 0 && <div class="ai-empty"><p>向 AI 提问，回答会边生成边显示。</p>
            <p class="small-text">先在「设置」中填写服务地址与 API Key，可勾选“附带当前笔记”让回答参考正在编辑的笔记。</p></div>}
          {messages.map((m, i) => <Message key={i} m={m} notify={ctx.notify} />)}
        </div>
        <form class="ai-compose" onSubmit={(e) => { e.preventDefault(); send(); }}>
          {saveError && <p class="error-text" role="alert" data-ai-error="save">{saveError}</p>}
          <textarea value={input} rows={2} placeholder="输入问题，Enter 发送，Shift+Enter 换行" aria-label="问题"
            onInput={(e) => setInput(e.currentTarget.value)} data-ai-input
            onKeyDown={(e) => { if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); send(); } }} />
          <div class="row">
            <div class="row">
              <label class="small-text"><input type="checkbox" checked={withNote} disabled={!note}
                onChange={(e) => setWithNote(e.currentTarget.checked)} data-ai-context />
                附带当前笔记{note ? `（${note.title || '未命名笔记'}）` : '（未打开笔记）'}</label>
              <label class="small-text" title="关闭后回答生成完再一次显示"><input type="checkbox" checked={streamed} disabled={streaming}
                onChange={(e) => { setStreamed(e.currentTarget.checked); localStorage.setItem('ql-ai-streamed', e.currentTarget.checked ? 'yes' : 'no'); }}
                data-ai-streamed />逐字显示</label>
            </div>
            <div class="row">
              {callRunning.value && !streaming && <span class="muted small-text" role="status" data-ai-ending>上一个回答仍在结束中…</span>}
              {streaming
                ? <button type="button" class="small danger" onClick={stop} data-action="ai-stop">停止</button>
                : <button type="submit" class="primary small" disabled={!input.trim() || callRunning.value} data-action="ai-send">发送</button>}
            </div>
          </div>
        </form>
      </section>
    </div>
  );
}

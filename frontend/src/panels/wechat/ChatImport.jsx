import { useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { useAlive } from '../sync/hooks.js';
import { DEFAULT_CHAT_FOLDER, spanText } from './model.js';

export const Err = ({ text, name }) => text ? <p class="error-text" role="alert" data-error={name}>{text}</p> : null;
export const Busy = ({ text, children }) => <div class="wechat-busy" role="status"><span class="progress" /><span>{text}</span>{children}</div>;

// Notes this window imported, newest first.
export const imported = signal([]);

const CANCELLED = '已取消，没有写入任何笔记';

// One chat import at a time: prepare (a picked file or an inbox item),
// then commit or cancel. A cancelled preparation is dropped, whatever
// answers later; a cancelled commit waits for the commit's own answer.
export function useChatImport(ctx, onCommitted) {
  const alive = useAlive();
  const [st, setSt] = useState({ phase: 'idle' });
  const set = (next) => alive.current && setSt(next);
  const prepare = async (run, label) => {
    const id = crypto.randomUUID();
    set({ phase: 'preparing', id, label });
    try {
      const preview = await run(id);
      setSt((cur) => (alive.current && cur.id === id && cur.phase === 'preparing' ? { phase: 'preview', id, preview } : cur));
    } catch (e) {
      setSt((cur) => (alive.current && cur.id === id ? { phase: 'idle', error: errorText(e) } : cur));
    }
  };
  // A cancel during the commit is only a request: the commit may already be
  // past its last check, so its own answer says what happened.
  const cancel = async () => {
    const { id, phase } = st;
    if (phase === 'committing') {
      set({ ...st, cancelling: true });
      await cmd.cancelWechatChatImport(id).catch(() => {});
      return;
    }
    set({ phase: 'idle', note: CANCELLED });
    if (id) await cmd.cancelWechatChatImport(id).catch((e) => set({ phase: 'idle', error: errorText(e) }));
  };
  const commit = async (chatName, folder) => {
    const { id, preview } = st;
    set({ phase: 'committing', id, preview });
    try {
      const note = await cmd.commitWechatChatImport(id, chatName, folder);
      imported.value = [{ ...note, messages: preview.messageCount }, ...imported.peek().filter((n) => n.file_path !== note.file_path)];
      setSt((cur) => (alive.current && cur.id === id ? { phase: 'done', note, late: !!cur.cancelling } : cur));
      ctx.refreshLibrary();
      onCommitted?.(note);
    } catch (e) {
      setSt((cur) => (alive.current && cur.id === id
        ? (cur.cancelling ? { phase: 'idle', note: CANCELLED } : { phase: 'preview', id, preview, error: errorText(e) }) : cur));
    }
  };
  return { st, prepare, cancel, commit, reset: () => set({ phase: 'idle' }) };
}

function PreviewForm({ p, busy, cancelling, error, onCommit, onCancel }) {
  const [chatName, setChatName] = useState(p.chatName);
  const [folder, setFolder] = useState(() => localStorage.getItem('ql-chat-folder') || DEFAULT_CHAT_FOLDER);
  const submit = (e) => {
    e.preventDefault();
    localStorage.setItem('ql-chat-folder', folder);
    onCommit(chatName.trim() || p.chatName, folder.trim());
  };
  return (
    <form class="wechat-preview" onSubmit={submit} data-chat-preview={p.id}>
      <dl class="wechat-facts">
        <div><dt>归档</dt><dd title={p.sourceName}>{p.sourceName}</dd></div>
        <div><dt>消息</dt><dd data-preview-messages>{p.messageCount}</dd></div>
        <div><dt>附件</dt><dd data-preview-attachments>{p.attachmentCount}</dd></div>
        <div><dt>时间</dt><dd title={spanText(p.start, p.end)}>{spanText(p.start, p.end)}</dd></div>
      </dl>
      {p.warnings.length > 0 && <ul class="wechat-warnings">{p.warnings.map((w) => <li key={w}>{w}</li>)}</ul>}
      {p.duplicate && <p class="wechat-duplicate" data-preview-duplicate>这个归档已经导入过：{p.duplicate.title}。再次导入会直接返回那篇笔记。</p>}
      <pre class="wechat-transcript" aria-label="聊天内容预览" tabindex="0">{p.text}</pre>
      <label class="wechat-field"><span>会话名称</span>
        <input value={chatName} onInput={(e) => setChatName(e.currentTarget.value)} disabled={busy} data-chat-name /></label>
      <label class="wechat-field"><span>保存到</span>
        <input value={folder} onInput={(e) => setFolder(e.currentTarget.value)} disabled={busy} placeholder={DEFAULT_CHAT_FOLDER} data-chat-folder /></label>
      <p class="muted small-text">笔记按“文件夹/会话名称/年月”存放，图片和文件放在笔记的附件目录里。</p>
      {busy && <Busy text={cancelling ? '正在取消…' : '正在写入笔记和附件…'} />}
      <div class="row">
        <button type="submit" disabled={busy} data-action="commit-chat">导入为笔记</button>
        <button type="button" onClick={onCancel} disabled={cancelling} data-action="cancel-chat">取消</button>
      </div>
      <Err text={error} name="commit-chat" />
    </form>
  );
}

// The steps of one import, shared by a picked archive and an inbox item.
export function ImportSteps({ ctx, flow }) {
  const { st } = flow;
  return (
    <>
      {st.phase === 'preparing' && <Busy text={`正在读取 ${st.label ?? '聊天归档'}，解析消息并核对附件…`}>
        <button type="button" class="small" onClick={flow.cancel} data-action="cancel-chat">取消</button></Busy>}
      {(st.phase === 'preview' || st.phase === 'committing') && (
        <PreviewForm key={st.id} p={st.preview} busy={st.phase === 'committing'} cancelling={!!st.cancelling} error={st.error} onCommit={flow.commit} onCancel={flow.cancel} />
      )}
      {st.phase === 'done' && (
        <p class="wechat-ok" role="status" data-chat-done={st.note.file_path}>{st.late && '取消到达时导入已经完成：'}已导入“{st.note.title}”
          <button type="button" class="link-button" onClick={() => ctx.openNote(st.note.file_path, st.note.title)}>打开笔记</button></p>
      )}
      {st.phase === 'idle' && st.note && <p class="muted" role="status" data-chat-cancelled>{st.note}</p>}
      {st.phase === 'idle' && <Err text={st.error} name="prepare-chat" />}
    </>
  );
}

export function ImportedNotes({ ctx }) {
  const list = imported.value;
  if (!list.length) return null;
  return (
    <section class="card wechat-card" data-wechat-card="imported">
      <h3>本次导入的笔记</h3>
      <ul class="wechat-rows">
        {list.map((n) => (
          <li key={n.file_path} data-imported={n.file_path}>
            <button type="button" class="link-button wechat-title" onClick={() => ctx.openNote(n.file_path, n.title)} title={n.file_path}>{n.title}</button>
            {n.messages !== undefined && <span class="muted">{n.messages} 条消息</span>}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function ChatImport({ ctx }) {
  const flow = useChatImport(ctx);
  const [pickError, setPickError] = useState('');
  const busy = flow.st.phase === 'preparing' || flow.st.phase === 'committing';
  const pick = async () => {
    setPickError('');
    let picked;
    try {
      picked = await cmd.pickImportFiles(['zip'], '选择微信聊天归档');
    } catch (e) {
      setPickError(errorText(e));
      return;
    }
    if (!picked?.length) return;
    const name = picked[0].path.split('/').pop();
    flow.prepare((id) => cmd.prepareWechatChatImport(id, picked[0], ctx.notesRoot()), name);
  };
  return (
    <>
      <section class="card wechat-card" data-wechat-card="chat">
        <h3>导入聊天记录</h3>
        <p class="muted">选择从微信导出的聊天归档（ZIP）。先预览消息和附件，确认后整段会话按月写成一篇笔记。</p>
        <div class="row">
          <button type="button" onClick={pick} disabled={busy || flow.st.phase === 'preview'} data-action="pick-chat">选择聊天归档…</button>
        </div>
        <Err text={pickError} name="pick-chat" />
        <ImportSteps ctx={ctx} flow={flow} />
      </section>
      <ImportedNotes ctx={ctx} />
    </>
  );
}

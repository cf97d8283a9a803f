import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { useTask } from '../sync/hooks.js';
import { Err, ImportSteps, ImportedNotes, useChatImport } from './ChatImport.jsx';
import { bytesText } from './model.js';

function NativeShare() {
  const [status, setStatus] = useState(null);
  const task = useTask();
  useEffect(() => {
    task.run(async (alive) => {
      const s = await cmd.wechatNativeShareStatus();
      if (alive.current) setStatus(s);
    });
  }, []);
  if (task.error) return <Err text={task.error} name="native-share" />;
  if (!status) return null;
  return (
    <p class="muted small-text" data-native-share={status.state}>系统分享入口：{status.message}</p>
  );
}

export function ShareInbox({ ctx }) {
  const [listing, setListing] = useState(null);
  const task = useTask();
  const load = () => task.run(async (alive) => {
    const l = await cmd.listWechatShareInbox();
    if (alive.current) setListing(l);
  });
  const flow = useChatImport(ctx, () => load());
  useEffect(() => { load(); }, []);
  const busy = flow.st.phase !== 'idle' && flow.st.phase !== 'done';
  return (
    <>
      <section class="card wechat-card" data-wechat-card="share">
        <div class="wechat-card-head">
          <h3>分享收件箱</h3>
          <button type="button" class="small" onClick={load} disabled={task.busy} data-action="reload-share">刷新</button>
        </div>
        <p class="muted">在文件管理器里把微信聊天归档“用 Quillora 打开”或分享给 Quillora，归档会先放进这里，预览后再导入。</p>
        <NativeShare />
        <Err text={task.error} name="share" />
        {listing && listing.items.length === 0 && <p class="empty" data-share-empty>收件箱是空的。</p>}
        <ul class="wechat-rows">
          {listing?.items.map((it) => (
            <li key={`${it.batchId}/${it.itemId}`} data-share-item={it.itemId}>
              <span class="wechat-title" title={it.displayName}>{it.displayName}</span>
              <span class="muted">{bytesText(it.byteCount)}</span>
              <time class="muted">{it.createdAt.replace('T', ' ').slice(0, 16)}</time>
              <button type="button" class="small" disabled={busy} data-action="take-share"
                onClick={() => flow.prepare((id) => cmd.prepareWechatShareImport(id, it.batchId, it.itemId, ctx.notesRoot()), it.displayName)}>预览并导入</button>
            </li>
          ))}
        </ul>
        {listing?.errors.length > 0 && <ul class="wechat-warnings" data-share-errors>{listing.errors.map((e) => <li key={e}>{e}</li>)}</ul>}
        <ImportSteps ctx={ctx} flow={flow} />
      </section>
      <ImportedNotes ctx={ctx} />
    </>
  );
}

import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { useTask } from '../sync/hooks.js';
import { Busy, Err } from './ChatImport.jsx';
import { KIND_TEXT, bytesText, inboxNote, serverAddress } from './model.js';

const SERVER_KEY = 'ql-wechat-server';

function Item({ ctx, server, item, onGone }) {
  const take = useTask();
  const ack = useTask();
  const dl = useTask();
  const [saved, setSaved] = useState(null);
  const takeIn = () => take.run(async (alive) => {
    const first = inboxNote(item, []);
    const dir = `${ctx.notesRoot().replace(/\/+$/, '')}/${first.folder}`;
    await cmd.ensureDirectory(dir);
    const note = await cmd.createNoteWithContent(dir, first.title, first.content);
    const files = [];
    for (const a of item.attachments) {
      const data = await cmd.downloadWechatInboxAttachment(server, item.id, a.id, a.fileName);
      const rel = await cmd.saveNoteBinaryResource(note.file_path, a.fileName, data.base64Data);
      files.push({ fileName: a.fileName, contentType: data.contentType, rel });
    }
    if (files.length) await cmd.writeNote(note.file_path, inboxNote(item, files).content);
    await cmd.acknowledgeWechatInboxItem(server, item.id);
    ctx.refreshLibrary();
    if (!alive.current) return;
    setSaved(note);
    onGone(item.id, note);
  });
  const download = (a) => dl.run(async () => {
    const data = await cmd.downloadWechatInboxAttachment(server, item.id, a.id, a.fileName);
    const ext = a.fileName.includes('.') ? [a.fileName.split('.').pop()] : [];
    const target = await cmd.pickSaveTarget(a.fileName, ext);
    if (!target) return;
    await cmd.saveBase64File(target, data.base64Data);
  });
  const busy = take.busy || ack.busy;
  return (
    <li class="wechat-item" data-inbox-item={item.id}>
      <div class="wechat-item-head">
        <span class="tag">{KIND_TEXT[item.kind] ?? item.kind}</span>
        <strong class="wechat-title" title={item.url}>{item.title || item.url}</strong>
        <time class="muted">{item.receivedAt.replace('T', ' ').slice(0, 16)}</time>
      </div>
      {(item.description || item.content) && <p class="wechat-item-text">{item.description || item.content}</p>}
      {item.attachments.length > 0 && (
        <ul class="wechat-attachments">
          {item.attachments.map((a) => (
            <li key={a.id}><span class="tag">附件</span> {a.fileName} <span class="muted">{bytesText(a.size)}</span>
              <button type="button" class="ghost tiny" onClick={() => download(a)} disabled={dl.busy} data-action="download-attachment">下载</button></li>
          ))}
        </ul>
      )}
      <div class="row">
        <button type="button" class="small" onClick={takeIn} disabled={busy || !!saved} data-action="take-inbox">收进笔记</button>
        <button type="button" class="small" disabled={busy || !!saved} data-action="ack-inbox"
          onClick={() => ack.run(async (alive) => { await cmd.acknowledgeWechatInboxItem(server, item.id); if (alive.current) onGone(item.id, null); })}>标记已处理</button>
        {take.busy && <Busy text="正在下载附件并写入笔记…" />}
      </div>
      <Err text={take.error || ack.error || dl.error} name={`inbox-${item.id}`} />
    </li>
  );
}

export function Collection({ ctx }) {
  const [server, setServer] = useState(() => localStorage.getItem(SERVER_KEY) || '');
  const [typed, setTyped] = useState(server);
  const [device, setDevice] = useState('Quillora 桌面');
  const [code, setCode] = useState(null);
  const [status, setStatus] = useState(null);
  const [items, setItems] = useState(null);
  const [cursor, setCursor] = useState(null);
  const [taken, setTaken] = useState([]);
  const [confirmUnbind, setConfirmUnbind] = useState(false);
  const pair = useTask();
  const stat = useTask();
  const pull = useTask();
  const unbind = useTask();
  const readStatus = (url = server) => url && stat.run(async (alive) => {
    const s = await cmd.getWechatInboxStatus(url);
    if (alive.current) setStatus(s);
  });
  useEffect(() => { readStatus(); }, [server]);
  const submitPair = (e) => {
    e.preventDefault();
    const url = serverAddress(typed);
    pair.run(async (alive) => {
      const c = await cmd.createWechatInboxPairing(url || typed.trim(), device.trim() || 'Quillora 桌面');
      if (!alive.current) return;
      localStorage.setItem(SERVER_KEY, url);
      setServer(url);
      setCode(c);
    });
  };
  const devicePair = () => pair.run(async (alive) => {
    const c = await cmd.createWechatInboxDevicePairing(server);
    if (alive.current) setCode({ ...c, device: true });
  });
  const doPull = (more) => pull.run(async (alive) => {
    const page = await cmd.pullWechatInbox(server, more ? cursor : undefined);
    if (!alive.current) return;
    setItems((old) => (more && old ? [...old, ...page.items] : page.items));
    setCursor(page.nextCursor);
  });
  const gone = (id, note) => {
    setItems((old) => (old ?? []).filter((i) => i.id !== id));
    if (note) setTaken((t) => [note, ...t]);
    readStatus();
  };
  const doUnbind = () => unbind.run(async (alive) => {
    await cmd.unbindWechatInbox(server);
    if (!alive.current) return;
    setConfirmUnbind(false);
    setStatus(null);
    setItems(null);
    setCode(null);
    localStorage.removeItem(SERVER_KEY);
    setServer('');
  });
  const bound = !!server && !!status?.bound;
  return (
    <>
      <section class="card wechat-card" data-wechat-card="pairing">
        <h3>收集服务</h3>
        <p class="muted">把这台电脑绑定到你的微信收集服务：在公众号里收藏的文章和文件会排队等这里拉取。</p>
        <form class="wechat-form" onSubmit={submitPair}>
          <label class="wechat-field"><span>服务地址</span>
            <input value={typed} onInput={(e) => setTyped(e.currentTarget.value)} placeholder="https://collect.example.com" data-inbox-server /></label>
          <label class="wechat-field"><span>设备名称</span>
            <input value={device} onInput={(e) => setDevice(e.currentTarget.value)} data-inbox-device /></label>
          <div class="row"><span class="wechat-gap" />
            <button type="submit" disabled={pair.busy || !typed.trim()} data-action="pair-inbox">{server ? '重新绑定' : '绑定'}</button>
            {bound && <button type="button" class="small" onClick={devicePair} disabled={pair.busy} data-action="device-pair">为小程序生成配对码</button>}
          </div>
        </form>
        {pair.busy && <Busy text="正在向收集服务申请配对码…" />}
        <Err text={pair.error} name="pair-inbox" />
        {code && (
          <div class="wechat-code" data-pairing-code={code.code}>
            <p>{code.device ? '在小程序里输入配对码' : '在公众号里发送配对码完成绑定'}：</p>
            <p class="wechat-code-text">{code.code}</p>
            <p class="muted small-text">有效期至 {code.expiresAt}</p>
          </div>
        )}
      </section>
      {server && (
        <section class="card wechat-card" data-wechat-card="inbox">
          <div class="wechat-card-head">
            <h3>收集到的内容</h3>
            <div class="row">
              <button type="button" class="small" onClick={() => readStatus()} disabled={stat.busy} data-action="inbox-status">刷新状态</button>
              <button type="button" class="small" onClick={() => doPull(false)} disabled={pull.busy} data-action="pull-inbox">拉取</button>
            </div>
          </div>
          {status && (
            <p class="muted" data-inbox-status={status.bound ? 'bound' : 'unbound'}>
              {status.bound ? `已绑定${status.deviceName ? `（${status.deviceName}）` : ''}` : '尚未绑定'}
              {' · '}公众号{status.officialAccountBound ? '已关联' : '未关联'}{' · '}小程序{status.miniProgramBound ? '已关联' : '未关联'}
              {' · '}待拉取 <span data-inbox-pending>{status.pendingCount}</span> 条{status.accountHint ? ` · ${status.accountHint}` : ''}
            </p>
          )}
          <Err text={stat.error} name="inbox-status" />
          {pull.busy && <Busy text="正在拉取…" />}
          <Err text={pull.error} name="pull-inbox" />
          {items && items.length === 0 && <p class="empty" data-inbox-empty>没有待处理的内容。</p>}
          <ul class="wechat-items">{items?.map((it) => <Item key={it.id} ctx={ctx} server={server} item={it} onGone={gone} />)}</ul>
          {cursor !== null && cursor !== undefined && <button type="button" class="small" onClick={() => doPull(true)} disabled={pull.busy} data-action="pull-more">加载更多</button>}
          {taken.length > 0 && (
            <ul class="wechat-rows">{taken.map((n) => (
              <li key={n.file_path} data-inbox-taken={n.file_path}><span class="tag">已收进</span>
                <button type="button" class="link-button wechat-title" onClick={() => ctx.openNote(n.file_path, n.title)}>{n.title}</button></li>
            ))}</ul>
          )}
          <div class="wechat-unbind">
            {!confirmUnbind
              ? <button type="button" class="small danger" onClick={() => setConfirmUnbind(true)} data-action="unbind-inbox">解除绑定</button>
              : <div class="wechat-confirm" role="alertdialog" aria-label="解除绑定">
                  <p>解除后这台电脑不再收到收集的内容，服务上的访问凭据也会作废。</p>
                  <div class="row">
                    <button type="button" class="small danger" onClick={doUnbind} disabled={unbind.busy} data-action="confirm-unbind">解除绑定</button>
                    <button type="button" class="small" onClick={() => setConfirmUnbind(false)}>取消</button>
                  </div>
                </div>}
            <Err text={unbind.error} name="unbind-inbox" />
          </div>
        </section>
      )}
    </>
  );
}

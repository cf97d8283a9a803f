import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { useTask } from '../sync/hooks.js';
import { Err } from './WebClips.jsx';
import { handedOver } from './state.js';
import { clipTime } from './model.js';

const KINDS = { open: '打开', refresh: '已保存', clip: '剪藏' };

function Token({ ctx, running, onChanged }) {
  const [token, setToken] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [copied, setCopied] = useState(false);
  const field = useRef(null);
  const task = useTask();
  const show = () => task.run(async (alive) => {
    const t = await cmd.getLocalApiPairingToken();
    if (alive.current) { setToken(t); setCopied(false); }
  });
  const rotate = () => task.run(async (alive) => {
    // A running server restarts with the new token; a stopped one stays stopped.
    const now = await cmd.getLocalApiStatus();
    const t = await cmd.rotateLocalApiPairingToken(now.ready ? ctx.notesRoot() : '');
    if (!alive.current) return;
    setConfirming(false);
    setToken(t);
    setCopied(false);
    onChanged();
  });
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(token);
    } catch {
      field.current?.select();
      document.execCommand('copy');
    }
    setCopied(true);
  };
  return (
    <div class="capture-token" data-api-token-box>
      <div class="row">
        <span class="capture-label">配对令牌</span>
        {token
          ? <>
              <input ref={field} readonly value={token} class="capture-token-text" aria-label="配对令牌" data-api-token onFocus={(e) => e.currentTarget.select()} />
              <button type="button" class="small" onClick={copy} data-action="copy-token">{copied ? '已复制' : '复制'}</button>
              <button type="button" class="small" onClick={() => setToken('')} data-action="hide-token">隐藏</button>
            </>
          : <>
              <span class="muted">已保存，不在屏幕上显示</span>
              <button type="button" class="small" onClick={show} disabled={task.busy} data-action="show-token">显示</button>
            </>}
        <button type="button" class="small" onClick={() => setConfirming(true)} disabled={task.busy || confirming} data-action="rotate-token">更换令牌</button>
      </div>
      {confirming && (
        <div class="capture-confirm" role="alertdialog" aria-label="更换配对令牌">
          <p>更换后旧令牌立即失效，已配对的浏览器扩展要填入新令牌才能继续剪藏。{running ? '接口会用新令牌重新启动。' : ''}</p>
          <div class="row">
            <button type="button" class="small danger" onClick={rotate} disabled={task.busy} data-action="confirm-rotate">确认更换</button>
            <button type="button" class="small" onClick={() => setConfirming(false)}>取消</button>
          </div>
        </div>
      )}
      <Err text={task.error} name="token" />
    </div>
  );
}

function HandedOver({ ctx }) {
  const list = handedOver.value;
  return (
    <section class="card capture-card" data-capture-card="handed">
      <h3>交给窗口的笔记</h3>
      <p class="muted">命令行（quillora new、daily、capture…）、quillora:// 链接和浏览器扩展交来的笔记，窗口取到后列在这里。</p>
      {list.length === 0 && <p class="empty" data-handed-empty>还没有。试试在终端里运行 quillora new "标题" --open。</p>}
      <ul class="capture-rows">
        {list.map((a, i) => (
          <li key={`${a.at}-${i}`} data-handed={a.path}>
            <span class="tag">{KINDS[a.kind] ?? a.kind}</span>
            <button type="button" class="link-button capture-title" onClick={() => ctx.openNote(a.path, a.title)} title={a.path}>{a.title || a.path}</button>
            <time class="muted">{clipTime(new Date(a.at - new Date().getTimezoneOffset() * 60000).toISOString())}</time>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function LocalApi({ ctx }) {
  const [status, setStatus] = useState(null);
  const task = useTask();
  const read = useTask();
  const refresh = () => read.run(async (alive) => {
    const st = await cmd.getLocalApiStatus();
    if (alive.current) setStatus(st);
  });
  useEffect(() => {
    refresh();
    const timer = setInterval(refresh, 3000);
    return () => clearInterval(timer);
  }, []);
  const toggle = () => task.run(async (alive) => {
    const st = status?.ready ? (await cmd.stopLocalApi(), await cmd.getLocalApiStatus()) : await cmd.startLocalApi(ctx.notesRoot());
    if (alive.current) setStatus(st);
  });
  const on = !!status?.ready;
  return (
    <>
      <section class="card capture-card" data-capture-card="api">
        <h3>本地接口</h3>
        <p class="muted">浏览器扩展通过本机接口把网页存进当前笔记库；只接受本机、带配对令牌的请求。</p>
        <div class="row">
          <span class="capture-label">状态</span>
          {status === null
            ? <span class="muted">正在读取…</span>
            : <span class={on ? 'capture-on' : 'muted'} data-api-state={on ? 'on' : 'off'}>{on ? `运行中 · 监听 127.0.0.1:${status.port}` : `未启动（端口 ${status.port}）`}</span>}
          <button type="button" class="small" onClick={toggle} disabled={task.busy || status === null} data-action="toggle-api">{on ? '停止' : '启动'}</button>
        </div>
        {on && <p class="muted small-text" data-api-root>保存到 {ctx.notesRoot()}</p>}
        <Err text={task.error || read.error} name="api" />
        <Token ctx={ctx} running={on} onChanged={refresh} />
      </section>
      <HandedOver ctx={ctx} />
    </>
  );
}

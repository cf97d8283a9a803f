import { useRef, useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { useAlive, useTask } from '../sync/hooks.js';
import { M365_KINDS, notebookTree, summaryText, toggleNotebook } from './model.js';
import { Outlook } from './Outlook.jsx';
import { Busy, DeviceCode, Err } from './parts.jsx';
import { PanelHead, usePanelTabs } from '../PanelTabs.jsx';


// The access token lives in memory only, for as long as the page does.
const session = signal(null); // {accessToken, cloud}

function SignIn() {
  const [clientId, setClientId] = useState(() => localStorage.getItem('ql-ms-client-id') || '');
  const [cloud, setCloud] = useState(() => localStorage.getItem('ql-ms-cloud') || 'global');
  const [code, setCode] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const alive = useAlive();
  const stopped = useRef(false);
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const signIn = async (e) => {
    e.preventDefault();
    localStorage.setItem('ql-ms-client-id', clientId.trim());
    localStorage.setItem('ql-ms-cloud', cloud);
    setError('');
    setBusy(true);
    stopped.current = false;
    try {
      const dc = await cmd.onenoteGetDeviceCode(clientId.trim(), cloud);
      if (!alive.current || stopped.current) return;
      setCode(dc);
      const until = Date.now() + dc.expires_in * 1000;
      for (;;) {
        await wait(Math.max(1, dc.interval) * 1000);
        if (!alive.current || stopped.current) return;
        if (Date.now() > until) throw '设备码已过期，请重新登录';
        const r = await cmd.onenotePollToken(clientId.trim(), dc.device_code, cloud);
        if (!alive.current || stopped.current) return;
        if (r.status === 'expired') throw '设备码已过期，请重新登录';
        if (r.status === 'authorized') {
          session.value = { accessToken: r.access_token, cloud };
          break;
        }
      }
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) { setBusy(false); setCode(null); }
    }
  };
  return (
    <section class="card ms-card" data-ms-card="signin">
      <h3>登录 Microsoft 账户</h3>
      <p class="muted">用设备码登录后即可读取 OneNote 笔记本以及邮件、联系人、日历和待办。登录只在本次运行中有效，不保存到磁盘。</p>
      <form class="ms-form" onSubmit={signIn}>
        <label class="ms-field"><span>Client ID</span>
          <input value={clientId} onInput={(e) => setClientId(e.currentTarget.value)} placeholder="应用程序（客户端）ID" disabled={busy} data-ms-client-id /></label>
        <label class="ms-field"><span>云</span>
          <select value={cloud} onChange={(e) => setCloud(e.currentTarget.value)} disabled={busy} data-ms-cloud>
            <option value="global">国际版</option><option value="cn">世纪互联（中国）</option>
          </select></label>
        <div class="row"><span class="ms-gap" />
          <button type="submit" disabled={busy || !clientId.trim()} data-action="ms-sign-in">登录</button>
        </div>
      </form>
      {code && <DeviceCode code={code} onError={setError} name="ms" />}
      {busy && <Busy text={code ? '等待你在浏览器中完成登录…' : '正在申请设备码…'}>
        <button type="button" class="small" onClick={() => { stopped.current = true; setBusy(false); setCode(null); }} data-action="ms-cancel">取消</button></Busy>}
      <Err text={error} name="ms-sign-in" />
    </section>
  );
}

function Summary({ ctx, s, name }) {
  return (
    <div class="ms-summary" data-ms-summary={name}>
      <p class={s.failed.length ? 'danger-text' : 'ms-ok'}>{summaryText(s)}</p>
      {s.failed.length > 0 && <ul class="ms-failed">{s.failed.map((f) => <li key={f.path}><span>{f.path}</span>：{f.reason}</li>)}</ul>}
      <ul class="ms-rows">{s.notes.map((n) => (
        <li key={n.file_path} data-ms-note={n.file_path}>
          <button type="button" class="link-button ms-title" onClick={() => ctx.openNote(n.file_path, n.title)} title={n.file_path}>{n.title}</button>
        </li>
      ))}</ul>
    </div>
  );
}

function OneNote({ ctx, auth }) {
  const [tree, setTree] = useState(null);
  const [selected, setSelected] = useState(new Set());
  const [summary, setSummary] = useState(null);
  const list = useTask();
  const run = useTask();
  const load = () => list.run(async (alive) => {
    const lib = await cmd.onenoteListLibrary(auth.accessToken, auth.cloud);
    if (alive.current) setTree(notebookTree(lib));
  });
  const flip = (id) => setSelected((old) => { const n = new Set(old); (n.has(id) ? n.delete(id) : n.add(id)); return n; });
  const start = () => run.run(async (alive) => {
    setSummary(null);
    const s = await cmd.importOnenoteSections(auth.accessToken, [...selected], auth.cloud);
    ctx.refreshLibrary();
    if (alive.current) setSummary(s);
  });
  return (
    <section class="card ms-card" data-ms-card="onenote">
      <div class="ms-card-head">
        <h3>OneNote 笔记本</h3>
        <button type="button" class="small" onClick={load} disabled={list.busy || run.busy} data-action="onenote-list">{tree ? '刷新' : '读取笔记本'}</button>
      </div>
      {list.busy && <Busy text="正在读取笔记本和分区…" />}
      <Err text={list.error} name="onenote-list" />
      {tree && tree.length === 0 && <p class="empty">这个账户里没有 OneNote 笔记本。</p>}
      {tree && tree.length > 0 && (
        <ul class="ms-tree" role="tree">
          {tree.map((nb) => (
            <li key={nb.id} role="treeitem" aria-expanded="true">
              <label><input type="checkbox" checked={nb.sections.length > 0 && nb.sections.every((s) => selected.has(s.id))}
                onChange={() => setSelected((old) => toggleNotebook(old, nb))} data-notebook={nb.id} /> <strong>{nb.name}</strong></label>
              <ul role="group">{nb.sections.map((s) => (
                <li key={s.id} role="treeitem"><label><input type="checkbox" checked={selected.has(s.id)} onChange={() => flip(s.id)} data-section={s.id} /> {s.name}</label></li>
              ))}</ul>
            </li>
          ))}
        </ul>
      )}
      {tree && tree.length > 0 && (
        <div class="row">
          <button type="button" onClick={start} disabled={run.busy || selected.size === 0} data-action="onenote-import">导入所选分区（{selected.size}）</button>
        </div>
      )}
      {run.busy && <Busy text="正在导入页面并下载图片和附件…" />}
      <Err text={run.error} name="onenote-import" />
      {summary && <Summary ctx={ctx} s={summary} name="onenote" />}
    </section>
  );
}

function M365({ ctx, auth }) {
  const [kinds, setKinds] = useState(new Set(['mail']));
  const [summary, setSummary] = useState(null);
  const run = useTask();
  const start = () => run.run(async (alive) => {
    setSummary(null);
    const s = await cmd.importMicrosoft365(auth.accessToken, M365_KINDS.map(([k]) => k).filter((k) => kinds.has(k)), auth.cloud);
    ctx.refreshLibrary();
    if (alive.current) setSummary(s);
  });
  return (
    <section class="card ms-card" data-ms-card="m365">
      <h3>Microsoft 365</h3>
      <p class="muted">把邮件、联系人、日历和待办各写成笔记。</p>
      <div class="row ms-kinds">
        {M365_KINDS.map(([k, label]) => (
          <label key={k}><input type="checkbox" checked={kinds.has(k)} data-kind={k}
            onChange={() => setKinds((old) => { const n = new Set(old); (n.has(k) ? n.delete(k) : n.add(k)); return n; })} /> {label}</label>
        ))}
        <button type="button" onClick={start} disabled={run.busy || kinds.size === 0} data-action="m365-import">导入</button>
      </div>
      {run.busy && <Busy text="正在读取并写入笔记…" />}
      <Err text={run.error} name="m365-import" />
      {summary && <Summary ctx={ctx} s={summary} name="m365" />}
    </section>
  );
}

function Imports({ ctx }) {
  const auth = session.value;
  return (
    <>
      {auth
        ? <section class="card ms-card" data-ms-card="account">
            <div class="row"><span class="ms-ok" data-ms-signed-in>已登录 Microsoft 账户（{auth.cloud === 'cn' ? '世纪互联' : '国际版'}）</span>
              <button type="button" class="small" onClick={() => { session.value = null; }} data-action="ms-sign-out">退出登录</button></div>
          </section>
        : <SignIn />}
      {auth && <OneNote ctx={ctx} auth={auth} />}
      {auth && <M365 ctx={ctx} auth={auth} />}
    </>
  );
}

const TABS = [['imports', 'OneNote 与 365'], ['outlook', 'Outlook 便笺']];

export function MicrosoftPanel({ ctx }) {
  const [tab, pick] = usePanelTabs('ql-ms-tab', TABS);
  return (
    <div class="ms-panel">
      <PanelHead title="Microsoft" tabs={TABS} tab={tab} onPick={pick} name="ms" />
      {tab === 'outlook' ? <Outlook ctx={ctx} /> : <Imports ctx={ctx} />}
    </div>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { useAlive, useTask } from '../sync/hooks.js';

import { Busy, DeviceCode, Err } from './parts.jsx';
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

function Login({ onDone }) {
  const [clientId, setClientId] = useState(() => localStorage.getItem('ql-ms-client-id') || '');
  const [compat, setCompat] = useState(false);
  const [code, setCode] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const alive = useAlive();
  const stopped = useRef(false);
  const start = async (e) => {
    e.preventDefault();
    localStorage.setItem('ql-ms-client-id', clientId.trim());
    setError('');
    setBusy(true);
    stopped.current = false;
    try {
      const dc = await cmd.outlookNotesLogin(clientId.trim(), compat);
      if (!alive.current || stopped.current) return;
      setCode(dc);
      let interval = Math.max(1, dc.interval);
      for (;;) {
        await wait(interval * 1000);
        if (!alive.current || stopped.current) return;
        const r = await cmd.outlookNotesPoll(dc.session_id);
        if (!alive.current || stopped.current) return;
        if (r.status === 'slow_down') interval += 5;
        if (r.status === 'expired') throw '登录码已过期，请重新登录';
        if (r.status === 'authorized') break;
      }
      onDone();
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) { setBusy(false); setCode(null); }
    }
  };
  const cancel = () => {
    stopped.current = true;
    setBusy(false);
    setCode(null);
    cmd.outlookNotesCancelLogin().catch((e) => setError(errorText(e)));
  };
  return (
    <form class="ms-form" onSubmit={start} data-outlook-login>
      <label class="ms-field"><span>Client ID</span>
        <input value={clientId} onInput={(e) => setClientId(e.currentTarget.value)} disabled={busy} data-outlook-client-id /></label>
      <label class="ms-field"><span /><span class="switch"><input type="checkbox" checked={compat} onChange={(e) => setCompat(e.currentTarget.checked)} disabled={busy} />
        兼容模式（通过邮箱的“便笺”文件夹同步）</span></label>
      <div class="row"><span class="ms-gap" />
        <button type="submit" disabled={busy || !clientId.trim()} data-action="outlook-login">登录 Outlook</button></div>
      {code && <DeviceCode code={code} onError={setError} name="outlook" />}
      {busy && <Busy text={code ? '等待你在浏览器中完成登录…' : '正在申请登录码…'}>
        <button type="button" class="small" onClick={cancel} data-action="outlook-cancel-login">取消</button></Busy>}
      <Err text={error} name="outlook-login" />
    </form>
  );
}

function Dates({ ctx }) {
  const note = ctx.currentNote();
  const [dates, setDates] = useState(undefined);
  const task = useTask();
  useEffect(() => {
    if (!note) return;
    task.run(async (alive) => {
      const d = await cmd.outlookNotesNoteDates(note.path);
      if (alive.current) setDates(d);
    });
  }, [note?.path]);
  if (!note) return <p class="muted small-text">打开一篇笔记后，这里显示它在 Outlook 中的创建和修改时间。</p>;
  return (
    <p class="muted small-text" data-outlook-dates>
      当前笔记“{note.title}”：{dates === undefined ? '…' : dates === null ? '不是 Outlook 便笺' : `Outlook 中创建于 ${dates.created_at ?? '—'}，修改于 ${dates.modified_at ?? '—'}`}
      <Err text={task.error} name="outlook-dates" />
    </p>
  );
}

export function Outlook({ ctx }) {
  const [status, setStatus] = useState(null);
  const [result, setResult] = useState(null);
  const [report, setReport] = useState(null);
  const [confirmOut, setConfirmOut] = useState(false);
  const read = useTask();
  const sync = useTask();
  const toggle = useTask();
  const diag = useTask();
  const out = useTask();
  const refresh = () => read.run(async (alive) => {
    const s = await cmd.outlookNotesStatus();
    if (alive.current) setStatus(s);
  });
  useEffect(() => {
    refresh();
    // A round started elsewhere (or this one) reports here when it ends.
    return ctx.listen('quillora-outlook-notes-finished', (summary) => {
      setResult(summary);
      refresh();
      ctx.refreshLibrary();
    });
  }, []);
  const signedIn = !!status?.email;
  return (
    <section class="card ms-card" data-ms-card="outlook">
      <div class="ms-card-head">
        <h3>Outlook 便笺</h3>
        {signedIn && <button type="button" class="small" onClick={refresh} disabled={read.busy} data-action="outlook-status">刷新状态</button>}
      </div>
      <p class="muted">把 Outlook 便笺和笔记库里的一个文件夹双向同步：两边的新建、修改和删除都会同步到另一边。</p>
      <Err text={read.error} name="outlook-status" />
      {status && !signedIn && <Login onDone={refresh} />}
      {signedIn && (
        <>
          <dl class="ms-status" data-outlook-status={status.enabled ? 'on' : 'off'}>
            <div><dt>账户</dt><dd data-outlook-email>{status.email}{status.backend ? `（${status.backend}）` : ''}</dd></div>
            <div><dt>文件夹</dt><dd title={status.folder}>{status.folder}</dd></div>
            <div><dt>已同步</dt><dd>{status.tracked} 篇</dd></div>
            <div><dt>上次成功</dt><dd>{status.last_success ?? '尚未同步'}</dd></div>
          </dl>
          {status.last_error && <p class="error-text" data-outlook-last-error>上次同步失败：{status.last_error}</p>}
          <div class="row">
            <label class="switch"><input type="checkbox" checked={!!status.enabled} disabled={toggle.busy} data-outlook-enabled
              onChange={(e) => { const on = e.currentTarget.checked; toggle.run(async () => { await cmd.outlookNotesSetEnabled(on); await refresh(); }); }} />启用同步</label>
            <button type="button" onClick={() => sync.run(async (alive) => { const r = await cmd.outlookNotesSync(); if (alive.current && r) setResult(r); await refresh(); })}
              disabled={sync.busy || !status.enabled} data-action="outlook-sync">立即同步</button>
            <button type="button" class="small" onClick={() => diag.run(async (alive) => { const r = await cmd.outlookNotesDiagnose(); if (alive.current) setReport(r); })}
              disabled={diag.busy} data-action="outlook-diagnose">诊断连接</button>
          </div>
          <Err text={toggle.error} name="outlook-enable" />
          {sync.busy && <Busy text="正在与 Outlook 同步便笺…" />}
          <Err text={sync.error} name="outlook-sync" />
          {result && (
            <div data-outlook-result>
              <p class={result.conflicts?.length ? 'danger-text' : 'ms-ok'}>
                下载 {result.downloaded} · 上传 {result.uploaded} · 本地删除 {result.deleted_local} · 远端删除 {result.deleted_remote}
                {result.conflicts?.length ? ` · 冲突 ${result.conflicts.length}（两边的内容都已保留）` : ''}
              </p>
              {result.conflicts?.length > 0 && (
                <ul class="ms-rows" data-outlook-conflicts>{result.conflicts.map((c) => (
                  <li key={c}>{c.endsWith('.md')
                    ? <button type="button" class="link-button ms-title" onClick={() => ctx.openNote(c)} title={c}>另一边的版本：{c.split('/').pop()}</button>
                    : c}</li>
                ))}</ul>
              )}
            </div>
          )}
          {diag.busy && <Busy text="正在逐项检查…" />}
          <Err text={diag.error} name="outlook-diagnose" />
          {report && (
            <ul class="ms-report" data-outlook-report>{(Array.isArray(report) ? report : []).map((l) => (
              <li key={l.name} class={l.ok ? 'ms-ok' : 'danger-text'}>{l.ok ? '✓' : '✗'} {l.name}{l.detail ? `：${l.detail}` : ''}</li>
            ))}</ul>
          )}
          <Dates ctx={ctx} />
          {!confirmOut
            ? <button type="button" class="small danger" onClick={() => setConfirmOut(true)} data-action="outlook-logout">退出登录</button>
            : <div class="ms-confirm" role="alertdialog" aria-label="退出 Outlook">
                <p>退出后同步停止；笔记库里已同步的便笺文件保留。</p>
                <div class="row">
                  <button type="button" class="small danger" disabled={out.busy} data-action="outlook-confirm-logout"
                    onClick={() => out.run(async () => { await cmd.outlookNotesLogout(); setConfirmOut(false); setResult(null); setReport(null); await refresh(); })}>退出登录</button>
                  <button type="button" class="small" onClick={() => setConfirmOut(false)}>取消</button>
                </div>
              </div>}
          <Err text={out.error} name="outlook-logout" />
        </>
      )}
    </section>
  );
}

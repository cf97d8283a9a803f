import { useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { lockNow, refreshNotes, refreshFolders, switchRoot } from '../../state/controller.js';
import { applyTheme } from '../app/theme.js';
import { DatabaseSection, IndexStatusSection, LockCredentials } from '../library/DatabaseSettings.jsx';
import { SupportSection } from '../library/Support.jsx';

function Section({ title, children }) {
  return <section class="card"><h3>{title}</h3>{children}</section>;
}

function ImportSection() {
  const [result, setResult] = useState(null);
  const [error, setError] = useState('');
  const run = async (pick, importer) => {
    setError('');
    try {
      const granted = await pick();
      if (!granted || (Array.isArray(granted) && !granted.length)) return;
      setResult(await importer(granted));
      refreshNotes();
      refreshFolders();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Section title="导入">
      <div class="row">
        <button type="button" onClick={() => run(() => cmd.pickImportFiles(['md', 'markdown', 'txt', 'html', 'htm'], '选择要导入的文件'), cmd.importNotesFromFiles)}>导入文件…</button>
        <button type="button" onClick={() => run(cmd.pickImportDirectory, cmd.importNotesFromDirectory)}>导入文件夹…</button>
        <button type="button" onClick={() => run(() => cmd.pickImportFiles(['md', 'markdown', 'html', 'htm'], '选择要导入的笔记').then((p) => p?.[0]),
          async (g) => { const item = await cmd.importNote(g); return { scanned: 1, imported: 1, skipped: 0, copiedAttachments: 0, note: item }; })} data-action="import-one">导入单篇笔记…</button>
        <button type="button" onClick={() => (s.view.value = 'docimport')} data-view="docimport">导入 Office / PDF 文档…</button>
      </div>
      {error && <p class="error-text" role="alert">{error}</p>}
      {result && (
        <p class="muted">已扫描 {result.scanned} 个，导入 {result.imported} 篇，跳过 {result.skipped} 个，附件 {result.copiedAttachments} 个
          {result.failed?.length ? `，失败 ${result.failed.length} 个` : ''}</p>
      )}
      {result?.failed?.length > 0 && <ul class="small-text">{result.failed.map((f) => <li key={f.path}>{f.path}：{f.reason}</li>)}</ul>}
    </Section>
  );
}

function LockSection() {
  const st = s.lockStatus.value;
  const [password, setPassword] = useState('');
  const [message, setMessage] = useState('');
  const [code, setCode] = useState('');
  const act = async (action) => {
    setMessage('');
    try {
      const r = await cmd.appLockAuth(action);
      s.lockStatus.value = r.status;
      setPassword('');
      setCode(r.recoveryCode ?? '');
    } catch (e) {
      setMessage(errorText(e));
    }
  };
  const setOptions = async (options) => {
    try {
      s.lockStatus.value = await cmd.appLockOptions({ ...st.options, ...options });
    } catch (e) {
      setMessage(errorText(e));
    }
  };
  return (
    <Section title="应用锁">
      {!st && <p class="muted">应用锁状态不可用</p>}
      {st && !st.enabled && (
        <form class="row" onSubmit={(e) => { e.preventDefault(); act({ kind: 'enable', password }); }}>
          <input type="password" placeholder="设置密码（至少 8 位）" value={password} autocomplete="new-password"
            onInput={(e) => setPassword(e.currentTarget.value)} aria-label="应用锁密码" />
          <button type="submit" class="primary" disabled={!password}>开启应用锁</button>
        </form>
      )}
      {st?.enabled && (
        <>
          <div class="row">
            <label>空闲后自动锁定
              <select value={st.options.idleMinutes} onChange={(e) => setOptions({ idleMinutes: Number(e.currentTarget.value) })}>
                {[0, 1, 5, 15, 30].map((m) => <option key={m} value={m}>{m === 0 ? '从不' : `${m} 分钟`}</option>)}
              </select>
            </label>
            <label class="check"><input type="checkbox" checked={st.options.lockOnLeave}
              onChange={(e) => setOptions({ lockOnLeave: e.currentTarget.checked })} />离开时锁定</label>
          </div>
          <div class="row">
            <button type="button" onClick={lockNow}>立即锁定 (Ctrl+L)</button>
            <form class="row" onSubmit={(e) => { e.preventDefault(); act({ kind: 'disable', password }); }}>
              <input type="password" placeholder="当前密码" value={password} onInput={(e) => setPassword(e.currentTarget.value)} aria-label="当前密码" />
              <button type="submit" class="ghost" disabled={!password}>关闭应用锁</button>
            </form>
          </div>
        </>
      )}
      <LockCredentials onCode={setCode} />
      {code && <p class="notice-box" data-recovery-code>恢复码（只显示这一次，请妥善保存）：<code>{code}</code> <button type="button" class="ghost tiny" onClick={() => setCode('')}>我已保存</button></p>}
      {message && <p class="error-text" role="alert">{message}</p>}
    </Section>
  );
}

function IndexSection() {
  const p = s.indexProgress.value;
  const running = p && ['discovering', 'indexing', 'cancelling'].includes(p.phase);
  const [error, setError] = useState('');
  const start = () => cmd.startScanAndIndex(s.notesRoot.value).then((r) => (s.indexProgress.value = r), (e) => setError(errorText(e)));
  return (
    <Section title="索引">
      <div class="row">
        <button type="button" onClick={start} disabled={running}>重新扫描笔记库</button>
        {running && <button type="button" class="ghost" onClick={() => cmd.cancelScanAndIndex(p.jobId).catch((e) => setError(errorText(e)))}>取消</button>}
      </div>
      {p && <ProgressLine p={p} />}
      {error && <p class="error-text" role="alert">{error}</p>}
    </Section>
  );
}

export function ProgressLine({ p }) {
  const total = p.totalFiles || p.discoveredFiles || 0;
  const pct = total ? Math.round((p.processedFiles / total) * 100) : 0;
  const label = { discovering: '正在查找笔记', indexing: '正在建立索引', cancelling: '正在取消', completed: '索引已完成', cancelled: '索引已取消', error: '索引失败' }[p.phase] ?? p.phase;
  return (
    <div class="progress-line">
      <span>{label} {total ? `${p.processedFiles}/${total}` : ''}</span>
      <div class="bar"><div style={{ width: `${p.phase === 'completed' ? 100 : pct}%` }} /></div>
      {p.message && <span class="error-text">{p.message}</span>}
    </div>
  );
}

export function Settings() {
  return (
    <section class="page settings" aria-label="设置">
      <header class="page-head"><h2>设置</h2></header>
      <Section title="笔记目录">
        <p class="path-text">{s.notesRoot.value}</p>
        <div class="row">
          <button type="button" onClick={() => switchRoot(false)}>更换笔记目录…</button>
          <button type="button" class="ghost" onClick={() => switchRoot(true)}>回退到上一个目录</button>
        </div>
      </Section>
      <Section title="外观">
        <div class="row segmented" role="radiogroup" aria-label="主题">
          {[['system', '跟随系统'], ['light', '浅色'], ['dark', '深色']].map(([id, label]) => (
            <button type="button" key={id} role="radio" aria-checked={s.theme.value === id} class={s.theme.value === id ? 'on' : ''}
              onClick={() => applyTheme(id)}>{label}</button>
          ))}
        </div>
      </Section>
      <LockSection />
      <IndexSection />
      <IndexStatusSection />
      <DatabaseSection />
      <ImportSection />
      <SupportSection />
      <Section title="快捷键">
        <dl class="keys">
          <dt>Ctrl+N</dt><dd>新建笔记</dd><dt>Ctrl+K / Ctrl+Shift+F</dt><dd>搜索</dd>
          <dt>Alt+↓ / Alt+↑</dt><dd>下一篇 / 上一篇</dd><dt>Ctrl+S</dt><dd>立即保存</dd>
          <dt>Ctrl+L</dt><dd>锁定</dd><dt>Ctrl+E</dt><dd>切换编辑 / 分栏 / 预览</dd>
        </dl>
      </Section>
    </section>
  );
}

// Text recognition: the library's recognition status (done, pending,
// failed, not needed), the background run with its pause, the failures with
// a retry, clearing the recognised text, and the index of Office and PDF
// document attachments.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { isPaused, ocrRun, recogniseResource, schedule, setPaused } from '../../ocr/runner.js';

const PHASE = { idle: '空闲', scanning: '正在查找待识别的附件', working: '正在识别', paused: '已暂停', failed: '出错' };

function useAlive() {
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  return alive;
}

function Documents({ root }) {
  const alive = useAlive();
  const [docs, setDocs] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  const load = () => cmd.listDocumentResources(root).then((d) => alive.current && setDocs(d), (e) => alive.current && setError(errorText(e)));
  useEffect(() => { load(); }, [root]);
  const index = async (d) => {
    setBusy(d.resource_path ?? d.resourcePath);
    setError('');
    try {
      await cmd.indexDocumentResource({ id: crypto.randomUUID(), expectedRoot: root, noteId: d.note_id, notePath: d.note_path,
        resourcePath: d.resource_path, resourceHash: d.resource_hash });
    } catch (e) {
      if (alive.current) setError(`${d.resource_name}：${errorText(e)}`);
    } finally {
      if (alive.current) { setBusy(''); load(); }
    }
  };
  const reset = async () => {
    setError('');
    try { await cmd.resetDocumentIndex(root); } catch (e) { setError(errorText(e)); }
    load();
  };
  return (
    <section class="card" data-ocr-card="documents">
      <h3>文档附件索引</h3>
      <p class="muted small-text">笔记里的 Word、PowerPoint、Excel 附件转换成文字后可以被搜索到。</p>
      {docs?.length === 0 && <p class="muted">没有文档附件。</p>}
      <ul class="ocr-rows">
        {docs?.map((d) => (
          <li key={`${d.note_id}:${d.resource_path}`}>
            <span class="file-kind">{(d.resource_name?.split('.').pop() ?? '').toUpperCase()}</span>
            <span class="ocr-name" title={d.resource_path}>{d.resource_name}</span>
            <span class="muted">{d.note_title}</span>
            <span class={`ocr-status ${d.status}`}>{d.status === 'complete' ? '已索引' : d.status === 'error' ? `失败：${d.error_message ?? ''}` : '待索引'}</span>
            <button type="button" class="small" disabled={!!busy} onClick={() => index(d)}>{busy === d.resource_path ? '正在索引…' : '建立索引'}</button>
          </li>
        ))}
      </ul>
      <div class="row"><button type="button" class="ghost small" onClick={reset} data-action="reset-documents">重置文档索引</button></div>
      {error && <p class="error-text" role="alert">{error}</p>}
    </section>
  );
}

export function OcrPanel({ ctx }) {
  const alive = useAlive();
  const root = ctx.notesRoot();
  const [status, setStatus] = useState(null);
  const [failures, setFailures] = useState([]);
  const [error, setError] = useState('');
  const [retrying, setRetrying] = useState(false);
  const run = ocrRun.value;
  const load = () => {
    if (!root) return;
    cmd.getOcrIndexStatus(root).then((s) => alive.current && setStatus(s), (e) => alive.current && setError(errorText(e)));
    cmd.listOcrFailures(root).then((f) => alive.current && setFailures(f), (e) => alive.current && setError(errorText(e)));
  };
  useEffect(() => {
    load();
    const again = () => load();
    window.addEventListener('ql-ocr-changed', again);
    return () => window.removeEventListener('ql-ocr-changed', again);
  }, [root]);
  useEffect(() => { if (run.phase === 'idle') load(); }, [run.phase]);

  const retry = async () => {
    setRetrying(true);
    for (const f of failures) {
      if (!alive.current) return;
      await recogniseResource(f, root);
    }
    if (alive.current) { setRetrying(false); load(); }
  };
  const clear = async () => {
    if (!window.confirm('清除所有图片和 PDF 的识别结果？之后会重新识别。')) return;
    try {
      await cmd.clearOcrIndex();
      load();
      schedule(500);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const total = status?.total_resources ?? 0;
  const done = (status?.indexed_resources ?? 0) + (status?.ignored_resources ?? 0);
  const pending = Math.max(0, total - done - (status?.failed_resources ?? 0));
  return (
    <div class="ocr-panel">
      <header class="page-head"><h2>文字识别</h2></header>
      <section class="card" data-ocr-card="status">
        <h3>图片与 PDF 中的文字</h3>
        <p class="muted small-text">在本机识别笔记图片和扫描 PDF 中的中英文文字，识别结果可以被搜索到。识别在后台逐个进行，打字时自动让路。</p>
        {status && (
          <dl class="ocr-counts" data-ocr-status={`${status.indexed_resources}/${total}`}>
            <div><dt>已识别</dt><dd data-ocr-count="done">{status.indexed_resources}</dd></div>
            <div><dt>待识别</dt><dd data-ocr-count="pending">{pending}</dd></div>
            <div><dt>失败</dt><dd data-ocr-count="failed">{status.failed_resources}</dd></div>
            <div><dt>无需识别</dt><dd>{status.ignored_resources}</dd></div>
            <div><dt>已识别页数</dt><dd>{status.indexed_pages}</dd></div>
          </dl>
        )}
        {total === 0 && status && <p class="muted">笔记中还没有图片或 PDF 附件。</p>}
        <div class="progress-line ocr-run" role="status" data-ocr-phase={run.phase}>
          <span>{PHASE[run.phase]}{run.current ? `：${run.current}${run.page ? `（第 ${run.page} 页）` : ''}` : ''}
            {run.phase === 'working' ? `，还有 ${run.queued} 个` : ''}</span>
          {run.phase === 'working' && <div class="bar indeterminate"><div /></div>}
        </div>
        {run.error && <p class="error-text" role="alert">{run.error}</p>}
        {status?.last_indexed_at && <p class="muted small-text">最近识别：{status.last_indexed_at}</p>}
        <div class="row">
          <button type="button" class="small" onClick={() => setPaused(!isPaused())} data-action="ocr-pause">{run.phase === 'paused' ? '继续识别' : '暂停识别'}</button>
          <button type="button" class="small" onClick={() => schedule(0)} disabled={run.phase === 'paused'} data-action="ocr-now">立即检查</button>
          <button type="button" class="ghost small danger-text" onClick={clear} data-action="ocr-clear">清除识别结果</button>
        </div>
        {error && <p class="error-text" role="alert">{error}</p>}
      </section>
      {failures.length > 0 && (
        <section class="card" data-ocr-card="failures">
          <h3>识别失败（{failures.length}）</h3>
          <ul class="ocr-rows">
            {failures.map((f) => (
              <li key={`${f.note_id}:${f.resource_path}`}>
                <span class="ocr-name" title={f.resource_path}>{f.resource_name}</span>
                <span class="muted">{f.note_title}</span>
                <span class="error-text">{f.error_message}</span>
              </li>
            ))}
          </ul>
          <div class="row"><button type="button" class="small" onClick={retry} disabled={retrying} data-action="ocr-retry">{retrying ? '正在重试…' : '重试失败项'}</button></div>
        </section>
      )}
      {root && <Documents root={root} />}
    </div>
  );
}

// Export and import: the open note, the selected notes or the whole library
// as PDF, HTML, a notes archive or a publication bundle; notes archives and
// ZIP packages back into the library. Each run shows its progress and ends
// with what was written where, or with the system's own error text.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { flushAll } from '../../state/controller.js';
import { selected } from '../../views/library/selection.js';
import { base64ToBytes, drawPage, openPdf } from '../../pdf/pdfjs.js';
import { exportFragment, exportHtmlPages, publishPage } from './document.js';
import { DEFAULT_PDF, bulkSummary, exportTargets, formatBytes, importSummary, marginError, pdfCss, pdfRequest } from './model.js';

const titleOf = (p) => p.split(/[\\/]/).pop().replace(/\.md$/i, '');
const inside = (root, p) => !!root && (p === root || p.startsWith(root.endsWith('/') ? root : `${root}/`));

function useAlive() {
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  return alive;
}

function Progress({ busy, onStop }) {
  if (!busy) return null;
  const known = busy.total > 1;
  return (
    <div class="progress-line export-progress" role="status" data-export-progress>
      <span>{busy.label}{known ? `（${busy.done}/${busy.total}）` : '…'}</span>
      <div class={`bar${known ? '' : ' indeterminate'}`}>
        <div style={known ? { width: `${Math.round((busy.done / busy.total) * 100)}%` } : undefined} />
      </div>
      {onStop && known && <button type="button" class="ghost small" onClick={onStop}>停止</button>}
    </div>
  );
}

function Outcome({ outcome, root }) {
  if (!outcome) return null;
  return (
    <div class={`export-outcome ${outcome.kind}`} data-export-outcome={outcome.kind} role={outcome.kind === 'error' ? 'alert' : 'status'}>
      <p>{outcome.text}</p>
      {outcome.paths?.length > 0 && (
        <ul class="export-paths">
          {outcome.paths.map((p) => (
            <li key={p}><code data-saved-path>{p}</code>
              {inside(root, p) && <button type="button" class="link-button" onClick={() => cmd.revealInExplorer(p).catch(() => {})}>打开所在文件夹</button>}
            </li>
          ))}
        </ul>
      )}
      {outcome.lines?.map((l) => <p class="muted small-text" key={l}>{l}</p>)}
      {outcome.errors?.map((l) => <p class="error-text" key={l}>{l}</p>)}
    </div>
  );
}

function PdfOptions({ options, setOptions, disabled }) {
  const set = (k) => (e) => setOptions({ ...options, [k]: e.currentTarget.type === 'checkbox' ? e.currentTarget.checked : e.currentTarget.value });
  const bad = marginError(options.marginMm);
  return (
    <div class="pdf-options">
      <label>纸张
        <select value={options.paper} onChange={set('paper')} disabled={disabled} data-pdf-option="paper">
          <option value="a4">A4</option><option value="a5">A5</option>
        </select>
      </label>
      <label>方向
        <select value={options.landscape ? 'landscape' : 'portrait'} disabled={disabled} data-pdf-option="orientation"
          onChange={(e) => setOptions({ ...options, landscape: e.currentTarget.value === 'landscape' })}>
          <option value="portrait">纵向</option><option value="landscape">横向</option>
        </select>
      </label>
      <label>页边距（毫米）
        <input type="number" min="12" max="30" step="1" value={options.marginMm} onInput={set('marginMm')} disabled={disabled}
          aria-invalid={!!bad} data-pdf-option="margin" />
      </label>
      <label>长图
        <select value={options.longImages} onChange={set('longImages')} disabled={disabled} data-pdf-option="long-images">
          <option value="fit">缩放到一页</option><option value="split">跨页切分</option>
        </select>
      </label>
      <label class="check"><input type="checkbox" checked={options.cover} onChange={set('cover')} disabled={disabled} data-pdf-option="cover" />封面</label>
      <label class="check"><input type="checkbox" checked={options.pageNumbers} onChange={set('pageNumbers')} disabled={disabled} data-pdf-option="page-numbers" />预留页码位置</label>
      {bad && <p class="error-text">{bad}</p>}
    </div>
  );
}

// The chosen notes with the start of each, read only when asked for.
function ChosenNotes({ paths }) {
  const [open, setOpen] = useState(false);
  const [previews, setPreviews] = useState({});
  useEffect(() => {
    if (!open) return undefined;
    let gone = false;
    (async () => {
      for (const p of paths.slice(0, 50)) {
        if (gone) return;
        let text;
        try { text = (await cmd.readNotePreview(p)).replace(/^#.*\n?/, '').trim().slice(0, 80); } catch (e) { text = errorText(e); }
        if (!gone) setPreviews((v) => ({ ...v, [p]: text }));
      }
    })();
    return () => { gone = true; };
  }, [open, paths.join('\n')]);
  if (!paths.length) return null;
  return (
    <details class="chosen-notes" onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>查看要导出的 {paths.length} 篇笔记</summary>
      <ul>
        {paths.slice(0, 50).map((p) => (
          <li key={p}><strong>{titleOf(p)}</strong> <span class="muted" data-note-preview={titleOf(p)}>{previews[p] ?? '…'}</span></li>
        ))}
        {paths.length > 50 && <li class="muted">以及另外 {paths.length - 50} 篇</li>}
      </ul>
    </details>
  );
}

export function ExportPanel({ ctx }) {
  const alive = useAlive();
  const note = ctx.currentNote();
  const root = ctx.notesRoot();
  // A selection made in another library is not this one's.
  const selection = [...selected.value].filter((p) => inside(root, p));
  const [scope, setScope] = useState(selection.length > 1 ? 'selection' : note ? 'note' : selection.length ? 'selection' : 'library');
  const [options, setOptions] = useState(() => ({ ...DEFAULT_PDF, ...JSON.parse(localStorage.getItem('ql-pdf-options') || '{}') }));
  const [busy, setBusy] = useState(null);
  const [outcome, setOutcome] = useState(null);
  const [importOutcome, setImportOutcome] = useState(null);
  const [preview, setPreview] = useState(null); // {pages} | {error}
  const canvas = useRef(null);
  const stop = useRef(false);

  useEffect(() => localStorage.setItem('ql-pdf-options', JSON.stringify(options)), [options]);
  const targets = exportTargets(scope, note?.path, selection);
  const noteTargets = targets ?? [];
  const show = (o) => alive.current && setOutcome(o);
  const step = (b) => alive.current && setBusy(b);

  async function run(label, total, body) {
    if (busy) return;
    stop.current = false;
    setOutcome(null);
    step({ label, done: 0, total });
    try {
      if (!(await flushAll())) { show({ kind: 'error', text: '有笔记尚未保存，导出已取消' }); return; }
      await body();
    } catch (e) {
      show({ kind: 'error', text: errorText(e) });
    } finally {
      step(null);
    }
  }

  async function renderOne(path) {
    const text = await cmd.readNote(path);
    const { html, warnings } = await exportFragment(path, text, { title: titleOf(path), cover: options.cover });
    const r = await cmd.renderNotePdf(pdfRequest(html, options));
    return { data: r.data, warnings: [...warnings, ...(r.warnings ?? [])] };
  }

  const pdfBlocked = !!marginError(options.marginMm) || !noteTargets.length;

  const previewPdf = () => run('正在生成预览', 1, async () => {
    setPreview(null);
    const { data, warnings } = await renderOne(noteTargets[0]);
    const doc = await openPdf(base64ToBytes(data));
    try {
      if (!alive.current) return;
      await drawPage(doc, 1, canvas.current, 0.6);
      setPreview({ pages: doc.numPages, warnings });
    } finally {
      doc.destroy();
    }
  }).catch(() => {});

  const exportPdf = () => run('正在导出 PDF', noteTargets.length, async () => {
    const dir = await cmd.pickExportDirectory();
    if (!dir) return;
    const items = [], errors = [], lines = [];
    for (const [i, path] of noteTargets.entries()) {
      if (stop.current) { errors.push(`已停止：余下 ${noteTargets.length - i} 篇未导出`); break; }
      step({ label: `正在生成 PDF：${titleOf(path)}`, done: i, total: noteTargets.length });
      try {
        const r = await renderOne(path);
        items.push({ name: titleOf(path), data: r.data });
        for (const w of r.warnings) lines.push(`${titleOf(path)}：${w}`);
      } catch (e) {
        errors.push(`${titleOf(path)}: ${errorText(e)}`);
      }
    }
    if (!items.length) { show({ kind: 'error', text: 'PDF 导出失败', errors }); return; }
    step({ label: '正在保存 PDF', done: noteTargets.length, total: noteTargets.length });
    const r = await cmd.savePdfExports(items, dir);
    show({ kind: r.failed.length || errors.length ? 'partial' : 'done', text: bulkSummary(r, ' PDF 文件'), paths: r.succeeded, lines, errors: [...errors, ...r.failed] });
  });

  const exportHtml = () => run('正在导出 HTML', 1, async () => {
    const dir = await cmd.pickExportDirectory();
    if (!dir) return;
    const r = await exportHtmlPages(noteTargets, dir);
    show({ kind: r.failed.length ? 'partial' : 'done', text: bulkSummary(r, ' HTML 文件'), paths: r.succeeded, lines: r.warnings, errors: r.failed });
  });

  const exportArchive = () => run('正在打包笔记', 1, async () => {
    const r = await cmd.prepareNotesArchive(root, targets ?? undefined);
    step({ label: '请选择保存位置', done: 0, total: 1 });
    let target = null;
    try {
      target = await cmd.pickSaveTarget(r.fileName, ['zip'], '笔记归档');
    } finally {
      if (!target) await cmd.discardNotesArchive(r.token).catch(() => {});
    }
    if (!target) return;
    step({ label: '正在保存笔记归档', done: 0, total: 1 });
    const saved = await cmd.saveNotesArchive(r.token, target);
    show({ kind: 'done', text: `已导出 ${r.noteCount} 篇笔记、${r.attachmentCount} 个附件（${formatBytes(saved.bytes)}）`,
      paths: [saved.path], lines: r.warnings });
  });

  const exportBundle = () => run('正在生成发布包', 1, async () => {
    const path = noteTargets[0];
    const { html, warnings } = await exportFragment(path, await cmd.readNote(path), { title: titleOf(path) });
    const css = pdfCss({ ...options, cover: false }).replace(/@font-face\{[^}]*\}\n/, '');
    const folder = await cmd.exportPublishBundle(publishPage(titleOf(path), html, css), titleOf(path), path);
    show({ kind: 'done', text: '发布包已生成', paths: [folder], lines: warnings });
  });

  async function runImport(label, body) {
    if (busy) return;
    setImportOutcome(null);
    step({ label, done: 0, total: 1 });
    try {
      const picked = await cmd.pickImportFiles(['zip'], label);
      if (!picked?.length) return;
      const r = await body(picked[0]);
      if (!alive.current) return;
      const first = r.notes?.[0]?.file_path;
      const where = first && inside(root, first) ? first.slice(root.length + 1).split('/')[0] : '';
      setImportOutcome({ kind: r.failed?.length ? 'partial' : 'done', text: importSummary(r),
        lines: where && r.notes.length ? [`位置：${where}`] : [],
        errors: (r.failed ?? []).map((f) => `${f.path}: ${f.reason}`) });
      await ctx.refreshLibrary();
    } catch (e) {
      if (alive.current) setImportOutcome({ kind: 'error', text: errorText(e) });
    } finally {
      step(null);
    }
  }

  const importArchive = () => runImport('导入笔记归档', async (picked) => {
    const { token } = await cmd.stageNotesArchive(picked);
    try {
      return await cmd.importLocalNotesArchive(root, token);
    } finally {
      await cmd.discardNotesArchive(token).catch(() => {});
    }
  });
  const importZip = () => runImport('导入 ZIP 笔记包', (picked) => cmd.importNotesFromZip(picked));

  const scopeLabel = { note: note ? `当前笔记「${note.title || titleOf(note.path)}」` : '当前笔记（未打开）',
    selection: `所选笔记（${selection.length} 篇）`, library: '整个笔记库（仅笔记归档）' };
  return (
    <div class="export-panel">
      <header class="page-head"><h2>导出与导入</h2></header>
      <section class="card">
        <h3>导出范围</h3>
        <div class="scope" role="radiogroup" aria-label="导出范围">
          {['note', 'selection', 'library'].map((k) => (
            <label key={k} class="check">
              <input type="radio" name="export-scope" value={k} checked={scope === k} onChange={() => setScope(k)}
                disabled={!!busy || (k === 'note' && !note) || (k === 'selection' && !selection.length)} data-export-scope={k} />
              {scopeLabel[k]}
            </label>
          ))}
        </div>
        {scope === 'selection' && <ChosenNotes paths={selection} />}
        {!note && !selection.length && <p class="muted small-text">打开一篇笔记，或在笔记列表中按住 Ctrl 选择多篇，再来导出。</p>}
      </section>
      <section class="card" data-export-card="pdf">
        <h3>PDF</h3>
        <PdfOptions options={options} setOptions={setOptions} disabled={!!busy} />
        <div class="row">
          <button type="button" class="small" disabled={!!busy || pdfBlocked} onClick={previewPdf} data-action="pdf-preview">预览第一页</button>
          <button type="button" class="primary small" disabled={!!busy || pdfBlocked} onClick={exportPdf} data-action="export-pdf">导出 PDF…</button>
        </div>
        <div class={`pdf-preview${preview?.pages ? ' shown' : ''}`}>
          <canvas ref={canvas} aria-label="PDF 第一页预览" data-pdf-preview={preview?.pages ?? ''} />
          {preview?.pages && <p class="muted small-text">共 {preview.pages} 页{preview.warnings.length ? `；${preview.warnings.join('；')}` : ''}</p>}
        </div>
      </section>
      <section class="card" data-export-card="other">
        <h3>其他格式</h3>
        <div class="row">
          <button type="button" class="small" disabled={!!busy || !noteTargets.length} onClick={exportHtml} data-action="export-html">导出 HTML…</button>
          <button type="button" class="small" disabled={!!busy || (targets !== null && !targets.length)} onClick={exportArchive} data-action="export-archive">导出笔记归档…</button>
          <button type="button" class="small" disabled={!!busy || scope !== 'note' || !note} onClick={exportBundle} data-action="export-bundle">生成发布包</button>
        </div>
        <p class="muted small-text">笔记归档是含附件的 ZIP，可在另一台电脑上原样导入；发布包保存在程序的发布队列中。</p>
      </section>
      <Progress busy={busy} onStop={() => { stop.current = true; }} />
      <Outcome outcome={outcome} root={root} />
      <section class="card" data-export-card="import">
        <h3>导入</h3>
        <div class="row">
          <button type="button" class="small" disabled={!!busy} onClick={importArchive} data-action="import-archive">导入笔记归档…</button>
          <button type="button" class="small" disabled={!!busy} onClick={importZip} data-action="import-zip">导入 ZIP 笔记包…</button>
        </div>
        <p class="muted small-text">笔记归档导入到新的“导入-日期”文件夹，不覆盖已有笔记；ZIP 笔记包按包内目录导入到笔记库。</p>
        <Outcome outcome={importOutcome} root={root} />
      </section>
    </div>
  );
}

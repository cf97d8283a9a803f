// Reading a note's attachments: PDFs open in the reader, images show the
// text recognised in them (recognised here on request when none is known).
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { base64ToBytes, pdfLib } from '../../pdf/pdfjs.js';
import { knownText, recogniseResource } from '../../ocr/runner.js';
import { PdfReader } from './PdfReader.jsx';

const STATUS = { pending: '待识别', complete: '已识别', error: '识别失败', ignored: '无需识别' };

function ImageView({ resource, root, bytes, onChanged }) {
  const [url, setUrl] = useState('');
  const [text, setText] = useState(knownText(resource));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    const u = URL.createObjectURL(new Blob([bytes]));
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [bytes]);
  const run = async () => {
    setBusy(true);
    setError('');
    try {
      await recogniseResource(resource, root);
      setText(knownText(resource));
      onChanged();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="image-reader">
      {url && <img src={url} alt={resource.resource_name} />}
      <div class="ocr-text">
        <h4>识别出的文字</h4>
        {text != null ? <pre data-ocr-text>{text || '（图片中没有文字）'}</pre>
          : <p class="muted">{resource.status === 'error' ? `识别失败：${resource.error_message ?? ''}` : '还没有识别结果。'}</p>}
        <button type="button" class="small" onClick={run} disabled={busy} data-action="recognise-now">{busy ? '正在识别…' : text != null ? '重新识别' : '立即识别'}</button>
        {error && <p class="error-text" role="alert">{error}</p>}
      </div>
    </div>
  );
}

export function ReaderPanel({ ctx }) {
  const note = ctx.currentNote();
  const root = ctx.notesRoot();
  const [list, setList] = useState(null);
  const [error, setError] = useState('');
  const [open, setOpen] = useState(null); // {resource, bytes} | {resource, error}
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  // The PDF library loads while the list is read, not when a PDF is opened.
  useEffect(() => { pdfLib().catch(() => {}); }, []);
  const load = () => {
    if (!note || !root) { setList([]); return; }
    cmd.listOcrResources(root).then((all) => {
      if (alive.current) setList(all.filter((r) => r.note_path === note.path && (r.resource_type === 'pdf' || r.resource_type === 'image')));
    }, (e) => alive.current && setError(errorText(e)));
  };
  useEffect(load, [note?.path, root]);
  useEffect(() => {
    const stops = ['quillora-library-changed', 'quillora-index-progress'].map((e) => ctx.listen(e, () => load()));
    window.addEventListener('ql-ocr-changed', load);
    return () => { stops.forEach((f) => f()); window.removeEventListener('ql-ocr-changed', load); };
  }, [note?.path, root]);

  const show = async (r) => {
    setOpen({ resource: r, loading: true });
    try {
      const bytes = base64ToBytes(await cmd.readOcrResource(r.resource_path, root));
      if (alive.current) setOpen({ resource: r, bytes });
    } catch (e) {
      if (alive.current) setOpen({ resource: r, error: errorText(e) });
    }
  };

  return (
    <div class="reader-panel">
      <header class="page-head"><h2>阅读附件{note ? `：${note.title}` : ''}</h2>
        {note && <button type="button" class="ghost small" onClick={load} data-action="reader-refresh">刷新</button>}</header>
      {!note && <p class="muted empty-state">先在笔记列表中打开一篇带 PDF 或图片附件的笔记，再来这里阅读。</p>}
      {error && <p class="error-text" role="alert">{error}</p>}
      {note && list?.length === 0 && <p class="muted empty-state">这篇笔记没有 PDF 或图片附件。把文件拖进编辑器即可添加附件。</p>}
      {list?.length > 0 && (
        <div class="row reader-list" role="list">
          {list.map((r) => (
            <button type="button" role="listitem" key={r.resource_path} class={`chip reader-chip${open?.resource.resource_path === r.resource_path ? ' on' : ''}`}
              onClick={() => show(r)} data-reader-open={r.resource_name}>
              <span class="file-kind">{r.resource_type === 'pdf' ? 'PDF' : '图片'}</span>{r.resource_name}
              <span class={`ocr-status ${r.status}`}>{STATUS[r.status] ?? r.status}</span>
            </button>
          ))}
        </div>
      )}
      {open?.loading && <p class="muted">正在读取 {open.resource.resource_name}…</p>}
      {open?.error && <p class="error-text" role="alert">{open.error}</p>}
      {open?.bytes && open.resource.resource_type === 'pdf' && <PdfReader key={open.resource.resource_path} bytes={open.bytes} name={open.resource.resource_name} />}
      {open?.bytes && open.resource.resource_type === 'image' && <ImageView key={open.resource.resource_path} resource={open.resource} root={root} bytes={open.bytes} onChanged={load} />}
    </div>
  );
}

// Office and PDF documents become notes in two steps: the back end converts a
// picked document into a preview, the user checks title and folder, then the
// preview is committed as a note or dismissed.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { renderMarkdown, typesetMath } from '../../markdown/render.js';
import * as s from '../../state/store.js';
import { openNote, refreshFolders, refreshNotes, showFolder } from '../../state/controller.js';

export const DOCUMENT_EXTENSIONS = ['docx', 'pptx', 'xlsx', 'pdf'];
const DEFAULT_FOLDER = '文档导入';

// A closed preview is cancelled so its working folder goes at once.
function dismiss(id) {
  if (id) cmd.cancelDocumentImport(id).catch(() => {});
}

function Rendered({ markdown }) {
  const host = useRef(null);
  useEffect(() => {
    const fragment = renderMarkdown(markdown);
    typesetMath(fragment);
    // The converted images are not in the library yet: their links show as text.
    for (const img of fragment.querySelectorAll('img')) img.replaceWith(document.createTextNode(`［图片 ${img.alt || ''}］`));
    host.current?.replaceChildren(fragment);
  }, [markdown]);
  return <article class="preview markdown-body doc-preview" ref={host} aria-label="转换结果预览"
    onClick={(e) => e.target.closest?.('a') && e.preventDefault()} />;
}

export function DocumentImport() {
  const [available, setAvailable] = useState(null); // null: asking; true; or the error text
  const [busy, setBusy] = useState(null); // {id, name} while converting
  const [preview, setPreview] = useState(null);
  const [title, setTitle] = useState('');
  const [folder, setFolder] = useState(DEFAULT_FOLDER);
  const [error, setError] = useState('');
  const [committing, setCommitting] = useState(false);
  const live = useRef(null); // the id of the preview or conversion still open
  useEffect(() => {
    cmd.documentImportAvailable().then(() => setAvailable(true), (e) => setAvailable(errorText(e)));
    return () => dismiss(live.current);
  }, []);

  // Converts one source (a picked file or an attachment of a note) into a preview.
  const convert = async (source, name) => {
    dismiss(live.current);
    setPreview(null);
    setError('');
    // A failed conversion leaves its id used up: every attempt takes a new one.
    const id = crypto.randomUUID();
    live.current = id;
    setBusy({ id, name });
    try {
      const p = await cmd.prepareDocumentImport(id, source, s.notesRoot.value);
      if (live.current !== id) {
        dismiss(id);
        return;
      }
      setPreview(p);
      setTitle(p.title);
      setFolder(DEFAULT_FOLDER);
    } catch (e) {
      if (live.current === id) {
        live.current = null;
        setError(errorText(e));
      }
    } finally {
      setBusy((b) => (b?.id === id ? null : b));
    }
  };

  // An attachment handed over by the note view is converted once the check
  // passed; without a converter the check's error is all there is to show.
  const handed = s.documentSource.value;
  useEffect(() => {
    if (!handed || available === null) return;
    s.documentSource.value = null;
    if (available === true) convert(handed.source, handed.name);
  }, [handed, available]);

  const pick = async () => {
    setError('');
    let files;
    try {
      files = await cmd.pickImportFiles(DOCUMENT_EXTENSIONS, '选择要导入的文档');
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (!files?.length) return;
    const file = files[0];
    await convert({ kind: 'external', file }, file.path.split('/').pop());
  };

  const cancel = () => {
    dismiss(live.current);
    live.current = null;
    setBusy(null);
    setPreview(null);
    setError('');
  };

  const commit = async (e) => {
    e.preventDefault();
    if (!preview || committing) return;
    setCommitting(true);
    setError('');
    try {
      const item = await cmd.commitDocumentImport(preview.id, title, folder.trim() || null);
      live.current = null;
      setPreview(null);
      await refreshFolders();
      const rel = s.relativeTo(s.notesRoot.value, item.file_path);
      showFolder(rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '');
      await refreshNotes();
      openNote(item);
      s.notify(`已导入：${item.title}`);
    } catch (err) {
      // The preview is spent whatever the outcome; a new conversion is needed.
      live.current = null;
      setPreview(null);
      setError(errorText(err));
    } finally {
      setCommitting(false);
    }
  };

  return (
    <section class="page docimport" aria-label="导入文档">
      <header class="page-head"><h2>导入文档</h2>
        <span class="muted">DOCX、PPTX、XLSX 或 PDF 转换为笔记，原文件作为附件保存</span></header>
      <div class="card">
        {available === null && <p class="muted">正在检查文档转换组件…</p>}
        {typeof available === 'string' && <p class="error-text" role="alert">{available}</p>}
        <div class="row">
          <button type="button" class="primary" onClick={pick} disabled={available !== true || !!busy || committing}
            data-action="pick-document">选择文档…</button>
          {busy && <span class="muted" role="status">正在转换 {busy.name}…</span>}
          {busy && <button type="button" class="ghost" onClick={cancel}>取消</button>}
        </div>
        {error && <p class="error-text" role="alert" data-doc-error>{error}</p>}
      </div>
      {preview && (
        <form class="card doc-form" onSubmit={commit} data-doc-preview>
          <div class="row">
            <label>标题 <input value={title} onInput={(e) => setTitle(e.currentTarget.value)} aria-label="笔记标题" required /></label>
            <label>保存到文件夹
              <input list="doc-folders" value={folder} onInput={(e) => setFolder(e.currentTarget.value)} aria-label="保存到文件夹" />
              <datalist id="doc-folders">{s.folders.value.map((f) => <option key={f} value={f} />)}</datalist>
            </label>
          </div>
          <p class="muted small-text">来自 {preview.sourceName}，图片 {preview.imageCount} 张</p>
          {preview.warnings?.length > 0 && (
            <ul class="small-text warnings" aria-label="转换提示">{preview.warnings.map((w, i) => <li key={i}>{w}</li>)}</ul>
          )}
          <Rendered markdown={preview.markdown} />
          <div class="row">
            <button type="submit" class="primary" disabled={committing || !title.trim()}>{committing ? '正在保存…' : '保存为笔记'}</button>
            <button type="button" class="ghost" onClick={cancel} disabled={committing}>放弃</button>
          </div>
        </form>
      )}
    </section>
  );
}

// The note's attachments (files of its resource folder it links to): open,
// reveal, rename, save as; a text attachment can be previewed.
import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { insertInOpenNote, replaceInOpenNote } from '../../state/controller.js';
import { attachPickedFiles } from '../editor/attachments.js';
import { noteResources } from '../../markdown/attachments.js';
import { sizeOf, textOf } from '../../save/snapshot.js';

const TEXT_KINDS = new Set(['txt', 'md', 'csv', 'json', 'log', 'xml', 'yaml', 'yml', 'ini', 'toml', 'tsv']);
const IMAGE_KINDS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp']);
const PREVIEW_LIMIT = 20000;

function Attachment({ note, a }) {
  const [error, setError] = useState('');
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(a.name);
  const [preview, setPreview] = useState(null);
  const [path, setPath] = useState('');
  const act = async (fn) => {
    setError('');
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const rename = (e) => {
    e.preventDefault();
    act(async () => {
      const rel = await cmd.renameNoteResource(note.path, a.resourcePath, name);
      setRenaming(false);
      if (!replaceInOpenNote(note.path, a.resourcePath, rel)) s.notify(`附件已改名为 ${rel}，请更新笔记中的链接`);
    });
  };
  const saveAs = () => act(async () => {
    const target = await cmd.pickSaveTarget(a.name, [a.ext]);
    if (!target) return;
    await cmd.saveNoteResourceAs(note.path, a.resourcePath, target);
    s.notify(`已另存为 ${target.path}`);
  });
  const showText = () => act(async () => {
    if (preview !== null) { setPreview(null); return; }
    const text = await cmd.readNoteResourceText(note.path, a.resourcePath);
    setPreview(text.length > PREVIEW_LIMIT ? `${text.slice(0, PREVIEW_LIMIT)}\n…` : text);
  });
  const remove = () => act(async () => {
    if (!window.confirm(`删除附件“${a.name}”？笔记中的链接会保留。`)) return;
    await cmd.deleteFile(await cmd.getNoteResourcePath(note.path, a.resourcePath));
    s.notify(`已删除附件 ${a.name}`);
  });
  const showImage = () => act(async () => {
    if (preview !== null) { setPreview(null); return; }
    const data = await cmd.readNoteResourceBase64(note.path, a.resourcePath);
    const bin = atob(data);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    setPreview({ url: URL.createObjectURL(new Blob([bytes], { type: `image/${a.ext === 'jpg' ? 'jpeg' : a.ext}` })) });
  });
  useEffect(() => () => preview?.url && URL.revokeObjectURL(preview.url), [preview]);
  // A picture's annotation: a JSON sidecar beside it in the resource folder.
  const [annotation, setAnnotation] = useState(null); // null: closed; text while editing
  const sidecar = `${a.name.replace(/\.[^.]+$/, '')}.annotation.json`;
  const sidecarPath = `${a.resourcePath.slice(0, a.resourcePath.lastIndexOf('/') + 1)}${sidecar}`;
  const editAnnotation = () => act(async () => {
    if (annotation !== null) { setAnnotation(null); return; }
    const saved = await cmd.readNoteResourceText(note.path, sidecarPath).then((t) => JSON.parse(t).text ?? '', () => '');
    setAnnotation(saved);
  });
  const saveAnnotation = (e) => {
    e.preventDefault();
    act(async () => {
      await cmd.writeNoteSidecar(note.path, sidecar, JSON.stringify({ image: a.name, text: annotation }));
      setAnnotation(null);
      s.notify(`已保存“${a.name}”的标注`);
    });
  };
  const where = () => act(async () => setPath(path ? '' : await cmd.getNoteResourcePath(note.path, a.resourcePath)));
  return (
    <li class="attachment" data-resource={a.resourcePath}>
      <div class="row">
        <span class="file-kind">{a.ext.toUpperCase()}</span>
        {renaming
          ? <form class="row" onSubmit={rename}>
              <input value={name} aria-label="附件名称" onInput={(e) => setName(e.currentTarget.value)} data-resource-name />
              <button type="submit" class="small">确定</button>
              <button type="button" class="ghost small" onClick={() => setRenaming(false)}>取消</button>
            </form>
          : <span class="attachment-name" title={a.resourcePath}>{a.name}</span>}
        <span class="row-actions">
          <button type="button" class="ghost tiny" onClick={() => act(() => cmd.openNoteResource(note.path, a.resourcePath))} data-action="open-resource">打开</button>
          <button type="button" class="ghost tiny" onClick={() => act(() => cmd.revealNoteResource(note.path, a.resourcePath))} data-action="reveal-resource">显示位置</button>
          <button type="button" class="ghost tiny" onClick={() => { setName(a.name); setRenaming(true); }} data-action="rename-resource">重命名</button>
          <button type="button" class="ghost tiny" onClick={saveAs} data-action="save-resource-as">另存为…</button>
          <button type="button" class="ghost tiny" onClick={where} data-action="resource-path">路径</button>
          {IMAGE_KINDS.has(a.ext) && <button type="button" class="ghost tiny" onClick={showImage} data-action="preview-image">{preview === null ? '预览' : '收起'}</button>}
          {IMAGE_KINDS.has(a.ext) && <button type="button" class="ghost tiny" onClick={editAnnotation} data-action="annotate-image">标注</button>}
          {TEXT_KINDS.has(a.ext) && <button type="button" class="ghost tiny" onClick={showText} data-action="preview-resource">{preview === null ? '预览' : '收起'}</button>}
          <button type="button" class="ghost tiny danger-text" onClick={remove} data-action="delete-resource">删除</button>
        </span>
      </div>
      {annotation !== null && (
        <form class="row" onSubmit={saveAnnotation}>
          <input value={annotation} placeholder="为这张图片写下说明" aria-label="图片标注" maxLength={2000}
            onInput={(e) => setAnnotation(e.currentTarget.value)} data-annotation />
          <button type="submit" class="small">保存标注</button>
        </form>
      )}
      {path && <p class="path-text small-text">{path}</p>}
      {typeof preview === 'string' && <pre class="resource-preview" data-resource-preview>{preview}</pre>}
      {preview?.url && <img class="resource-image" src={preview.url} alt={a.name} />}
      {error && <p class="error-text" role="alert">{error}</p>}
    </li>
  );
}

export function Attachments({ note }) {
  const text = s.previewText.value;
  const [found, setFound] = useState([]);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setFound(noteResources(textOf(text))), sizeOf(text) > 200000 ? 1500 : 300);
    return () => clearTimeout(timer);
  }, [text]);
  if (note.readOnly) return null;
  return (
    <div class="attachments" aria-label="附件" data-attachments>
      <button type="button" class="link-button" onClick={() => attachPickedFiles(insertInOpenNote)} data-action="add-attachment">添加附件…</button>
      {found.length > 0 && <button type="button" class="link-button" onClick={() => setOpen(!open)} aria-expanded={open} data-action="toggle-attachments">
        附件 {found.length} 个 {open ? '▾' : '▸'}
      </button>}
      {open && <ul class="attachment-list">{found.map((a) => <Attachment key={a.resourcePath} note={note} a={a} />)}</ul>}
    </div>
  );
}

import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { useTask } from '../sync/hooks.js';
import { DEFAULT_CLIP_FOLDER, captureModeText, clipTime, filterClips, parseTags, sourceHost } from './model.js';
import { clipping, clipsChanged } from './state.js';

export const Err = ({ text, name }) => text ? <p class="error-text" role="alert" data-error={name}>{text}</p> : null;
export const Busy = ({ text }) => <p class="capture-busy" role="status"><span class="progress" />{text}</p>;

function ClipForm({ ctx, onClipped }) {
  const [url, setUrl] = useState('');
  const [folder, setFolder] = useState(() => localStorage.getItem('ql-clip-folder') || DEFAULT_CLIP_FOLDER);
  const [title, setTitle] = useState('');
  const [tags, setTags] = useState('');
  const [openAfter, setOpenAfter] = useState(() => localStorage.getItem('ql-clip-open') !== 'no');
  const [folders, setFolders] = useState([]);
  const [done, setDone] = useState(null);
  const task = useTask();
  useEffect(() => {
    cmd.listSubdirs(ctx.notesRoot()).then((f) => task.alive.current && setFolders(f), () => {});
  }, []);
  const submit = (e) => {
    e.preventDefault();
    if (!url.trim() || task.busy) return;
    setDone(null);
    localStorage.setItem('ql-clip-folder', folder);
    task.run(async (alive) => {
      const r = await cmd.clipWebPage({ url: url.trim(), dirPath: ctx.notesRoot(), folder: folder.trim(), title: title.trim(), tags: parseTags(tags) });
      if (!alive.current) return;
      setDone(r);
      setUrl('');
      setTitle('');
      onClipped();
      ctx.refreshLibrary();
      if (openAfter) ctx.openNote(r.file_path, r.title);
    });
  };
  return (
    <form class="capture-form" onSubmit={submit} data-clip-form>
      <label class="capture-field"><span>网址</span>
        <input type="text" inputmode="url" value={url} onInput={(e) => setUrl(e.currentTarget.value)} placeholder="https://example.com/article" required
          data-clip-url class="wide" disabled={task.busy} /></label>
      <label class="capture-field"><span>保存到</span>
        <input value={folder} onInput={(e) => setFolder(e.currentTarget.value)} list="capture-folders" placeholder={DEFAULT_CLIP_FOLDER}
          data-clip-folder disabled={task.busy} />
        <datalist id="capture-folders">{[DEFAULT_CLIP_FOLDER, ...folders.filter((f) => f !== DEFAULT_CLIP_FOLDER)].map((f) => <option key={f} value={f} />)}</datalist></label>
      <label class="capture-field"><span>标题</span>
        <input value={title} onInput={(e) => setTitle(e.currentTarget.value)} placeholder="留空则使用网页标题" data-clip-title disabled={task.busy} /></label>
      <label class="capture-field"><span>标签</span>
        <input value={tags} onInput={(e) => setTags(e.currentTarget.value)} placeholder="用逗号分隔，可留空" data-clip-tags disabled={task.busy} /></label>
      <div class="row capture-actions">
        <span class="capture-gap" />
        <button type="submit" disabled={task.busy || !url.trim()} data-action="clip">{task.busy ? '正在剪藏…' : '剪藏'}</button>
        <label class="switch"><input type="checkbox" checked={openAfter} onChange={(e) => {
          setOpenAfter(e.currentTarget.checked);
          localStorage.setItem('ql-clip-open', e.currentTarget.checked ? 'yes' : 'no');
        }} />剪藏后打开笔记</label>
      </div>
      {task.busy && <Busy text="正在抓取网页、转换正文并保存图片…" />}
      <Err text={task.error} name="clip" />
      {done && !task.busy && (
        <p class="capture-ok" role="status" data-clip-done={done.file_path}>
          已保存“{done.title}”（{done.word_count} 字）
          <button type="button" class="link-button" onClick={() => ctx.openNote(done.file_path, done.title)}>打开笔记</button>
        </p>
      )}
    </form>
  );
}

function ClipList({ ctx, version }) {
  const [clips, setClips] = useState(null);
  const [filter, setFilter] = useState('');
  const task = useTask();
  const load = () => task.run(async (alive) => {
    const list = await cmd.listWebClips(ctx.notesRoot());
    if (alive.current) setClips(list);
  });
  useEffect(() => { load(); }, [version, clipsChanged.value]);
  const shown = clips ? filterClips(clips, filter) : [];
  return (
    <section class="card capture-card" data-capture-card="clips">
      <div class="capture-card-head">
        <h3>我的剪藏{clips ? `（${clips.length}）` : ''}</h3>
        <div class="row">
          <input type="search" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} placeholder="按标题或来源筛选" aria-label="筛选剪藏" data-clip-filter />
          <button type="button" class="small" onClick={load} disabled={task.busy} data-action="reload-clips">刷新</button>
        </div>
      </div>
      <Err text={task.error} name="clips" />
      {clips && clips.length === 0 && <p class="empty" data-clips-empty>还没有网页剪藏。在上方填入网址点“剪藏”，或装好浏览器扩展后在网页上剪藏。</p>}
      {clips && clips.length > 0 && shown.length === 0 && <p class="empty">没有符合筛选的剪藏。</p>}
      <ul class="capture-rows">
        {shown.map((c) => (
          <li key={c.id} data-clip={c.filePath}>
            <button type="button" class="link-button capture-title" onClick={() => ctx.openNote(c.filePath, c.title)} title={c.filePath}>{c.title || '（无标题）'}</button>
            <span class="muted capture-source" title={c.sourceUrl}>{c.siteName || sourceHost(c.sourceUrl) || '未知来源'}</span>
            <span class="tag">{captureModeText(c.captureMode)}</span>
            <time class="muted">{clipTime(c.clippedAt)}</time>
            {c.sourceUrl && <button type="button" class="ghost tiny" onClick={() => cmd.openExternalUrl(c.sourceUrl).catch((e) => ctx.notify(String(e), 'error'))}
              aria-label="打开原网页" title="打开原网页">↗</button>}
          </li>
        ))}
      </ul>
    </section>
  );
}

function Extension() {
  const task = useTask();
  return (
    <section class="card capture-card" data-capture-card="extension">
      <h3>浏览器扩展</h3>
      <p class="muted">在浏览器中以“加载已解压的扩展”装入扩展文件夹，再到“本地接口”里启动接口、把配对令牌填进扩展。</p>
      <button type="button" class="small" onClick={() => task.run(() => cmd.revealBrowserExtension())} disabled={task.busy} data-action="reveal-extension">打开扩展文件夹</button>
      <Err text={task.error} name="extension" />
    </section>
  );
}

export function WebClips({ ctx }) {
  const [version, setVersion] = useState(0);
  const queued = clipping.value;
  return (
    <>
      <section class="card capture-card" data-capture-card="clip">
        <h3>剪藏网页</h3>
        <ClipForm ctx={ctx} onClipped={() => setVersion((v) => v + 1)} />
        {queued && <Busy text={`正在剪藏交给窗口的网页 ${queued.url}…`} />}
      </section>
      <ClipList ctx={ctx} version={version} />
      <Extension />
    </>
  );
}

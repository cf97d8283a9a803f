// The home view: counts of the library, today's tasks with boxes that write
// through to their notes, pinned and recently opened notes, the most used tags.
import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { dailyNote } from '../capture/model.js';
import { extractTasks, localDay, readerCount, setTask } from '../../state/library.js';
import { formatTime } from '../../views/common/format.js';

const TASK_NOTES = 20;

function NoteLink({ ctx, meta, tags }) {
  return (
    <li>
      <button type="button" class="home-note" onClick={() => ctx.openNote(meta.file_path, meta.title)} data-path={meta.file_path}>
        <span class="note-title">{meta.is_pinned ? <span class="pin-badge">置顶</span> : null}{meta.title || '未命名笔记'}</span>
        <span class="note-meta">{formatTime(meta.updated_at)}{tags?.length ? ` · ${tags.map((t) => t[2]).join('、')}` : ''}</span>
      </button>
    </li>
  );
}

// Today's note, at the top of the notes folder: opened when it exists, else
// made with a first task box.
// The 字 of the library as a Chinese reader counts them (readerCount), from
// the notes' texts; a note read before is read again only once it changed.
const counted = new Map(); // path -> {at: updated_at, n}
async function readerTotal(metas, alive) {
  let total = 0;
  const todo = [];
  for (const m of metas) {
    const c = counted.get(m.file_path);
    if (c && c.at === m.updated_at) total += c.n;
    else todo.push(m);
  }
  for (let i = 0; i < todo.length; i += 8) {
    if (!alive()) return null;
    const batch = todo.slice(i, i + 8);
    const texts = await Promise.all(batch.map((m) => cmd.readNote(m.file_path).catch(() => '')));
    batch.forEach((m, k) => {
      const n = readerCount(texts[k]);
      counted.set(m.file_path, { at: m.updated_at, n });
      total += n;
    });
  }
  return total;
}

// One daily note a day, the one the command line's "daily" and the
// quillora://daily link open too (same path, same first text); a day's note
// an earlier version made at the top of the folder still counts.
async function todayNote(ctx) {
  const root = ctx.notesRoot().replace(/\/+$/, '');
  const daily = dailyNote(new Date());
  const dir = `${root}/${daily.folder}`;
  const exists = (path) => cmd.readNote(path).then(() => true, () => false);
  try {
    let path = `${dir}/${daily.title}.md`;
    if (!(await exists(path))) {
      const older = `${root}/${daily.title}.md`;
      if (await exists(older)) path = older;
      else {
        await cmd.ensureDirectory(dir);
        path = (await cmd.createNoteWithContent(dir, daily.title, daily.content)).file_path;
      }
    }
    await ctx.openNote(path, daily.title);
  } catch (e) {
    ctx.notify(errorText(e), 'error');
  }
}

export function HomePanel({ ctx }) {
  const [data, setData] = useState(null);
  const [words, setWords] = useState(null);
  const [error, setError] = useState('');
  const [tasks, setTasks] = useState(null); // [{meta, text, items}]
  const [taskError, setTaskError] = useState('');
  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const root = ctx.notesRoot();
        const [all, totals] = await Promise.all([
          cmd.getAllNoteMeta(),
          cmd.queryDatabase({ rootPath: root, query: '', sortKey: 'updated_at', sortDir: 'desc', page: 1, pageSize: 25, pinnedOnly: false }),
        ]);
        const inRoot = all.filter((m) => m.file_path.startsWith(`${root}/`));
        const pinned = inRoot.filter((m) => m.is_pinned);
        const recent = ctx.recentNotes();
        const snapshot = await cmd.getHomeSnapshot([...recent, ...pinned.map((m) => m.id)]);
        if (!alive) return;
        const byId = new Map(snapshot.metas.map((m) => [m.id, m]));
        const tagsOf = new Map();
        for (const entry of snapshot.noteTags) tagsOf.set(entry[0], [...(tagsOf.get(entry[0]) ?? []), entry]);
        readerTotal(inRoot, () => alive).then((n) => { if (alive && n !== null) setWords(n); });
        setData({
          totals, tagsOf, topTags: snapshot.topTags,
          pinned: pinned.map((m) => byId.get(m.id) ?? m),
          recent: recent.map((id) => byId.get(id)).filter((m) => m && m.file_path.startsWith(`${root}/`)).slice(0, 8),
        });
        // Today's tasks: open boxes of the pinned notes and of those changed today.
        const today = localDay();
        const candidates = [...pinned, ...inRoot.filter((m) => !m.is_pinned && m.updated_at.startsWith(today))].slice(0, TASK_NOTES);
        const read = await Promise.all(candidates.map((m) => cmd.readNote(m.file_path).then((text) => ({ meta: m, text }), () => null)));
        if (!alive) return;
        setTasks(read.filter(Boolean).map((r) => ({ ...r, items: extractTasks(r.text) })).filter((r) => r.items.length));
      } catch (e) {
        if (alive) setError(errorText(e));
      }
    })();
    return () => { alive = false; };
  }, [ctx.notesRoot()]);

  const toggle = async (entry, item, done) => {
    setTaskError('');
    const next = setTask(entry.text, item.line, done);
    if (next === null) return;
    try {
      await cmd.writeTaskNote(entry.meta.file_path, next, entry.text);
      setTasks((list) => list.map((r) => (r === entry ? { ...r, text: next, items: extractTasks(next) } : r)));
    } catch (e) {
      setTaskError(`${entry.meta.title}：${errorText(e)}`);
    }
  };

  const t = data?.totals;
  const open_ = tasks?.reduce((n, r) => n + r.items.filter((i) => !i.done).length, 0) ?? 0;
  return (
    <div class="home">
      <header class="page-head">
        <h2>主页</h2>
        <div class="row">
          <button type="button" class="small" onClick={() => todayNote(ctx)} data-action="today-note">今日笔记</button>
          <button type="button" class="primary small" onClick={() => ctx.newNote()}>＋ 新建笔记</button>
        </div>
      </header>
      {error && <p class="error-text" role="alert">{error}</p>}
      {!data && !error && <p class="muted">正在加载…</p>}
      {t && (
        <div class="home-counts" data-home-counts>
          <div><strong>{t.totalNotes}</strong><span>篇笔记</span></div>
          <div><strong>{t.pinnedNotes}</strong><span>篇置顶</span></div>
          <div><strong data-home-words>{words ?? '…'}</strong><span>字</span></div>
          <div><strong>{ctx.tags().length}</strong><span>个标签</span></div>
        </div>
      )}
      <div class="home-grid">
        <section class="card home-tasks" aria-label="今日行动" data-home-tasks>
          <h3>今日行动 {tasks && <span class="muted">{open_} 项待办</span>}</h3>
          {tasks === null && !error && <p class="muted">正在查找任务…</p>}
          {tasks?.length === 0 && <p class="muted">今天还没有任务。在置顶或今天编辑的笔记中写 <code>- [ ] 任务</code>，它就会出现在这里。</p>}
          {tasks?.map((entry) => (
            <div key={entry.meta.id} class="task-group">
              <button type="button" class="link-button" onClick={() => ctx.openNote(entry.meta.file_path, entry.meta.title)}>{entry.meta.title}</button>
              <ul>
                {entry.items.map((item) => (
                  <li key={item.line} class={item.done ? 'done' : ''}>
                    <label class="check">
                      <input type="checkbox" checked={item.done} onChange={(e) => toggle(entry, item, e.currentTarget.checked)} data-task={`${entry.meta.title}:${item.line}`} />
                      {item.text || '（空任务）'}
                    </label>
                  </li>
                ))}
              </ul>
            </div>
          ))}
          {taskError && <p class="error-text" role="alert">{taskError}</p>}
        </section>
        <section class="card" aria-label="置顶笔记" data-home-pinned>
          <h3>置顶</h3>
          {data?.pinned.length === 0 && <p class="muted">还没有置顶的笔记：打开笔记，在“属性”中选择“置顶”。</p>}
          <ul class="home-list">{data?.pinned.map((m) => <NoteLink key={m.id} ctx={ctx} meta={m} tags={data.tagsOf.get(m.id)} />)}</ul>
        </section>
        <section class="card" aria-label="最近打开" data-home-recent>
          <h3>最近打开</h3>
          {data?.recent.length === 0 && <p class="muted">打开过的笔记会出现在这里。</p>}
          <ul class="home-list">{data?.recent.map((m) => <NoteLink key={m.id} ctx={ctx} meta={m} tags={data.tagsOf.get(m.id)} />)}</ul>
        </section>
        <section class="card" aria-label="常用标签">
          <h3>常用标签</h3>
          {data?.topTags.length === 0 && <p class="muted">还没有笔记带标签。</p>}
          <div class="row">
            {data?.topTags.map(([id, name, color, count]) => (
              <button type="button" class="chip" key={id} onClick={() => ctx.showTag({ id, name, color })}>
                <span class="dot" style={{ backgroundColor: color || 'var(--accent)' }} />{name}<span class="muted">{count}</span>
              </button>
            ))}
          </div>
        </section>
      </div>
    </div>
  );
}

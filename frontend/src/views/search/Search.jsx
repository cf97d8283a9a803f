import { useEffect, useRef } from 'preact/hooks';
import { Marked } from '../common/Marked.jsx';
import * as s from '../../state/store.js';
import { openNote, search } from '../../state/controller.js';

export function Search() {
  const input = useRef(null);
  useEffect(() => input.current?.focus(), []);
  const results = s.searchResults.value;
  const cur = s.current.value?.path;
  return (
    <section class="notelist search" aria-label="搜索">
      <header class="pane-head column">
        <input ref={input} type="search" class="search-input" placeholder="搜索笔记内容…" value={s.searchQuery.value}
          aria-label="搜索" onInput={(e) => search(e.currentTarget.value)} data-search-input />
        <span class="muted">{s.searchQuery.value.trim() ? `${results.length} 条结果` : '输入关键词开始搜索'}</span>
      </header>
      {s.searchError.value && <p class="error-text" role="alert">{s.searchError.value}</p>}
      <ul class="results">
        {results.map((hit) => (
          <li key={hit.file_path}>
            <button type="button" class={`result${hit.file_path === cur ? ' selected' : ''}`} onClick={() => openNote(hit)}>
              <span class="note-title">{hit.title}</span>
              <span class="snippet"><Marked text={hit.snippet} query={s.searchQuery.value} /></span>
              <span class="note-meta path">{s.relativeTo(s.notesRoot.value, hit.file_path)}</span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

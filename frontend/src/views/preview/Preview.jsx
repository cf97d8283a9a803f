// The rendered note beside the editor. Links never navigate the view: web and
// mail links go to open_external_url, wiki and relative links open the note.
import { useEffect, useRef } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { dataUrlToBlob, renderMarkdownOffThread, typesetMath } from '../../markdown/preview_render.js';
import { linkKind } from '../../markdown/rules.js';
import * as s from '../../state/store.js';
import { openNote } from '../../state/controller.js';
import { sizeOf, textOf } from '../../save/snapshot.js';

function dirOf(path) {
  const at = path.lastIndexOf('/');
  return at < 0 ? '' : path.slice(0, at);
}

function resolveRelative(notePath, href) {
  const clean = decodeURIComponent(href.split('#')[0].split('?')[0]);
  const parts = dirOf(notePath).split('/');
  for (const part of clean.split('/')) {
    if (part === '..') parts.pop();
    else if (part !== '.' && part !== '') parts.push(part);
  }
  return parts.join('/');
}

async function followLink(a) {
  const wiki = a.getAttribute('data-wiki');
  const note = s.current.value;
  if (wiki !== null) {
    const wanted = wiki.toLowerCase();
    const hit = s.notes.value.find((n) => n.title.toLowerCase() === wanted) ??
      (await cmd.searchNotes(wiki).catch(() => [])).find((n) => n.title.toLowerCase() === wanted);
    if (hit) openNote(hit);
    else s.notify(`没有找到笔记“${wiki}”`);
    return;
  }
  const href = a.getAttribute('href');
  const kind = linkKind(href);
  if (kind === 'external') {
    cmd.openExternalUrl(href).catch((e) => s.notify(errorText(e), 'error'));
  } else if (kind === 'relative' && note) {
    const target = resolveRelative(note.path, href);
    if (/\.md$/i.test(target)) openNote({ file_path: target, id: null, title: target.split('/').pop().replace(/\.md$/i, '') });
  }
}

// Beside the editor, a note longer than this is not rendered: the layout of
// its preview would hold tens of megabytes next to the editor's. The preview
// mode shows it.
const SPLIT_PREVIEW_LIMIT = 256 * 1024;

export function Preview() {
  const host = useRef(null);
  const urls = useRef([]);
  const text = s.previewText.value;
  const notePath = s.current.value?.path ?? '';
  // Hidden beside the editor alone: no rendered note is kept for it.
  const tooLong = s.editorMode.value === 'split' && sizeOf(text) > SPLIT_PREVIEW_LIMIT;
  const hidden = s.editorMode.value === 'edit' || tooLong;
  // A render still running when the text changes again is shown if nothing
  // newer got there first, so steady typing in a long note still updates it.
  const asked = useRef(0);
  const shown = useRef(0);
  const pathNow = useRef(notePath);
  pathNow.current = notePath;
  useEffect(() => {
    if (hidden) {
      asked.current++;
      shown.current = asked.current;
      for (const u of urls.current) URL.revokeObjectURL(u);
      urls.current = [];
      if (host.current) {
        host.current.generation = null;
        host.current.replaceChildren();
      }
      return undefined;
    }
    const timer = setTimeout(async () => {
      const seq = ++asked.current;
      let fragment;
      try {
        fragment = await renderMarkdownOffThread(textOf(text));
        await typesetMath(fragment);
      } catch (e) {
        fragment = document.createTextNode(errorText(e));
      }
      const el = host.current;
      if (!el || seq < shown.current || pathNow.current !== notePath) return;
      shown.current = seq;
      for (const u of urls.current) URL.revokeObjectURL(u);
      urls.current = [];
      el.replaceChildren(fragment);
      const generation = {};
      el.generation = generation;
      if (el.querySelector('pre > code[class*="language-"]')) {
        import('../../markdown/highlight.js').then((m) => {
          if (host.current?.generation === generation) m.highlightBlocks(el);
        }, () => {});
      }
      for (const img of el.querySelectorAll('img[data-note-src]')) {
        const path = resolveRelative(notePath, img.getAttribute('data-note-src'));
        cmd.readImageDataUrl(path).then((dataUrl) => {
          if (host.current?.generation !== generation) return;
          const url = URL.createObjectURL(dataUrlToBlob(dataUrl));
          urls.current.push(url);
          img.src = url;
        }, (e) => {
          img.alt = `${img.alt || ''}（${errorText(e)}）`;
        });
      }
    }, sizeOf(text) > 200000 ? 600 : 120);
    return () => clearTimeout(timer);
  }, [text, notePath, hidden]);
  useEffect(() => () => urls.current.forEach((u) => URL.revokeObjectURL(u)), []);
  return (
    <>
      {tooLong && (
        <div class="preview-skipped" data-preview-skipped>
          <p class="muted">这篇笔记较长，分栏时不显示预览。</p>
          <button type="button" class="small" onClick={() => s.setEditorMode('preview')} data-action="show-preview">在预览中查看</button>
        </div>
      )}
      <article class="preview markdown-body" ref={host} aria-label="预览"
        onClick={(e) => {
          const a = e.target.closest?.('a');
          if (!a) return;
          e.preventDefault();
          followLink(a);
        }} />
    </>
  );
}

// The Markdown source editor: the document is the file's text. Each file gets
// the line separator that joins its lines back byte for byte; the text is
// taken with sliceDoc(), which joins with that separator (doc.toString()
// always joins with LF).
import { useEffect, useRef } from 'preact/hooks';
import { EditorState } from '@codemirror/state';
import { EditorView, keymap, drawSelection, highlightActiveLine, placeholder } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab, isolateHistory } from '@codemirror/commands';
import { syntaxHighlighting, defaultHighlightStyle, HighlightStyle } from '@codemirror/language';
import { searchKeymap, highlightSelectionMatches } from '@codemirror/search';
import { withoutWindowKeys } from './keys.js';
import { tags as t } from '@lezer/highlight';
import { lineSeparatorFor } from '../../save/line_endings.js';
import { attachEditor, onEditorChange } from '../../state/controller.js';
import { LARGE_FILE, insertDroppedFiles, insertPastedImage } from './attachments.js';
import { TextSnapshot } from '../../save/snapshot.js';
import { editsOf } from '../../save/edits.js';
import { noteMarkdown } from './note_markdown.js';

const noteStyle = HighlightStyle.define([
  { tag: t.heading1, fontSize: '1.45em', fontWeight: '700' },
  { tag: t.heading2, fontSize: '1.25em', fontWeight: '700' },
  { tag: t.heading3, fontSize: '1.1em', fontWeight: '700' },
  { tag: [t.heading4, t.heading5, t.heading6], fontWeight: '700' },
  { tag: t.strong, fontWeight: '700' },
  { tag: t.emphasis, fontStyle: 'italic' },
  { tag: t.link, color: 'var(--accent)' },
  { tag: t.url, color: 'var(--muted)' },
  { tag: t.monospace, fontFamily: 'var(--mono)', color: 'var(--code)' },
  { tag: t.quote, color: 'var(--muted)' },
  { tag: [t.processingInstruction, t.meta], color: 'var(--muted)' },
]);

const theme = EditorView.theme({
  '&': { height: '100%', color: 'var(--fg)', backgroundColor: 'transparent', fontSize: '15px' },
  '.cm-scroller': { fontFamily: 'var(--font)', lineHeight: '1.7', padding: '18px 0' },
  '.cm-content': { padding: '0 28px', caretColor: 'var(--accent)', maxWidth: '860px' },
  '&.cm-focused': { outline: 'none' },
  '.cm-activeLine': { backgroundColor: 'var(--active-line)' },
  '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection': { backgroundColor: 'var(--selection) !important' },
  '.cm-cursor': { borderLeftColor: 'var(--accent)', borderLeftWidth: '2px' },
  '.cm-placeholder': { color: 'var(--muted)' },
  '.cm-panels': { backgroundColor: 'var(--surface)', color: 'var(--fg)' },
});

// The editor's styles go into constructable sheets; where it falls back to
// style elements they carry the page's style nonce.
const styleNonce = document.querySelector('style[nonce]')?.nonce ?? '';

function baseExtensions(readOnly) {
  return [
    EditorView.cspNonce.of(styleNonce),
    history(),
    drawSelection(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    EditorView.lineWrapping,
    noteMarkdown(),
    syntaxHighlighting(noteStyle),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    keymap.of(withoutWindowKeys([indentWithTab, ...defaultKeymap, ...historyKeymap, ...searchKeymap])),
    placeholder('开始写作…'),
    theme,
    EditorState.readOnly.of(readOnly),
    EditorView.editable.of(!readOnly),
    EditorView.contentAttributes.of({ 'aria-label': '笔记内容', spellcheck: 'false' }),
    EditorView.updateListener.of((u) => {
      if (!u.docChanged) return;
      const state = u.state;
      const step = { prev: u.startState.doc, doc: state.doc, edits: editsOf(u.changes, u.startState.doc, state.lineBreak) };
      onEditorChange(new TextSnapshot(() => state.sliceDoc(), state.doc.length, step));
    }),
    EditorView.domEventHandlers({
      drop(event, view) {
        if (!event.dataTransfer?.files?.length) return false;
        event.preventDefault();
        insertDroppedFiles(view, [...event.dataTransfer.files]);
        return true;
      },
      paste(event, view) {
        const files = [...(event.clipboardData?.files ?? [])];
        if (!files.length) return false;
        event.preventDefault();
        // A lone image under the clipboard's generic name is a pasted picture, not a file.
        if (files.length === 1 && files[0].size <= LARGE_FILE && /^image\/(png|jpeg|gif|webp)$/.test(files[0].type)
          && /^image\.\w+$/i.test(files[0].name || 'image.png')) insertPastedImage(view, files[0]);
        else insertDroppedFiles(view, files);
        return true;
      },
    }),
  ];
}

function stateFor(text, readOnly) {
  const separator = lineSeparatorFor(text);
  const extensions = baseExtensions(readOnly);
  if (separator !== undefined) extensions.push(EditorState.lineSeparator.of(separator));
  return EditorState.create({ doc: text, extensions });
}

export function Editor() {
  const host = useRef(null);
  useEffect(() => {
    const view = new EditorView({ state: stateFor('', true), parent: host.current });
    attachEditor({
      getText: () => view.state.sliceDoc(),
      load: (text, readOnly) => view.setState(stateFor(text, readOnly)),
      focus: () => view.focus(),
      // The whole text replaced as one edit that one undo takes back.
      replaceAll: (text) => view.dispatch({
        changes: { from: 0, to: view.state.doc.length, insert: text },
        annotations: isolateHistory.of('full'),
        userEvent: 'input.replace',
      }),
      view,
    });
    return () => {
      attachEditor(null);
      view.destroy();
    };
  }, []);
  return <div class="editor-host" ref={host} />;
}

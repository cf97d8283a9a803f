// Note text to DOM on the page's thread, for short texts (answers, converted
// documents): markdown-it renders, DOMPurify sanitises before anything is
// inserted, then math is typeset into its placeholders.
import katex from 'katex';
import 'katex/dist/katex.min.css';
import { markdownToHtml } from './html.js';
import { sanitize, typesetWith } from './sanitize.js';

export function renderMarkdown(text) {
  return sanitize(markdownToHtml(text));
}

export function typesetMath(root) {
  typesetWith(katex, root);
}

// Note text to HTML with the note rules; no DOM, so it runs in the preview
// worker as well as on the page. The result is not safe until sanitised.
import MarkdownIt from 'markdown-it';
import { markdownRules } from './rules.js';

const md = new MarkdownIt({ html: true, linkify: true, breaks: false });
markdownRules(md);
// markdown-it's own link check lets relative and web links through; the
// sanitiser on the page decides what stays.

export function markdownToHtml(text) {
  return md.render(text);
}

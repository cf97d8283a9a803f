// Renders note text to HTML off the page's thread: a 1 MB note takes longer
// than many frames. The page sanitises what comes back before using it.
import { markdownToHtml } from './html.js';

self.onmessage = (e) => {
  const { id, text } = e.data;
  try {
    self.postMessage({ id, html: markdownToHtml(text) });
  } catch (err) {
    self.postMessage({ id, error: String(err?.message ?? err) });
  }
};

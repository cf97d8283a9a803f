// A search snippet as text runs: marked runs in <mark>, all of it text nodes.
import { splitSnippet } from '../../markdown/snippet.js';

export function Marked({ text, query }) {
  return splitSnippet(text, query).map((run, i) => (run.mark ? <mark key={i}>{run.text}</mark> : run.text));
}

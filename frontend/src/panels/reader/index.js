// The reader panel: PDF and image attachments of the open note.
import { h, render } from 'preact';
import './reader.css';
import { ReaderPanel } from './ReaderPanel.jsx';

export function mount(element, context) {
  render(h(ReaderPanel, { ctx: context }), element);
  return () => render(null, element);
}

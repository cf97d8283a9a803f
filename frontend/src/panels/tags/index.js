// The tag panel: rename, recolour, delete and merge tags; tags read again from the notes folder.
import { h, render } from 'preact';
import './tags.css';
import { TagsPanel } from './TagsPanel.jsx';

export function mount(element, context) {
  render(h(TagsPanel, { ctx: context }), element);
  return () => render(null, element);
}

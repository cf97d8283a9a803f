// The mind-map panel: the library's maps, import and the map editor.
import { h, render } from 'preact';
import './mindmap.css';
import { MindMapPanel } from './MindMapPanel.jsx';

export function mount(element, context) {
  render(h(MindMapPanel, { ctx: context }), element);
  return () => render(null, element);
}

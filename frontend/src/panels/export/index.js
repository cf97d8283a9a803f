// The export panel: PDF, HTML, notes archive and publication bundle, and
// the import of notes archives and ZIP packages.
import { h, render } from 'preact';
import './export.css';
import { ExportPanel } from './ExportPanel.jsx';

export function mount(element, context) {
  render(h(ExportPanel, { ctx: context }), element);
  return () => render(null, element);
}

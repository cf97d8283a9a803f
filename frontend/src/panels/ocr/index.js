// The text recognition panel: status, pause, failures, clearing, documents.
import { h, render } from 'preact';
import './ocr.css';
import { OcrPanel } from './OcrPanel.jsx';

export function mount(element, context) {
  render(h(OcrPanel, { ctx: context }), element);
  return () => render(null, element);
}

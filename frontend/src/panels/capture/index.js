// The capture panel: web clips by address, the clip list, the browser
// extension's files, and the local API the extension clips through.
import { h, render } from 'preact';
import './capture.css';
import { CapturePanel } from './CapturePanel.jsx';

export function mount(element, context) {
  render(h(CapturePanel, { ctx: context }), element);
  return () => render(null, element);
}

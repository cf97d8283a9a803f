// The OneNote and Microsoft 365 panel: device-code sign-in, the notebook and
// section tree, and the imports with their summaries.
import { h, render } from 'preact';
import './microsoft.css';
import { MicrosoftPanel } from './MicrosoftPanel.jsx';

export function mount(element, context) {
  render(h(MicrosoftPanel, { ctx: context }), element);
  return () => render(null, element);
}

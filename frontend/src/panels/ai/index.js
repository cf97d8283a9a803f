// The AI panel: provider settings and the chat with saved conversations.
import { h, render } from 'preact';
import './ai.css';
import { AiPanel } from './AiPanel.jsx';

export function mount(element, context) {
  render(h(AiPanel, { ctx: context }), element);
  return () => render(null, element);
}

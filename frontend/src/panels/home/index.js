// The home panel: counts, today's tasks, pinned and recent notes, the most used tags.
import { h, render } from 'preact';
import './home.css';
import { HomePanel } from './HomePanel.jsx';

export function mount(element, context) {
  render(h(HomePanel, { ctx: context }), element);
  return () => render(null, element);
}

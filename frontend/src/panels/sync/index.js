// The sync panel: settings per target, test and round, watcher, status,
// conflicts, logs and reset.
import { h, render } from 'preact';
import './sync.css';
import { SyncPanel } from './SyncPanel.jsx';
import { askLists } from './state.js';

export function mount(element, context) {
  askLists();
  render(h(SyncPanel, { ctx: context }), element);
  return () => render(null, element);
}

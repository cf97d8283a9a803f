// The table panel: the library searched, filtered, sorted and paged, with each note's status.
import { h, render } from 'preact';
import './table.css';
import { TablePanel } from './TablePanel.jsx';

export function mount(element, context) {
  render(h(TablePanel, { ctx: context }), element);
  return () => render(null, element);
}

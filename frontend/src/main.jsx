// The desktop program's page: mounts the app over the start-up screen and
// wires the keyboard shortcuts.
import { render } from 'preact';
import './styles.css';
import { App } from './views/app/App.jsx';
import * as s from './state/store.js';
import { boot, createNote, lockNow, saveNow } from './state/controller.js';
import { stepNote } from './views/notelist/NoteList.jsx';
import { applyTheme } from './views/app/theme.js';
import { noteStep } from './views/editor/keys.js';

applyTheme(s.theme.value);
document.querySelector('body > .titlebar')?.remove();
const root = document.getElementById('root');
root.replaceChildren();
render(<App />, root);

window.addEventListener('keydown', (e) => {
  if (s.phase.value !== 'ready') return;
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key.toLowerCase();
  if (mod && key === 'n') {
    e.preventDefault();
    createNote();
  } else if ((mod && key === 'k') || (mod && e.shiftKey && key === 'f')) {
    e.preventDefault();
    s.view.value = 'search';
    setTimeout(() => document.querySelector('[data-search-input]')?.focus(), 0);
  } else if (mod && key === 's') {
    e.preventDefault();
    saveNow();
  } else if (mod && key === 'l') {
    e.preventDefault();
    lockNow();
  } else if (mod && key === 'e') {
    e.preventDefault();
    const order = ['edit', 'split', 'preview'];
    s.editorMode.value = order[(order.indexOf(s.editorMode.value) + 1) % 3];
  } else if (noteStep(e)) {
    e.preventDefault();
    stepNote(noteStep(e));
  }
});

boot();

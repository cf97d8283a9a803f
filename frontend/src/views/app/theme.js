import { theme } from '../../state/store.js';

// "light" and "dark" force a palette of the entry page; "system" follows the system.
export function applyTheme(id) {
  theme.value = id;
  localStorage.setItem('ql-theme', id);
  if (id === 'system') document.documentElement.removeAttribute('data-startup-theme');
  else document.documentElement.setAttribute('data-startup-theme', id);
}

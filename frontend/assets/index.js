import { invoke, listen } from './bridge.js';

const statusLine = document.getElementById('startup-status');

function showStatus(status) {
  if (!status || status.code === 'initializing') return;
  statusLine.textContent = status.ready ? '工作空间已就绪' : `数据库未能打开：${status.message ?? status.code}`;
  document.documentElement.dataset.startupCode = status.code ?? 'ready';
}

listen('quillora-startup-status', showStatus);
listen('quillora-tray-quit', () => invoke('process.exit', { code: 0 }).catch(() => {}));
invoke('get_startup_status').then(showStatus, () => {});

for (const button of document.querySelectorAll('[data-window]')) {
  button.addEventListener('click', () => invoke(`window.${button.dataset.window}`).catch(() => {}));
}
document.querySelector('[data-drag-region]')?.addEventListener('mousedown', (e) => {
  if (e.button === 0 && e.target === e.currentTarget) invoke('window.start_dragging').catch(() => {});
});

window.quillora = Object.freeze({ invoke, listen });

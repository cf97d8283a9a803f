import * as s from '../../state/store.js';
import { retryStartup } from '../../state/controller.js';

export function Startup() {
  const st = s.startup.value;
  if (s.phase.value !== 'failed') {
    return (
      <main class="startup">
        <h1>Quillora</h1>
        <div class="progress" role="progressbar" aria-label="正在准备你的工作空间" />
        <p class="status" id="startup-status">正在准备你的工作空间</p>
      </main>
    );
  }
  return (
    <main class="startup failed">
      <h1>Quillora</h1>
      <p class="status">数据库未能打开</p>
      <p class="error-text" role="alert"><code>{st?.code}</code> {st?.message}</p>
      {st?.database_path && <p class="muted small-text">{st.database_path}</p>}
      <button type="button" class="primary" onClick={retryStartup}>重试</button>
    </main>
  );
}

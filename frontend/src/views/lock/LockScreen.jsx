import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../bridge/client.js';
import * as cmd from '../../bridge/commands.js';
import * as s from '../../state/store.js';
import { hideToTray, unlock } from '../../state/controller.js';

export function LockScreen() {
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(Date.now());
  const input = useRef(null);
  const st = s.lockStatus.value;
  const [until, setUntil] = useState(0);
  // Each status read starts the countdown anew from its retryAfter.
  useEffect(() => {
    setUntil(st?.retryAfter ? Date.now() + st.retryAfter * 1000 : 0);
    setNow(Date.now());
  }, [st]);
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 500);
    input.current?.focus();
    return () => clearInterval(t);
  }, []);
  const wait = Math.max(0, Math.ceil((until - now) / 1000));
  const submit = async (e) => {
    e.preventDefault();
    if (!password || wait) return;
    setBusy(true);
    setError('');
    try {
      const r = await unlock(password);
      if (r.status.locked) setError('密码不正确');
    } catch (err) {
      setError(errorText(err));
      // A refusal may have started a lockout: its length is in the status.
      cmd.appLockStatus().then((fresh) => (s.lockStatus.value = fresh), () => {});
    } finally {
      setBusy(false);
      setPassword('');
      input.current?.focus();
    }
  };
  return (
    <main class="lock-screen" aria-label="应用已锁定">
      <form class="lock-card" onSubmit={submit}>
        <div class="lock-icon" aria-hidden="true">墨</div>
        <h1>Quillora 已锁定</h1>
        <p class="muted">输入密码以继续</p>
        <input ref={input} type="password" value={password} autocomplete="current-password" aria-label="密码"
          placeholder="密码" disabled={busy} onInput={(e) => setPassword(e.currentTarget.value)} data-lock-password />
        <button type="submit" class="primary" disabled={busy || !password || wait > 0} data-action="unlock">
          {wait > 0 ? `${wait} 秒后可重试` : '解锁'}
        </button>
        {error && <p class="error-text" role="alert" data-lock-error>{error}</p>}
        {st?.storageError && <p class="error-text">无法读取或保存本机应用锁设置</p>}
        <button type="button" class="ghost small" onClick={hideToTray}>隐藏到托盘</button>
      </form>
    </main>
  );
}

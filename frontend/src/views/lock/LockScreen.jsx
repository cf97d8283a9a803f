import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../bridge/client.js';
import * as cmd from '../../bridge/commands.js';
import * as s from '../../state/store.js';
import { hideToTray, unlock } from '../../state/controller.js';

export function LockScreen() {
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [recovering, setRecovering] = useState(false);
  const [code, setCode] = useState('');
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
      const r = await unlock(password, recovering ? code : undefined);
      if (r.status.locked) setError('密码不正确');
    } catch (err) {
      setError(errorText(err));
      // A refusal may have started a lockout: its length is in the status.
      cmd.appLockStatus().then((fresh) => (s.lockStatus.value = fresh), () => {});
    } finally {
      setBusy(false);
      setPassword('');
      setCode('');
      input.current?.focus();
    }
  };
  return (
    <main class="lock-screen" aria-label="应用已锁定">
      <form class="lock-card" onSubmit={submit}>
        <div class="lock-icon" aria-hidden="true">墨</div>
        <h1>Quillora 已锁定</h1>
        <p class="muted">{recovering ? '输入恢复码并设置新密码' : '输入密码以继续'}</p>
        {recovering && <input type="text" value={code} autocomplete="off" aria-label="恢复码" placeholder="恢复码" disabled={busy}
          onInput={(e) => setCode(e.currentTarget.value)} data-lock-recovery />}
        <input ref={input} type="password" value={password} autocomplete={recovering ? 'new-password' : 'current-password'} aria-label={recovering ? '新密码' : '密码'}
          placeholder={recovering ? '新密码（至少 8 位）' : '密码'} disabled={busy} onInput={(e) => setPassword(e.currentTarget.value)} data-lock-password />
        <button type="submit" class="primary" disabled={busy || !password || (recovering && !code) || wait > 0} data-action="unlock">
          {wait > 0 ? `${wait} 秒后可重试` : recovering ? '重设密码并解锁' : '解锁'}
        </button>
        <button type="button" class="link-button" onClick={() => { setRecovering(!recovering); setError(''); }} data-action="toggle-recovery">
          {recovering ? '用密码解锁' : '忘记密码？使用恢复码'}
        </button>
        {error && <p class="error-text" role="alert" data-lock-error>{error}</p>}
        {st?.storageError && <p class="error-text">无法读取或保存本机应用锁设置</p>}
        <button type="button" class="ghost small" onClick={hideToTray}>隐藏到托盘</button>
      </form>
    </main>
  );
}

// Device-code sign-in of OneDrive and Baidu netdisk: the code and the page to
// open, polls paced by the service's interval until done, expired or
// cancelled; then the token status, a refresh and the sign-out.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as st from './state.js';
import { SecretField } from './SecretField.jsx';

const PROVIDERS = {
  onedrive: {
    label: 'OneDrive',
    deviceCode: (s, secret) => cmd.onedriveGetDeviceCode({ clientId: s.onedrive.clientId, clientSecret: secret, cloud: s.onedrive.cloud, rootMode: s.onedrive.rootMode }),
    poll: (s, secret, deviceCode) => cmd.onedrivePollToken({ clientId: s.onedrive.clientId, clientSecret: secret, deviceCode, cloud: s.onedrive.cloud }),
    save: (s, t) => cmd.onedriveSaveToken({ accessToken: t.access_token, refreshToken: t.refresh_token ?? '', cloud: s.onedrive.cloud }),
    get: (s) => cmd.onedriveGetToken({ cloud: s.onedrive.cloud }),
    clear: (s) => cmd.onedriveClearToken({ cloud: s.onedrive.cloud }),
    exchange: (s, secret, refreshToken) => cmd.onedriveExchangeToken({ clientId: s.onedrive.clientId, clientSecret: secret, refreshToken, cloud: s.onedrive.cloud }),
    clientId: (s) => s.onedrive.clientId,
  },
  baidu: {
    label: '百度网盘',
    deviceCode: (s) => cmd.baiduGetDeviceCode({ clientId: s.baidu.clientId }),
    poll: (s, secret, deviceCode) => cmd.baiduPollToken({ clientId: s.baidu.clientId, clientSecret: secret, deviceCode }),
    save: (s, t) => cmd.baiduSaveToken({ accessToken: t.access_token, refreshToken: t.refresh_token ?? '', expiresIn: t.expires_in ?? undefined, clientId: s.baidu.clientId }),
    get: () => cmd.baiduGetToken(),
    clear: () => cmd.baiduClearToken(),
    exchange: (s, secret, refreshToken) => cmd.baiduExchangeToken({ clientId: s.baidu.clientId, clientSecret: secret, refreshToken }),
    clientId: (s) => s.baidu.clientId,
  },
};

export function SignIn({ provider }) {
  const p = PROVIDERS[provider];
  const s = st.settings.value;
  const alive = useRef(true);
  const cancelled = useRef(false);
  useEffect(() => () => { alive.current = false; cancelled.current = true; }, []);
  const [token, setToken] = useState(undefined); // undefined: not read yet; null: signed out
  const [code, setCode] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState('');
  const [clientId, setClientId] = useState(p.clientId(s));
  const readToken = () => p.get(st.settings.value).then((t) => alive.current && setToken(t), (e) => alive.current && setError(errorText(e)));
  useEffect(() => { readToken(); }, [provider, s.onedrive.cloud]);

  const saveClientId = (e) => {
    e.preventDefault();
    st.updateSettings({ [provider]: { ...st.settings.value[provider], clientId: clientId.trim() } });
  };
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const signIn = async () => {
    setError('');
    setNote('');
    setBusy(true);
    cancelled.current = false;
    try {
      const settings = st.settings.value;
      const secret = await cmd.getSyncClientSecret(provider);
      const dc = await p.deviceCode(settings, secret);
      if (!alive.current || cancelled.current) return;
      setCode(dc);
      const until = Date.now() + dc.expires_in * 1000;
      for (;;) {
        await wait(Math.max(1, dc.interval) * 1000);
        if (!alive.current || cancelled.current) return;
        if (Date.now() > until) throw '设备码已过期，请重新登录';
        const r = await p.poll(settings, secret, dc.device_code);
        if (!alive.current || cancelled.current) return;
        if (r.status === 'expired') throw '设备码已过期，请重新登录';
        if (r.status === 'authorized') {
          await p.save(settings, r);
          setNote('登录成功');
          break;
        }
      }
      await readToken();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) { setBusy(false); setCode(null); }
    }
  };
  const act = async (fn, done) => {
    setError('');
    setNote('');
    setBusy(true);
    try {
      await fn();
      if (alive.current) setNote(done);
      await readToken();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  const refresh = () => act(async () => {
    const settings = st.settings.value;
    const secret = await cmd.getSyncClientSecret(provider);
    const t = await p.exchange(settings, secret, token.refresh_token);
    await p.save(settings, t);
  }, '已刷新授权');

  return (
    <div class="sync-signin" data-signin={provider}>
      <form class="row sync-field" onSubmit={saveClientId}>
        <span class="sync-label">应用 ID</span>
        <input value={clientId} onInput={(e) => setClientId(e.currentTarget.value)} data-client-id={provider} autocomplete="off" />
        <button type="submit" class="small" disabled={clientId.trim() === p.clientId(s)} data-action={`save-client-id-${provider}`}>保存</button>
      </form>
      <SecretField provider={provider} label="应用密钥" name={`${provider}-client-secret`} />
      {provider === 'onedrive' && <OneDriveOptions />}
      <div class="row">
        <span class="sync-label">账号</span>
        {token === undefined && <span class="muted">正在读取…</span>}
        {token === null && !code && <span class="muted" data-token-state="none">尚未登录</span>}
        {token && <span class="sync-on" data-token-state="signed-in">已登录 {p.label}</span>}
        {!token && !code && <button type="button" class="primary small" disabled={busy || !p.clientId(s)} onClick={signIn} data-action={`sign-in-${provider}`}>用设备码登录</button>}
        {token && <button type="button" class="small" disabled={busy || !token.refresh_token} onClick={refresh} data-action={`refresh-${provider}`}>刷新授权</button>}
        {token && <button type="button" class="small danger" disabled={busy} onClick={() => act(() => p.clear(st.settings.value), '已退出登录')} data-action={`sign-out-${provider}`}>退出登录</button>}
      </div>
      {!p.clientId(s) && !token && <p class="muted small-text">先填写并保存应用 ID，再登录。</p>}
      {code && (
        <div class="sync-device-code" data-device-code>
          <p>在浏览器中打开登录页，输入下面的代码：</p>
          <p class="sync-code" data-user-code>{code.user_code}</p>
          <div class="row">
            <button type="button" class="primary small" onClick={() => cmd.openExternalUrl(code.verification_uri).catch((e) => setError(errorText(e)))} data-action="open-verification">打开登录页</button>
            <span class="muted small-text" title={code.verification_uri}>{code.verification_uri}</span>
          </div>
          <div class="row"><div class="progress" /><span class="muted small-text">等待你在浏览器中完成登录…</span>
            <button type="button" class="small" onClick={() => { cancelled.current = true; setBusy(false); setCode(null); }} data-action="cancel-sign-in">取消</button></div>
        </div>
      )}
      {note && <p class="sync-on small-text" data-signin-note>{note}</p>}
      {error && <p class="error-text" role="alert" data-error={`signin-${provider}`}>{error}</p>}
      {provider === 'onedrive' && token && <Migration token={token} />}
    </div>
  );
}

function OneDriveOptions() {
  const o = st.settings.value.onedrive;
  const set = (patch) => st.updateSettings({ onedrive: { ...st.settings.value.onedrive, ...patch } });
  return (
    <div class="row sync-field">
      <span class="sync-label">区域</span>
      <select value={o.cloud} onChange={(e) => set({ cloud: e.currentTarget.value })} data-onedrive-cloud>
        <option value="global">国际版</option><option value="cn">世纪互联（中国）</option>
      </select>
      <span class="sync-label">位置</span>
      <select value={o.rootMode} onChange={(e) => set({ rootMode: e.currentTarget.value })} data-onedrive-root>
        <option value="appFolder">应用文件夹</option><option value="legacy">根目录下的 Quillora 文件夹</option>
      </select>
    </div>
  );
}

// Copies the old drive-root folder into the App Folder (global cloud only).
function Migration({ token }) {
  const o = st.settings.value.onedrive;
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState(null);
  const [error, setError] = useState('');
  if (o.cloud !== 'global') return null;
  const run = async () => {
    setBusy(true);
    setError('');
    setResult(null);
    try {
      const r = await cmd.onedriveMigrateToAppFolder({ accessToken: token.access_token, cloud: o.cloud });
      if (alive.current) setResult(r);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return (
    <div class="sync-migration">
      <div class="row">
        <button type="button" class="small" onClick={run} disabled={busy} data-action="migrate-app-folder">复制旧文件夹到应用文件夹</button>
        <span class="muted small-text">把根目录下 Quillora 文件夹中的内容复制到应用文件夹，原文件夹保持不变。</span>
      </div>
      {busy && <div class="row"><div class="progress" /><span class="muted small-text">正在复制…</span></div>}
      {result && <p class="small-text" data-migration>已复制 {result.copied} 个，跳过 {result.skipped} 个（已存在）{result.failed.length ? `，失败 ${result.failed.length} 个` : ''}</p>}
      {result?.failed?.length > 0 && <ul class="error-text small-text">{result.failed.map((f, i) => <li key={i}>{f}</li>)}</ul>}
      {error && <p class="error-text" role="alert">{error}</p>}
    </div>
  );
}

import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { endpoint, endpointSettings, saveEndpoint } from './settings.js';
import { Chat } from './Chat.jsx';
import { Knowledge } from './Knowledge.jsx';
import { Reports } from './Reports.jsx';
import { Links } from './Links.jsx';
import { Err, useAlive } from './ui.jsx';

const TABS = [['chat', '对话'], ['knowledge', '知识库'], ['reports', '报告'], ['links', '关联'], ['settings', '设置']];

function ApiKey() {
  const [stored, setStored] = useState(null);
  const [value, setValue] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const alive = useAlive();
  const read = () => cmd.getApiKeyStatus().then((v) => { if (alive.current) setStored(!!v); },
    (e) => alive.current && setError(errorText(e)));
  useEffect(() => { read(); }, []);
  const save = async (e) => {
    e.preventDefault();
    if (!value) return;
    setBusy(true);
    setError('');
    try {
      await cmd.setApiKey(value);
      if (!alive.current) return;
      setValue('');
      await read();
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return (
    <div class="ai-field">
      <span>API Key</span>
      <div>
        {stored
          ? <div class="row"><span class="ai-saved" data-ai-key="set">已保存</span>
              <button type="button" class="small" onClick={() => setStored(false)} data-action="ai-replace-key">更换</button></div>
          : <form class="row" onSubmit={save}>
              <input type="password" value={value} autocomplete="off" aria-label="API Key" placeholder="输入 API Key"
                onInput={(e) => setValue(e.currentTarget.value)} data-ai-key-input class="wide" />
              <button type="submit" class="small" disabled={busy || !value} data-action="ai-save-key">保存</button>
              {stored === false && <span class="muted small-text" data-ai-key="unset">尚未保存</span>}
            </form>}
        <Err text={error} name="key" />
      </div>
    </div>
  );
}

function Settings() {
  const saved = endpointSettings.value;
  const [baseUrl, setBaseUrl] = useState(saved.baseUrl);
  const [model, setModel] = useState(saved.model);
  const [test, setTest] = useState(null); // {busy} | {ok, reply} | {error}
  const alive = useAlive();
  const dirty = baseUrl.trim() !== saved.baseUrl || model.trim() !== saved.model;
  const save = (e) => {
    e.preventDefault();
    saveEndpoint({ baseUrl, model });
  };
  const runTest = async () => {
    if (dirty) saveEndpoint({ baseUrl, model });
    setTest({ busy: true });
    try {
      const r = await cmd.aiTestConnection(endpoint());
      if (alive.current) setTest(r.ok ? { ok: true, reply: r.reply ?? '' } : { error: r.error ?? '' });
    } catch (e) {
      if (alive.current) setTest({ error: errorText(e) });
    }
  };
  return (
    <section class="card" data-ai-card="settings">
      <h3>服务设置</h3>
      <form onSubmit={save}>
        <label class="ai-field"><span>服务地址</span>
          <input value={baseUrl} onInput={(e) => setBaseUrl(e.currentTarget.value)} placeholder="留空使用默认服务地址"
            data-ai-base-url spellcheck={false} /></label>
        <label class="ai-field"><span>模型</span>
          <input value={model} onInput={(e) => setModel(e.currentTarget.value)} placeholder="留空使用 deepseek-v4-flash"
            data-ai-model spellcheck={false} /></label>
        <div class="row">
          <button type="submit" class="small" disabled={!dirty} data-action="ai-save-endpoint">保存设置</button>
          {!dirty && (saved.baseUrl || saved.model) && <span class="muted small-text">已保存</span>}
        </div>
      </form>
      <ApiKey />
      <p class="muted small-text">密钥加密保存在本机，保存后不再显示。地址含 localhost 或 127.0.0.1 的本地服务可不填密钥。</p>
      <div class="row">
        <button type="button" class="primary small" onClick={runTest} disabled={test?.busy} data-action="ai-test">测试连接</button>
        {test?.busy && <span class="ai-running" role="status"><span class="ai-bar" />正在测试…</span>}
      </div>
      {test?.ok && <p class="ai-ok" role="status" data-ai-test="ok">连接成功：{test.reply}</p>}
      <Err text={test?.error} name="test" />
    </section>
  );
}

export function AiPanel({ ctx }) {
  const [tab, setTab] = useState(() => sessionStorage.getItem('ql-ai-tab') || 'chat');
  const pick = (t) => { setTab(t); sessionStorage.setItem('ql-ai-tab', t); };
  return (
    <div class="ai-panel">
      <div class="page-head">
        <h2>AI</h2>
        <div class="segmented ai-tabs" role="tablist" aria-label="AI">
          {TABS.map(([id, label]) => (
            <button type="button" key={id} role="tab" aria-selected={tab === id} class={tab === id ? 'on' : ''}
              onClick={() => pick(id)} data-ai-tab={id}>{label}</button>
          ))}
        </div>
      </div>
      {tab === 'settings' ? <Settings />
        : tab === 'knowledge' ? <Knowledge ctx={ctx} />
          : tab === 'reports' ? <Reports ctx={ctx} />
            : tab === 'links' ? <Links ctx={ctx} />
              : <Chat ctx={ctx} />}
    </div>
  );
}

// The support page's details, fetched from the maker's site only when asked.
import { useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';

export function SupportSection() {
  const [state, setState] = useState({ busy: false, config: null, error: '' });
  const load = async () => {
    setState({ busy: true, config: null, error: '' });
    try {
      setState({ busy: false, config: await cmd.fetchSupportConfig(), error: '' });
    } catch (e) {
      setState({ busy: false, config: null, error: errorText(e) });
    }
  };
  const open = (url) => cmd.openExternalUrl(url).catch((e) => setState((st) => ({ ...st, error: errorText(e) })));
  const c = state.config;
  return (
    <section class="card" aria-label="公益支持" data-settings-support>
      <h3>公益支持</h3>
      {!c && <p class="muted">查看支持者人数与支持方式（会连接 Quillora 网站）。</p>}
      <div class="row">
        <button type="button" disabled={state.busy} onClick={load} data-action="support-load">{c ? '刷新' : '查看公益支持信息'}</button>
        {state.busy && <span class="muted">正在获取…</span>}
      </div>
      {c && (
        <div class="row" data-support-config>
          {c.qrDataUrl && <img class="support-qr" src={c.qrDataUrl} alt="公益支持二维码" />}
          <div>
            <p>已有 <strong>{c.supporterCount}</strong> 位支持者{c.updatedAt ? `（更新于 ${c.updatedAt}）` : ''}</p>
            <div class="row">
              <button type="button" class="link-button" onClick={() => open(c.supportersUrl)}>支持者名单</button>
              <button type="button" class="link-button" onClick={() => open(c.refundUrl)}>退款说明</button>
            </div>
          </div>
        </div>
      )}
      {state.error && <p class="error-text" role="alert">{state.error}</p>}
    </section>
  );
}

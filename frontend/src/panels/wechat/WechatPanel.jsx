import { useState } from 'preact/hooks';
import { ChatImport } from './ChatImport.jsx';
import { ShareInbox } from './ShareInbox.jsx';
import { Collection } from './Collection.jsx';

const TABS = [['chat', '聊天记录'], ['share', '分享收件箱'], ['collect', '收集服务']];

export function WechatPanel({ ctx }) {
  const [tab, setTab] = useState(() => sessionStorage.getItem('ql-wechat-tab') || 'chat');
  const pick = (t) => { setTab(t); sessionStorage.setItem('ql-wechat-tab', t); };
  return (
    <div class="wechat-panel">
      <div class="page-head">
        <h2>微信导入</h2>
        <div class="segmented" role="tablist" aria-label="微信导入">
          {TABS.map(([id, label]) => (
            <button type="button" key={id} role="tab" aria-selected={tab === id} class={tab === id ? 'on' : ''}
              onClick={() => pick(id)} data-wechat-tab={id}>{label}</button>
          ))}
        </div>
      </div>
      {tab === 'chat' && <ChatImport ctx={ctx} />}
      {tab === 'share' && <ShareInbox ctx={ctx} />}
      {tab === 'collect' && <Collection ctx={ctx} />}
    </div>
  );
}

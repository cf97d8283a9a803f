import { PanelHead, usePanelTabs } from '../PanelTabs.jsx';
import { ChatImport } from './ChatImport.jsx';
import { ShareInbox } from './ShareInbox.jsx';
import { Collection } from './Collection.jsx';

const TABS = [['chat', '聊天记录'], ['share', '分享收件箱'], ['collect', '收集服务']];

export function WechatPanel({ ctx }) {
  const [tab, pick] = usePanelTabs('ql-wechat-tab', TABS);
  return (
    <div class="wechat-panel">
      <PanelHead title="微信导入" tabs={TABS} tab={tab} onPick={pick} name="wechat" />
      {tab === 'chat' && <ChatImport ctx={ctx} />}
      {tab === 'share' && <ShareInbox ctx={ctx} />}
      {tab === 'collect' && <Collection ctx={ctx} />}
    </div>
  );
}

import { PanelHead, usePanelTabs } from '../PanelTabs.jsx';
import { WebClips } from './WebClips.jsx';
import { LocalApi } from './LocalApi.jsx';

const TABS = [['clips', '网页剪藏'], ['api', '本地接口']];

export function CapturePanel({ ctx }) {
  const [tab, pick] = usePanelTabs('ql-capture-tab', TABS);
  return (
    <div class="capture-panel">
      <PanelHead title="网页剪藏" tabs={TABS} tab={tab} onPick={pick} name="capture" />
      {tab === 'api' ? <LocalApi ctx={ctx} /> : <WebClips ctx={ctx} />}
    </div>
  );
}

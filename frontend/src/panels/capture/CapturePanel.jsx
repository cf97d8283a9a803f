import { useState } from 'preact/hooks';
import { WebClips } from './WebClips.jsx';
import { LocalApi } from './LocalApi.jsx';

const TABS = [['clips', '网页剪藏'], ['api', '本地接口']];

export function CapturePanel({ ctx }) {
  const [tab, setTab] = useState(() => sessionStorage.getItem('ql-capture-tab') || 'clips');
  const pick = (t) => { setTab(t); sessionStorage.setItem('ql-capture-tab', t); };
  return (
    <div class="capture-panel">
      <div class="page-head">
        <h2>网页剪藏</h2>
        <div class="segmented" role="tablist" aria-label="网页剪藏">
          {TABS.map(([id, label]) => (
            <button type="button" key={id} role="tab" aria-selected={tab === id} class={tab === id ? 'on' : ''}
              onClick={() => pick(id)} data-capture-tab={id}>{label}</button>
          ))}
        </div>
      </div>
      {tab === 'api' ? <LocalApi ctx={ctx} /> : <WebClips ctx={ctx} />}
    </div>
  );
}

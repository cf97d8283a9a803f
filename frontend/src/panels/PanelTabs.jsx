import { useState } from 'preact/hooks';

// A panel's heading with its tabs; the chosen tab is kept for the session.
export function usePanelTabs(key, tabs) {
  const [tab, setTab] = useState(() => sessionStorage.getItem(key) || tabs[0][0]);
  const pick = (t) => { setTab(t); sessionStorage.setItem(key, t); };
  return [tab, pick];
}

export function PanelHead({ title, tabs, tab, onPick, name }) {
  return (
    <div class="page-head">
      <h2>{title}</h2>
      <div class="segmented" role="tablist" aria-label={title}>
        {tabs.map(([id, label]) => (
          <button type="button" key={id} role="tab" aria-selected={tab === id} class={tab === id ? 'on' : ''}
            onClick={() => onPick(id)} {...{ [`data-${name}-tab`]: id }}>{label}</button>
        ))}
      </div>
    </div>
  );
}

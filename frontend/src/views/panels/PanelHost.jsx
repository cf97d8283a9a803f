// Hosts the registered panels: mounts the one the view names into its own
// element and unmounts it when the view changes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { PANELS, panelContext } from '../../panels/registry.js';

export const panelOfView = (view) => (view.startsWith('panel:') ? PANELS.find((p) => `panel:${p.id}` === view) : undefined);

export function PanelHost({ panel }) {
  const box = useRef(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let unmount = null;
    let gone = false;
    setError('');
    panel.load().then((m) => {
      if (!gone) unmount = m.mount(box.current, panelContext({ invoke, listen, current: s.current, currentFolder: s.currentFolder, notify: s.notify }));
    }, (e) => !gone && setError(errorText(e)));
    return () => {
      gone = true;
      if (unmount) unmount();
    };
  }, [panel.id]);
  return (
    <section class="page panel-host" aria-label={panel.title} data-panel={panel.id}>
      {error && <p class="error-text" role="alert">{error}</p>}
      <div ref={box} class="panel-box" />
    </section>
  );
}

// Small pieces the AI panel's tabs share.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../bridge/client.js';

export const Err = ({ text, name }) => (text ? <p class="error-text" role="alert" data-ai-error={name}>{text}</p> : null);

export const Running = ({ text }) => <span class="ai-running" role="status"><span class="ai-bar" />{text}</span>;

// A call whose answer is dropped once the panel is gone.
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  return alive;
}

// One command at a time behind a control: {busy, error, value}. Only the
// latest call's answer is shown, none after the panel is gone, and a failed
// call clears the previous result so it cannot pass for the new one.
export function useCall() {
  const alive = useAlive();
  const seq = useRef(0);
  const [state, setState] = useState({ busy: false, error: '', value: undefined });
  const run = async (fn) => {
    const n = ++seq.current;
    setState((s) => ({ ...s, busy: true, error: '' }));
    try {
      const value = await fn();
      if (alive.current && n === seq.current) setState({ busy: false, error: '', value });
      return value;
    } catch (e) {
      if (alive.current && n === seq.current) setState({ busy: false, error: errorText(e), value: undefined });
      return undefined;
    }
  };
  return [state, run, setState];
}

// A note named by its path, opened in the notes view.
export const NoteLink = ({ ctx, path, title, ...rest }) => (
  <button type="button" class="ai-note-link" title={path} onClick={() => ctx.openNote(path)} {...rest}>{title || path.split('/').pop()}</button>
);

import { useEffect, useRef, useState } from 'preact/hooks';

// An inline name editor: Enter applies, Escape or leaving cancels; the error
// of a refused name stays beside the field.
export function RenameField({ value, label, onApply, onDone }) {
  const [text, setText] = useState(value);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const working = useRef(false); // read by blur, which sees no fresh state
  const input = useRef(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const apply = async (e) => {
    e.preventDefault();
    if (working.current) return;
    working.current = true;
    setBusy(true);
    const failure = await onApply(text);
    working.current = false;
    setBusy(false);
    if (failure) {
      setError(failure);
      input.current?.focus();
    } else {
      onDone();
    }
  };
  return (
    <form class="rename-field" onSubmit={apply}>
      <input ref={input} value={text} aria-label={label} readOnly={busy} data-rename
        onInput={(e) => { setText(e.currentTarget.value); setError(''); }}
        onKeyDown={(e) => { if (e.key === 'Escape') { e.preventDefault(); onDone(); } }}
        onBlur={() => { if (!working.current && !error) onDone(); }} />
      {error && <span class="error-text" role="alert">{error}</span>}
    </form>
  );
}

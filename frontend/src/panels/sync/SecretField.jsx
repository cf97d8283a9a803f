import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { useTask } from './hooks.js';

const Err = ({ text, name }) => text ? <p class="error-text" role="alert" data-error={name}>{text}</p> : null;

// A secret field: once saved, only "已保存" and a replace button are on screen.
export function SecretField({ provider, label, name }) {
  const [saved, setSaved] = useState(null);
  const [value, setValue] = useState('');
  const task = useTask();
  useEffect(() => {
    task.run(async (alive) => {
      const stored = await cmd.getSyncClientSecret(provider);
      if (alive.current) setSaved(!!stored);
    });
  }, [provider]);
  const save = () => task.run(async (alive) => {
    await cmd.setSyncClientSecret(provider, value);
    if (!alive.current) return;
    setValue('');
    setSaved(value !== '');
  });
  return (
    <div class="row sync-field">
      <span class="sync-label">{label}</span>
      {saved
        ? <><span class="sync-saved" data-secret-saved={name}>已保存</span>
            <button type="button" class="small" onClick={() => setSaved(false)} data-action={`replace-${name}`}>更换</button></>
        : <form class="row" onSubmit={(e) => { e.preventDefault(); save(); }}>
            <input type="password" value={value} onInput={(e) => setValue(e.currentTarget.value)} aria-label={label}
              autocomplete="off" data-secret={name} />
            <button type="submit" class="small" disabled={task.busy} data-action={`save-${name}`}>保存</button>
            {saved === false && value === '' && <span class="muted small-text">尚未保存</span>}
          </form>}
      <Err text={task.error} name={`secret-${name}`} />
    </div>
  );
}


// The AI endpoint the page sends with each call: address and model, kept in
// the page's storage. The key lives in the credential store (set_api_key)
// and never passes through here.
import { signal } from '@preact/signals';

const KEY = 'ql-ai-endpoint';

function load() {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) || '{}');
    return { baseUrl: typeof v.baseUrl === 'string' ? v.baseUrl : '', model: typeof v.model === 'string' ? v.model : '' };
  } catch {
    return { baseUrl: '', model: '' };
  }
}

export const endpointSettings = signal(load());

export function saveEndpoint({ baseUrl, model }) {
  const next = { baseUrl: baseUrl.trim(), model: model.trim() };
  localStorage.setItem(KEY, JSON.stringify(next));
  endpointSettings.value = next;
}

// The link options of the open library as the link review last read or
// saved them; the automatic analysis after a save looks at auto_enabled.
export const linkOptions = signal(null);

// The arguments of a call: blank values are left out, so the defaults apply.
export function endpoint() {
  const { baseUrl, model } = endpointSettings.peek();
  return { baseUrl: baseUrl || undefined, model: model || undefined };
}

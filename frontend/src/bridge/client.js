// Client of the native command bridge. invoke(name, payload) resolves with the
// command's result or rejects with its error text unchanged; the native side
// answers with the JSON text of {ok} or {error} (a large one fetched first),
// parsed here. Dotted names are framework calls ("window.minimise"). Answers
// arrive in no defined order.
import { plainError } from './errors.js';
const channel = () => window.webkit?.messageHandlers?.quillora;

export const UNAVAILABLE = '命令通道不可用';

export function decodeReply(reply) {
  const value = typeof reply === 'string' ? JSON.parse(reply) : reply;
  if (value && Object.prototype.hasOwnProperty.call(value, 'error')) throw value.error;
  return value ? value.ok : null;
}

export const LOST = '命令的回复未能读取';

// The answer's text. A large one comes as {fetch: path} and is read from the
// program at that path once: in small parts, between which the window draws.
// With `bytes`, a fetched answer is left as its UTF-8 bytes (an ArrayBuffer).
async function answer(name, payload, bytes = false) {
  const handler = channel();
  if (!handler) throw UNAVAILABLE;
  const reply = await handler.postMessage({ cmd: name, payload, fetch: true });
  if (typeof reply !== 'string' || !reply.startsWith('{"fetch":')) return reply;
  let response;
  try {
    response = await fetch(JSON.parse(reply).fetch, { cache: 'no-store' });
  } catch {
    throw LOST;
  }
  if (!response.ok) throw LOST;
  return bytes ? response.arrayBuffer() : response.text();
}

export async function invoke(name, payload = {}) {
  return decodeReply(await answer(name, payload));
}

// The answer's JSON text as it came, for a large answer that a worker reads
// with decodeReply off the page's thread.
export function invokeText(name, payload = {}) {
  return answer(name, payload);
}

// As invokeText, but a fetched answer stays bytes, to be handed (transferred)
// to a worker that reads it with replyText: the page's thread never decodes it.
export function invokeBytes(name, payload = {}) {
  return answer(name, payload, true);
}

// The text of an invokeBytes answer.
export function replyText(reply) {
  return reply instanceof ArrayBuffer ? new TextDecoder().decode(reply) : reply;
}

// Receives one named event of the back end; returns the function that stops listening.
export function listen(event, handler) {
  const wrapped = (e) => {
    if (e.detail && e.detail.event === event) handler(e.detail.payload);
  };
  window.addEventListener('quillora:event', wrapped);
  return () => window.removeEventListener('quillora:event', wrapped);
}

// Error values as text, shown as the system wrote them less the kind that
// some commands append for programs (" [conflict]"), transport failures in
// the window's words (errors.js).
const KIND = / \[(validation|conflict|io|database|storage_full)\]$/;
export function errorText(error) {
  let text;
  if (typeof error === 'string') text = error;
  else if (error && typeof error.message === 'string') text = error.message;
  else text = String(error);
  return plainError(text.replace(KIND, ''));
}

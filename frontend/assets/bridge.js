// Client of the native command bridge: invoke(name, payload) answers with the
// command's JSON result or rejects with its error text unchanged; framework
// calls use dotted names ("window.minimise"); listen(event, handler) receives
// the events the back end sends.
const channel = () => window.webkit?.messageHandlers?.quillora;

export async function invoke(name, payload = {}) {
  const handler = channel();
  if (!handler) throw 'Command bridge unavailable';
  const reply = await handler.postMessage({ cmd: name, payload });
  if (reply && Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
  return reply ? reply.ok : null;
}

export function listen(event, handler) {
  const wrapped = (e) => {
    if (e.detail && e.detail.event === event) handler(e.detail.payload);
  };
  window.addEventListener('quillora:event', wrapped);
  return () => window.removeEventListener('quillora:event', wrapped);
}

// Transport failures in the window's words: the HTTP client's phrases
// ("error sending request for url (…)", "HTTP 401 Unauthorized", …) become
// what happened, the rest of a text stays as it is. One mapping for every
// panel that talks to a server (sync, AI, clips, the collection server).
const URL_PART = String.raw`(?: for url \([^)]*\))?`;
const RULES = [
  [new RegExp(String.raw`error sending request${URL_PART}: (?:[^:]*: )?operation timed out`, 'g'), '连接超时：服务器没有在限定时间内回答'],
  [new RegExp(String.raw`error sending request${URL_PART}: (?:[^:]*: )?TLS failure[^;；，。]*`, 'g'), '无法建立安全连接：服务器的证书无效或不受信任'],
  [new RegExp(String.raw`error reading response body${URL_PART}: (?:[^:]*: )?operation timed out`, 'g'), '连接中断：服务器停止了回答'],
  [new RegExp(String.raw`error reading response body${URL_PART}(?:: [^;；，。]*)?`, 'g'), '连接中断：没有收到完整的回答'],
  [new RegExp(String.raw`error sending request${URL_PART}(?:: [^;；，。]*)?`, 'g'), '无法连接服务器，请检查地址和网络'],
  // A status only where it stands for the whole failure (the text, or after
  // a colon or an opening bracket), not inside a sentence that names it.
  [/(?<=^|[:：(（]\s?)HTTP 401 Unauthorized/g, '用户名或密码错误'],
  [/(?<=^|[:：(（]\s?)HTTP 403 Forbidden/g, '服务器拒绝访问（没有权限）'],
  [/(?<=^|[:：(（]\s?)HTTP 404 Not Found/g, '服务器上没有这个地址'],
  [/(?<=^|[:：(（]\s?)HTTP 5\d\d [A-Z][A-Za-z ]*[a-z]/g, '服务器出错，请稍后重试'],
];

export function plainError(text) {
  let out = String(text ?? '');
  for (const [pattern, words] of RULES) out = out.replace(pattern, words);
  // One failure said twice by two layers ("创建远端目录失败: 创建远程目录失败: …") is said once.
  return out.replace(/^([^:：]{2,40}失败)[:：]\s*([^:：(（]{2,40}失败)/, (all, a, b) => {
    const tail = (s) => s.replace(/\s/g, '').slice(-4);
    return tail(a) === tail(b) ? b : all;
  });
}

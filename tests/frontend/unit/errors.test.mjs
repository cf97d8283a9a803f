import { test } from 'node:test';
import assert from 'node:assert/strict';
import { plainError } from '../../../frontend/src/bridge/errors.js';

test("transport failures read as what happened, in the window's words", () => {
  const cases = [
    ['创建远程目录失败: error sending request for url (http://127.0.0.1:9/dav/)', '创建远程目录失败: 无法连接服务器，请检查地址和网络'],
    ['创建远端目录失败: 创建远程目录失败: error sending request for url (http://h/)', '创建远程目录失败: 无法连接服务器，请检查地址和网络'],
    ['AI请求失败: error sending request for url (https://api.example/v1/chat): operation timed out', 'AI请求失败: 连接超时：服务器没有在限定时间内回答'],
    ['流读取失败: error reading response body: body cut short', '流读取失败: 连接中断：没有收到完整的回答'],
    ['error sending request: TLS failure', '无法建立安全连接：服务器的证书无效或不受信任'],
    ['上传失败: HTTP 401 Unauthorized', '上传失败: 用户名或密码错误'],
    ['创建远端目录失败: 创建远程目录失败 (HTTP 401 Unauthorized)', '创建远程目录失败 (用户名或密码错误)'],
    ['创建远端目录失败: 创建远程目录 失败 (HTTP 401 Unauthorized)', '创建远程目录 失败 (用户名或密码错误)'],
    ['HTTP 503 Service Unavailable', '服务器出错，请稍后重试'],
    // The provider's own answer and texts of the system stay as they are.
    ['AI服务返回错误 (401 Unauthorized): {"error":"x"}', 'AI服务返回错误 (401 Unauthorized): {"error":"x"}'],
    ['请填写 WebDAV 地址', '请填写 WebDAV 地址'],
    ['网页返回 HTTP 404 Not Found，可能需要登录或不允许访问', '网页返回 HTTP 404 Not Found，可能需要登录或不允许访问'],
    ['读取失败: 保存失败: 磁盘已满', '读取失败: 保存失败: 磁盘已满'],
  ];
  for (const [raw, shown] of cases) assert.equal(plainError(raw), shown, raw);
});

// The WeChat panel: chat archives through preview and commit, the share
// inbox the share target fills, and the paired collection server's inbox.
import { h, render } from 'preact';
import './wechat.css';
import { WechatPanel } from './WechatPanel.jsx';

export function mount(element, context) {
  render(h(WechatPanel, { ctx: context }), element);
  return () => render(null, element);
}

import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';

export const Err = ({ text, name }) => text ? <p class="error-text" role="alert" data-error={name}>{text}</p> : null;
export const Busy = ({ text, children }) => <div class="ms-busy" role="status"><span class="progress" /><span>{text}</span>{children}</div>;

// The user code of a device-code sign-in and the page to enter it on.
export function DeviceCode({ code, onError, name }) {
  return (
    <div class="ms-code" {...{ [`data-${name}-code`]: true }}>
      <p>在浏览器中打开登录页，输入下面的代码：</p>
      <p class="ms-code-text" data-user-code>{code.user_code}</p>
      <div class="row">
        <button type="button" class="small" onClick={() => cmd.openExternalUrl(code.verification_uri).catch((e) => onError(errorText(e)))}>打开登录页</button>
        <span class="muted small-text">{code.verification_uri}</span>
      </div>
    </div>
  );
}

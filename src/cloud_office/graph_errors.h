// The error of every Graph request of the Outlook notes sync, and the
// explanation of a refused request.
//
// graph_error_text never shows text taken from the reply other than a known
// error code and a request id that is a UUID: an unknown code becomes
// "未识别错误码" and the service's message only selects one of the fixed
// explanations. Both routines are pure and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillora::cloud_office {

struct OutlookSyncError {
  enum class Kind {
    SignInExpired,       // HTTP 401
    AccessDenied,        // HTTP 403, explained
    Unsupported,         // a request the service does not support, explained
    NotFound,            // HTTP 404
    PreconditionFailed,  // HTTP 409 and 412
    CursorExpired,       // HTTP 410
    Message,             // everything else
  };
  Kind kind = Kind::Message;
  std::string text{};  // carried by AccessDenied, Unsupported and Message

  static OutlookSyncError message(std::string text) { return {Kind::Message, std::move(text)}; }
};

inline constexpr std::string_view kSignInExpiredText = "Microsoft 登录已过期，请重新登录 Outlook 备忘录";
inline constexpr std::string_view kNotFoundText = "Microsoft Notes 接口或备忘录不存在";
inline constexpr std::string_view kPreconditionText = "另一台设备刚刚修改了备忘录，已停止覆盖";
inline constexpr std::string_view kCursorExpiredText = "增量游标已过期，需要重新读取服务器";

std::string outlook_error_text(const OutlookSyncError& error);

// "读取账号", "读取增量", "上传图片", "读取图片", "新建备忘录", "删除备忘录",
// "更新备忘录", "读取列表" or "读取备忘录".
std::string graph_operation_name(std::string_view method, std::string_view url);

OutlookSyncError graph_error_text(int status, std::string_view operation, const Json& reply,
                                  const std::optional<std::string>& request_id);

}  // namespace quillora::cloud_office

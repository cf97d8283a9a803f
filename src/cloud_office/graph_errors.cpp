/*
 * Turns a refused Graph request into an error value, and such a value into the text to show.
 * graph_operation_name derives from the HTTP method and URL what was attempted. graph_error_text
 * takes an operation name with the status and the reply, reduces the reply to a listed code and a
 * fixed explanation, and picks the error kind. outlook_error_text is the last step and yields the
 * display text for a kind. The operation names tie the routines together, since one of them is
 * compared literally when the kind is chosen.
 */
#include "cloud_office/graph_errors.h"

#include <algorithm>
#include <array>

#include "core/url.h"
#include "core/uuid.h"

namespace quillora::cloud_office {
namespace {

// Matched exactly and with case, so spellings that differ only in the first letter are listed
// separately. Keep the array size equal to the number of entries: a larger size would add empty
// views, and an empty code would then count as known.
constexpr std::array<std::string_view, 26> kKnownCodes = {
    "Forbidden",
    "forbidden",
    "BadRequest",
    "badRequest",
    "NotSupported",
    "AccessDenied",
    "accessDenied",
    "InvalidRequest",
    "ResourceNotFound",
    "resourceNotFound",
    "ErrorNotSupported",
    "ErrorItemNotFound",
    "ErrorAccessDenied",
    "Request_BadRequest",
    "ErrorInvalidRequest",
    "ErrorInvalidProperty",
    "ErrorInvalidUrlQuery",
    "ErrorUnsupportedQuery",
    "ErrorInvalidIdMalformed",
    "Request_UnsupportedQuery",
    "Request_ResourceNotFound",
    "ErrorInvalidPropertyRequest",
    "Authorization_RequestDenied",
    "MailboxNotEnabledForRESTAPI",
    "ErrorInsufficientPermissions",
    "ErrorMailboxNotEnabledForRESTAPI",
};

constexpr std::string_view kUnknownCode = "未识别错误码";
constexpr std::string_view kNotProvided = "；Microsoft 未提供该备忘录接口";
constexpr std::string_view kBadParameters = "；Microsoft 拒绝请求参数";

struct Rule {
  std::string_view needle;
  std::string_view explanation;
};
// Tried from top to bottom, and the first needle found wins. Needles must be lower case because
// graph_error_text lowers the message first. A message holding both "query option" and "access
// denied" gets the bad-parameter text, as that row stands higher.
constexpr Rule kRules[] = {
    {"could not find a property", kBadParameters},
    {"query option", kBadParameters},
    {"query parameter", kBadParameters},
    {"access to odata is disabled", "；Microsoft 明确返回 OData 访问被服务策略禁用"},
    {"not enabled for rest", "；Microsoft 明确返回该邮箱未启用此接口"},
    {"rest api is not yet supported", "；Microsoft 明确返回该邮箱未启用此接口"},
    {"insufficient privileges", "；Microsoft 明确返回接口权限不足"},
    {"insufficient permission", "；Microsoft 明确返回接口权限不足"},
    {"access is denied", "；Microsoft 返回通用访问拒绝，未说明进一步原因"},
    {"access denied", "；Microsoft 返回通用访问拒绝，未说明进一步原因"},
};

// The result points into `reply` and is valid only while that value lives unchanged. A missing
// member and a failed lookup both give nullptr.
const Json* pointer(const Json& reply, const char* path) {
  try {
    const Json::json_pointer ptr(path);
    if (!reply.contains(ptr)) return nullptr;
    return &reply.at(ptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string explanation_of(const std::string& message) {
  // Both fragments must occur, as in "resource not found for the segment 'notes'". This test
  // precedes the table, so it wins over a row that also matches.
  if (message.find("resource not found for") != std::string::npos && message.find("segment") != std::string::npos)
    return std::string(kNotProvided);
  for (const Rule& rule : kRules)
    if (message.find(rule.needle) != std::string::npos) return std::string(rule.explanation);
  return {};
}

std::string_view path_without_query(std::string_view url_text) {
  const auto parsed_end = url_text.find_first_of("?#");
  return url_text.substr(0, parsed_end);
}

}  // namespace

std::string outlook_error_text(const OutlookSyncError& error) {
  using K = OutlookSyncError::Kind;
  switch (error.kind) {
    case K::SignInExpired:
      return std::string(kSignInExpiredText);
    case K::NotFound:
      return std::string(kNotFoundText);
    case K::PreconditionFailed:
      return std::string(kPreconditionText);
    case K::CursorExpired:
      return std::string(kCursorExpiredText);
    // A kind added without its own case would land here and show whatever its `text` holds,
    // possibly nothing.
    default:
      return error.text;
  }
}

std::string graph_operation_name(std::string_view method, std::string_view url_text) {
  std::string path;
  // The suffix tests below need a path without its query: with "?$top=5" left on, ".../notes"
  // would no longer end in "/notes". A URL that does not parse is cut at the first "?" or "#"
  // instead.
  if (auto parsed = url::parse(url_text)) {
    path = parsed->pathname();
  } else {
    path = std::string(path_without_query(url_text));
  }
  bool attachments = false;
  // Compares whole segments, so "attachments2" does not count. After the last segment `slash`
  // equals the size, `start` becomes size + 1 and the loop ends.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (path.compare(start, slash - start, "attachments") == 0) attachments = true;
    start = slash + 1;
  }
  // The order decides the name. Attachments are tested before the plain methods, or an image
  // upload would be called 新建备忘录; "/notes" is tested after POST, because a POST there creates a
  // note while a GET lists them.
  if (path.ends_with("/me")) return "读取账号";
  if (path.ends_with("/notes/delta")) return "读取增量";
  if (attachments) return method == "POST" ? "上传图片" : "读取图片";
  if (method == "POST") return "新建备忘录";
  if (method == "DELETE") return "删除备忘录";
  if (method == "PATCH") return "更新备忘录";
  if (path.ends_with("/notes")) return "读取列表";
  return "读取备忘录";
}

OutlookSyncError graph_error_text(int status, std::string_view operation, const Json& reply,
                                  const std::optional<std::string>& request_id) {
  std::string code(kUnknownCode);
  if (const Json* c = pointer(reply, "/error/code"); c && c->is_string()) {
    const auto& text = c->get_ref<const std::string&>();
    if (std::find(kKnownCodes.begin(), kKnownCodes.end(), text) != kKnownCodes.end()) code = text;
  }
  std::string message;
  if (const Json* m = pointer(reply, "/error/message"); m && m->is_string()) {
    message = m->get<std::string>();
    // Lowers ASCII letters only, which leaves multi-byte UTF-8 sequences intact and does not
    // depend on the locale.
    for (char& ch : message)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  const std::string explanation = explanation_of(message);
  std::string suffix;
  if (request_id)
    if (auto id = uuid::parse(*request_id)) suffix = "；请求 ID " + uuid::to_hyphenated(*id);
  std::string text = "Microsoft 备忘录" + std::string(operation) + "失败（HTTP " + std::to_string(status) + "，" +
                     code + "）" + explanation + suffix;
  if (status == 403) return {OutlookSyncError::Kind::AccessDenied, text + "；HTTP 403 本身不能确定是否缺少授权"};
  if (status == 400 && operation == "读取增量") {
    // 未提供 occurs in kNotProvided and in no other explanation, so rewording that constant would
    // break this test. The codes compared have already passed kKnownCodes, so a code added here
    // must be listed there too. A 400 with BadRequest and "Resource not found for the segment
    // 'delta'" gives Unsupported for 读取增量, but Message for another operation.
    const bool unsupported = explanation.find("未提供") != std::string::npos || code == "NotSupported" ||
                             code == "ResourceNotFound" || code == "ErrorNotSupported" ||
                             code == "Request_ResourceNotFound";
    if (unsupported) return {OutlookSyncError::Kind::Unsupported, text};
  }
  return OutlookSyncError::message(text);
}

}  // namespace quillora::cloud_office

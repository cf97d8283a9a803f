/*
 * Checks how a failed Graph reply becomes a sync error and then one line of display text.
 * graph_error_text takes the HTTP status, the operation name, the JSON reply and an optional
 * request ID and picks a kind; outlook_error_text turns that error into the sentence compared here
 * in full. The operation name can change the kind, so the final table covers graph_operation_name,
 * which derives that name from the method and URL.
 */
#include "cloud_office/graph_errors.h"

#include <gtest/gtest.h>

namespace quillora::cloud_office {
namespace {

using Kind = OutlookSyncError::Kind;

// The code is Json rather than a string so that rows can pass 5 or null; both come out as 未识别错误码.
Json reply(const Json& code, const std::string& message) { return {{"error", {{"code", code}, {"message", message}}}}; }

TEST(GraphErrorText, ComposesTheLineAndChoosesTheKind) {
  const std::string not_found_msg = "Resource not found for the segment 'delta'.";
  // The first two rows differ only in the operation: the same code and message give Unsupported
  // for 读取增量 but Message for 读取备忘录. The next two show that codes compare case-sensitively, since
  // resourceNotFound stays Message while ResourceNotFound becomes Unsupported.
  const struct {
    int status;
    const char* operation;
    // A null or array reply has no error object to read, yet must still give a line with the
    // status.
    Json reply;
    // A UUID in braces, in capitals or behind urn:uuid: is shown in plain lowercase form. Text
    // that is no UUID, such as not-a-uuid, is left out of the line.
    std::optional<std::string> request_id;
    Kind kind;
    const char* text;
  } cases[] = {
      {400, "读取增量", reply("ErrorInvalidUrlQuery", not_found_msg), std::nullopt, Kind::Unsupported,
       "Microsoft 备忘录读取增量失败（HTTP 400，ErrorInvalidUrlQuery）；Microsoft 未提供该备忘录接口"},
      {400, "读取备忘录", reply("ErrorInvalidUrlQuery", not_found_msg), std::nullopt, Kind::Message,
       "Microsoft 备忘录读取备忘录失败（HTTP 400，ErrorInvalidUrlQuery）；Microsoft 未提供该备忘录接口"},
      {400, "读取增量", reply("resourceNotFound", "nothing"), std::nullopt, Kind::Message,
       "Microsoft 备忘录读取增量失败（HTTP 400，resourceNotFound）"},
      {400, "读取增量", reply("ResourceNotFound", "nothing"), std::nullopt, Kind::Unsupported,
       "Microsoft 备忘录读取增量失败（HTTP 400，ResourceNotFound）"},
      {403, "读取备忘录", reply("ErrorAccessDenied", "Access is denied. Check credentials."), std::nullopt,
       Kind::AccessDenied,
       "Microsoft 备忘录读取备忘录失败（HTTP 403，ErrorAccessDenied）；Microsoft 返回通用访问拒绝，未说明进一步原因；HTTP 403 "
       "本身不能确定是否缺少授权"},
      {400, "读取列表", reply("errorinvalidrequest", "Resource not found for x; bad QUERY OPTION"), std::nullopt,
       Kind::Message, "Microsoft 备忘录读取列表失败（HTTP 400，未识别错误码）；Microsoft 拒绝请求参数"},
      {400, "读取列表", reply(5, "Insufficient privileges"), "{0F8FAD5B-D9CB-469F-A165-70867728950E}", Kind::Message,
       "Microsoft 备忘录读取列表失败（HTTP 400，未识别错误码）；Microsoft 明确返回接口权限不足；请求 ID "
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {302, "读取账号", nullptr, "not-a-uuid", Kind::Message, "Microsoft 备忘录读取账号失败（HTTP 302，未识别错误码）"},
      {405, "新建备忘录", Json::array(), "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", Kind::Message,
       "Microsoft 备忘录新建备忘录失败（HTTP 405，未识别错误码）；请求 ID 0f8fad5b-d9cb-469f-a165-70867728950e"},
      {400, "读取增量", reply(nullptr, "The mailbox is not enabled for REST API"), std::nullopt, Kind::Message,
       "Microsoft 备忘录读取增量失败（HTTP 400，未识别错误码）；Microsoft 明确返回该邮箱未启用此接口"},
  };
  for (const auto& c : cases) {
    const auto e = graph_error_text(c.status, c.operation, c.reply, c.request_id);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(outlook_error_text(e), c.text);
  }
}

TEST(GraphErrorText, FixedKindsShowTheirTexts) {
  // These kinds carry an empty message because their sentence depends on the kind alone; an error
  // built by message() shows its own text unchanged.
  EXPECT_EQ(outlook_error_text({Kind::NotFound, {}}), "Microsoft Notes 接口或备忘录不存在");
  EXPECT_EQ(outlook_error_text({Kind::CursorExpired, {}}), "增量游标已过期，需要重新读取服务器");
  EXPECT_EQ(outlook_error_text({Kind::SignInExpired, {}}), "Microsoft 登录已过期，请重新登录 Outlook 备忘录");
  EXPECT_EQ(outlook_error_text({Kind::PreconditionFailed, {}}), "另一台设备刚刚修改了备忘录，已停止覆盖");
  EXPECT_EQ(outlook_error_text(OutlookSyncError::message("x")), "x");
}

TEST(GraphOperationName, FirstMatchingRuleNamesTheOperation) {
  const std::string base = "https://graph.example/v1.0/";
  // Several rows could fit more than one rule, so rule order matters. A POST below attachments
  // must be 上传图片 and not 新建备忘录, and a delta address must not fall through to 读取列表 or 读取备忘录.
  const struct {
    const char* method;
    std::string url;
    const char* name;
  } cases[] = {
      {"GET", base + "me", "读取账号"},
      {"GET", base + "me/notes/delta?$deltatoken=1", "读取增量"},
      {"POST", base + "me/notes/n1/attachments", "上传图片"},
      {"GET", base + "me/notes/n1/attachments/a1", "读取图片"},
      {"POST", base + "me/notes", "新建备忘录"},
      {"DELETE", base + "me/notes/n1", "删除备忘录"},
      {"PATCH", base + "me/notes/n1", "更新备忘录"},
      {"GET", base + "me/notes?$top=10", "读取列表"},
      {"GET", base + "me/notes/n1", "读取备忘录"},
      {"GET", base + "me/mailFolders/notes/messages/m1", "读取备忘录"},
  };
  for (const auto& c : cases) EXPECT_EQ(graph_operation_name(c.method, c.url), c.name) << c.method << " " << c.url;
}

}  // namespace
}  // namespace quillora::cloud_office

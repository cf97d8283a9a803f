/*
 * Fetches paged Microsoft 365 collections and renders their elements as Markdown notes.
 * get_all_pages gathers raw JSON elements by following next links, and the renderers turn such
 * elements into items with a kind, a title, a text and, where there is one, a date. The renderers
 * read members through pointer_text, so a missing, blank or wrongly typed member drops its line or
 * takes a default title. Fetching reports failure as text, and one failed page discards the pages
 * already read.
 */
#include "cloud_office/microsoft365.h"

#include "core/text.h"

namespace quillora::cloud_office::microsoft365 {
namespace {

constexpr std::string_view kFetchFailed = "读取 Microsoft 365 数据失败";
constexpr std::string_view kParseFailed = "解析 Microsoft 365 数据失败: ";
constexpr std::string_view kTooManyPages = "Microsoft 365 返回的数据页数过多，已停止导入";
constexpr std::string_view kUntrustedLink = "分页地址不可信";

// Relies on non-empty parts, as an empty first part would get no separator after it. pointer_text
// supplies the parts here and does not return empty text.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Pieces start with their own line break rather than end with one, so an omitted line leaves no
// gap.
void add_line(std::string& md, std::string_view label, const std::optional<std::string>& value) {
  if (value) md += "\n- " + std::string(label) + "：" + *value;
}

// Call this last: the preview follows a horizontal rule as free text, and list lines added after
// it would fall into that text.
void add_link_and_preview(std::string& md, const Json& item) {
  if (auto link = pointer_text(item, "/webLink")) md += "\n- [在 Outlook 中打开](" + *link + ")";
  if (auto preview = pointer_text(item, "/bodyPreview")) md += "\n\n---\n\n" + *preview;
}

}  // namespace

std::optional<std::string> pointer_text(const Json& object, std::string_view pointer) {
  try {
    // An empty pointer names the value itself, which lets render_m365_contact read the plain
    // strings of a phone array through the same routine.
    const Json::json_pointer ptr{std::string(pointer)};
    if (!object.contains(ptr)) return std::nullopt;
    const Json& v = object.at(ptr);
    if (!v.is_string()) return std::nullopt;
    std::string t = text::trim_white_space(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<Microsoft365Item> render_m365_mail(std::vector<Json> messages) {
  std::vector<Microsoft365Item> out;
  out.reserve(messages.size());
  for (const Json& m : messages) {
    Microsoft365Item item;
    item.kind = "邮件";
    item.title = pointer_text(m, "/subject").value_or("无主题邮件");
    auto sender = pointer_text(m, "/from/emailAddress/name");
    // The address stands in when the display name is missing or blank; only without both does the
    // text say 未知发件人.
    if (!sender) sender = pointer_text(m, "/from/emailAddress/address");
    item.date = pointer_text(m, "/receivedDateTime");
    item.markdown = "# " + item.title + "\n\n- 来源：Microsoft 365 邮件\n- 发件人：" + sender.value_or("未知发件人");
    add_line(item.markdown, "接收时间", item.date);
    add_link_and_preview(item.markdown, m);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<Microsoft365Item> render_m365_event(std::vector<Json> events) {
  std::vector<Microsoft365Item> out;
  out.reserve(events.size());
  for (const Json& e : events) {
    Microsoft365Item item;
    item.kind = "日历";
    item.title = pointer_text(e, "/subject").value_or("未命名日程");
    item.date = pointer_text(e, "/start/dateTime");
    item.markdown = "# " + item.title + "\n\n- 来源：Microsoft 365 日历";
    // The date goes both into the text and into item.date; without a start time the line is
    // omitted and item.date stays empty.
    add_line(item.markdown, "开始", item.date);
    add_line(item.markdown, "结束", pointer_text(e, "/end/dateTime"));
    add_line(item.markdown, "地点", pointer_text(e, "/location/displayName"));
    add_link_and_preview(item.markdown, e);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<Microsoft365Item> render_m365_contact(std::vector<Json> contacts) {
  std::vector<Microsoft365Item> out;
  out.reserve(contacts.size());
  for (const Json& c : contacts) {
    Microsoft365Item item;
    item.kind = "联系人";
    item.title = pointer_text(c, "/displayName").value_or("未命名联系人");
    std::vector<std::string> addresses, phones;
    // The subscript on a const Json needs an existing member, so presence is tested before the
    // type and the loop.
    if (c.is_object() && c.contains("emailAddresses") && c["emailAddresses"].is_array())
      for (const Json& a : c["emailAddresses"])
        if (auto t = pointer_text(a, "/address")) addresses.push_back(*t);
    if (c.is_object() && c.contains("businessPhones") && c["businessPhones"].is_array())
      for (const Json& p : c["businessPhones"])
        if (auto t = pointer_text(p, "")) phones.push_back(*t);
    // The mobile number joins the same list after the business ones: businessPhones ["1", " "]
    // with mobilePhone "2" gives "1、2", the blank entry being dropped.
    if (auto mobile = pointer_text(c, "/mobilePhone")) phones.push_back(*mobile);
    item.markdown = "# " + item.title + "\n\n- 来源：Microsoft 365 联系人";
    if (!addresses.empty()) item.markdown += "\n- 邮箱：" + joined(addresses, "、");
    if (!phones.empty()) item.markdown += "\n- 电话：" + joined(phones, "、");
    add_line(item.markdown, "公司", pointer_text(c, "/companyName"));
    add_line(item.markdown, "职务", pointer_text(c, "/jobTitle"));
    out.push_back(std::move(item));
  }
  return out;
}

Microsoft365Item render_m365_task(const Json& task, std::string_view list_name) {
  Microsoft365Item item;
  item.title = pointer_text(task, "/title").value_or("未命名任务");
  const std::string status = pointer_text(task, "/status").value_or("notStarted");
  const std::string importance = pointer_text(task, "/importance").value_or("normal");
  item.date = pointer_text(task, "/dueDateTime/dateTime");
  const std::string body = pointer_text(task, "/body/content").value_or("");
  // Only the exact status "completed" ticks the box. A task without a status counts as
  // "notStarted" and is rendered with "[ ]".
  const std::string mark = status == "completed" ? "x" : " ";
  item.markdown = "# " + item.title + "\n\n- [" + mark + "] " + item.title + "\n- 来源：Microsoft To Do / " +
                  std::string(list_name) + "\n- 状态：" + status + "\n- 重要性：" + importance;
  add_line(item.markdown, "截止", item.date);
  if (!body.empty()) item.markdown += "\n\n---\n\n" + body;
  // The list name becomes the folder level below 待办, so tasks of different lists are kept apart.
  item.kind = "待办/" + std::string(list_name);
  return item;
}

std::expected<std::vector<Json>, std::string> get_all_pages(const Microsoft365Client& client,
                                                            const std::string& first_url, std::stop_token stop) {
  std::vector<Json> out;
  std::string current = first_url;
  const std::string root = client.root();
  for (std::size_t requests = 0;; ++requests) {
    // Tested before the request, so the limit counts requests made: twenty pages whose last has no
    // next link succeed, while a next link on the twentieth ends in this error without another
    // request.
    if (requests == kMaxPages) return std::unexpected(std::string(kTooManyPages));
    auto fetched = onenote::import_get(client.access_token(), *client.inner.http, client.inner.settings, current,
                                       "application/json", onenote::kListBodyCap, false, stop);
    if (!fetched) {
      // With head_seen set the failure is worded as a parse failure, otherwise as a fetch failure.
      if (fetched.error().head_seen) return std::unexpected(std::string(kParseFailed) + fetched.error().text);
      return std::unexpected(std::string(kFetchFailed) + ": " + fetched.error().text);
    }
    if (!fetched->ok())
      return std::unexpected(std::string(kFetchFailed) + " (HTTP " + http::status_text(fetched->status) +
                             "): " + onenote::quoted_error_body(fetched->body));
    Json doc;
    try {
      doc = json::parse_strict(fetched->body);
    } catch (const json::ParseError& e) {
      return std::unexpected(std::string(kParseFailed) + e.what());
    }
    // A reply that is valid JSON but not an object ends the paging and keeps what was gathered so
    // far.
    if (!doc.is_object()) return out;
    // A page without a "value" array adds nothing, yet its next link is still followed.
    if (auto value = doc.find("value"); value != doc.end() && value->is_array())
      for (Json& element : *value) out.push_back(std::move(element));
    const auto next = doc.find("@odata.nextLink");
    if (next == doc.end() || !next->is_string()) return out;
    current = next->get<std::string>();
    // The next request is made with the access token, so a link taken from a reply must pass this
    // check first. first_url does not go through it and is the caller's responsibility.
    if (!onenote::is_trusted_next_link(current, root))
      return std::unexpected(std::string(kFetchFailed) + ": " + std::string(kUntrustedLink));
  }
}

}  // namespace quillora::cloud_office::microsoft365

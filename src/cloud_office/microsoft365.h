// The Microsoft 365 side of the imports: the client value, the collections
// the import reads, their paging, and the rendering of mail, events,
// contacts and To Do tasks as note texts.
//
// Renderers never fail: every member is optional and read by pointer_text
// (a JSON string, trimmed; anything else or blank counts as absent).
// get_all_pages reads at most kMaxPages pages of one collection, each body
// capped at 24 MiB while it is read, and follows a next link only when it is
// https on the client's Graph origin below its root path.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "cloud_office/onenote.h"

namespace quillora::cloud_office::microsoft365 {

inline constexpr std::size_t kMaxPages = 20;

inline constexpr std::string_view kMailPath =
    "/me/messages?$select=id,subject,from,receivedDateTime,bodyPreview,webLink&$top=100&$orderby=receivedDateTime%20desc";
inline constexpr std::string_view kEventsPath =
    "/me/events?$select=id,subject,start,end,location,bodyPreview,webLink&$top=100";
inline constexpr std::string_view kContactsPath =
    "/me/contacts?$select=id,displayName,emailAddresses,businessPhones,mobilePhone,companyName,jobTitle&$top=100";
inline constexpr std::string_view kTodoListsPath = "/me/todo/lists?$select=id,displayName&$top=100";
inline constexpr std::string_view kTodoTasksQuery = "/tasks?$select=id,title,status,importance,dueDateTime,body&$top=100";

// The same fields and cloud rule as the OneNote client.
struct Microsoft365Client {
  onenote::OneNoteClient inner;
  static Microsoft365Client make(std::string access_token, std::string_view cloud) {
    return {onenote::OneNoteClient::make(std::move(access_token), cloud)};
  }
  const std::string& access_token() const { return inner.access_token; }
  const std::string& cloud() const { return inner.cloud; }
  std::string root() const { return inner.root(); }
};

struct Microsoft365Item {
  std::string kind;  // folder below "Microsoft 365", "/" between levels
  std::string title;
  std::string markdown;
  std::optional<std::string> date;
};

std::optional<std::string> pointer_text(const Json& object, std::string_view pointer);

std::vector<Microsoft365Item> render_m365_mail(std::vector<Json> messages);
std::vector<Microsoft365Item> render_m365_event(std::vector<Json> events);
std::vector<Microsoft365Item> render_m365_contact(std::vector<Json> contacts);
Microsoft365Item render_m365_task(const Json& task, std::string_view list_name);

// Every element of the "value" arrays of all pages, in order; or the text.
std::expected<std::vector<Json>, std::string> get_all_pages(const Microsoft365Client& client,
                                                            const std::string& first_url, std::stop_token stop);

}  // namespace quillora::cloud_office::microsoft365

/*
 * Reads OneNote lists and page content over Graph and turns the pictures and attachments of a page
 * into files in the note's resource folder. The three list readers share one paging loop, and the
 * library tree joins notebooks and sections by notebook id. A page's HTML goes to
 * import_page_resources, which locates the elements, downloads and stores their data and leaves
 * tokens in a working copy of the HTML. After the Markdown conversion, restore_links must run with
 * the same PageResources, as it holds the token table. Errors travel as text in std::expected,
 * while an exception thrown by a write step passes straight through.
 */
#include "cloud_office/onenote_import.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "access/path_policy.h"
#include "core/error_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "library/note_repository_atomic.h"
#include "library/resource_dirs.h"
#include "library/trash_resources.h"
#include "platform/durable_file.h"
#include "platform/fd.h"
#include "cloud_office/onenote_html.h"

namespace quillora::cloud_office::onenote {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kListFailed = "读取 OneNote 列表失败";
constexpr std::string_view kListParseFailed = "解析 OneNote 列表失败: ";
constexpr std::string_view kUntrustedLink = "分页地址不可信";
constexpr std::string_view kPagingFault = "分页异常";
constexpr std::string_view kPageFailed = "读取 OneNote 页面失败";
constexpr std::string_view kPageContentFailed = "读取 OneNote 页面内容失败: ";
constexpr std::string_view kResourceRefused = "OneNote 资源地址不在允许范围内";
constexpr std::string_view kResourceFetchFailed = "下载 OneNote 资源失败";
constexpr std::string_view kResourceReadFailed = "读取 OneNote 资源失败: ";
constexpr std::string_view kResourceTooLarge = "OneNote 单个资源不能超过 64 MB";
constexpr std::string_view kFolderFailed = "创建 OneNote 资源目录失败: ";
constexpr std::string_view kFolderOutside = "资源目录不在笔记目录内";
constexpr std::string_view kBadFileName = "OneNote 资源文件名无效";
constexpr std::string_view kCreateFailed = "创建 OneNote 资源失败: ";
constexpr std::string_view kSaveFailed = "保存 OneNote 资源失败: ";
// Counts the retries after the first rename: the loop in store_onenote_resource gives up when
// attempt reaches 100, so at most 101 renames are tried.
constexpr int kRenameAttempts = 100;

// For an answer that arrived with a failing status; the prefix says which read it was, and the
// server's own error body is quoted behind the status.
std::string status_failure(std::string_view prefix, const Fetched& f) {
  return std::string(prefix) + " (HTTP " + http::status_text(f.status) + "): " + quoted_error_body(f.body);
}

// Reads a paged list to its end, with `read` turning each body into items of type T. The result is
// all or nothing: an error on a later page drops the items gathered before it, so a caller never
// takes a partial list for a whole one.
template <class T>
std::expected<std::vector<T>, std::string> fetch_list(const OneNoteClient& client, const std::string& first_url,
                                                      std::stop_token stop,
                                                      GraphList<T> (*read)(std::string_view)) {
  const std::string root = client.root();
  std::vector<T> out;
  // The first address counts as visited from the start, so a chain A, B, A is caught at the link
  // back to A and not one round later.
  std::set<std::string> visited{first_url};
  std::string current = first_url;
  for (std::size_t pages = 0;; ++pages) {
    // Tested before the request, so exactly kMaxListPages pages may be read. A list that still has
    // a next link after them is an error and is not returned cut short.
    if (pages == kMaxListPages) return std::unexpected(std::string(kListFailed) + ": " + std::string(kPagingFault));
    auto fetched = import_get(client.access_token, *client.http, client.settings, current, "application/json",
                              kListBodyCap, false, stop);
    if (!fetched) {
      // A failure after the response head was seen is worded as a parse failure, an earlier one as
      // a failed read; the page content and resource downloads make the same split.
      if (fetched.error().head_seen) return std::unexpected(std::string(kListParseFailed) + fetched.error().text);
      return std::unexpected(std::string(kListFailed) + ": " + fetched.error().text);
    }
    if (!fetched->ok()) return std::unexpected(status_failure(kListFailed, *fetched));
    GraphList<T> page;
    try {
      page = read(fetched->body);
    } catch (const json::ParseError& e) {
      return std::unexpected(std::string(kListParseFailed) + e.what());
    }
    // Only the items are moved out; page.next_link stays whole for the tests below.
    std::move(page.value.begin(), page.value.end(), std::back_inserter(out));
    if (!page.next_link) return out;
    // Must come before the link is followed, because the next request carries the access token to
    // whatever address the link names.
    if (!is_trusted_next_link(*page.next_link, root))
      return std::unexpected(std::string(kListFailed) + ": " + std::string(kUntrustedLink));
    // insert reports false in `second` when the address is already in the set, which means the
    // server's links form a loop.
    if (!visited.insert(*page.next_link).second)
      return std::unexpected(std::string(kListFailed) + ": " + std::string(kPagingFault));
    current = *page.next_link;
  }
}

// Builds the result in a second string and goes on searching behind each match in the old text, so
// inserted text is never searched itself: replacing "a" by "aa" in "aba" gives "aabaa".
void replace_every(std::string& text, std::string_view what, std::string_view with) {
  // An empty pattern is found at every position without moving `from` forward, so the loop would
  // not end.
  if (what.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(text, from, at - from);
    out.append(with);
  }
  // Any match leaves `from` above zero, as the pattern is not empty; zero therefore means nothing
  // was found and the text can stay as it is.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

// The name is a dot, the base name taken from the final path, a dot, a fresh UUID without hyphens
// and the download suffix. The UUID keeps two writes for the same final name apart.
std::string hidden_side_name(const fs::path& final_path) {
  std::string id = uuid::new_v4();
  std::erase(id, '-');
  return "." + note_repository::side_file_base_name(final_path) + "." + id +
         std::string(note_repository::kDownloadSuffix);
}

// first_url is requested as given, since only the links that follow are tested; pass one built on
// client.root(), as list_onenote_library does. The same holds for fetch_sections and fetch_pages.
std::expected<std::vector<OneNoteNotebook>, std::string> fetch_notebooks(const OneNoteClient& client,
                                                                         const std::string& first_url,
                                                                         std::stop_token stop) {
  return fetch_list<OneNoteNotebook>(client, first_url, stop, read_notebook_list);
}

std::expected<std::vector<OneNoteSection>, std::string> fetch_sections(const OneNoteClient& client,
                                                                       const std::string& first_url,
                                                                       std::stop_token stop) {
  return fetch_list<OneNoteSection>(client, first_url, stop, read_section_list);
}

std::expected<std::vector<OneNotePage>, std::string> fetch_pages(const OneNoteClient& client,
                                                                 const std::string& first_url, std::stop_token stop) {
  return fetch_list<OneNotePage>(client, first_url, stop, read_page_list);
}

// Reads both lists in full before joining them, so a failure in either one gives an error and no
// tree. Notebooks keep the server's order, and one without sections stays in the result.
std::expected<std::vector<OneNoteLibrary>, std::string> list_onenote_library(const OneNoteClient& client,
                                                                             std::stop_token stop) {
  auto notebooks = fetch_notebooks(client, client.root() + std::string(kNotebooksPath), stop);
  if (!notebooks) return std::unexpected(notebooks.error());
  auto sections = fetch_sections(client, client.root() + std::string(kSectionsPath), stop);
  if (!sections) return std::unexpected(sections.error());
  std::vector<OneNoteLibrary> out;
  out.reserve(notebooks->size());
  for (auto& n : *notebooks) out.push_back({std::move(n), {}});
  for (auto& s : *sections) {
    // Points into `out`, so `out` must not grow while it is in use; the placeholder below is added
    // before the pointer is taken, and later only the sections of the entry grow.
    OneNoteLibrary* home = nullptr;
    if (s.parentNotebook) {
      for (auto& entry : out)
        if (entry.notebook.id == s.parentNotebook->id) {
          home = &entry;
          break;
        }
    }
    if (!home) {
      // A section whose notebook is absent or not in the list goes to the first entry, so that it
      // is not lost. With no notebooks and three sections, the first section creates the
      // placeholder and all three end up in it.
      if (out.empty()) out.push_back({{"unknown", "OneNote"}, {}});
      home = &out.front();
    }
    home->sections.push_back(std::move(s));
  }
  return out;
}

// The id is encoded as one path segment, so a character such as "/" in it cannot change the path.
// $top sets the size of one page of results; the rest come through the next links.
std::string section_pages_url(const OneNoteClient& client, std::string_view section_id) {
  return client.root() + "/me/onenote/sections/" + percent_encode_segment(section_id) +
         "/pages?pagelevel=true&$select=id,title,level,order&$top=100";
}

std::string page_content_url(const OneNoteClient& client, std::string_view page_id) {
  return client.root() + "/me/onenote/pages/" + percent_encode_segment(page_id) + "/content";
}

std::expected<std::string, std::string> fetch_page_content(const OneNoteClient& client, std::string_view page_id,
                                                           std::stop_token stop) {
  auto fetched = import_get(client.access_token, *client.http, client.settings, page_content_url(client, page_id),
                            "text/html", kListBodyCap, false, stop);
  if (!fetched) {
    if (fetched.error().head_seen) return std::unexpected(std::string(kPageContentFailed) + fetched.error().text);
    return std::unexpected(std::string(kPageFailed) + ": " + fetched.error().text);
  }
  if (!fetched->ok()) return std::unexpected(status_failure(kPageFailed, *fetched));
  // Bytes that are not valid UTF-8 are made valid here, so that one bad byte does not cost the
  // whole page.
  return text::lossy_utf8(fetched->body);
}

// Works in a fixed order: create the folder, check where it really lies, write and sync the side
// file, rename it, sync the folder. The link returned is relative, made of the resource folder's
// `rel` part and the file name finally used.
std::expected<std::string, std::string> store_onenote_resource(const fs::path& target, std::string_view file_name,
                                                               std::string_view bytes, const fs::path& notes_root) {
  auto resources = trash_resources::note_resource_dir(target);
  if (!resources) return std::unexpected(resources.error());
  const fs::path dir = resources->dir;
  std::error_code ec;
  // Must come before the canonical calls, which fail on a path that does not exist.
  platform::durable_file::create_folders(dir, ec);
  if (ec) return std::unexpected(std::string(kFolderFailed) + error_text::io(ec));
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return std::unexpected(std::string(kFolderFailed) + error_text::io(ec));
  const fs::path real_note_folder = fs::canonical(target.parent_path(), ec);
  const fs::path real_root = fs::canonical(notes_root, ec);
  // Compares paths with links resolved. With root /notes and a note in /notes/a, a resource folder
  // /notes/a/assets/n passes; if assets is a link to /tmp, the real path is /tmp/n and the write
  // is refused. The last test rejects a resource folder that resolves to the note's folder itself.
  if (ec || !path_policy::is_inside(real_note_folder, real_root) ||
      !path_policy::is_inside(real_dir, real_note_folder) || real_dir == real_note_folder)
    return std::unexpected(std::string(kFolderFailed) + std::string(kFolderOutside));

  const std::string stem = resource_dirs::sanitize_resource_stem(file_name);
  fs::path final_path = resource_dirs::unique_resource_path(dir, stem);
  // The file name becomes part of the link text that is returned, so it has to be valid UTF-8.
  if (!final_path.has_filename() || !text::is_valid_utf8(final_path.filename().native()))
    return std::unexpected(std::string(kBadFileName));

  // Placed in the same folder as the final file, because a rename cannot move a file to another
  // file system.
  const fs::path side = dir / hidden_side_name(final_path);
  // O_EXCL makes the open fail when the name is already taken, and a symbolic link at that name is
  // not followed, so the bytes go only into a file created here.
  platform::Fd fd = platform::open_path(side, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd) return std::unexpected(std::string(kCreateFailed) + error_text::io_errno(errno));
  std::error_code werr = platform::durable_file::write_all_synced(fd.get(), bytes);
  // Closed by hand because closing can report a write error too; an earlier error from the write
  // is kept in preference to it.
  if (const auto closed = fd.close(); closed && !werr) werr = closed;
  if (werr) {
    // The removal reports into `ec`, which leaves the write error in `werr` for the message.
    fs::remove(side, ec);
    return std::unexpected(std::string(kSaveFailed) + error_text::io(werr));
  }
  // Another writer can take the chosen name between the search for a free one and the rename. The
  // rename then fails with file_exists instead of overwriting, and the loop asks for a new name;
  // any other error ends it at once.
  for (int attempt = 0;; ++attempt) {
    const std::error_code rerr = platform::durable_file::rename_entry_no_replace(side, final_path);
    if (!rerr) break;
    if (rerr != std::errc::file_exists || attempt == kRenameAttempts) {
      fs::remove(side, ec);
      return std::unexpected(std::string(kSaveFailed) + error_text::io(rerr));
    }
    final_path = resource_dirs::unique_resource_path(dir, stem);
  }
  // Makes the new directory entry durable; the file's data was already synced before the rename.
  platform::durable_file::sync_folder(dir);
  return resources->rel + "/" + final_path.filename().string();
}

std::expected<std::string, std::string> download_onenote_resource(const OneNoteClient& client,
                                                                  const std::string& address, const fs::path& target,
                                                                  std::string_view file_name,
                                                                  const fs::path& notes_root,
                                                                  const WriteStep& write_step, std::stop_token stop) {
  // Checked before the request, since the request carries the access token.
  if (!is_allowed_onenote_resource(address, client.settings)) return std::unexpected(std::string(kResourceRefused));
  // The cap is one byte above the limit, so that a body just over it can still arrive and be
  // refused by the size test below, while one of exactly 67108864 bytes is accepted.
  auto fetched = import_get(client.access_token, *client.http, client.settings, address, std::nullopt,
                            kMaxResourceBytes + 1, true, stop);
  if (!fetched) {
    if (fetched.error().head_seen) {
      // Depends on the wording of the error text from import_get; if that wording changes, an
      // oversized resource is reported as a plain read failure.
      if (fetched.error().text.find("response body too large") != std::string::npos)
        return std::unexpected(std::string(kResourceTooLarge));
      return std::unexpected(std::string(kResourceReadFailed) + fetched.error().text);
    }
    return std::unexpected(std::string(kResourceFetchFailed) + ": " + fetched.error().text);
  }
  if (!fetched->ok())
    return std::unexpected(std::string(kResourceFetchFailed) + " (HTTP " + http::status_text(fetched->status) + ")");
  if (fetched->body.size() > kMaxResourceBytes) return std::unexpected(std::string(kResourceTooLarge));
  // Starts as an error with an empty reason, which is what the caller gets if write_step returns
  // without running the step.
  std::expected<std::string, std::string> stored = std::unexpected(std::string());
  // The step captures locals by reference, so write_step has to run it before returning and must
  // not keep it for later. The download is complete by now, so no request runs inside the step.
  write_step([&] { stored = store_onenote_resource(target, file_name, fetched->body, notes_root); });
  return stored;
}

// A blank or a parenthesis could end a bare Markdown target early: "assets/a b/c.png" becomes
// "<assets/a b/c.png>", while "assets/n/c.png" stays bare.
std::string markdown_link_target(std::string_view link) {
  const bool wrap = link.find_first_of(" ()") != std::string_view::npos;
  return wrap ? "<" + std::string(link) + ">" : std::string(link);
}

// The order of the tokens does not matter: each number ends in "z", so the token with "n1z" is
// never the beginning of the one with "n10z".
std::string restore_links(std::string markdown, const PageResources& resources) {
  for (const auto& [token, link] : resources.links) replace_every(markdown, token, link);
  return markdown;
}

// Elements are located in the original HTML and replaced by their exact source text in the copy. A
// resource that fails is recorded with its reason, its element stays in the copy, and the loop
// goes on with the next one.
PageResources import_page_resources(const OneNoteClient& client, std::string_view html, const fs::path& target,
                                    const fs::path& notes_root, const WriteStep& write_step, std::stop_token stop) {
  PageResources out;
  out.html = std::string(html);
  // A fresh value for each call keeps the tokens from matching text that is already on the page;
  // without hyphens they consist of letters and digits only.
  std::string nonce = uuid::new_v4();
  std::erase(nonce, '-');
  const auto token_for = [&](const std::string& link) {
    // The number is the count of links so far and must be read before the new entry is added: the
    // first token ends in "n0z", the second in "n1z".
    std::string token = "quilloralink" + nonce + "n" + std::to_string(out.links.size()) + "z";
    out.links.emplace_back(token, markdown_link_target(link));
    return token;
  };
  const onenote_html::PageElements elements = onenote_html::locate_page_elements(html);
  // The page's title is the note's heading line, apart from the body.
  if (!elements.title.empty()) {
    // A blank title is removed outright, so it leaves no empty heading. The inner text goes back
    // as written, because it is still HTML at this point.
    const std::size_t at = out.html.find(elements.title);
    if (at != std::string::npos)
      out.html.replace(at, elements.title.size(),
                       text::trim_white_space(elements.title_inner).empty() ? std::string()
                                                                              : "<h1>" + elements.title_inner + "</h1>");
  }
  for (std::size_t i = 0; i < elements.images.size(); ++i) {
    const std::string& tag = elements.images[i];
    // Prefers the full-resolution picture and falls back to the one shown on the page; an img with
    // neither address is skipped without a failure entry.
    auto address = html_attribute_value(tag, "data-fullres-src");
    if (!address) address = html_attribute_value(tag, "src");
    if (!address) continue;
    auto type = html_attribute_value(tag, "data-fullres-src-type");
    if (!type) type = html_attribute_value(tag, "data-src-type");
    // The extension comes from the MIME type, else from the address, else it is "png". The number
    // counts located images, skipped ones included, so a third image without type or extension is
    // named "onenote-image-3.png".
    std::optional<std::string> ext;
    if (type) ext = extension_for_mime(*type);
    if (!ext) ext = extension_from_url(*address);
    const std::string name = "onenote-image-" + std::to_string(i + 1) + "." + ext.value_or("png");
    auto link = download_onenote_resource(client, *address, target, name, notes_root, write_step, stop);
    if (!link) {
      out.failures.emplace_back(*address, link.error());
      continue;
    }
    ++out.stored;
    replace_every(out.html, tag, "\n\n![OneNote 图片](" + token_for(*link) + ")\n\n");
  }
  for (std::size_t i = 0; i < elements.objects.size(); ++i) {
    const std::string& element = elements.objects[i];
    const auto address = html_attribute_value(element, "data");
    if (!address) continue;
    std::string name;
    // The attachment's own name is used once cleaned; when nothing but white space is left, a
    // numbered ".bin" name takes its place.
    if (auto attached = html_attribute_value(element, "data-attachment")) {
      const std::string cleaned = resource_dirs::sanitize_resource_stem(*attached);
      if (!text::trim_white_space(cleaned).empty()) name = cleaned;
    }
    if (name.empty()) name = "onenote-attachment-" + std::to_string(i + 1) + ".bin";
    auto link = download_onenote_resource(client, *address, target, name, notes_root, write_step, stop);
    if (!link) {
      out.failures.emplace_back(*address, link.error());
      continue;
    }
    ++out.stored;
    // The label shows the cleaned name, while the link leads to the stored file, whose name may
    // differ when that name was already taken.
    replace_every(out.html, element, "\n\n[" + name + "](" + token_for(*link) + ")\n\n");
  }
  return out;
}

}  // namespace quillora::cloud_office::onenote

// The Graph work of the OneNote commands: the paged list reads, the library
// tree, the page content and the download of one page resource into the
// resource folder of the note the page becomes.
//
// Lists follow "@odata.nextLink" only when is_trusted_next_link accepts it,
// never visit a page twice and stop past kMaxListPages pages. Resources are
// fetched only from allowed addresses, at most kMaxResourceBytes, then written
// inside `write_step` (the caller's local operation and library check, never
// held across a request) as a hidden side file that is synced and renamed to
// a free name, so a cut or failed write leaves no visible file. The resource
// folder must lie, after links are resolved, below the note's folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_office/onenote.h"

namespace quillora::cloud_office::onenote {

inline constexpr std::size_t kMaxResourceBytes = 64u * 1024 * 1024;

inline constexpr std::string_view kNotebooksPath = "/me/onenote/notebooks?$select=id,displayName&$top=100";
inline constexpr std::string_view kSectionsPath =
    "/me/onenote/sections?$select=id,displayName,parentNotebook&$top=100";

// Runs one write step; may throw quillora::Error, which ends the import.
using WriteStep = std::function<void(const std::function<void()>& step)>;

enum class ListKind { kNotebooks, kSections, kPages };

std::expected<std::vector<OneNoteNotebook>, std::string> fetch_notebooks(const OneNoteClient& client,
                                                                         const std::string& first_url,
                                                                         std::stop_token stop);
std::expected<std::vector<OneNoteSection>, std::string> fetch_sections(const OneNoteClient& client,
                                                                       const std::string& first_url,
                                                                       std::stop_token stop);
std::expected<std::vector<OneNotePage>, std::string> fetch_pages(const OneNoteClient& client,
                                                                 const std::string& first_url, std::stop_token stop);

std::expected<std::vector<OneNoteLibrary>, std::string> list_onenote_library(const OneNoteClient& client,
                                                                             std::stop_token stop);

// "{root}/me/onenote/sections/{id}/pages?…" and "{root}/me/onenote/pages/{id}/content".
std::string section_pages_url(const OneNoteClient& client, std::string_view section_id);
std::string page_content_url(const OneNoteClient& client, std::string_view page_id);

// The page's HTML, or the page row's reason.
std::expected<std::string, std::string> fetch_page_content(const OneNoteClient& client, std::string_view page_id,
                                                           std::stop_token stop);

// The link "assets/<folder>/<file>" of the stored file, or the reason.
std::expected<std::string, std::string> download_onenote_resource(const OneNoteClient& client,
                                                                  const std::string& address,
                                                                  const std::filesystem::path& target,
                                                                  std::string_view file_name,
                                                                  const std::filesystem::path& notes_root,
                                                                  const WriteStep& write_step, std::stop_token stop);

// The hidden side file a resource is written to before its rename; a
// leftover one is removed at start-up with the other stale downloads.
std::string hidden_side_name(const std::filesystem::path& final_path);

// The write half: stores `bytes` for the note at `target`.
std::expected<std::string, std::string> store_onenote_resource(const std::filesystem::path& target,
                                                               std::string_view file_name, std::string_view bytes,
                                                               const std::filesystem::path& notes_root);

// The page's pictures and attached files downloaded and linked: the working
// copy of the HTML with every stored element replaced by its Markdown link,
// and its title element made a level-1 heading, so the title is the note's
// heading line and the body starts apart from it.
// The link targets stand in the copy as plain tokens, so that the HTML
// conversion cannot take "<link>" for a tag; restore_links puts them back.
struct PageResources {
  std::string html;
  std::size_t stored = 0;
  std::vector<std::pair<std::string, std::string>> failures;  // {url, reason}
  std::vector<std::pair<std::string, std::string>> links;     // {token, link target}
};
std::string restore_links(std::string markdown, const PageResources& resources);
PageResources import_page_resources(const OneNoteClient& client, std::string_view html,
                                    const std::filesystem::path& target, const std::filesystem::path& notes_root,
                                    const WriteStep& write_step, std::stop_token stop);

// "<link>" in angle brackets when it holds a blank or a parenthesis.
std::string markdown_link_target(std::string_view link);

}  // namespace quillora::cloud_office::onenote

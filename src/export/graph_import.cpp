/*
 * Turns OneNote pages and Microsoft 365 items into notes, each saved through import_text_note. The
 * choice is settled before the first write: sections are picked from the full library listing, and
 * the items of all kinds are gathered in memory. Requests for content run without locks, and each
 * write goes through write_step, which checks the root again. An error returned as a value becomes
 * a row of the summary and the loop goes on. A thrown error ends the import without a summary,
 * while the notes already written stay.
 */
#include "export/graph_import.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "access/path_policy.h"
#include "core/error.h"
#include "db/listings.h"
#include "export/html_import.h"
#include "export/import_paths.h"
#include "export/local_import.h"
#include "cloud_office/microsoft365.h"
#include "cloud_office/onenote.h"
#include "cloud_office/onenote_import.h"
#include "sync/local_operation.h"

namespace quillora::exports {
namespace fs = std::filesystem;
namespace {

namespace on = cloud_office::onenote;
namespace m365 = cloud_office::microsoft365;

constexpr std::string_view kSectionsMissing = "未找到要导入的 OneNote 分区，请重新刷新列表";
constexpr std::string_view kUnsupportedKind = "不支持的 Microsoft 365 导入类型: ";
constexpr std::string_view kPageConversionFailed = "转换 OneNote 页面失败: ";

// One write step under the local operation lock with the library held.
void write_step(const GraphImportContext& ctx, const std::function<void()>& step) {
  // The operation lock is taken first and the switch mutex inside it, and both are held until step
  // returns. A request made inside step would keep both locked while the network answers.
  sync::local_operation::run_local_operation([&] {
    std::unique_lock lock(ctx.policy.switch_mutex());
    // The root is compared at each write, since the library may be switched while a request runs.
    // Having no trusted root counts as switched too.
    const auto trusted = ctx.policy.trusted_root();
    if (!trusted || !path_policy::same_path(*trusted, ctx.root))
      throw Error(std::string(kGraphImportLibrarySwitched));
    step();
  });
}

// Thrown rather than added as a row, so that a stop leaves the page and item loops at once.
void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Error("request cancelled");
}

// A title as one file name: its separators become the portable replacement.
std::string one_name(std::string name) {
  // Without this the title "A/B" would make a folder "A" holding a note "B" once
  // relative_note_path joins it; here it becomes "A_B".
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
  return name;
}

// Components joined below the root; "/" and "\" inside a folder add levels.
fs::path relative_note_path(std::initializer_list<std::string_view> parts) {
  fs::path rel;
  for (std::string_view part : parts) {
    std::string p(part);
    std::replace(p.begin(), p.end(), '\\', '/');
    // An absolute right-hand side makes /= drop what came before, so a part with a leading slash
    // turns the result into a rooted path, which import_target_path refuses.
    rel /= fs::path(p);
  }
  return rel;
}

// Creates the note under the write step; the result row on failure.
void create_note(const GraphImportContext& ctx, ImportSummary& summary, const std::string& row,
                 std::string_view source_name, std::string content, const fs::path& target) {
  std::expected<db::NoteListItem, std::string> created = std::unexpected(std::string());
  // An exception from write_step, such as the one for a switched library, passes through here and
  // ends the import; only an error returned by import_text_note becomes a row.
  write_step(ctx, [&] { created = import_text_note(source_name, std::move(content), target, ctx.root, ctx.db); });
  if (!created) {
    summary.push_failure(row, created.error());
    return;
  }
  ++summary.imported;
  summary.notes.push_back(std::move(*created));
}

void import_page(const GraphImportContext& ctx, const on::OneNoteClient& client, ImportSummary& summary,
                 const std::string& notebook, const std::string& section, const on::OneNotePage& page) {
  ++summary.scanned;
  auto html = on::fetch_page_content(client, page.id, ctx.stop);
  if (!html) {
    summary.push_failure(page.title, html.error());
    return;
  }
  // The target is settled before the resources are stored, because import_page_resources and
  // create_note must work from the same note path.
  auto target = import_target_path(ctx.root, relative_note_path({"OneNote", notebook, section, page.title + ".md"}));
  if (!target) {
    summary.push_failure(page.title, target.error());
    return;
  }
  const on::WriteStep step = [&](const std::function<void()>& job) { write_step(ctx, job); };
  on::PageResources resources = on::import_page_resources(client, *html, *target, ctx.root, step, ctx.stop);
  std::string markdown;
  // A failed conversion is only noted here, with its reason kept in markdown, so that the
  // resources already stored and their failures are still reported before the page is given up.
  bool converted = true;
  try {
    markdown = on::restore_links(html_to_markdown_import(resources.html), resources);
  } catch (const std::exception& e) {
    converted = false;
    markdown = e.what();
  }
  summary.copiedAttachments += resources.stored;
  for (auto& [address, reason] : resources.failures) summary.push_failure(address, reason);
  if (!converted) {
    summary.push_failure(page.title, std::string(kPageConversionFailed) + markdown);
    return;
  }
  // The text is Markdown by now; the ".md" in the source name keeps import_text_note from running
  // the HTML conversion on it again.
  create_note(ctx, summary, page.title, "onenote.md", std::move(markdown), *target);
}

// The first ten characters and a space, so "2024-05-01T09:00:00" gives "2024-05-01 ". A missing or
// shorter date, or one with other characters than digits and hyphens there, gives no prefix. The
// value is not checked to be a real date.
std::string date_prefix(const std::optional<std::string>& date) {
  if (!date || date->size() < 10) return {};
  const std::string_view head = std::string_view(*date).substr(0, 10);
  if (!std::all_of(head.begin(), head.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; })) return {};
  return std::string(head) + " ";
}

std::vector<m365::Microsoft365Item> fetch_kind(const m365::Microsoft365Client& client, const std::string& kind,
                                               std::stop_token stop) {
  auto pages = [&](std::string_view path) {
    auto got = m365::get_all_pages(client, client.root() + std::string(path), stop);
    // Throwing ends the import while nothing has been written yet, since import_microsoft365
    // fetches all kinds first.
    if (!got) throw Error(got.error());
    return std::move(*got);
  };
  if (kind == "mail") return m365::render_m365_mail(pages(m365::kMailPath));
  if (kind == "contacts") return m365::render_m365_contact(pages(m365::kContactsPath));
  if (kind == "calendar") return m365::render_m365_event(pages(m365::kEventsPath));
  if (kind == "todo") {
    std::vector<m365::Microsoft365Item> items;
    for (const Json& list : pages(m365::kTodoListsPath)) {
      const auto id = m365::pointer_text(list, "/id");
      // The id is needed to address the tasks of the list, so a list without one is passed over.
      if (!id) continue;
      const std::string name = m365::pointer_text(list, "/displayName").value_or("任务");
      const std::string path =
          "/me/todo/lists/" + on::percent_encode_segment(*id) + std::string(m365::kTodoTasksQuery);
      for (const Json& task : pages(path)) items.push_back(m365::render_m365_task(task, name));
    }
    return items;
  }
  throw Error(std::string(kUnsupportedKind) + kind);
}

}  // namespace

ImportSummary import_onenote_sections(const GraphImportContext& ctx, const std::string& access_token,
                                      const std::vector<std::string>& section_ids, const std::string& cloud) {
  if (section_ids.empty()) throw Error(std::string(kNoSections));
  const auto client = on::OneNoteClient::make(access_token, cloud);
  auto library = on::list_onenote_library(client, ctx.stop);
  if (!library) throw Error(library.error());
  const std::set<std::string> wanted(section_ids.begin(), section_ids.end());
  struct Chosen {
    std::string notebook;
    on::OneNoteSection section;
  };
  std::vector<Chosen> chosen;
  // Guards against a section listed twice, which would be imported twice. The order of import
  // follows the library listing, not section_ids, and an id that is not found is passed over as
  // long as another one matches.
  std::set<std::string> taken;
  for (const auto& entry : *library)
    for (const auto& section : entry.sections)
      if (wanted.contains(section.id) && taken.insert(section.id).second)
        chosen.push_back({entry.notebook.displayName, section});
  if (chosen.empty()) throw Error(std::string(kSectionsMissing));

  ImportSummary summary;
  summary.source = "OneNote";
  for (const auto& [notebook, section] : chosen) {
    throw_if_stopped(ctx.stop);
    auto pages = on::fetch_pages(client, on::section_pages_url(client, section.id), ctx.stop);
    if (!pages) {
      // One row stands for the whole section when its page list fails, and the next section is
      // still tried.
      summary.push_failure(section.displayName, pages.error());
      continue;
    }
    for (const auto& page : *pages) {
      throw_if_stopped(ctx.stop);
      import_page(ctx, client, summary, notebook, section.displayName, page);
    }
  }
  return summary;
}

ImportSummary import_microsoft365(const GraphImportContext& ctx, const std::string& access_token,
                                  const std::vector<std::string>& kinds, const std::string& cloud) {
  if (kinds.empty()) throw Error(std::string(kNoKinds));
  const auto client = m365::Microsoft365Client::make(access_token, cloud);
  std::vector<m365::Microsoft365Item> items;
  for (const auto& kind : kinds) {
    auto got = fetch_kind(client, kind, ctx.stop);
    std::move(got.begin(), got.end(), std::back_inserter(items));
  }
  ImportSummary summary;
  summary.source = "Microsoft 365";
  for (auto& item : items) {
    throw_if_stopped(ctx.stop);
    ++summary.scanned;
    // The date goes in front before the separators are replaced: "2024-05-01T09:00:00" and "A/B"
    // give the file name "2024-05-01 A_B.md" in the folder of the item's kind.
    auto target = import_target_path(
        ctx.root, relative_note_path({"Microsoft 365", item.kind, one_name(date_prefix(item.date) + item.title) + ".md"}));
    if (!target) {
      summary.push_failure(item.title, target.error());
      continue;
    }
    create_note(ctx, summary, item.title, "microsoft365.md", std::move(item.markdown), *target);
  }
  return summary;
}

}  // namespace quillora::exports

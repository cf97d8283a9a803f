/*
 * Turns a clip request into a Markdown note on disk and returns its text and metadata. The body
 * comes from the caller's capture, a bare link or a fetched page, and passes the title and length
 * checks before any folder is created. Images are then stored for the chosen note name, and the
 * note goes in through a side file and a rename that never replaces. If that name gets taken
 * meanwhile, note and images move together to another, so target, resources, images and final_body
 * must change in step.
 */
#include "clip/pipeline.h"

#include <fmt/core.h>

#include <chrono>

#include "clip/fetch.h"
#include "clip/html_text.h"
#include "clip/html_to_markdown.h"
#include "clip/site_rules.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"
#include "core/uuid.h"
#include "library/note_repository_atomic.h"
#include "platform/durable_file.h"

namespace quillora::clip {
namespace {

namespace fs = std::filesystem;

// Where the body comes from. Only Fetched has to pass has_enough_text; captured text was measured
// in accept_captured.
enum class Source { LinkOnly, PageContent, Selection, Fetched };

// Text that is too short after trimming counts as not captured at all, so the choice of source
// falls through to the next one. Longer text is cut to kMaxCapturedChars.
std::optional<std::string> accept_captured(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string t = text::trim_white_space(*raw);
  if (text::code_point_count(t) < kMinCapturedChars) return std::nullopt;
  return text::first_chars(t, kMaxCapturedChars);
}

// The title becomes a "# " heading, which a line break would end. Each CR and LF turns into its
// own space, so CRLF gives two.
std::string one_line(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

// NUL bytes of a page or a capture have no place in a note.
void drop_nul(std::string& s) { std::erase(s, '\0'); }
void drop_nul(std::optional<std::string>& s) {
  if (s) drop_nul(*s);
}

// Works on its own copy, leaving the caller's input as it was. The address and the folder fields
// are not touched.
ClipInput without_nul(ClipInput in) {
  drop_nul(in.title);
  for (auto& tag : in.tags) drop_nul(tag);
  drop_nul(in.selected_text);
  drop_nul(in.content);
  if (in.metadata) {
    for (auto* field : {&in.metadata->author, &in.metadata->published_at, &in.metadata->description,
                        &in.metadata->site_name, &in.metadata->capture_mode})
      drop_nul(*field);
  }
  return in;
}

std::string_view thin_site_name(ClipSiteKind kind) { return fetched_capture_label(kind); }

struct Header {
  std::string title;
  std::string source_url;
  std::string clipped_at;
  std::string label;
  std::optional<std::string> author;
  std::optional<std::string> published_at;
  std::string tags;
};

// The clip marker has to come first. Lines for author, publishing time and tags are left out when
// there is nothing to show.
std::string note_text(const Header& h, std::string_view body) {
  std::string out;
  out += kClipMarker;
  out += "\n# " + neutralize_markup(h.title) + "\n\n";
  out += "> 来源: " + h.source_url + "\n";
  out += "> 采集时间: " + h.clipped_at + "\n";
  out += "> 采集方式: " + h.label + "\n";
  if (h.author) out += "> 作者: " + *h.author + "\n";
  if (h.published_at) out += "> 发布时间: " + *h.published_at + "\n";
  if (!h.tags.empty()) out += "> 标签: " + h.tags + "\n";
  out += "\n---\n\n";
  out += body;
  out += "\n";
  return out;
}

// Removes what this clip stored: its own image files, then the folder when empty.
void remove_clip_images(const LocalizedImages& images, const std::optional<ResourceFolder>& folder) {
  std::error_code ec;
  // Files go before the folder, since fs::remove refuses a folder with entries; that refusal also
  // spares files this clip did not create. Errors are ignored because this is cleanup.
  for (const auto& file : images.created) fs::remove(file, ec);
  if (folder && images.created_folder) fs::remove(folder->dir, ec);  // only when empty
}

// The body for another note name: the images moved to that name's folder, or
// their web links back when they cannot follow.
std::string relocate_images(LocalizedImages& images, std::optional<ResourceFolder>& folder,
                            const std::optional<ResourceFolder>& next, const std::string& original_body) {
  // No pairs means no link was rewritten, so the body fits any note name.
  if (images.pairs.empty()) return images.body;
  // The rename comes last in the condition because it acts on disk. It is tried only for a folder
  // this clip created, and an empty error code means it succeeded.
  if (folder && next && images.created_folder &&
      !platform::durable_file::rename_entry_no_replace(folder->dir, next->dir)) {
    std::string body = images.body;
    // Only the folder part of each link changes: with rel going from old to new, ](<old/a.png>)
    // becomes ](<new/a.png>).
    std::vector<std::pair<std::string, std::string>> prefix = {
        {"](<" + folder->rel + "/", "](<" + next->rel + "/"}};
    body = apply_link_replacements(prefix, std::move(body));
    // Keeps the recorded paths true, so a later remove_clip_images deletes the files where they
    // are now.
    for (auto& file : images.created) file = next->dir / file.filename();
    folder = next;
    images.body = body;
    return body;
  }
  remove_clip_images(images, folder);
  // With the pairs cleared, a further change of name returns at the first check.
  images = LocalizedImages{original_body, {}, {}, false};
  return original_body;
}

// What the clip takes as the note's body, with the title it proposes, the
// capture label and the address it names as the source.
struct CapturedBody {
  std::string proposed_title, body, label, source_url;
  // When relaxed is set, has_enough_text may accept a short body or one made of images alone.
  bool relaxed = false, is_wechat = false;
  ClipSiteKind fetched_kind = ClipSiteKind::Generic;
};

// 5. The body of the chosen source; a page to fetch is fetched here.
CapturedBody captured_body(Source source, const url::Url& parsed, const std::string& address, const std::string& host,
                           const std::optional<std::string>& content, const std::optional<std::string>& selected,
                           const ClipSettings& settings, std::stop_token stop) {
  CapturedBody c;
  c.source_url = address;
  // Names the host in a stand-by title, or uses the bare wording when the address has none.
  // fmt::runtime is needed because the format string arrives as a parameter.
  const auto with_host = [&](std::string_view fmt_text, std::string_view bare) {
    return host.empty() ? std::string(bare) : fmt::format(fmt::runtime(fmt_text), host);
  };
  switch (source) {
    case Source::LinkOnly:
      c.proposed_title = with_host("来自 {} 的网页链接", "网页链接");
      c.body = fmt::format("[打开原网页]({})", address);
      c.label = "网页链接";
      break;
    case Source::PageContent:
      c.proposed_title = with_host("来自 {} 的网页正文", "网页正文");
      // The dereference relies on the caller choosing this source only when content is set;
      // Selection relies on selected in the same way.
      c.body = *content;
      c.label = "浏览器正文";
      break;
    case Source::Selection:
      c.proposed_title = with_host("来自 {} 的网页选区", "网页选区");
      c.body = *selected;
      c.label = "浏览器选区";
      break;
    case Source::Fetched: {
      const auto kind = web_clip_site_kind(parsed, settings.hosts);
      FetchedPage page = fetch_clip_page(parsed, kind, settings, stop);
      c.source_url = page.final_url;
      c.fetched_kind = page.site_kind;
      if (page.site_content) {
        c.body = page.site_content->markdown;
      } else if (page.site_kind == ClipSiteKind::Generic) {
        c.body = web_clip_html_to_markdown(page.html, page.final_url);
      }
      // Title order: the one found with the content, then the page's own, then wording built from
      // the host.
      if (page.site_content && page.site_content->title) {
        c.proposed_title = *page.site_content->title;
      } else if (auto t = extract_page_title(page.html)) {
        c.proposed_title = *t;
      } else {
        c.proposed_title = with_host("来自 {} 的网页摘录", "网页摘录");
      }
      c.label = std::string(fetched_capture_label(page.site_kind));
      c.relaxed = page.site_content.has_value() || page.is_wechat;
      c.is_wechat = page.is_wechat;
      break;
    }
  }
  return c;
}

// 14. Writes the note: a side file, then a rename that never replaces. A
// name taken meanwhile moves the note, and its images, to the next free
// name; on failure the clip's images are removed. Gives the note's text and
// leaves target and final_body at what was written.
std::string write_clip_note(const Header& header, const fs::path& wanted, std::optional<fs::path>& target,
                            LocalizedImages& images, std::optional<ResourceFolder>& resources,
                            const ResourceFolderOf& resource_folder_of, const std::string& body,
                            std::string& final_body) {
  std::string text;
  while (true) {
    // Rebuilt on every pass, because a change of name may have changed the image links in
    // final_body.
    text = note_text(header, final_body);
    fs::path side;
    try {
      side = write_side_file(*target, text);
    } catch (const Error&) {
      remove_clip_images(images, resources);
      throw;
    }
    const std::error_code ec = platform::durable_file::rename_entry_no_replace(side, *target);
    if (!ec) break;
    std::error_code ignored;
    // Uses a separate error code so that ec still holds the reason the rename failed, which is
    // examined next.
    fs::remove(side, ignored);
    // Only a taken name can be cured by trying another; other errors end the clip.
    if (ec != std::errc::file_exists) {
      remove_clip_images(images, resources);
      throw Error("保存网页摘录失败: " + error_text::io(ec));
    }
    // Starts again from the wanted name, not from the one just lost, so number suffixes do not
    // pile up.
    target = unique_clip_path(wanted);
    if (!target) {
      remove_clip_images(images, resources);
      throw Error(fmt::format("保存网页摘录失败: {}", kAllNamesTaken));
    }
    // Passes the original body, whose links still point to the web, for the case where the images
    // cannot follow.
    final_body = relocate_images(images, resources, resource_folder_of(*target), body);
  }
  return text;
}

}  // namespace

// Accepts long text at once. In relaxed mode it sets aside lines that begin with an image and
// accepts two visible characters in the rest, or any image at all: "![a](u)" alone passes when
// relaxed and fails otherwise, provided it is below kEnoughTextChars.
bool has_enough_text(std::string_view markdown, bool relaxed) {
  if (text::code_point_count(markdown) >= kEnoughTextChars) return true;
  if (!relaxed) return false;
  std::string joined;
  bool any_image = false;
  std::size_t pos = 0;
  // The bound includes size() so that the last line is handled even when empty; setting pos to
  // size() + 1 ends the loop.
  while (pos <= markdown.size()) {
    const auto nl = markdown.find('\n', pos);
    std::string_view line = markdown.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? markdown.size() + 1 : nl + 1;
    // Leading white space is dropped by code point, not by byte, and only for the image test; the
    // line itself is joined as it stands.
    const std::string lead = [&] {
      std::u32string u = text::to_u32(line);
      std::size_t i = 0;
      while (i < u.size() && text::is_white_space(u[i])) ++i;
      return text::to_utf8(std::u32string_view(u).substr(i));
    }();
    if (lead.rfind("![", 0) == 0) {
      any_image = true;
      continue;
    }
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  if (visible_char_count(joined) >= 2) return true;
  return any_image;
}

// Trims each tag and strips its leading # signs before adding one, so " ##a ", "#" and "b" give
// "#a #b".
std::string tag_line(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& raw : tags) {
    const std::string trimmed = text::trim_white_space(raw);
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    if (rest.empty()) continue;
    if (!out.empty()) out += ' ';
    out += "#" + std::string(rest);
  }
  return out;
}

WebClipResult clip_web_page_core(const ClipInput& given, const ClipSettings& settings,
                                 const ResourceFolderOf& resource_folder_of, std::stop_token stop) {
  // All later steps read this cleaned copy, not given.
  const ClipInput input = without_nul(given);
  // 1. Address.
  const auto parsed = url::parse(text::trim_white_space(input.url));
  if (!parsed) throw Error(std::string(kAddressHint));
  if (parsed->scheme != "http" && parsed->scheme != "https") throw Error("网页采集只支持 http 或 https 地址");
  const std::string address = parsed->href();
  const std::string host = parsed->host.value_or("");
  // 2-3.
  const auto selected = accept_captured(input.selected_text);
  const auto content = accept_captured(input.content);
  const WebClipMetadataInput meta = input.metadata.value_or(WebClipMetadataInput{});
  // 4. Source.
  Source source = Source::Fetched;
  // An explicit link mode wins even when text was captured too. Otherwise the page content comes
  // before the selection, and fetching is the last resort.
  if (meta.capture_mode && *meta.capture_mode == "link") {
    source = Source::LinkOnly;
  } else if (content) {
    source = Source::PageContent;
  } else if (selected) {
    source = Source::Selection;
  }
  CapturedBody captured = captured_body(source, *parsed, address, host, content, selected, settings, stop);
  // These are references into captured, which therefore has to live to the end of the function.
  std::string& proposed_title = captured.proposed_title;
  std::string& body = captured.body;
  const std::string& label = captured.label;
  const std::string& source_url = captured.source_url;
  const bool relaxed = captured.relaxed, is_wechat = captured.is_wechat;
  const ClipSiteKind fetched_kind = captured.fetched_kind;
  // A second pass is needed because a fetched page brings in text that without_nul never saw.
  drop_nul(body);
  drop_nul(proposed_title);
  // 6. Title, on one line.
  const std::string title =
      one_line(resolve_clip_title(input.title, proposed_title, meta.description, body, is_wechat));
  // 7. Enough text.
  if (source == Source::Fetched && !has_enough_text(body, relaxed)) {
    if (fetched_kind == ClipSiteKind::Generic) {
      throw Error("未能从网页提取到足够正文；该页面可能依赖登录、脚本渲染或反爬限制");
    }
    throw Error(fmt::format("未能安全提取{}；为避免把评论和跟帖混入笔记，本次没有保存。请复制公开文章链接后重试",
                            thin_site_name(fetched_kind)));
  }
  // A fetched body is the converter's: its text is inert already, its code
  // blocks kept as they are.
  // 8. Clip time.
  const std::string clipped_at = time::rfc3339_local(std::chrono::system_clock::now());
  // 9. Folder.
  const auto folder = resolve_clip_folder(input.dir_path, input.folder);
  if (!folder) throw Error(folder.error());
  create_clip_folder(input.dir_path, *folder);
  // 10. Name.
  const fs::path wanted = *folder / (clip_name_segment(title) + ".md");
  auto target = unique_clip_path(wanted);
  if (!target) throw Error(fmt::format("保存网页摘录失败: {}", kAllNamesTaken));
  // 11. Images.
  auto resources = resource_folder_of(*target);
  // Runs after the name is chosen, because the images go into the folder belonging to that note.
  // body is kept beside images.body as the version to fall back on.
  LocalizedImages images = localize_clip_images(body, *target, resources, input.url, settings, stop);
  // 12-13. Note text.
  WebClipMetadata metadata;
  metadata.source_url = source_url;
  metadata.clipped_at = clipped_at;
  if (auto mode = truncate_chars(meta.capture_mode, 40)) {
    metadata.capture_mode = *mode;
  } else {
    metadata.capture_mode = selected ? "selection" : content ? "article" : "url";
  }
  metadata.author = truncate_chars(meta.author, 160);
  metadata.published_at = truncate_chars(meta.published_at, 80);
  metadata.description = truncate_chars(meta.description, 500);
  metadata.site_name = truncate_chars(meta.site_name, 120);
  const Header header{title, source_url, clipped_at, label, metadata.author, metadata.published_at,
                      tag_line(input.tags)};
  std::string final_body = images.body;
  std::string text = write_clip_note(header, wanted, target, images, resources, resource_folder_of, body, final_body);
  // The rename only becomes durable once its folder is synced as well.
  platform::durable_file::sync_folder(target->parent_path());
  // 15. Result.
  WebClipResult result;
  result.id = uuid::new_v4();
  result.title = title;
  // Read after the write, since target may have moved to another name.
  result.file_path = text::lossy_utf8(target->native());
  result.source_url = source_url;
  result.clipped_at = clipped_at;
  // Counts visible characters of the body as written, without the header lines, whereas content
  // holds the full file text.
  result.word_count = visible_char_count(final_body);
  result.content = std::move(text);
  result.metadata = std::move(metadata);
  return result;
}

}  // namespace quillora::clip

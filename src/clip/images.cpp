/*
 * Turns the web image links of a Markdown body into links to files stored beside the note.
 * localize_clip_images collects the links, then fetches them one by one under a shared deadline;
 * the bytes received decide the file type, and the hash of the address gives the name.
 * prepare_folder must succeed before store_image writes the file. A finished image adds a pair of
 * old and new link text, and the pairs are applied together after the loop, so one that fails
 * along the way keeps its link.
 */
#include "clip/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "clip/address_policy.h"
#include "clip/fetch.h"
#include "clip/storage.h"
#include "core/hash.h"
#include "core/linear_regex.h"
#include "core/text.h"
#include "core/uuid.h"
#include "library/note_repository_atomic.h"
#include "platform/durable_file.h"
#include "platform/fd.h"

namespace quillora::clip {
namespace {

namespace lr = linear_regex;

// One matched link. `whole` is the exact text as it stands in the body, because it later serves as
// the search key for the replacement.
struct ImageLink {
  std::string whole;
  std::string alt;
  std::string address;
};

bool starts_with_bytes(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A folder we may write images into: really below the note's folder, looked
// at before it is created and again after.
bool prepare_folder(const fs::path& dir, const fs::path& note_folder, bool& created) {
  // Strictly below: the note's folder itself is refused as well as anything outside it.
  const auto below = [&] {
    const auto real_dir = real_path_of(dir);
    return real_dir && lies_within(*real_dir, note_folder) && *real_dir != real_path_of(note_folder);
  };
  if (!below()) return false;
  std::error_code ec;
  const bool existed = fs::exists(dir, ec);
  platform::durable_file::create_folders(dir, ec);
  if (ec) return false;
  // Accumulates over the images of one clip: the second call finds the folder existing and must
  // not clear what the first one recorded.
  created = created || !existed;
  return below();
}

// Writes the bytes as dir/name without following links, flushed before the
// rename and the folder after it; true when stored.
bool store_image(const fs::path& dir, const std::string& name, std::string_view bytes, bool& created_new) {
  // The side file, the lookup and the rename all go through this descriptor, so they act on the
  // same folder even if its path is changed meanwhile.
  const platform::Fd folder = platform::open_folder(dir, O_NOFOLLOW);
  if (!folder) return false;
  const int dfd = folder.get();
  const std::string side =
      "." + note_repository::side_file_base_name(dir / name) + "." + uuid::new_v4() + std::string(note_repository::kTempSuffix);
  platform::Fd file = platform::open_at(dfd, side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!file) return false;
  bool ok = !platform::durable_file::write_all_synced(file.get(), bytes);
  // close stands first so that it runs after a failed write too; its own error also counts as a
  // failure.
  ok = !file.close() && ok;
  if (ok) {
    struct stat st{};
    // Has to be asked before the rename, after which the name exists either way.
    created_new = ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    // rename replaces a planted link itself, never its target.
    ok = !platform::durable_file::rename_entry_at(dfd, side.c_str(), dfd, name.c_str());
  }
  if (!ok) {
    ::unlinkat(dfd, side.c_str(), 0);
    return false;
  }
  platform::durable_file::sync_folder(dfd);
  return true;
}

}  // namespace

// The declared content type is ignored; the leading bytes alone decide. SVG is text without a
// fixed signature, so it is tried first, past byte order marks and white space.
std::optional<std::string> sniff_image_type(std::string_view, std::string_view bytes) {
  {
    std::string head = text::lossy_utf8(bytes.substr(0, 512));
    std::string_view rest = head;
    while (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    const std::string trimmed_front = [&] {
      std::u32string u = text::to_u32(rest);
      std::size_t i = 0;
      while (i < u.size() && text::is_white_space(u[i])) ++i;
      return text::to_utf8(std::u32string_view(u).substr(i));
    }();
    if (trimmed_front.size() > 3 && starts_with_bytes(trimmed_front, "<svg")) return "svg";
    // An XML declaration alone proves nothing, so "<svg" must also occur within the first 512
    // bytes, in any letter case.
    if (trimmed_front.size() > 4 && starts_with_bytes(trimmed_front, "<?xml") &&
        text::ascii_lower(head).find("<svg") != std::string::npos) {
      return "svg";
    }
  }
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "jpg";
  if (starts_with_bytes(bytes, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "png";
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "gif";
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  if (starts_with_bytes(bytes, "BM")) return "bmp";
  // The explicit lengths keep the NUL bytes: read as C strings these would shrink to three and two
  // bytes.
  if (starts_with_bytes(bytes, std::string_view("II*\0", 4)) || starts_with_bytes(bytes, std::string_view("MM\0*", 4))) {
    return "tiff";
  }
  return std::nullopt;
}

// Pairs run in order, each over the result of the one before. Within a pair the search resumes
// after the match in the old text, so inserted text is not searched again: "a" to "aa" turns "a-a"
// into "aa-aa" and ends.
std::string apply_link_replacements(const std::vector<std::pair<std::string, std::string>>& pairs,
                                    std::string body) {
  for (const auto& [from, to] : pairs) {
    // An empty key would match at every position without moving `pos`, and the loop would not end.
    if (from.empty()) continue;
    std::string out;
    std::size_t pos = 0;
    while (true) {
      const auto hit = body.find(from, pos);
      if (hit == std::string::npos) break;
      out.append(body, pos, hit - pos);
      out += to;
      pos = hit + from.size();
    }
    out.append(body, pos, std::string::npos);
    body = std::move(out);
  }
  return body;
}

std::optional<std::string> image_referer(std::string_view page_url) {
  const std::string trimmed = text::trim_white_space(page_url);
  // A line break inside a header value would end the header early, so such an address is used only
  // in its parsed form.
  if (!has_control(trimmed)) return trimmed;
  const auto parsed = url::parse(trimmed);
  if (parsed && !has_control(parsed->href())) return parsed->href();
  return std::nullopt;
}

LocalizedImages localize_clip_images(std::string_view body, const fs::path& note_path,
                                     const std::optional<ResourceFolder>& folder, std::string_view page_url,
                                     const ClipSettings& settings, std::stop_token stop) {
  LocalizedImages out{std::string(body), {}, {}, false};
  static const lr::LinearRegex link(R"(!\[([^\]]*)\]\((https?://[^)\s]+)\))");
  if (!link.ok()) return out;
  std::vector<ImageLink> links;
  link.for_each(body, [&](const lr::Match& m) {
    links.push_back({std::string(m.str()), std::string(m.group(1)), std::string(m.group(2))});
    return links.size() < settings.max_image_links;
  });
  if (links.empty() || !folder) return out;
  const auto page = url::parse(text::trim_white_space(page_url));
  if (!page) return out;
  const AddressGuard guard(*page, settings);
  http::Client http_client(http::ClientOptions{kClientConnections, {}});
  const ClipClient client{&settings, &guard, std::string(kMobileUserAgent), stop, &http_client};
  const auto referer = image_referer(page_url);
  std::size_t total = 0;
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto until = std::chrono::steady_clock::now() + settings.images_budget;
  for (const auto& image : links) {
    if (stop.stop_requested()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ClipGet get;
    get.url = image.address;
    if (referer) get.headers = {{"Referer", *referer}};
    // With an image timeout of 10 s and 4 s of budget left, the request gets 4 s; a timeout of
    // zero leaves only the budget as the bound.
    get.timeout = settings.image_timeout.count() > 0 ? std::min(settings.image_timeout, left) : left;
    get.max_bytes = settings.max_image_bytes;
    get.check_head = [&](const http::Response& head) -> std::optional<std::string> {
      if (!head.ok()) return "status";
      return std::nullopt;
    };
    auto result = clip_get(client, get);
    if (result.outcome != ClipGetResult::Outcome::kOk) continue;
    const std::string& bytes = result.response.body;
    // Ends the loop instead of skipping: with a limit of 10 MB and 8 MB counted, a 3 MB image
    // stops the work even if a smaller one follows.
    if (total + bytes.size() > settings.max_total_image_bytes) break;
    const auto ext = sniff_image_type(visible_content_type(result.response), bytes);
    if (!ext) continue;
    total += bytes.size();
    if (!prepare_folder(folder->dir, note_path.parent_path(), out.created_folder)) continue;
    // Named after the address, not the content, so fetching the same address again replaces the
    // file as long as its type is unchanged.
    const std::string name = fmt::format("{}.{}", hash::sha256_hex(image.address), *ext);
    bool created_new = false;
    if (!store_image(folder->dir, name, bytes, created_new)) continue;
    if (created_new) out.created.push_back(folder->dir / name);
    pairs.emplace_back(image.whole, fmt::format("![{}](<{}/{}>)", image.alt, folder->rel, name));
  }
  // Reached after an early break too, so images stored before a stop or a spent budget still get
  // their new links.
  out.body = apply_link_replacements(pairs, std::move(out.body));
  out.pairs = std::move(pairs);
  return out;
}

}  // namespace quillora::clip

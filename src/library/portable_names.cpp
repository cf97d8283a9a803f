/*
 * Turns titles into file names and gets titles back from files. portable_file_name() cleans the
 * title and, when the result is too long, cuts it and adds a marker with a hash. Such a name no
 * longer holds the full title, so ensure_title_heading() puts it in the note's first line, and
 * heading_title() reads it from there when the stem carries the marker. note_title_from_path()
 * tries that heading first and falls back to the stem.
 */
#include "library/portable_names.h"

#include <fmt/format.h>

#include <fstream>

#include "core/hash.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace quillora::portable_names {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

void trim_dots_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// Bad characters become "_" before trimming, and the device name test comes last because trimming
// can expose such a name: "con. " is first cut to "con" and then becomes "_con".
std::string sanitize_stem(std::string_view stem) {
  std::u32string u = text::to_u32(stem);
  for (auto& c : u)
    if (is_control(c) || std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos)
      c = U'_';
  std::string s = text::trim_white_space(text::to_utf8(u));
  trim_dots_spaces(s);
  if (s.empty()) s = std::string(kUntitled);
  // Only the part before the first full stop is compared, so "nul.backup" is caught too and
  // becomes "_nul.backup". The upper-casing touches this copy, not the name returned.
  std::string head = s.substr(0, s.find('.'));
  for (auto& ch : head)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (is_reserved_device_name(head))
    s = "_" + s;
  return s;
}

// Characters that do not qualify are dropped, not replaced: "tar.gz" becomes "targz". The limit
// counts kept characters, not bytes, so a non-ASCII extension can take more than 16 bytes.
std::string keep_extension(std::string_view ext) {
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : text::to_u32(ext)) {
    if (kept == kMaxExtensionChars) break;
    bool ok = c < 0x80 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                       : text::is_alphanumeric(c);
    if (ok) {
      out += text::to_utf8(c);
      ++kept;
    }
  }
  return out;
}

}  // namespace

bool title_within_limit(std::string_view title) {
  // A character takes at least one byte, so a title of 500 bytes or fewer needs no counting.
  if (title.size() <= kMaxTitleChars) return true;
  std::size_t chars = 0;
  for (const char c : title) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts each character once,
    // at its first byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > kMaxTitleChars) return false;
  }
  return true;
}

bool is_reserved_device_name(std::string_view u) {
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  return u.size() == 4 && (u.substr(0, 3) == "COM" || u.substr(0, 3) == "LPT") && u[3] >= '1' &&
         u[3] <= '9';
}

std::array<unsigned char, 32> name_hash(std::string_view t) { return hash::sha256_raw(t); }

// The counter and extension form a tail that is never cut; only the cleaned stem gives way. For a
// long title with "md", the marker part is 5 + 12 + 3 = 20 bytes, which leaves 180 for the stem;
// with counter 2 the tail grows by the 4 bytes of " (2)" and leaves 176.
std::string portable_file_name(std::string_view stem, std::string_view extension,
                               std::optional<unsigned> counter) {
  std::string clean = sanitize_stem(stem);
  std::string tail;
  if (counter) tail = fmt::format(" ({})", *counter);
  std::string ext = keep_extension(extension);
  if (!ext.empty()) tail += "." + ext;
  if (clean.size() + tail.size() <= kMaxNameBytes) return clean + tail;
  // The hash is taken over the stem as given, not the cleaned one, so two long titles that differ
  // only in replaced or cut characters still get different markers.
  auto h = name_hash(stem);
  std::string marker(kShortMarker);
  for (int i = 0; i < 6; ++i) marker += fmt::format("{:02x}", h[static_cast<std::size_t>(i)]);
  marker += tail;
  // The comparison keeps the unsigned subtraction from wrapping round to a huge budget.
  std::size_t budget = kMaxNameBytes > marker.size() ? kMaxNameBytes - marker.size() : 0;
  std::string prefix(text::truncate_bytes(clean, budget));
  // The cut can fall just after a full stop or space, so the end is trimmed again.
  trim_dots_spaces(prefix);
  return prefix + marker;
}

fs::path portable_note_file_name(const fs::path& path) {
  // A path ending in a separator, "." or ".." names a folder, not a file:
  // the note goes inside it, named "Untitled".
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return path / portable_file_name(std::string(kUntitled), "md");
  std::string stem = std::string(kUntitled);
  // The old extension is dropped in favour of "md": "a.txt" becomes "a.md". A stem that is not
  // valid UTF-8 leaves "Untitled" in place.
  if (path.has_stem() && text::is_valid_utf8(path.stem().native())) stem = path.stem().native();
  fs::path out = path;
  out.replace_filename(portable_file_name(stem, "md"));
  return out;
}

}  // namespace quillora::portable_names

namespace quillora::note_repository {

std::optional<std::string> heading_title(const fs::path& path) {
  if (!path.has_stem()) return std::nullopt;
  const std::string stem = path.stem().native();
  // Names without the marker are turned away before the file is opened, so listing ordinary notes
  // costs no read here.
  if (!text::is_valid_utf8(stem) || stem.find(portable_names::kShortMarker) == std::string::npos)
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // An empty file sets failbit but not badbit; it goes on with an empty line and is refused by the
  // length test below.
  if (in.bad()) return std::nullopt;
  if (!text::is_valid_utf8(line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() <= 1 || line.substr(0, 2) != "# ") return std::nullopt;
  std::string rest = text::trim_white_space(std::string_view(line).substr(2));
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::string note_title_from_path(const fs::path& path) {
  if (auto h = heading_title(path)) return *h;
  if (path.has_stem()) return text::lossy_utf8(path.stem().native());
  return {};
}

// The title's line breaks become single spaces, since a heading must fit on one line: "a\r\nb"
// gives "# a b". Content that already opens with this heading is returned unchanged.
std::string ensure_title_heading(std::string_view title, std::string_view content) {
  std::string joined;
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    std::size_t nl = title.find('\n', pos);
    std::string_view line = title.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) joined += ' ';
    joined += line;
    first = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string heading = "# " + joined;
  std::string_view first_line = content.substr(0, content.find('\n'));
  // Trimming removes the "\r" that a CRLF file leaves on its first line, which would otherwise
  // cause a second heading.
  if (text::trim_white_space(first_line) == heading) return std::string(content);
  return heading + "\n\n" + std::string(content);
}

}  // namespace quillora::note_repository

/*
 * Finds the files a note's text points to and tells whether a given file is among them. Three
 * patterns capture raw references, which are normalised into a set of path texts without touching
 * the disk; each text is then resolved against the note's folder and accepted only when it names a
 * regular file of a known type. The comparison is made on canonical paths, so the file asked about
 * must be given in canonical form too.
 */
#include "index/attachment_references.h"

#include <array>
#include <system_error>

#include "core/regex.h"
#include "core/text.h"
#include "library/note_repository_resources.h"

namespace quillora::index {
namespace fs = std::filesystem;

namespace {

// Attribute values; Markdown destinations in angle brackets; plain Markdown
// destinations ending in a known extension, optionally with a quoted title.
const std::array<regex::Regex, 3>& reference_patterns() {
  // Compiled once, on the first call. Each pattern puts the reference in group 1, which
  // extract_attachment_references relies on.
  static const std::array<regex::Regex, 3> patterns{
      regex::Regex(R"re((?i)(?:src|data-src|title)\s*=\s*["']([^"']+)["'])re"),
      regex::Regex(R"re((?i)!?\[[^\]]*\]\(\s*<([^>\r\n]+)>\s*\))re"),
      regex::Regex(
          R"re((?i)!?\[[^\]]*\]\(\s*([^<>\r\n]+?\.(?:docx|pptx|xlsx|pdf|png|jpe?g|webp|bmp|tiff?))\s*(?:"[^"]*")?\))re"),
  };
  return patterns;
}

std::string_view strip_runs(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it stays as written: "%41" becomes 4 * 16 + 1 = 65, "A",
    // while "50%" and "%zz" are kept.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = text::hex_digit_value(s[i + 1]);
      const int lo = text::hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::string> normalise_reference(std::string_view captured) {
  const std::string trimmed = text::trim_white_space(captured);
  std::string_view s = trimmed;
  s = strip_runs(s, "\"");
  s = strip_runs(s, "'");
  s = strip_runs(s, "<>");
  if (s.empty() || s.starts_with("data:") || s.starts_with("http://") || s.starts_with("https://") ||
      s.front() == '#')
    return std::nullopt;
  // Cut before decoding, so an escaped mark stays part of the name: "a%23b.pdf?x=1" gives
  // "a#b.pdf".
  s = s.substr(0, s.find_first_of("?#"));
  std::string decoded(s);
  decoded = note_repository::replace_all(decoded, "&quot;", "\"");
  decoded = note_repository::replace_all(decoded, "&apos;", "'");
  decoded = note_repository::replace_all(decoded, "&lt;", "<");
  decoded = note_repository::replace_all(decoded, "&gt;", ">");
  // Last of the entities, so that "&amp;lt;" ends as the text "&lt;" and is not decoded twice into
  // "<".
  decoded = note_repository::replace_all(decoded, "&amp;", "&");
  decoded = percent_decode(decoded);
  // Percent-decoding can produce any byte: "%FF" is not UTF-8, and "%00" would end the path early
  // in system calls.
  if (!text::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace

std::string_view attachment_type_text(AttachmentType type) {
  switch (type) {
    case AttachmentType::image:
      return "image";
    case AttachmentType::pdf:
      return "pdf";
    case AttachmentType::document:
      return "document";
  }
  return "";
}

std::optional<AttachmentType> attachment_type_for_path(const fs::path& path) {
  const std::string ext = path.filename().extension().string();
  // The extension includes its dot, so "name." gives "." and falls out here; ".pdf" alone counts
  // as a name without an extension.
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return std::nullopt;
  const std::string lower = text::to_lower_full(std::string_view(ext).substr(1));
  for (std::string_view image : {"png", "jpg", "jpeg", "webp", "bmp", "tif", "tiff"})
    if (lower == image) return AttachmentType::image;
  if (lower == "pdf") return AttachmentType::pdf;
  for (std::string_view document : {"docx", "pptx", "xlsx"})
    if (lower == document) return AttachmentType::document;
  return std::nullopt;
}

std::set<std::string> extract_attachment_references(std::string_view text) {
  std::set<std::string> out;
  for (const auto& pattern : reference_patterns()) {
    for (const auto& match : pattern.find_all(text)) {
      if (auto reference = normalise_reference(match.group(1))) out.insert(std::move(*reference));
    }
  }
  return out;
}

std::optional<fs::path> resolve_attachment_reference(const fs::path& note_path,
                                                     std::string_view reference) {
  fs::path candidate(reference);
  if (!candidate.is_absolute()) {
    const fs::path folder = note_path.parent_path();
    // Without a folder, a relative reference would be looked up in the process's working
    // directory.
    if (folder.empty()) return std::nullopt;
    candidate = folder / candidate;
  }
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec) || ec) return std::nullopt;
  // Judged by the name as the note writes it, before links are resolved.
  if (!attachment_type_for_path(candidate)) return std::nullopt;
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool note_references_attachment(const fs::path& note_path, std::string_view content,
                                const fs::path& resource) {
  for (const auto& reference : extract_attachment_references(content)) {
    auto resolved = resolve_attachment_reference(note_path, reference);
    if (resolved && *resolved == resource) return true;
  }
  return false;
}

}  // namespace quillora::index

/*
 * Decodes a path to UTF-8 first, then drops its verbatim prefix.
 */
#include "core/path_text.h"

#include "core/text.h"

namespace quillora::path_text {

std::string strip_verbatim_prefix(std::string_view t) {
  auto starts = [&](std::string_view p) { return t.substr(0, p.size()) == p; };
  // The UNC form is tested before the shorter prefix it contains: "//?/UNC/srv/x" must give
  // "//srv/x", not "UNC/srv/x".
  if (starts("//?/UNC/")) return "//" + std::string(t.substr(8));
  if (starts("//?/")) return std::string(t.substr(4));
  if (starts("\\\\?\\UNC\\")) return "\\\\" + std::string(t.substr(8));
  if (starts("\\\\?\\")) return std::string(t.substr(4));
  return std::string(t);
}

std::string path_to_text(const std::filesystem::path& path) {
  return strip_verbatim_prefix(text::lossy_utf8(path.native()));
}

}  // namespace quillora::path_text

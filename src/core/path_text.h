// Text form of file-system paths.
//
// path_to_text is the one way a path becomes text for rows, messages and
// comparisons: bytes that are not UTF-8 become U+FFFD and a verbatim prefix
// ("//?/", "//?/UNC/" and their backslash forms) is dropped or shortened.
// Everything else, separators included, stays. Never fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::path_text {

std::string path_to_text(const std::filesystem::path& path);
// The same rule over text already taken from a path.
std::string strip_verbatim_prefix(std::string_view text);

}  // namespace quillora::path_text

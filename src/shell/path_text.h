// path_to_text: a path as the text the back end shows and stores (display
// text): its bytes as UTF-8, with every invalid sequence replaced by U+FFFD.
// Never fails.
#pragma once

#include <filesystem>
#include <string>

namespace quillora::shell {

std::string path_to_text(const std::filesystem::path& path);

}  // namespace quillora::shell

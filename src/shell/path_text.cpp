/*
 * Passes a path's native bytes through text::lossy_utf8 for display.
 */
#include "shell/path_text.h"

#include "core/text.h"

namespace quillora::shell {

std::string path_to_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace quillora::shell

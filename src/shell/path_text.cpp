#include "shell/path_text.h"

namespace quillora::shell {

std::string path_to_text(const std::filesystem::path& path) { return path.string(); }

}  // namespace quillora::shell

// The program's version text, as the build sets it.
#pragma once

#include <string_view>

namespace quillora {

std::string_view app_version();

}  // namespace quillora

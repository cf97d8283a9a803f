/*
 * Hands out the build's QUILLORA_VERSION text as a view.
 */
#include "core/version.h"

namespace quillora {

std::string_view app_version() { return QUILLORA_VERSION; }

}  // namespace quillora

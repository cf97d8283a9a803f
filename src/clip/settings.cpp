/*
 * Gives its callers one constant settings object, built from the member defaults on first use.
 */
#include "clip/settings.h"

namespace quillora::clip {

const ClipSettings& default_settings() {
  static const ClipSettings settings;
  return settings;
}

}  // namespace quillora::clip

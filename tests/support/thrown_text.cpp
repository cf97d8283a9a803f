/*
 * Runs an action and turns its Error into text; other exception types pass through.
 */
#include "support/thrown_text.h"

#include "core/error.h"

namespace quillora::testing {

std::string thrown_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace quillora::testing

#pragma once

#include <functional>
#include <string>

namespace quillora::testing {

// The what() of the quillora::Error that `action` throws, or "<no error>".
std::string thrown_text(const std::function<void()>& action);

}  // namespace quillora::testing

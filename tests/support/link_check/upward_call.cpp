// A low library that calls up into the shell: linking it must fail.
#include <string>
#include <string_view>

namespace quillora::shell {
std::string command_not_found_text(std::string_view name);
}

namespace quillora::planted {
std::string upward() { return shell::command_not_found_text("x"); }
}  // namespace quillora::planted

// Runs a check in a forked child with a private mount namespace (a user
// namespace when plain unshare is refused), so the check may mount a small
// tmpfs or remount a folder read-only without touching the machine.
#pragma once

#include <functional>

namespace quillora::testing {

// False when neither namespace is allowed here; otherwise passed is whether
// check() returned true in the child.
bool in_private_mounts(const std::function<bool()>& check, bool& passed);

}  // namespace quillora::testing

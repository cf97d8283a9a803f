// Races in separate processes: run_racing_processes forks n children, holds
// them at a gate, releases them at the same moment and waits for all. Each
// child runs body(i) and exits 0, or 1 when body throws. True when every
// child exited 0.
#pragma once

#include <functional>

namespace quillora::testing {

bool run_racing_processes(int n, const std::function<void(int)>& body);

}  // namespace quillora::testing

// Helpers for tests that kill a program half-way: kill_when spawns it and
// ends its group with SIGKILL once the test's condition holds (or the limit
// passes, or it ended by itself first); files_below counts the regular files
// below a folder, the usual measure of how far it got.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

#include "platform/process.h"

namespace quillora::testing {

platform::process::ExitStatus kill_when(const platform::process::Options& options,
                                        const std::function<bool()>& reached,
                                        std::chrono::seconds limit = std::chrono::seconds(120));

std::size_t files_below(const std::filesystem::path& dir);

}  // namespace quillora::testing

// Checks that a writer keeps its files the durable way. trace_file_calls
// runs `body` with every thread of this process traced by strace (attached
// before the body starts, detached after it) and returns the lines of the
// flush, rename and link calls, file descriptors shown with their paths.
// published_durably says whether the trace shows a side file flushed, then
// renamed onto `target`, then the target's folder flushed, in that order;
// folder_flushed whether a folder was flushed at all.
// strace must be installed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillora::testing {

struct FileTrace {
  bool attached = false;        // strace was attached to every thread before the body ran
  bool body_succeeded = false;  // the body returned without throwing
  std::vector<std::string> lines;
};

FileTrace trace_file_calls(const std::function<void()>& body);
bool published_durably(const FileTrace& trace, const std::filesystem::path& target);
// Whether the trace shows the folder flushed.
bool folder_flushed(const FileTrace& trace, const std::filesystem::path& folder);

}  // namespace quillora::testing

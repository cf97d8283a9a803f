/*
 * Starts desktop helper programs, either to open a target or to show it in the file manager.
 * Opening returns at once, while revealing waits briefly for a D-Bus call and falls back to
 * opening the parent folder.
 */
#include "platform/shell.h"

#include <thread>

#include "core/log.h"
#include "core/url.h"
#include "platform/process.h"

namespace quillora::platform::shell {
namespace {

// "-notes.md" becomes "./-notes.md", which names the same file.
std::string safe_argument(std::string_view target) {
  if (!target.empty() && target.front() == '-') return "./" + std::string(target);
  return std::string(target);
}

void start_detached(std::vector<std::string> argv) {
  // A failed spawn throws here, on the caller's thread. The shared pointer then keeps the child
  // object alive for the waiting thread after this function has returned.
  auto child = std::make_shared<process::Child>(process::spawn({.argv = std::move(argv)}));
  std::thread([child] { child->wait(); }).detach();
}

}  // namespace

std::string file_uri(const std::filesystem::path& absolute_path) {
  std::string out = "file://";
  for (const auto& part : absolute_path.relative_path()) {
    out += "/" + url::percent_encode(part.string(), url::EncodeSet::kPathSegment);
  }
  if (absolute_path.relative_path().empty()) out += "/";
  return out;
}

void open_path_or_url(std::string_view target, const Programs& programs) {
  start_detached({programs.opener, safe_argument(target)});
}

void reveal_in_folder(const std::filesystem::path& path, const Programs& programs) {
  const auto absolute = std::filesystem::absolute(path);
  try {
    process::Child call = process::spawn(
        {.argv = {programs.dbus_send, "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                  "--type=method_call", "/org/freedesktop/FileManager1",
                  "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(absolute),
                  "string:"}});
    const auto status = call.wait_for(kRevealTimeout);
    // An empty status means the wait timed out; that and a failing exit both fall through to
    // opening the folder.
    if (status && status->success()) return;
  } catch (const std::exception& e) {
    log::get("quillora_lib::platform::shell")->debug("file manager call failed: {}", e.what());
  }
  open_path_or_url(absolute.parent_path().string(), programs);
}

}  // namespace quillora::platform::shell

// A sync command through the command bridge for the device in BASE, in a
// process of its own, so that a test can kill it half-way:
//   sync_command_child round BASE URL USER PASSWORD   full_sync_webdav
//   sync_command_child reset BASE TARGET              reset_all_sync_data
// Prints the reply; exits 0 when the command succeeded (a round: without
// errors).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "support/shell_fixture.h"
#include "support/sync_device.h"

int main(int argc, char** argv) {
  using namespace quillora;
  using namespace std::chrono_literals;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (!((mode == "round" && argc == 6) || (mode == "reset" && argc == 4))) {
    std::fprintf(stderr, "usage: sync_command_child round BASE URL USER PASSWORD | reset BASE TARGET\n");
    return 2;
  }
  quillora::testing::SyncDevice device(argv[2]);
  ::setenv("XDG_DATA_HOME", device.xdg().c_str(), 1);
  const bridge::Reply reply =
      mode == "round"
          ? quillora::testing::invoke(device.app(), "full_sync_webdav",
                            {{"localPath", device.notes().string()},
                             {"remoteUrl", argv[3]},
                             {"username", argv[4]},
                             {"password", argv[5]}},
                            "main", 600s)
          : quillora::testing::invoke(device.app(), "reset_all_sync_data", {{"targetId", argv[3]}}, "main", 600s);
  if (!std::holds_alternative<Json>(reply)) {
    std::cerr << quillora::testing::error_of(reply) << "\n";
    return 1;
  }
  const Json& result = std::get<Json>(reply);
  std::cerr << result.dump() << "\n";
  return result.is_object() && !result.value("errors", Json::array()).empty() ? 1 : 0;
}

// sync_round_child BASE URL USER PASSWORD: one legacy round of the device in
// BASE against the WebDAV address, in a process of its own, so that a test
// can kill a round half-way. Prints the errors; exits 0 when there were none.
#include <cstdio>
#include <iostream>

#include "support/sync_device.h"
#include "sync/remote.h"

int main(int argc, char** argv) {
  using namespace quillora;
  if (argc != 5) {
    std::fprintf(stderr, "usage: sync_round_child BASE URL USER PASSWORD\n");
    return 2;
  }
  quillora::testing::SyncDevice device(argv[1]);
  const sync::remote::RemoteBackend backend(std::in_place_type<sync::webdav::WebDavClient>, argv[2], argv[3],
                                            argv[4]);
  const auto result = device.round(backend);
  for (const auto& error : result.errors) std::cerr << error << "\n";
  return result.errors.empty() ? 0 : 1;
}

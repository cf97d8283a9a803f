// sync_ledger_round_child DIR URL USER PASSWORD: one ledger round of the
// ledger tests' device in DIR (its database and notes folder) against the
// WebDAV address, in a process of its own, so that a test can kill the round
// half-way without forking a process that has threads and open databases.
// Prints the errors; exits 0 when there were none.
#include <cstdio>
#include <iostream>

#include "sync/ledger/ledger_fixture.h"
#include "sync/ledger/round.h"
#include "sync/local_operation.h"
#include "sync/remote.h"

namespace quillora::sync::ledger::test {

int run_round(const char* dir, const char* url, const char* user, const char* password) {
  Device device(dir);
  const remote::RemoteBackend backend(std::in_place_type<webdav::WebDavClient>, url, user, password);
  auto result = local_operation::run_preemptible(
      [&](local_operation::RoundFrame& f) { return run_ledger_round(f, device.ctx(), device.root(), backend); });
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  for (const auto& error : result->errors) std::cerr << error << "\n";
  return result->errors.empty() ? 0 : 1;
}

}  // namespace quillora::sync::ledger::test

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: sync_ledger_round_child DIR URL USER PASSWORD\n");
    return 2;
  }
  return quillora::sync::ledger::test::run_round(argv[1], argv[2], argv[3], argv[4]);
}

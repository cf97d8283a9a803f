// RcloneLedger: two devices (dev_, dev_b_) and a real WebDAV server, with a
// ledger round run the way the engine runs it.
#pragma once

#include <map>
#include <string>

#include "support/rclone_webdav.h"
#include "sync/engine/sync_paths.h"
#include "sync/ledger/ledger_fixture.h"
#include "sync/ledger/round.h"

namespace quillora::sync::ledger::test {

class RcloneLedger : public LedgerFixture {
 protected:
  RcloneLedger()
      : dev_b_(dir_ / "dev_b"),
        backend_(fresh_backend()) {}

  SyncResult round(Device& d) { return round(d, backend_); }
  // A child process uses a backend of its own (fresh_backend), never the parent's connections.
  static SyncResult round(Device& d, const remote::RemoteBackend& backend) {
    auto r = local_operation::run_preemptible(
        [&](local_operation::RoundFrame& f) { return run_ledger_round(f, d.ctx(), d.root(), backend); });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : SyncResult::from_error(r.error());
  }
  remote::RemoteBackend fresh_backend() const {
    return remote::RemoteBackend(std::in_place_type<webdav::WebDavClient>, server_.url("/"), server_.user(),
                                 server_.password());
  }
  static void expect_clean(const SyncResult& r) {
    EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors.front());
  }
  static std::map<std::string, std::string> notes_of(Device& d) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, h] : engine::scan_local_files(d.root())) out[rel] = d.read(rel);
    return out;
  }

  testing::RcloneWebdav server_;
  Device dev_b_;
  remote::RemoteBackend backend_;
};

}  // namespace quillora::sync::ledger::test

// PeerRound: devices syncing through the scripted WebDAV peer, for the
// round's table tests and the faults a real server cannot show. Helpers read
// and write the remote metadata and files on the peer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/hash.h"
#include "support/sync_device.h"
#include "support/temp_dir.h"
#include "support/webdav_peer.h"
#include "sync/engine/remote_metadata.h"
#include "sync/remote.h"

namespace quillora::sync {
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of SyncResult. A failed comparison then shows named counters and error texts instead of raw
// bytes.
inline void PrintTo(const SyncResult& r, std::ostream* os) {
  *os << "{up " << r.uploaded << ", down " << r.downloaded << ", conflicts " << r.conflicts << ", skipped "
      << r.skipped << ", deleted " << r.deleted_remote << ", errors [";
  for (const auto& e : r.errors) *os << "\"" << e << "\" ";
  *os << "]}";
}
}  // namespace quillora::sync

namespace quillora::sync::engine::test {

inline std::string h(const std::string& bytes) { return hash::sha256_hex(bytes); }

class PeerRound {
 public:
  // The initializer reads the address and login from peer, so peer must remain declared before
  // backend; members are built in declaration order, whatever the order written here.
  PeerRound()
      : backend(std::in_place_type<webdav::WebDavClient>, peer.base_url() + "/", peer.user(), peer.password()) {}

  // Creates the device on first use and returns the same one for the same name afterwards. Each
  // has its own folder under dir, and references stay valid while more devices are added.
  testing::SyncDevice& device(const std::string& name) {
    auto& slot = devices_[name];
    if (!slot) slot = std::make_unique<testing::SyncDevice>(dir / name);
    return *slot;
  }

  // Returns nullopt when the peer has no manifest file. Damaged bytes throw from parse_manifest
  // instead, so a test cannot mistake them for an absent record.
  std::optional<Manifest> manifest() {
    auto bytes = peer.file(std::string(kManifestFile));
    if (!bytes) return std::nullopt;
    return parse_manifest(*bytes);
  }
  std::optional<DeletedLog> deleted_log() {
    auto bytes = peer.file(std::string(kDeletedLogFile));
    if (!bytes) return std::nullopt;
    return parse_deleted_log(*bytes);
  }
  void put_manifest(std::unordered_map<std::string, std::string> files) {
    peer.add_file(std::string(kManifestFile), serialize_manifest(Manifest{std::move(files)}));
  }
  void put_deleted_log(std::vector<DeleteEntry> entries) {
    peer.add_file(std::string(kDeletedLogFile), serialize_deleted_log(DeletedLog{std::move(entries)}));
  }
  // A remote file listed in the manifest with its hash.
  void put_remote(const std::string& rel, const std::string& bytes) {
    peer.add_file(rel, bytes);
    // Starts from the manifest already on the peer, or an empty one, so repeated calls add entries
    // instead of replacing earlier ones.
    auto files = manifest().value_or(Manifest{}).files;
    files[rel] = h(bytes);
    put_manifest(std::move(files));
  }

  // Declared first and therefore destroyed last, after the devices whose folders lie inside it.
  testing::TempDir dir;
  testing::WebdavPeer peer;
  remote::RemoteBackend backend;

 private:
  std::unordered_map<std::string, std::unique_ptr<testing::SyncDevice>> devices_;
};

// The error list is empty, so comparing a round with this value also asserts that it reported no
// errors.
inline SyncResult counts(std::uint32_t up, std::uint32_t down, std::uint32_t conflicts, std::uint32_t skipped,
                         std::uint32_t deleted) {
  return SyncResult{up, down, conflicts, skipped, deleted, {}};
}

}  // namespace quillora::sync::engine::test

/*
 * Tests how a folder gets a lasting vault id and how a sync target and its round progress are
 * stored for it. ensure_vault_id keeps the id both in a file inside the folder and in sync_vaults,
 * and later calls compare the two. Targets are then registered under an id hashed from that
 * binding, and progress is saved per target id.
 */
#include "sync/ledger/targets.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "library/sync_intents.h"
#include "sync/ledger/ledger_fixture.h"
#include "sync/ledger/round_bookkeeping.h"

namespace quillora::sync::ledger::test {
namespace {

class Targets : public LedgerFixture {
 protected:
  fs::path vault_file() const { return dev_.root() / ".quillora-vault-id"; }
  // Turns success into the text "<ok>", so one comparison covers both outcomes.
  std::string vault_error() {
    auto r = ensure_vault_id(dev_.ctx(), dev_.root());
    return r ? "<ok>" : r.error();
  }
};

TEST_F(Targets, FirstRoundCreatesTheIdAndLaterRoundsCheckIt) {
  // Appending an empty path adds a trailing separator, which must not show up in the bound root.
  auto first = ensure_vault_id(dev_.ctx(), dev_.root() / "");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->root, fs::canonical(dev_.root()));
  EXPECT_EQ(first->vault_id.size(), 36u);
  EXPECT_EQ(dev_.read(".quillora-vault-id"), first->vault_id);
  EXPECT_EQ(dev_.text_of("SELECT vault_id FROM sync_vaults"), first->vault_id);
  for (const auto& entry : fs::directory_iterator(dev_.root()))
    EXPECT_EQ(entry.path().filename(), ".quillora-vault-id") << "no temporary file stays";

  // Whitespace around the id is ignored when the file is read back.
  dev_.write(".quillora-vault-id", "  " + first->vault_id + "\n");
  EXPECT_EQ(ensure_vault_id(dev_.ctx(), dev_.root()).value().vault_id, first->vault_id);

  // The right id in braces counts as a changed identity, not as an invalid one. Empty or
  // unreadable content is invalid.
  const struct {
    std::string content;
    std::string_view error;
  } cases[] = {
      {"{" + first->vault_id + "}", kVaultIdentityChanged},
      {"5f0c2f0e-3d43-4b55-9b5c-2f8f8c1c0f11", kVaultIdentityChanged},
      {"", kVaultIdInvalid},
      {"not an id", kVaultIdInvalid},
  };
  for (const auto& c : cases) {
    dev_.write(".quillora-vault-id", c.content);
    EXPECT_EQ(vault_error(), c.error) << c.content;
  }
  // The sync_vaults row outlives the file, which tells a lost id from a first round.
  fs::remove(vault_file());
  EXPECT_EQ(vault_error(), kVaultIdMissing);
  EXPECT_FALSE(fs::exists(vault_file())) << "a lost id is never made again";
}

TEST_F(Targets, FolderChecksComeFirst) {
  EXPECT_EQ(ensure_vault_id(dev_.ctx(), dir_ / "missing").error(), kRootUnavailableStopped);
  dev_.write("file.md", "x");
  // Trusting the file itself keeps the trust check from being what refuses it: the path exists but
  // is not a folder.
  dev_.set_trusted(dev_.root() / "file.md");
  EXPECT_EQ(ensure_vault_id(dev_.ctx(), dev_.root() / "file.md").error(), kRootUnavailable);
  dev_.set_trusted(dir_.path());
  EXPECT_EQ(vault_error(), kVaultSwitched);
  dev_.set_trusted(std::nullopt);
  EXPECT_EQ(vault_error(), kNoTrustedRoot);
  // None of the refusals above may leave a row or an id file behind.
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_vaults"), 0);
  EXPECT_FALSE(fs::exists(vault_file()));
  // This goes last because the call succeeds and creates the id, which would break the two checks
  // before it.
  dev_.ctx().notes_root = {};
  EXPECT_EQ(vault_error(), "<ok>") << "without a path policy the check is skipped";
}

// Needs a case-sensitive file system; elsewhere both names open the same folder and the ids would
// be equal.
TEST_F(Targets, FoldersDifferingInCaseAreTwoVaults) {
  const fs::path upper = dir_ / "Notes", lower = dir_ / "notes";
  fs::create_directories(upper);
  fs::create_directories(lower);
  dev_.ctx().notes_root = {};
  auto a = ensure_vault_id(dev_.ctx(), upper);
  auto b = ensure_vault_id(dev_.ctx(), lower);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->vault_id, b->vault_id);
  EXPECT_TRUE(ensure_vault_id(dev_.ctx(), upper)) << "the second folder does not stop the first";
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_vaults"), 2);
}

TEST_F(Targets, SymlinkedRootBindsItsTarget) {
  fs::create_directory_symlink(dev_.root(), dir_ / "link");
  // Trust is given to the canonical path while the call uses the link, so the root has to be
  // resolved before the two are compared.
  dev_.set_trusted(fs::canonical(dev_.root()));
  auto b = ensure_vault_id(dev_.ctx(), dir_ / "link");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->root, fs::canonical(dev_.root()));
}

TEST_F(Targets, TargetIdAndRegistration) {
  const VaultBinding binding{"/home/u/Notes", "v"};
  // The hash input is backend, remote identity, root and vault id joined by newlines. The
  // identity's own newline goes in unchanged.
  EXPECT_EQ(make_target_id("webdav", "http://h/dav\nu", binding),
            hash::sha256_hex("webdav\nhttp://h/dav\nu\n/home/u/Notes\nv"));
  ASSERT_TRUE(register_sync_target(dev_.ctx(), "t1", "webdav", "id\nu", "/home/u/Notes/"));
  // Back-dating the row makes the refresh visible even when both registrations fall within the
  // same second.
  dev_.conn().execute_batch("UPDATE sync_targets SET updated_at='2000-01-01 00:00:00'");
  // Registering a known id again only refreshes updated_at: backend, identity and root stay as
  // first stored, the root without its trailing slash.
  ASSERT_TRUE(register_sync_target(dev_.ctx(), "t1", "baidu", "other", "/x"));
  EXPECT_EQ(dev_.text_of("SELECT backend||'|'||remote_identity||'|'||root FROM sync_targets"), "webdav|id\nu|/home/u/Notes");
  EXPECT_NE(dev_.text_of("SELECT updated_at FROM sync_targets"), "2000-01-01 00:00:00");
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_migration_progress"), 0);
  EXPECT_EQ(load_target_root(dev_.ctx(), "t1").value(), "/home/u/Notes");
  EXPECT_FALSE(load_target_legacy_imported(dev_.ctx(), "t1").value());
  EXPECT_EQ(load_target_legacy_imported(dev_.ctx(), "nope").error(), "保存同步状态失败: Query returned no rows");
  RoundContext none;
  EXPECT_EQ(load_target_root(none, "t1").error(), kDbUnavailable);
}

TEST_F(Targets, RoundProgressRecords) {
  ASSERT_TRUE(register_sync_target(dev_.ctx(), "t1", "webdav", "id", dev_.root()));
  RoundProgress p = new_round_progress();
  EXPECT_EQ(p.state, "running");
  EXPECT_EQ(p.phase, "recovering");
  p.recovered = 3;
  p.processed = 9;
  p.current_path = "a.md";
  // A new phase clears the per-phase values, so processed goes from 9 to 0 and the path is
  // dropped, while recovered keeps its 3.
  begin_round_phase(p, "remote", std::nullopt);
  EXPECT_EQ(p.processed, 0u);
  EXPECT_EQ(p.recovered, 3u);
  EXPECT_EQ(p.current_path, std::nullopt);
  ASSERT_TRUE(store_target_round_progress(dev_.ctx(), "t1", p));
  EXPECT_EQ(load_target_round_progress(dev_.ctx(), "t1").value(), p);
  // A target without saved progress gives an empty value, not an error.
  EXPECT_EQ(load_target_round_progress(dev_.ctx(), "t2").value(), std::nullopt);
  EXPECT_NE(dev_.text_of("SELECT payload FROM sync_round_progress").find("\"total\":null"), std::string::npos);
}

}  // namespace
}  // namespace quillora::sync::ledger::test

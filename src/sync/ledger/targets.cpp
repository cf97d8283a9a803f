/*
 * Ties a notes folder to a lasting id and derives from it the key under which a round's records
 * are stored. The id lives both in a file inside the folder and in the database, and the two must
 * agree before a binding is handed out. That binding, with the store and the remote identity, is
 * hashed into the target id, which registration then writes as a row. The folder key stored in
 * that row is computed the same way as the one used to look up vaults, so both refer to the same
 * folder.
 */
#include "sync/ledger/targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/hash.h"
#include "core/text.h"
#include "core/uuid.h"
#include "library/sync_intents.h"
#include "platform/durable_file.h"
#include "sync/round_progress.h"

namespace quillora::sync::ledger {

using library::sync_root_key;

namespace fs = std::filesystem;

namespace {

// Path iteration yields an empty part for a trailing separator, which is dropped along with ".":
// /a/./b/ gives "/", "a", "b". A ".." part is kept, so callers should pass resolved paths.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string t = part.string();
    if (t.empty() || t == ".") continue;
    parts.push_back(std::move(t));
  }
  return parts;
}

// Writes a fresh id beside the target and links it into place; an id that
// another round linked first wins and is read back by the caller.
std::optional<std::string> create_vault_file(const fs::path& file) {
  // The temporary file sits in the same folder because a hard link cannot cross file systems, and
  // its random part keeps racing rounds from writing to one name.
  const fs::path tmp = file.parent_path() / (std::string(kVaultFileName) + "." + uuid::random_hex(8) + ".quillora-tmp");
  try {
    platform::durable_file::write_new_file(tmp, uuid::new_v4());
  } catch (const platform::durable_file::FileError& e) {
    std::error_code ec;
    fs::remove(tmp, ec);
    // A full disk, an exceeded quota, an I/O error or a file size limit is reported with its own
    // text; other failures get the prefix.
    if (e.code() == ENOSPC || e.code() == EDQUOT || e.code() == EIO || e.code() == EFBIG) return std::string(e.what());
    return std::string(kVaultCreateFailedPrefix) + e.what();
  }
  // Unlike a rename, link refuses to replace an existing name, and this is what lets the first
  // round win.
  const int rc = ::link(tmp.c_str(), file.c_str());
  // errno is saved at once because the unlink below may overwrite it.
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return std::string(kVaultCreateFailedPrefix) + std::strerror(err);
  platform::durable_file::sync_folder(file.parent_path());
  return std::nullopt;
}

// An empty file gives an empty string, not an error; judging the content is left to the caller.
Result<std::string> read_text_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  std::string bytes = buf.str();
  if (!text::is_valid_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace

bool same_components(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

Result<VaultBinding> ensure_vault_id(const RoundContext& ctx, const fs::path& root) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(std::string(kRootUnavailableStopped));
  if (!fs::is_directory(canonical, ec)) return std::unexpected(std::string(kRootUnavailable));
  // The check is skipped when the context supplies no callback. When it does, a callback that
  // returns nothing stops the round.
  if (ctx.notes_root) {
    const auto trusted = ctx.notes_root();
    if (!trusted) return std::unexpected(std::string(kNoTrustedRoot));
    if (!same_components(canonical, *trusted)) return std::unexpected(std::string(kVaultSwitched));
  }
  const std::string key = sync_root_key(canonical);
  // Two layers come back: the outer one reports a database error, the inner one is empty when this
  // folder has no recorded id. That is why the id itself is reached with a double dereference
  // below.
  auto recorded = with_writer(ctx, [&](db::Connection& conn) -> std::optional<std::string> {
    auto st = conn.prepare_cached("SELECT vault_id FROM sync_vaults WHERE root=?1");
    st->bind(1, key);
    if (!st->executeStep()) return std::nullopt;
    return db::column_text(*st, 0);
  });
  if (!recorded) return std::unexpected(recorded.error());

  const fs::path file = canonical / std::string(kVaultFileName);
  struct stat meta {};
  if (::stat(file.c_str(), &meta) != 0) {
    // A new id is not created here, because it would change the target id and so cut the folder
    // off from its earlier records.
    if (*recorded) return std::unexpected(std::string(kVaultIdMissing));
    if (auto failed = create_vault_file(file)) return std::unexpected(*failed);
  }
  // The file is read even right after it was created, since another round may have linked its own
  // id first.
  auto content = read_text_file(file);
  if (!content) return std::unexpected(content.error());
  std::string id = text::trim_white_space(*content);
  if (!uuid::parse(id)) return std::unexpected(std::string(kVaultIdInvalid));
  // The trimmed text is compared, so a trailing newline in the file does not count as a changed
  // identity.
  if (*recorded && **recorded != id) return std::unexpected(std::string(kVaultIdentityChanged));
  auto stored = with_writer(ctx, [&](db::Connection& conn) {
    // An existing row is left as it is; the comparison above has already shown that a previously
    // recorded id equals this one.
    auto st = conn.prepare_cached("INSERT OR IGNORE INTO sync_vaults(root,vault_id) VALUES (?1,?2)");
    st->bind(1, key);
    st->bind(2, id);
    st->exec();
  });
  if (!stored) return std::unexpected(stored.error());
  return VaultBinding{canonical, std::move(id)};
}

Result<std::string> backend_identity(const remote::RemoteBackend& backend) { return remote::remote_identity(backend); }

// The newlines keep neighbouring fields apart: "ab" with "c" and "a" with "bc" would otherwise
// give the same text. Changing the order, the separators or the folder key would give known
// targets new ids, and their stored rows would no longer be found.
std::string make_target_id(std::string_view store, std::string_view remote_identity, const VaultBinding& binding) {
  std::string text(store);
  text += '\n';
  text += remote_identity;
  text += '\n';
  text += sync_root_key(binding.root);
  text += '\n';
  text += binding.vault_id;
  return hash::sha256_hex(text);
}

// For a known id only the time moves, and the status lookup relies on that to pick the newest
// target. The root must already be canonical, because the status lookup derives its key from the
// canonical folder.
Result<void> register_sync_target(const RoundContext& ctx, std::string_view target_id, std::string_view store,
                                  std::string_view remote_identity, const fs::path& canonical_root) {
  return with_writer(ctx, [&](db::Connection& conn) {
    conn.execute_batch(std::string(kCreateRoundProgressTableSql));
    conn.execute_batch(std::string(kCreateLegacyTablesSql));
    auto st = conn.prepare_cached(
        "INSERT INTO sync_targets(id,backend,remote_identity,root) VALUES (?1,?2,?3,?4) "
        "ON CONFLICT(id) DO UPDATE SET updated_at=datetime('now')");
    st->bind(1, std::string(target_id));
    st->bind(2, std::string(store));
    st->bind(3, std::string(remote_identity));
    st->bind(4, sync_root_key(canonical_root));
    st->exec();
  });
}

Result<std::string> load_target_root(const RoundContext& ctx, std::string_view target_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    auto st = conn.prepare_cached("SELECT root FROM sync_targets WHERE id=?1");
    st->bind(1, std::string(target_id));
    step_one(*st);
    return db::column_text(*st, 0);
  });
}

}  // namespace quillora::sync::ledger

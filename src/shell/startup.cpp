/*
 * Opens the database and reports how that went. database_startup opens both connections and swaps
 * them into the registered state; on failure it maps the exception to a code and deletes the
 * health record. Only after success does it prepare the notes root and deal with interrupted work.
 * Either way it stores the outcome before emitting the event. start_database_startup runs this as
 * a background job that refers to AppState, which must outlive it.
 */
#include "shell/startup.h"

#include "core/error.h"

#include "access/path_policy.h"
#include "core/path_text.h"
#include "db/connection.h"
#include "db/database.h"
#include "library/note_repository_atomic.h"
#include "platform/dirs.h"
#include "shell/dispatch.h"
#include "access/notes_root.h"
#include "sync/local_operation.h"
#include "wechat/sessions.h"

namespace quillora::shell {

using bridge::AppState;
using bridge::StartupStatus;
using bridge::run_in_background;
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecoveryFolder = "recovery";
constexpr std::string_view kAtomicSwapsFolder = "atomic-swaps";
constexpr std::string_view kSyncDownloadsFolder = "sync-downloads";

// SQLite primary result codes that decide the failure code.
constexpr int kSqlitePerm = 3;
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteCantOpen = 14;
constexpr int kSqliteNotADb = 26;

// Both connections are opened before the swap, so when either fails to open, the registered state
// keeps the connections it had.
void open_and_swap(AppState& app) {
  platform::dirs::ensure_private_dir(app.data_dir);
  std::unique_ptr<db::Connection> writer = db::open(app.database_path);
  std::unique_ptr<db::Connection> reader = db::open_reader(app.database_path);
  if (!app.db) throw Error("the database state is not registered");
  db::swap_connections(*app.db, std::move(writer), std::move(reader));
}

void prepare_notes_root(AppState& app, const StartupOptions& options) {
  auto policy = app.policy.load();
  if (!policy) return;
  // The reload comes first so that the default folder is used only when no trusted root was found.
  path_policy::reload_trusted_root(*policy);
  if (!policy->trusted_root() && options.default_notes_root) {
    try {
      path_policy::ensure_default_notes_root(*policy, *options.default_notes_root);
    } catch (const std::exception&) {
      // Start-up goes on without a root; file commands say so themselves.
    }
  }
  // Leftovers of interrupted saves and downloads; their outcome does not
  // change the start-up outcome.
  if (auto root = policy->trusted_root()) {
    const fs::path recovery = app.data_dir / kRecoveryFolder;
    (void)note_repository::recover_interrupted_writes(*root, recovery / kAtomicSwapsFolder);
    (void)note_repository::remove_stale_downloads(*root, recovery / kSyncDownloadsFolder);
    // Chat imports a stop interrupted are rolled back now, not at the next import.
    if (auto imports = app.wechat_imports) {
      try {
        sync::local_operation::run_local_operation(
            [&] { wechat::recover_leftovers(*imports, wechat::staging_dir(*imports), app.db.get()); });
      } catch (const std::exception&) {
        // The first chat registration tries again.
      }
    }
  }
}

}  // namespace

std::string_view classify_startup_failure(const std::exception& error) {
  // Errors of other kinds, such as the missing database state reported by open_and_swap, get the
  // general code.
  const auto* db_error = dynamic_cast<const db::DbError*>(&error);
  if (!db_error || db_error->kind != db::DbErrorKind::engine) return kCodeStartup;
  // The primary code folds SQLite's extended codes into their base: SQLITE_BUSY_SNAPSHOT (517) has
  // the low byte 5 and so yields kCodeBusy.
  switch (db_error->primary_code()) {
    case kSqlitePerm:
    case kSqliteReadOnly: return kCodeReadOnly;
    case kSqliteBusy:
    case kSqliteLocked: return kCodeBusy;
    case kSqliteCorrupt:
    case kSqliteNotADb: return kCodeCorrupt;
    case kSqliteFull: return kCodeStorageFull;
    case kSqliteCantOpen: return kCodeCannotOpen;
    default: return kCodeStartup;
  }
}

fs::path health_record_path(const fs::path& database_path) {
  fs::path record = database_path;
  // replace_extension swaps only the last extension and adds the missing dot itself.
  record.replace_extension("health.json");
  return record;
}

StartupStatus database_startup(AppState& app, const StartupOptions& options) {
  StartupStatus outcome;
  outcome.database_path = path_text::path_to_text(app.database_path);
  try {
    open_and_swap(app);
    outcome.ready = true;
    outcome.code = std::nullopt;
    outcome.message = std::nullopt;
  } catch (const std::exception& e) {
    std::error_code ignored;
    // The error_code overload keeps a failed deletion from throwing out of the handler and
    // replacing the start-up error.
    fs::remove(health_record_path(app.database_path), ignored);
    outcome.ready = false;
    outcome.code = std::string(classify_startup_failure(e));
    outcome.message = e.what();
  }
  // Runs before the status is published, so a page that sees ready finds these steps already
  // finished.
  if (outcome.ready) prepare_notes_root(app, options);
  app.startup.set(outcome);
  app.emit(kStartupStatusEvent, outcome);
  return outcome;
}

void start_database_startup(AppState& app, StartupOptions options) {
  run_in_background(app, [&app, options = std::move(options)](std::stop_token) {
    database_startup(app, options);
  });
}

}  // namespace quillora::shell

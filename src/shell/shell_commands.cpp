/*
 * Supplies the commands through which a page asks how start-up went and has the database checked.
 * Both read the recorded start-up status; maintenance goes on only when that status is ready, and
 * it gives unexpected standard exceptions a common prefix.
 */
#include "shell/shell_commands.h"

#include "core/error.h"
#include "db/maintenance.h"
#include "bridge/command_args.h"

namespace quillora::shell {

using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::StartupStatus;
using bridge::injected_state;
using bridge::optional_arg;
namespace {

constexpr std::string_view kDatabaseNotReady = "数据库尚未就绪";
constexpr std::string_view kMaintenanceTaskFailed = "数据库维护任务失败: ";

Json get_startup_status(CommandContext& ctx, const Json&) { return ctx.app.startup.get(); }

// Checks (and on request compacts) the database once start-up has made it
// ready. The check's own errors pass unchanged.
Json run_database_maintenance(CommandContext& ctx, const Json& args) {
  // Both flags count as false when the argument is absent.
  const bool force = optional_arg<bool>(ctx, args, "force").value_or(false);
  const bool compact = optional_arg<bool>(ctx, args, "compact").value_or(false);
  const StartupStatus status = ctx.app.startup.get();
  auto db = injected_state(ctx, "db", ctx.app.db);
  // Any status other than ready ends the call here, before check_database is reached.
  if (!status.ready) throw Error(std::string(kDatabaseNotReady));
  // The writer connection is handed over only for compacting; otherwise the check receives null.
  db::SharedConnection writer = compact ? db->writer : nullptr;
  Json report;
  try {
    report = db::maintenance::check_database(ctx.app.database_path, force, writer);
  } catch (const Error&) {
    throw;  // the check's own texts pass unchanged
  } catch (const std::exception& e) {
    throw Error(std::string(kMaintenanceTaskFailed) + e.what());
  }
  return report;
}

}  // namespace

std::vector<CommandEntry> shell_commands() {
  return {
      {"get_startup_status", CommandMode::Sync, get_startup_status},
      {"run_database_maintenance", CommandMode::Async, run_database_maintenance},
  };
}

}  // namespace quillora::shell

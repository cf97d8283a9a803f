/*
 * Runs one migration with the caller's access token and answers with its summary as JSON.
 */
#include "commands/onedrive_migration_commands.h"

#include "core/error.h"
#include "bridge/command_args.h"
#include "sync/onedrive_migration.h"

namespace quillora::commands {
namespace {

Json onedrive_migrate_to_app_folder(bridge::CommandContext& ctx, const Json& args) {
  const auto access_token = bridge::required_arg<std::string>(ctx, args, "accessToken");
  const auto cloud = bridge::optional_arg<std::string>(ctx, args, "cloud").value_or("global");
  auto summary = sync::onedrive_migration::migrate_to_app_folder(access_token, cloud, ctx.stop);
  // On failure the caller gets the migration's error text and no partial summary.
  if (!summary) throw Error(std::move(summary.error()));
  return Json(*summary);
}

}  // namespace

std::vector<bridge::CommandEntry> onedrive_migration_commands() {
  // Network mode suits the remote calls, and ctx.stop lets a running migration be asked to end.
  return {{"onedrive_migrate_to_app_folder", bridge::CommandMode::Network, onedrive_migrate_to_app_folder}};
}

}  // namespace quillora::commands

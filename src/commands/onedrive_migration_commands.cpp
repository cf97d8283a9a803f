#include "commands/onedrive_migration_commands.h"

#include "core/error.h"
#include "shell/command_args.h"
#include "sync/onedrive_migration.h"

namespace quillora::commands {
namespace {

Json onedrive_migrate_to_app_folder(shell::CommandContext& ctx, const Json& args) {
  const auto access_token = shell::required_arg<std::string>(ctx, args, "accessToken");
  const auto cloud = shell::optional_arg<std::string>(ctx, args, "cloud").value_or("global");
  auto summary = sync::onedrive_migration::migrate_to_app_folder(access_token, cloud, ctx.stop);
  if (!summary) throw Error(std::move(summary.error()));
  return Json(*summary);
}

}  // namespace

std::vector<shell::CommandEntry> onedrive_migration_commands() {
  return {{"onedrive_migrate_to_app_folder", shell::CommandMode::Async, onedrive_migrate_to_app_folder}};
}

}  // namespace quillora::commands

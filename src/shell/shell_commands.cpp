#include "shell/shell_commands.h"

namespace quillora::shell {
namespace {

Json get_startup_status(CommandContext& ctx, const Json&) { return ctx.app.startup.get(); }

}  // namespace

std::vector<CommandEntry> shell_commands() {
  return {
      {"get_startup_status", CommandMode::Sync, get_startup_status},
  };
}

}  // namespace quillora::shell

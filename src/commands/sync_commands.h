// The sync commands: rounds, self-tests, status and audit, target reset.
//
// Status and audit only read (besides creating the device id and the
// ledger's progress tables when they are missing); the status's `running`
// asks the one-round permit without taking it, so a status read never makes
// a round starting at that moment fail as busy. The reset takes the permit
// without waiting, stops the watcher, backs the target's baselines up and
// deletes them in one transaction, and announces
// "quillora-sync-config-changed" before it gives the permit back.
#pragma once

#include <string_view>
#include <vector>

#include "shell/app_state.h"
#include "shell/command_table.h"
#include "sync/engine/round_context.h"

namespace quillora::commands {

inline constexpr std::string_view kResetBusy = "同步正在运行，请等待结束后重建状态";

// The engine's view of the application: its database and trusted notes root.
sync::RoundContext sync_round_context(shell::AppState& app);

std::vector<shell::CommandEntry> sync_commands();

}  // namespace quillora::commands

// The sync commands: rounds, self-tests, status and audit, target reset.
//
// Rounds never fail as commands: every failure is in the result's errors,
// and every call announces "quillora-sync-started" and
// "quillora-sync-finished" (a Baidu call the latter only while the Baidu
// authorization is unchanged). A round for a folder other than the trusted
// notes root is refused in its result. The WebDAV and OneDrive self-tests
// report failures in their record; the Baidu self-test fails with the token
// step's text or when the authorization changes while it runs.
//
// Status and audit only read (besides creating the device id and the
// ledger's progress tables when they are missing); the status's `running`
// asks the one-round permit without taking it, so a status read never makes
// a round starting at that moment fail as busy. The reset takes the permit
// without waiting, stops the watcher, backs the target's baselines up and
// deletes them in one transaction, and announces
// "quillora-sync-config-changed" before it gives the permit back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/app_state.h"
#include "bridge/command.h"
#include "sync/engine/round_context.h"

namespace quillora::commands {

inline constexpr std::string_view kResetBusy = "同步正在运行，请等待结束后重建状态";

// The engine's view of the application: its database and trusted notes root
// (the policy is held, so the context outlives the AppState safely).
sync::RoundContext sync_round_context(bridge::AppState& app);

// Rounds and watchers only serve the trusted notes root: the folder and the
// root compare by their components after resolving links. The refusal text,
// or nothing when the folder is the root.
std::optional<std::string> notes_folder_refusal(const sync::RoundContext& ctx, const std::filesystem::path& folder);

std::vector<bridge::CommandEntry> sync_commands();

}  // namespace quillora::commands

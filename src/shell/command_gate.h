// The application-lock gate: the decision every invocation passes before its
// command is looked up.
//
// Two rules, one refusal text ("Quillora 已锁定，请先解锁"):
//  - a name that begins with "app_lock_" is refused from every web view whose
//    label is not exactly "main", whatever the lock state;
//  - while the application is locked only app_lock_now, app_lock_auth,
//    app_lock_status and hide_to_tray pass (whole name, byte for byte); every
//    other name is refused, whether or not it is a command.
// The application counts as locked while no AppLock is registered. The gate
// reads the AppLock's atomic flag without taking any lock and keeps no state.
#pragma once

#include <string_view>

#include "bridge/app_state.h"

namespace quillora::shell {

inline constexpr std::string_view kAppLockPrefix = "app_lock_";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kLockedRefusal = "Quillora 已锁定，请先解锁";

enum class GateDecision { Pass, Refuse };

GateDecision gate_decision(std::string_view name, std::string_view label, bool locked);

// True while no AppLock is registered or its flag says locked.
bool app_is_locked(const bridge::AppState& app);

GateDecision command_gate(const bridge::AppState& app, std::string_view name, std::string_view label);

}  // namespace quillora::shell

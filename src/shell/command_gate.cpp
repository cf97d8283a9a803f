/*
 * Decides whether an invocation may go on. command_gate gets the lock state from app_is_locked and
 * leaves the choice to gate_decision, which works from its arguments alone.
 */
#include "shell/command_gate.h"

#include <array>

namespace quillora::shell {

using bridge::AppState;
namespace {

constexpr std::array<std::string_view, 4> kAllowedWhileLocked = {
    "app_lock_now", "hide_to_tray", "app_lock_auth", "app_lock_status"};

}  // namespace

GateDecision gate_decision(std::string_view name, std::string_view label, bool locked) {
  // Must come before the lock test, which would pass app_lock_status from another view.
  if (name.starts_with(kAppLockPrefix) && label != kMainLabel) return GateDecision::Refuse;
  if (!locked) return GateDecision::Pass;
  for (auto allowed : kAllowedWhileLocked)
    if (name == allowed) return GateDecision::Pass;
  return GateDecision::Refuse;
}

bool app_is_locked(const AppState& app) {
  // Loaded once, so the null test and the read see the same pointer.
  const std::atomic<bool>* flag = app.app_locked_flag.load();
  return flag == nullptr || flag->load();
}

GateDecision command_gate(const AppState& app, std::string_view name, std::string_view label) {
  return gate_decision(name, label, app_is_locked(app));
}

}  // namespace quillora::shell

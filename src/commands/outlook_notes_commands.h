// The Outlook notes commands: sign-in (outlook_notes_login, outlook_notes_poll,
// outlook_notes_cancel_login), the account commands (outlook_notes_status,
// outlook_notes_note_dates, outlook_notes_set_enabled, outlook_notes_logout)
// and outlook_notes_diagnose.
//
// Login, poll, set-enabled and logout wait for the Outlook-notes lock; the
// diagnosis only tries it and fails at once with the busy text; cancel,
// status and note dates never take it. The database writer is locked only
// around single store calls.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "bridge/command.h"

namespace quillora::commands {

inline constexpr std::string_view kSignInFirst = "请先登录 Outlook 备忘录";

// The report lines {"name","ok","detail"} in the order the checks ran.
std::expected<Json, std::string> run_outlook_diagnosis(std::stop_token stop);

std::vector<bridge::CommandEntry> outlook_notes_commands();

}  // namespace quillora::commands

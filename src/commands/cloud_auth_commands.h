// The cloud sign-in commands: the OneDrive, OneNote/Microsoft 365 and Baidu
// device-code sign-ins (one request per call, nothing kept between calls),
// and the token storage of OneDrive and Baidu in the credential store.
//
// Saving or clearing the Baidu token stops the active sync watcher first,
// then replaces the record under baidu_auth_lock (which advances the
// authorization generation, so a Baidu round or self-test that started with
// the old one gives up) and announces "quillora-sync-config-changed" on
// success. The OneDrive token commands touch only their entries. Tokens,
// secrets and codes are never logged.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

inline constexpr std::string_view kSyncConfigChanged = "quillora-sync-config-changed";

std::vector<bridge::CommandEntry> cloud_auth_commands();

}  // namespace quillora::commands

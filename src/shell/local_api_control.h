// The desktop program's control of the local HTTP API in the AppState's
// LocalApiState (local_api_server.h): the five synchronous commands
// get_local_api_status, start_local_api, stop_local_api,
// get_local_api_pairing_token and rotate_local_api_pairing_token, and
// consume_cli_actions, which hands the page what the hand-over queue holds.
//
// Every operation that looks at or replaces the server holds the state's
// mutex for its whole run, including the wait for an old server's thread,
// so stop, restart and the app lock's lock-now never overlap. The server
// serves only the trusted notes root: a notesDir that is not that folder
// (compared after resolving links) is refused with the path policy's text.
// The stored folder is the trimmed text as given, and a start with the same
// text keeps a running server. A server keeps the token it was started
// with; only a restart picks up a new one.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "local_api/local_api_server.h"
#include "core/json.h"
#include "bridge/command.h"

namespace quillora::shell {

struct LocalApiStatus {
  bool ready = false;
  std::uint16_t port = local_api::kDesktopApiPort;
};
void to_json(Json& json, const LocalApiStatus& status);

inline constexpr std::string_view kNotesDirEmpty = "notes directory is empty";

LocalApiStatus local_api_status(local_api::LocalApiState& state);

std::vector<bridge::CommandEntry> local_api_commands();

}  // namespace quillora::shell

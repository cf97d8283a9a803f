// The verbs `api` (serve, token, rotate-token) and `clip`.
//
// "api serve" binds 127.0.0.1 on the port of "--port" (a decimal 16-bit
// number, "+" allowed), else `api_port` of cli.json, else 8765; serves the
// notes folder of "--notes-dir", else `notes_dir` of cli.json, else none; and
// checks the stored pairing token unless QUILLORA_API_TOKEN holds one. It
// prints its "listening" line itself, flushed, and returns only when
// accepting fails. "clip" runs the clip routine on a page address, indexes
// the note, stores its metadata and queues "refresh" (and "open" with
// --open). Failures throw quillora::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.h"

namespace quillora::cli {

inline constexpr std::string_view kApiUsage = "usage: quillora api serve|token|rotate-token [--port 8765]";
inline constexpr std::string_view kListeningPrefix = "Quillora local API listening on http://127.0.0.1:";
inline constexpr const char* kApiTokenEnv = "QUILLORA_API_TOKEN";

std::optional<std::uint16_t> parse_port(std::string_view text);

std::string api_command(const Args& args);
std::string clip_command(const Args& args);

}  // namespace quillora::cli

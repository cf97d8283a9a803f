// Writing resources into a note's resource folder (pasted images, uploaded
// bytes, picked attachments, annotation sidecars, shared files) and reading
// and writing files the user picked in a dialog.
//
// Resources are stored under cleaned, free names in the note's own resource
// folder and answered as "assets/<folder>/<name>". Picked files are touched
// only through a one-use grant for exactly that path; files at picked save
// targets are replaced atomically, so a failed save leaves the old file.
// None of these takes the local operation lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

inline constexpr std::uintmax_t kMaxShareFileBytes = 20ull * 1024 * 1024;

// Everything after the first comma (a data URL), else the whole text,
// decoded as strict standard Base64; the error is the decoder's detail.
std::optional<std::string> decode_base64_payload(std::string_view data, std::string* detail);

std::vector<bridge::CommandEntry> file_write_commands();

}  // namespace quillora::commands

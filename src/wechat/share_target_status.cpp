/*
 * Works out the share target's state from three sources, cheapest first: the program file, the
 * state text in the registration file, and a run of the program itself. registration_state and
 * run_program turn their failures into nullopt and false, so share_target_status only has to
 * choose a state and its message.
 */
#include "wechat/share_target_status.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "platform/process.h"

namespace quillora::wechat {
namespace fs = std::filesystem;

namespace {

// Gives nullopt alike for a missing, oversized or malformed file and for a "state" that is absent
// or no string.
std::optional<std::string> registration_state(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxRegistrationBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size is checked again after reading, because the file may have grown since file_size.
  if (in.bad() || bytes.size() > kMaxRegistrationBytes) return std::nullopt;
  try {
    const Json value = json::parse_strict(bytes);
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("state");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// True only for a successful exit within `limit`. A failed spawn, a failing exit and a time-out
// all give false; on a time-out the whole process group is killed, so helpers the program started
// do not linger.
bool run_program(const fs::path& program, const char* flag, std::chrono::milliseconds limit) {
  try {
    platform::process::Child child =
        platform::process::spawn({.argv = {program.string(), flag}, .end_group_on_exit = true});
    const auto status = child.wait_for(limit);
    if (!status) {
      child.kill_group();
      return false;
    }
    return status->success();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

OrderedJson status_json(const ShareTargetStatus& status) {
  OrderedJson j;
  j["state"] = status.state;
  j["message"] = status.message;
  return j;
}

ShareTargetStatus share_target_status(const fs::path& resource_dir, const fs::path& registration_file,
                                      std::chrono::milliseconds check_limit) {
  const fs::path program = resource_dir / kShareTargetProgram;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return {"unavailable", std::string(kStatusUnavailable)};
  const std::string state = registration_state(registration_file).value_or("");
  if (state == "registered") {
    // The file's claim is not enough: if the program denies it or does not answer in time, the
    // state drops to "send-to-only".
    if (run_program(program, "--registration-check", check_limit)) return {"registered", std::string(kStatusRegistered)};
    return {"send-to-only", std::string(kStatusSendToOnly)};
  }
  if (state == "send-to-only") return {"send-to-only", std::string(kStatusSendToOnly)};
  // Another state is handed on as the file spells it, with the message for not registered.
  return {state, std::string(kStatusNotRegistered)};
}

bool register_installed_share_target(const fs::path& resource_dir, std::chrono::milliseconds limit) {
  const fs::path program = resource_dir / kShareTargetProgram;
  std::error_code ec;
  return fs::is_regular_file(program, ec) && run_program(program, "--register", limit);
}

}  // namespace quillora::wechat

/*
 * Builds the fixed error texts for arguments that cannot be decoded and throws the two that
 * concern the payload rather than a value. The templates in the header call these functions, so
 * the wording stays in one place.
 */
#include "bridge/command_args.h"

#include <fmt/format.h>

namespace quillora::bridge {

std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
}

std::string missing_state_text(std::string_view name, std::string_view key) {
  return fmt::format("state `{}` needed by command `{}` was never registered", key, name);
}

std::string type_mismatch_reason(std::string_view expected, const Json& value) {
  return json::invalid_type(value, expected).description();
}

// For an integer that the target type cannot hold, such as -1 for a u32; a value of the wrong JSON
// type goes through type_mismatch_reason().
std::string out_of_range_reason(std::string_view expected, const Json& value) {
  return fmt::format("invalid value: {}, expected {}", json::describe_found(value), expected);
}

namespace detail {

void throw_bytes_payload(std::string_view name, std::string_view key) {
  throw ArgumentError(invalid_args_text(
      name, key,
      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                  name, key)));
}

void throw_missing_key(std::string_view name, std::string_view key) {
  throw ArgumentError(
      invalid_args_text(name, key, fmt::format("command {} missing required key {}", name, key)));
}

}  // namespace detail
}  // namespace quillora::bridge

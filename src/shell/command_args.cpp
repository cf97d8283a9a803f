/*
 * Builds the wording of argument errors for commands. invalid_args_text puts the command and key
 * around a reason; the two throwers in detail pass their own reason through it and raise an
 * ArgumentError, while type_mismatch_reason only returns text.
 */
#include "shell/command_args.h"

#include <fmt/format.h>

namespace quillora::shell {
namespace {

std::string_view json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a fraction";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: break;
  }
  return "an unreadable value";
}

}  // namespace

// Takes the command before the key but prints the key first: ("save", "id", "bad") gives "invalid
// args `id` for command `save`: bad".
std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
}

std::string missing_state_text(std::string_view name, std::string_view key) {
  return fmt::format("state `{}` needed by command `{}` was never registered", key, name);
}

std::string type_mismatch_reason(std::string_view expected, const Json& value) {
  // Only numbers and booleans show their value: 7 where "a string" is expected gives "expected a
  // string, found an integer 7". Other kinds are named without content, which could be long.
  if (value.is_number() || value.is_boolean())
    return fmt::format("expected {}, found {} {}", expected, json_kind(value), value.dump());
  return fmt::format("expected {}, found {}", expected, json_kind(value));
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
}  // namespace quillora::shell

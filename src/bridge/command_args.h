// Argument decoding for command handlers.
//
// Arguments are JSON values under camelCase keys of the payload object.
// Handlers decode them one after another, in declaration order, before the
// body does anything; the first failure throws ArgumentError with the
// bridge's fixed texts, so nothing of the command takes effect:
//   raw byte payload:  invalid args `{key}` for command `{name}`: command {name}
//                      expected a value for key {key} but the IPC call used a bytes payload
//   missing key:       invalid args `{key}` for command `{name}`: command {name}
//                      missing required key {key}
//   value that does not fit the type:
//                      invalid args `{key}` for command `{name}`: {reason}
// An optional argument that is missing or null is absent; a null for a
// required one is a misfit, not a missing key. Keys no parameter names are
// ignored. Injected states that are not registered throw the missing-state
// text naming the key and the command.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "bridge/command.h"

namespace quillora::bridge {

class ArgumentError : public Error {
 public:
  using Error::Error;
};

std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view reason);
std::string missing_state_text(std::string_view name, std::string_view key);

// The decoder's reasons: "invalid type: null, expected a string",
// "invalid value: integer `256`, expected u8".
std::string type_mismatch_reason(std::string_view expected, const Json& value);
std::string out_of_range_reason(std::string_view expected, const Json& value);

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
std::string integer_name() {
  return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
}

// Decodes one value; returns the reason on a misfit. Records decode through
// their from_json, which throws on a missing or ill-typed field.
template <class T>
std::optional<std::string> decode_value(const Json& value, T& out) {
  if constexpr (std::is_same_v<T, Json>) {
    out = value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return type_mismatch_reason("a string", value);
    out = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return type_mismatch_reason("a boolean", value);
    out = value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    const std::string name = integer_name<T>();
    if (!value.is_number_integer()) return type_mismatch_reason(name, value);
    bool fits = false;
    if (value.is_number_unsigned())
      fits = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    else if (auto v = value.get<std::int64_t>(); std::is_signed_v<T>)
      fits = v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
             v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
    else
      fits = v >= 0 && static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (!fits) return out_of_range_reason(name, value);
    out = value.is_number_unsigned() ? static_cast<T>(value.get<std::uint64_t>())
                                     : static_cast<T>(value.get<std::int64_t>());
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return type_mismatch_reason("f64", value);
    out = value.get<T>();
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array()) return type_mismatch_reason("a sequence", value);
    T items;
    items.reserve(value.size());
    for (const auto& element : value) {
      typename T::value_type item{};
      if (auto reason = decode_value(element, item)) return reason;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else {
    try {
      out = value.get<T>();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  return std::nullopt;
}

void throw_bytes_payload(std::string_view name, std::string_view key);
[[noreturn]] void throw_missing_key(std::string_view name, std::string_view key);

}  // namespace detail

// The value under `key`, or nullopt when missing or null.
template <class T>
std::optional<T> optional_arg(const CommandContext& ctx, const Json& payload, std::string_view key) {
  if (payload.is_binary()) detail::throw_bytes_payload(ctx.name, key);
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  T out{};
  if (auto reason = detail::decode_value(*it, out))
    throw ArgumentError(invalid_args_text(ctx.name, key, *reason));
  return out;
}

template <class T>
T required_arg(const CommandContext& ctx, const Json& payload, std::string_view key) {
  if (payload.is_binary()) detail::throw_bytes_payload(ctx.name, key);
  if (!payload.is_object()) detail::throw_missing_key(ctx.name, key);
  auto it = payload.find(key);
  if (it == payload.end()) detail::throw_missing_key(ctx.name, key);
  T out{};
  if (auto reason = detail::decode_value(*it, out))
    throw ArgumentError(invalid_args_text(ctx.name, key, *reason));
  return out;
}

// An injected state by its key; throws the missing-state text when the
// state is not registered (yet).
template <class T>
std::shared_ptr<T> injected_state(const CommandContext& ctx, std::string_view key,
                                  std::shared_ptr<T> state) {
  if (!state) throw ArgumentError(missing_state_text(ctx.name, key));
  return state;
}

}  // namespace quillora::bridge

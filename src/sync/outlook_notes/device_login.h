// Device-code sign-in (RFC 8628) of the Outlook notes sync, as a public client.
//
// start_device_login asks for a user code and keeps the one sign-in in
// progress in memory; each poll_device_login call makes at most one token
// request and never waits: the caller paces its polls with the interval it
// received. An approved sign-in reads the account from Graph ("me") and
// stores the Credentials record. The slot has a mutex of its own, held only
// for short reads and writes, never across a request; the callers hold the
// Outlook-notes lock around start and poll. The device code never leaves
// this module.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "core/json.h"

namespace quillora::sync::outlook_notes {

inline constexpr std::int64_t kMaxLoginLifetime = 1800;
inline constexpr std::int64_t kDefaultLoginLifetime = 900;
inline constexpr std::uint64_t kMinPollInterval = 6;
inline constexpr std::uint64_t kDefaultPollInterval = 5;
inline constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

// {"session_id","user_code","verification_uri","expires_in","interval"}.
std::expected<Json, std::string> start_device_login(const std::string& client_id, bool compatibility,
                                                    std::stop_token stop = {});
// {"status": "pending" | "slow_down" | "expired" | "authorized", "email": text or null}.
std::expected<Json, std::string> poll_device_login(const std::string& session_id, std::stop_token stop = {});
std::expected<void, std::string> clear_pending_login();
// Tests: moves the pending sign-in's expiry.
void set_pending_login_expiry_for_tests(std::int64_t expires_at);

}  // namespace quillora::sync::outlook_notes

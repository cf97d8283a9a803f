// The signed-in Outlook account: its record and credential entry, the scope
// each channel asks for, the permissions a token reply reports and the
// check that the channel's write permission is among them.
//
// The record is the whole compact JSON text of the entry
// ".quillora-outlook-notes"; an empty entry means signed out. Nothing is
// cached: every caller loads the entry afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::cloud_office {

inline constexpr std::string_view kNotesBackend = "notes";
inline constexpr std::string_view kMailNotesBackend = "mail_notes";
inline constexpr std::string_view kCredentialsDamaged = "Outlook 登录凭据损坏，请重新登录";

struct Credentials {
  std::string backend = "notes";  // "notes" or "mail_notes"
  std::string client_id{};
  std::string account_id{};
  std::string email{};
  std::string access_token{};
  std::string refresh_token{};
  std::int64_t expires_at = 0;  // Unix seconds
  std::optional<std::vector<std::string>> granted_permissions{};
};

// Compact, keys in the record's order.
std::string write_credentials(const Credentials& credentials);
// Throws json::ParseError on a damaged record.
Credentials read_credentials(std::string_view text);

// None when signed out; an error text when the store fails or the record is damaged.
std::expected<std::optional<Credentials>, std::string> load_outlook_credentials();
std::expected<void, std::string> save_outlook_credentials(const Credentials& credentials);
// Empties the entry.
std::expected<void, std::string> clear_outlook_credentials();

// "{graph}/ShortNotes.ReadWrite {graph}/User.Read offline_access", Mail.ReadWrite on mail_notes.
std::string channel_scope(std::string_view backend);
// The known permission names the reply's "scope" grants, in fixed order; none without "scope".
std::optional<std::vector<std::string>> granted_permissions_from_token(const Json& reply);
std::optional<std::string> check_channel_permission(const Credentials& credentials);

struct PermissionCheckReport {
  std::string message;
  std::string title;  // "备忘录授权"
  bool passed = false;
};
PermissionCheckReport permission_diagnostic(const Credentials& credentials);

}  // namespace quillora::cloud_office

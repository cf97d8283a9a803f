// The commands of the application lock and of the credentials the page sets:
// set_api_key, get_api_key_status, set_sync_client_secret,
// get_sync_client_secret (Sync), and app_lock_status, app_lock_auth,
// app_lock_now, app_lock_options (Async).
//
// The bodies are plain functions over the decoded arguments and the AppLock
// they need; the table entries decode the arguments first and answer with the
// result as JSON or the body's error text. Credential reads that fail are
// reported by get_sync_client_secret only; get_api_key_status answers false.
// No body logs or returns a secret other than the one asked for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lock/app_lock.h"
#include "bridge/command.h"

namespace quillora::commands {

void set_api_key(std::string_view key);
bool get_api_key_status();
void set_sync_client_secret(std::string_view provider, std::string_view secret_value);
// "" when nothing is stored.
std::string get_sync_client_secret(std::string_view provider);

app_lock::AppLockStatus app_lock_status(lock::AppLock& lock);
app_lock::CredentialResponse app_lock_auth(lock::AppLock& lock, app_lock::CredentialAction action);
app_lock::AppLockStatus app_lock_now(lock::AppLock& lock);
app_lock::AppLockStatus app_lock_options(lock::AppLock& lock, const app_lock::LockOptions& options);

std::vector<bridge::CommandEntry> app_lock_commands();

}  // namespace quillora::commands

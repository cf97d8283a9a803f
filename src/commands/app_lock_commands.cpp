/*
 * Answers the page's commands for stored credentials and for the application lock in two layers.
 * The handlers in the unnamed namespace decode JSON arguments and find the AppLock; the plain
 * functions below them work on typed values, and app_lock_commands joins names to handlers. The
 * credential bodies go straight to the secret store, while the lock bodies share the AppLock held
 * by the application, which a handler keeps alive through a shared_ptr for the length of its call.
 */
#include "commands/app_lock_commands.h"

#include "core/error.h"
#include "lock/secret.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

// Callers may dereference the result at once: the temporary shared_ptr lives until the end of the
// full expression, so the AppLock outlasts the call even if ctx.app.app_lock is replaced
// meanwhile.
std::shared_ptr<lock::AppLock> app_lock_of(const CommandContext& ctx) {
  return bridge::injected_state(ctx, "state", ctx.app.app_lock.load());
}

// Decodes a record argument with its own reader, refusing a misfit with the
// bridge's invalid-argument text.
template <class Read>
auto record_arg(const CommandContext& ctx, const Json& args, std::string_view key, Read read) {
  // Fetched outside the try, so an error from required_arg keeps its own text and only the
  // reader's Error is reworded with the command name and key.
  Json value = bridge::required_arg<Json>(ctx, args, key);
  try {
    return read(std::move(value));
  } catch (const Error& e) {
    throw bridge::ArgumentError(bridge::invalid_args_text(ctx.name, key, e.what()));
  }
}

Json set_api_key_handler(CommandContext& ctx, const Json& args) {
  set_api_key(bridge::required_arg<std::string>(ctx, args, "key"));
  return nullptr;
}

Json get_api_key_status_handler(CommandContext&, const Json&) { return get_api_key_status(); }

Json set_sync_client_secret_handler(CommandContext& ctx, const Json& args) {
  const auto provider = bridge::required_arg<std::string>(ctx, args, "provider");
  const auto value = bridge::required_arg<std::string>(ctx, args, "secretValue");
  set_sync_client_secret(provider, value);
  return nullptr;
}

Json get_sync_client_secret_handler(CommandContext& ctx, const Json& args) {
  return get_sync_client_secret(bridge::required_arg<std::string>(ctx, args, "provider"));
}

Json app_lock_status_handler(CommandContext& ctx, const Json&) {
  return app_lock_status(*app_lock_of(ctx));
}

Json app_lock_auth_handler(CommandContext& ctx, const Json& args) {
  // Decoded before the state is checked, so a malformed action is reported as an invalid argument
  // even when there is no AppLock.
  auto action = record_arg(ctx, args, "action", [](Json&& j) { return app_lock::credential_action_from_json(std::move(j)); });
  // The action cannot run without the state: that is a storage failure to the page.
  auto state = ctx.app.app_lock.load();
  if (!state) throw Error(std::string(app_lock::kStorageError));
  return app_lock_auth(*state, std::move(action));
}

Json app_lock_now_handler(CommandContext& ctx, const Json&) {
  return app_lock_now(*app_lock_of(ctx));
}

Json app_lock_options_handler(CommandContext& ctx, const Json& args) {
  const auto options = record_arg(ctx, args, "options", [](Json&& j) { return app_lock::lock_options_from_json(j); });
  return app_lock_options(*app_lock_of(ctx), options);
}

}  // namespace

void set_api_key(std::string_view key) { secret::write_secret(secret::kApiKey, key); }

bool get_api_key_status() {
  try {
    // Only the presence of a key leaves this function; a caller cannot tell a missing key from one
    // that could not be read.
    return secret::read_secret(secret::kApiKey).has_value();
  } catch (const Error&) {
    return false;
  }
}

void set_sync_client_secret(std::string_view provider, std::string_view secret_value) {
  secret::write_secret(secret::sync_client_secret_name(provider), secret_value);
}

std::string get_sync_client_secret(std::string_view provider) {
  return secret::read_secret(secret::sync_client_secret_name(provider)).value_or("");
}

app_lock::AppLockStatus app_lock_status(lock::AppLock& lock) {
  // current_status runs with the mutex held here, whereas the three functions below hand the lock
  // on without taking it.
  std::lock_guard guard(lock.mutex);
  return app_lock::current_status(lock);
}

app_lock::CredentialResponse app_lock_auth(lock::AppLock& lock, app_lock::CredentialAction action) {
  return app_lock::apply_credential_action(lock, std::move(action));
}

app_lock::AppLockStatus app_lock_now(lock::AppLock& lock) { return app_lock::lock_now(lock); }

app_lock::AppLockStatus app_lock_options(lock::AppLock& lock, const app_lock::LockOptions& options) {
  return app_lock::change_options(lock, options);
}

// A new command needs a handler with this shared signature and a row here.
std::vector<CommandEntry> app_lock_commands() {
  return {
      {"set_api_key", CommandMode::Sync, set_api_key_handler},
      {"get_api_key_status", CommandMode::Sync, get_api_key_status_handler},
      {"set_sync_client_secret", CommandMode::Sync, set_sync_client_secret_handler},
      {"get_sync_client_secret", CommandMode::Sync, get_sync_client_secret_handler},
      {"app_lock_status", CommandMode::Async, app_lock_status_handler},
      {"app_lock_auth", CommandMode::Async, app_lock_auth_handler},
      {"app_lock_now", CommandMode::Async, app_lock_now_handler},
      {"app_lock_options", CommandMode::Async, app_lock_options_handler},
  };
}

}  // namespace quillora::commands

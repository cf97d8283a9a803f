/*
 * Connects the page's cloud sign-in commands to the OneDrive, OneNote and Baidu modules. A sign-in
 * handler decodes its arguments, passes ctx.stop down with one module call, and turns an error
 * result into a thrown Error or the value into JSON. The handlers do not save what they obtain:
 * the page takes the tokens from a poll or exchange answer and sends them back through a save
 * command. Storage handlers pass the pair to or from the credential code, and the two that change
 * the Baidu record share one wrapper that fixes the order of watcher stop, change and event.
 */
#include "commands/cloud_auth_commands.h"

#include "core/error.h"
#include "lock/secret.h"
#include "bridge/command_args.h"
#include "sync/baidu_auth.h"
#include "cloud_office/onedrive_auth.h"
#include "cloud_office/onenote.h"
#include "sync/watcher_control.h"

namespace quillora::commands {
namespace {

using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::optional_arg;
using bridge::required_arg;
namespace od = cloud_office::onedrive_auth;
namespace baidu = sync::baidu_auth;

// Default cloud for sign-in and storage alike, so a token saved without a cloud argument is found
// again by a get or clear that also omits it.
constexpr std::string_view kGlobal = "global";
constexpr std::string_view kAppFolder = "appFolder";

std::string text_arg(const CommandContext& ctx, const Json& args, std::string_view key) {
  return required_arg<std::string>(ctx, args, key);
}

// The fallback is used just when optional_arg yields no value; a text that was sent is passed on
// as it is, even an empty one.
std::string optional_text(const CommandContext& ctx, const Json& args, std::string_view key,
                          std::string_view fallback = "") {
  return optional_arg<std::string>(ctx, args, key).value_or(std::string(fallback));
}

// Takes the outcome by value so its error text can be moved into the Error unchanged, with no
// prefix added. T needs a JSON conversion, since success returns the converted value.
template <class T>
Json value_or_throw(std::expected<T, std::string> outcome) {
  if (!outcome) throw Error(std::move(outcome.error()));
  return Json(*outcome);
}

// ---- OneDrive sign-in ----

Json onedrive_get_device_code(CommandContext& ctx, const Json& args) {
  const std::string client_id = text_arg(ctx, args, "clientId");
  text_arg(ctx, args, "clientSecret");  // required, never sent with the device-code request
  const std::string cloud = optional_text(ctx, args, "cloud", kGlobal);
  // Root mode is read in this handler alone; poll and exchange take no such argument. A page that
  // wants something other than appFolder has to say so when it asks for the code.
  const std::string root_mode = optional_text(ctx, args, "rootMode", kAppFolder);
  return value_or_throw(od::request_device_code(client_id, cloud, root_mode, ctx.stop));
}

// The device code comes from the earlier onedrive_get_device_code answer, which the page has to
// hold and send back. The cloud falls back to global separately on each call, so a sign-in begun
// with another cloud must name it again here.
Json onedrive_poll_token(CommandContext& ctx, const Json& args) {
  const std::string client_id = text_arg(ctx, args, "clientId");
  const std::string client_secret = text_arg(ctx, args, "clientSecret");
  const std::string device_code = text_arg(ctx, args, "deviceCode");
  const std::string cloud = optional_text(ctx, args, "cloud", kGlobal);
  return value_or_throw(od::poll_device_token(client_id, client_secret, device_code, cloud, ctx.stop));
}

// Hands the new tokens back without touching the stored pair; the page must follow with
// onedrive_save_token to keep them.
Json onedrive_exchange_token(CommandContext& ctx, const Json& args) {
  const std::string client_id = text_arg(ctx, args, "clientId");
  const std::string client_secret = text_arg(ctx, args, "clientSecret");
  const std::string refresh_token = text_arg(ctx, args, "refreshToken");
  const std::string cloud = optional_text(ctx, args, "cloud", kGlobal);
  return value_or_throw(od::exchange_refresh_token(client_id, client_secret, refresh_token, cloud, ctx.stop));
}

// ---- OneDrive token storage ----

Json token_json(const std::optional<secret::StoredToken>& stored) {
  // Having no stored token is a normal answer, null, and not an error.
  if (!stored) return nullptr;
  // The third field is expires_in, and the stored pair is read here without one. The 0 therefore
  // tells the page nothing about the remaining lifetime.
  return Json(od::TokenExchangeResult{stored->access_token, stored->refresh_token, 0});
}

// The cloud name selects where the pair is kept, so get and clear must use the same name to reach
// it. Unlike the Baidu save, this stops no watcher and emits no event.
Json onedrive_save_token(CommandContext& ctx, const Json& args) {
  const std::string access_token = text_arg(ctx, args, "accessToken");
  const std::string refresh_token = text_arg(ctx, args, "refreshToken");
  const std::string cloud = optional_text(ctx, args, "cloud", kGlobal);
  secret::save_onedrive_token(cloud, access_token, refresh_token);
  return nullptr;
}

Json onedrive_get_token(CommandContext& ctx, const Json& args) {
  return token_json(secret::get_onedrive_token(optional_text(ctx, args, "cloud", kGlobal)));
}

Json onedrive_clear_token(CommandContext& ctx, const Json& args) {
  secret::clear_onedrive_token(optional_text(ctx, args, "cloud", kGlobal));
  return nullptr;
}

// ---- OneNote and Microsoft 365 sign-in ----

Json onenote_get_device_code(CommandContext& ctx, const Json& args) {
  const std::string client_id = text_arg(ctx, args, "clientId");
  const std::string client_secret = text_arg(ctx, args, "clientSecret");
  const std::string cloud = optional_text(ctx, args, "cloud", kGlobal);
  // The client secret goes into the code request here, whereas the OneDrive handler reads it and
  // leaves it out.
  return value_or_throw(cloud_office::onenote::request_sign_in_code(client_id, client_secret, cloud, ctx.stop));
}

Json onenote_poll_token(CommandContext& ctx, const Json& args) {
  const std::string client_id = text_arg(ctx, args, "clientId");
  const std::string client_secret = text_arg(ctx, args, "clientSecret");
  const std::string device_code = text_arg(ctx, args, "deviceCode");
  const std::string cloud = optional_text(ctx, args, "cloud", kGlobal);
  return value_or_throw(
      cloud_office::onenote::poll_sign_in_token(client_id, client_secret, device_code, cloud, ctx.stop));
}

// ---- Baidu sign-in ----

Json baidu_get_device_code(CommandContext& ctx, const Json& args) {
  const std::string client_id = text_arg(ctx, args, "clientId");
  auto code = baidu::request_device_code(client_id, ctx.stop);
  if (!code) throw Error(std::move(code.error()));
  // Recasts the Baidu answer into the OneDrive type so the page reads one shape for both. The
  // values are positional: interval comes before expires_in, and the order must follow the struct.
  return Json(od::DeviceCodeResponse{code->device_code, code->user_code, code->verification_url, code->interval,
                                     code->expires_in});
}

Json baidu_poll_token(CommandContext& ctx, const Json& args) {
  const std::string client_id = text_arg(ctx, args, "clientId");
  const std::string client_secret = text_arg(ctx, args, "clientSecret");
  const std::string device_code = text_arg(ctx, args, "deviceCode");
  // Converted from the Baidu module's own result type, not recast as in the code and exchange
  // handlers.
  return value_or_throw(baidu::poll_device_token(client_id, client_secret, device_code, ctx.stop));
}

Json baidu_exchange_token(CommandContext& ctx, const Json& args) {
  const std::string client_id = text_arg(ctx, args, "clientId");
  const std::string client_secret = text_arg(ctx, args, "clientSecret");
  const std::string refresh_token = text_arg(ctx, args, "refreshToken");
  auto renewed = baidu::exchange_refresh_token(client_id, client_secret, refresh_token, ctx.stop);
  if (!renewed) throw Error(std::move(renewed.error()));
  // Same shape as token_json produces, but here the third field carries the real lifetime from the
  // service's answer.
  return Json(od::TokenExchangeResult{renewed->access_token, renewed->refresh_token, renewed->expires_in});
}

// The watcher goes first whatever the change then does; the event only
// follows a change that took.
template <class Change>
Json change_baidu_authorization(CommandContext& ctx, Change&& change) {
  // Nothing in this function starts the watcher again, whether the change succeeds or throws.
  sync::watcher_control::stop_active_watcher(ctx.app.sync_state);
  change();
  ctx.emit(kSyncConfigChanged, nullptr);
  return nullptr;
}

// The arguments are decoded before change_baidu_authorization runs, so a bad one ends the command
// with the watcher still running and the stored record untouched. A missing expiresIn is stored as
// 0.
Json baidu_save_token(CommandContext& ctx, const Json& args) {
  const std::string access_token = text_arg(ctx, args, "accessToken");
  const std::string refresh_token = text_arg(ctx, args, "refreshToken");
  const std::uint64_t expires_in = optional_arg<std::uint64_t>(ctx, args, "expiresIn").value_or(0);
  const std::string client_id = optional_text(ctx, args, "clientId");
  return change_baidu_authorization(
      ctx, [&] { sync::baidu_auth::store_baidu_token(access_token, refresh_token, expires_in, client_id); });
}

// There is no cloud argument, as Baidu has a single record. An expiresIn given at save time does
// not come back, because token_json writes 0.
Json baidu_get_token(CommandContext&, const Json&) { return token_json(sync::baidu_auth::read_stored_baidu_token()); }

Json baidu_clear_token(CommandContext& ctx, const Json&) {
  return change_baidu_authorization(ctx, [] { sync::baidu_auth::clear_baidu_token(); });
}

}  // namespace

// The handlers are local to this file, so this table is how the bridge reaches them. Network marks
// the commands that call a sign-in service, Async those that work on stored tokens; a new entry
// should follow the same split.
std::vector<CommandEntry> cloud_auth_commands() {
  return {
      {"baidu_get_device_code", CommandMode::Network, baidu_get_device_code},
      {"baidu_poll_token", CommandMode::Network, baidu_poll_token},
      {"baidu_exchange_token", CommandMode::Network, baidu_exchange_token},
      {"baidu_save_token", CommandMode::Async, baidu_save_token},
      {"baidu_get_token", CommandMode::Async, baidu_get_token},
      {"baidu_clear_token", CommandMode::Async, baidu_clear_token},
      {"onedrive_get_device_code", CommandMode::Network, onedrive_get_device_code},
      {"onedrive_poll_token", CommandMode::Network, onedrive_poll_token},
      {"onedrive_exchange_token", CommandMode::Network, onedrive_exchange_token},
      {"onedrive_save_token", CommandMode::Async, onedrive_save_token},
      {"onedrive_get_token", CommandMode::Async, onedrive_get_token},
      {"onedrive_clear_token", CommandMode::Async, onedrive_clear_token},
      {"onenote_get_device_code", CommandMode::Network, onenote_get_device_code},
      {"onenote_poll_token", CommandMode::Network, onenote_poll_token},
  };
}

}  // namespace quillora::commands

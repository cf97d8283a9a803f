/*
 * Lets a WebDriver session drive the main window and points the program's service clients at test
 * peers named in environment variables. enable_automation applies those settings first and then
 * opens the default web context to automation; a session that starts is given the program's name
 * and a handler that supplies the main view. Both signal handlers hold a plain pointer to the
 * shell, which must outlive them. Without QUILLORA_AUTOMATION the same three functions are built
 * as stubs that do nothing.
 */
#include "gtk/automation.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "gtk/main_window.h"
#include "core/url.h"
#include "bridge/app_state.h"
#include "commands/support_commands.h"
#include "sync/baidu/client.h"
#include "cloud_office/endpoints.h"
#include "wechat/collection/connection.h"

namespace quillora::gtk {

#ifdef QUILLORA_AUTOMATION

bool automation_built() { return true; }

namespace {

// The window is created when there is no main view yet, so a later request gets the view that
// already exists.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<DesktopShell*>(data);
  if (!shell->main_view) create_main_window(*shell);
  show_main_window(*shell);
  return shell->main_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<DesktopShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context->config.product_name.c_str());
  webkit_application_info_set_version(info, 1, 2, 30);
  webkit_automation_session_set_application_info(session, info);
  // The session holds its own reference, so the one from the constructor is given up here.
  webkit_application_info_unref(info);
  // Connected per session, as the request for a view comes from the session object and not from
  // the context.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), shell);
}

void point_endpoints_at_peers() {
  const char* identity = std::getenv("QUILLORA_AUTOMATION_IDENTITY");
  const char* graph = std::getenv("QUILLORA_AUTOMATION_GRAPH");
  const char* ca = std::getenv("QUILLORA_AUTOMATION_CA");
  // A variable set to nothing counts as unset.
  const auto given = [](const char* v) { return v != nullptr && *v != '\0'; };
  if (!given(identity) && !given(graph) && !given(ca)) return;
  // Starts from the current endpoints, so hosts without a variable keep their values. The
  // certificate file alone is reason enough to set them again.
  auto e = cloud_office::endpoints::current();
  if (given(identity)) e.identity_global = identity;
  if (given(graph)) e.graph_global = graph;
  if (given(ca)) e.ca_file = ca;
  cloud_office::endpoints::set(std::move(e));
}

// Every Baidu host (file API, upload, OAuth) at one test peer, trusting its authority.
void point_baidu_at_peer() {
  const char* host = std::getenv("QUILLORA_AUTOMATION_BAIDU");
  if (host == nullptr || *host == '\0') return;
  auto s = sync::baidu::current_settings();
  s.file_api_host = s.upload_host = s.oauth_host = host;
  // The peer's links name its own host, which then may receive the token.
  const std::string_view name(host);
  s.token_domains = {std::string(name.substr(0, name.rfind(':')))};
  if (const char* ca = std::getenv("QUILLORA_AUTOMATION_CA"); ca != nullptr && *ca != '\0') s.ca_file = ca;
  sync::baidu::set_settings(std::move(s));
}

// The collection-server client trusts the test's authority instead of the system's.
void trust_test_authority(DesktopShell& shell) {
  const char* ca = std::getenv("QUILLORA_AUTOMATION_CA");
  if (ca == nullptr || *ca == '\0' || shell.app == nullptr) return;
  // A fresh object built from the defaults replaces the pointer, so a holder of the earlier
  // settings does not see them change.
  auto settings = std::make_shared<wechat::collection::InboxSettings>(wechat::collection::default_inbox_settings());
  settings->ca_file = ca;
  shell.app->wechat_inbox_settings = std::move(settings);
}

// The support site is the test's peer at the origin QUILLORA_AUTOMATION_SUPPORT
// names (e.g. "http://127.0.0.1:8123"); its links must then use that origin.
void point_support_at_peer(DesktopShell& shell) {
  const char* origin = std::getenv("QUILLORA_AUTOMATION_SUPPORT");
  if (origin == nullptr || *origin == '\0' || shell.app == nullptr) return;
  const auto parsed = url::parse(origin);
  // An origin that does not parse or has no host leaves the support settings as they were.
  if (!parsed || !parsed->host) return;
  auto settings = std::make_shared<commands::SupportSettings>();
  settings->scheme = parsed->scheme;
  settings->domain = *parsed->host;
  settings->port = parsed->port;
  shell.app->support_settings = std::move(settings);
}

}  // namespace

// The overrides come before automation is allowed, so a session finds them in place. The last two
// need shell.app and do nothing while it is null, so it has to be set before this call.
void enable_automation(DesktopShell& shell) {
  point_endpoints_at_peers();
  point_baidu_at_peer();
  trust_test_authority(shell);
  point_support_at_peer(shell);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
}

std::optional<bridge::NativeDialog> automation_dialog() {
  const char* answers = std::getenv("QUILLORA_AUTOMATION_DIALOG");
  if (answers == nullptr || *answers == '\0') return std::nullopt;
  // The file's name is copied into the dialog now, but its content is read at each call, so a test
  // can rewrite the file between two dialogs. The request is ignored: open, save and folder
  // dialogs would all get the same answer.
  return bridge::NativeDialog([file = std::string(answers)](const bridge::DialogRequest&) -> bridge::DialogChoice {
    std::ifstream in(file);
    std::vector<bridge::DialogEntry> chosen;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) chosen.push_back({std::filesystem::path(line), "file://" + line});
    }
    if (chosen.empty()) return std::nullopt;
    return chosen;
  });
}

#else

// The signatures must stay the same as in the branch above, so callers need no #ifdef of their
// own.
bool automation_built() { return false; }
void enable_automation(DesktopShell&) {}
std::optional<bridge::NativeDialog> automation_dialog() { return std::nullopt; }

#endif

}  // namespace quillora::gtk

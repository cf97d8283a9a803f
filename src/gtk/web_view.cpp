/*
 * Creates the web view for the application's pages, answers their requests under the app scheme
 * and limits where the view may go. Requests reach serve_request, which returns either a reply
 * fetched from the bridge or an asset with its security policy. create_web_view joins the bridge,
 * the navigation rule and the recovery from a lost web process to a new view. The scheme has to be
 * registered on the view's web context before a page is loaded from it.
 */
#include "gtk/web_view.h"

#include <libsoup/soup.h>
#include <spdlog/spdlog.h>

#include <initializer_list>
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "platform/dirs.h"
#include "gtk/automation.h"
#include "gtk/bridge.h"
#include "bridge/assets.h"

namespace quillora::gtk {
namespace {

void finish_not_found(WebKitURISchemeRequest* request, const char* message) {
  GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, failure);
  g_error_free(failure);
}

// Answers with `bytes` (taken) under the content type and the extra headers
// whose values are given.
void respond(WebKitURISchemeRequest* request, GBytes* bytes, const char* content_type,
             std::initializer_list<std::pair<const char*, const char*>> headers) {
  // The stream holds its own reference to the bytes and the response one to the stream, so the
  // three references are dropped at the end, once the request has been answered.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* http = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(http, "Content-Type", content_type);
  for (const auto& [name, value] : headers) {
    // A null value leaves the header out, which is how an asset without a policy is sent.
    if (value) soup_message_headers_append(http, name, value);
  }
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, http);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const app_context::ApplicationContext*>(data);
  GError* error = nullptr;
  // The flag keeps percent escapes as they are: a path /a%20b goes on as /a%20b and not with a
  // space.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, &error);
  if (!uri) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // A URI may have no host, and a std::string cannot be built from null. Host and path are copied
  // because the pointers end with the GUri.
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  // Reply paths are settled before the asset look-up and do not fall through to it, so an unknown
  // reply ends as not found and is not searched among the assets.
  if (host == kAppHost && is_fetched_reply_path(path)) {
    if (GBytes* reply = take_fetched_reply(webkit_uri_scheme_request_get_web_view(request), path)) {
      respond(request, reply, "application/json", {{"Cache-Control", "no-store"}});
    } else {
      finish_not_found(request, "reply not found");
    }
    return;
  }
  try {
    // Thrown so that a foreign host ends in the same not-found answer as an asset that cannot be
    // served.
    if (host != kAppHost) throw Error("asset not found");
    auto served = assets::serve(context->assets, path, context->config.security.csp);
    // The body moves to a heap string that the GBytes points into without copying; the free
    // function deletes it when the last reference goes.
    auto* body = new std::string(std::move(served.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    const char* policy = served.content_security_policy ? served.content_security_policy->c_str() : nullptr;
    respond(request, bytes, served.content_type.c_str(), {{"Content-Security-Policy", policy}});
  } catch (const std::exception& e) {
    finish_not_found(request, e.what());
  }
}

gboolean hold_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision to WebKit and TRUE means it was made here. Of the two navigation
  // types, a local address in the same view is passed on; a new window is refused even for a local
  // address.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_local_url(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A lost web process leaves a blank window: the page is loaded again and
// restores the drafts it journalled, unless it keeps ending.
void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  spdlog::warn("web process ended ({})", static_cast<int>(reason));
  // The process was ended on request through the API, so this is no crash: it is not reloaded and
  // does not count against the budget.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (static_cast<ReloadBudget*>(data)->allow(std::chrono::steady_clock::now())) {
    webkit_web_view_reload(view);
    return;
  }
  spdlog::error("web process ended {} times within {} s; the page is not loaded again", ReloadBudget::kMaxEnds,
                ReloadBudget::kWindow.count());
  // For a view outside any window this returns the topmost widget, which need not be a window; the
  // dialog then gets no parent.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* dialog = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             "页面进程接连退出，已停止重新加载。请重新启动 Quillora。");
  // The dialog is shown without a nested loop, so this handler is what removes it once it is
  // answered.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

gboolean log_load_failure(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  spdlog::warn("page {} failed to load: {}", uri ? uri : "", error ? error->message : "");
  return FALSE;
}

}  // namespace

// Counts the ends within the last kWindow, this one included, and allows a reload while they stay
// below kMaxEnds. With a limit of 3, the first two ends would be reloaded and the third refused.
// An end exactly kWindow old no longer counts, and a refused end is recorded too. The times must
// not run backwards, since old entries are removed from the front only.
bool ReloadBudget::allow(std::chrono::steady_clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
  ends_.push_back(now);
  return static_cast<int>(ends_.size()) < kMaxEnds;
}

void register_asset_scheme(WebKitWebContext* web_context, const app_context::ApplicationContext& context) {
  // The context is passed as a bare pointer without a destroy function, so it must live as long as
  // the scheme can be requested. The cast just fits the C signature; serve_request reads it as
  // const.
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), serve_request,
                                         const_cast<app_context::ApplicationContext*>(&context), nullptr);
}

std::filesystem::path web_data_folder() {
  const char* program = g_get_prgname();
  // The folder follows the program name, so that name must be set before the first call; the fixed
  // name stands in when it is null or empty.
  return std::filesystem::path(g_get_user_data_dir()) / (program != nullptr && *program != '\0' ? program : "Quillora");
}

void make_web_data_folder_private() {
  try {
    platform::dirs::ensure_private_dir(web_data_folder());
  } catch (const std::exception& e) {
    // A failure is logged and not passed on, so it does not stop the caller.
    log::get("quillora_lib::gtk::web_view")->warn("WebKit data folder not prepared: {}", e.what());
  }
}

WebKitWebView* create_web_view(DesktopShell& shell, const app_context::WindowSettings& settings) {
  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(web_settings, settings.javascript_enabled);
  webkit_settings_set_enable_developer_extras(web_settings, settings.devtools);
  webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
  // Painted without compositing: the composited path's GL state (a software
  // renderer where there is no GPU driver) costs the web process about
  // 100 MiB, and its frames come later.
  webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The content manager can be given to a view only at construction, so the bridge is attached to
  // it before the view is created.
  attach_bridge(shell, content, settings.label);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                            "settings", web_settings, "user-content-manager", content,
                                            "is-controlled-by-automation", automation_built() ? TRUE : FALSE,
                                            nullptr));
  // The view holds its own references to both objects.
  g_object_unref(web_settings);
  g_object_unref(content);
  g_object_set_data_full(G_OBJECT(view), "quillora-label", g_strdup(settings.label.c_str()), g_free);

  const auto& c = settings.background_color;
  // Colour bytes from 0 to 255 become fractions from 0 to 1, so 51 gives 0.2. The divisor is a
  // double because an integer division would turn all values below 255 into 0.
  GdkRGBA background{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(hold_navigation), nullptr);
  auto* budget = new ReloadBudget();
  // The view owns the budget and deletes it when it goes away itself, so the pointer given to
  // on_terminated stays valid for as long as the view can emit the signal.
  g_object_set_data_full(G_OBJECT(view), "quillora-reload-budget", budget,
                         [](gpointer p) { delete static_cast<ReloadBudget*>(p); });
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), budget);
  g_signal_connect(view, "load-failed", G_CALLBACK(log_load_failure), nullptr);
  register_view(shell, view, settings.label);
  return view;
}

}  // namespace quillora::gtk

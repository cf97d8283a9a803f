#include "gtk/bridge.h"

#include <malloc.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "gtk/framework_commands.h"
#include "shell/dispatch.h"
#include "shell/page_permissions.h"

namespace quillora::gtk {
namespace {

struct ViewEntry {
  WebKitWebView* view;
  std::string label;
};

// Views are added and removed on the main thread and read there only.
std::vector<ViewEntry>& views() {
  static std::vector<ViewEntry> list;
  return list;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// One page call waiting for its answer. The WebKit objects are touched on the
// main thread only; the guard may be released anywhere.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    auto* reply = reply_;
    auto* js = js_;
    run_on_main([reply, js] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  // Sends the answer once, as the JSON text the page parses (far cheaper for
  // large replies than building the object here); later calls are dropped.
  // Main thread.
  void send(const Json& wrapped) { send_text(dump(wrapped)); }
  void send_text(const std::string& text) {
    if (answered_.exchange(true)) return;
    JSCValue* value = jsc_value_new_string(js_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::atomic<bool> answered_{false};
};

Json wrap(bridge::Reply reply) {
  if (auto* text = std::get_if<std::string>(&reply)) return Json{{"error", std::move(*text)}};
  return Json{{"ok", std::move(std::get<Json>(reply))}};
}

// A reply text above this size leaves many freed blocks in the allocator's
// arenas (the whole-library listing is ~7 MB of text from ~150,000 small
// blocks); they are handed back to the system once it is written.
constexpr std::size_t kLargeReply = std::size_t{1} << 20;

struct BridgeData {
  DesktopShell* shell;
  std::string label;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bridge = static_cast<BridgeData*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Json message;
  if (char* text = jsc_value_to_json(value, 0)) {
    message = Json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    pending->send(Json{{"error", "invalid bridge message"}});
    return TRUE;
  }
  bridge::Invocation invocation;
  invocation.name = message["cmd"].get<std::string>();
  invocation.payload = message.contains("payload") ? message["payload"] : Json::object();
  invocation.label = bridge->label;
  const char* uri = nullptr;
  for (const auto& entry : views()) {
    if (entry.label == bridge->label) uri = webkit_web_view_get_uri(entry.view);
  }
  invocation.local_origin = uri && is_local_url(uri);

  if (invocation.name.find('.') != std::string::npos) {
    page_permissions::Caller caller{invocation.label, invocation.label, invocation.local_origin, uri ? uri : ""};
    auto allowed = page_permissions::check(bridge->shell->context->permissions, invocation.name, caller);
    if (!allowed) {
      pending->send(Json{{"error", allowed.error()}});
    } else {
      pending->send(wrap(run_framework_command(*bridge->shell, invocation)));
    }
    return TRUE;
  }
  // The reply's tree is written out and freed on the thread that made it; the
  // main thread only hands the text to the page.
  shell::dispatch_command(*bridge->shell->app, std::move(invocation), [pending](bridge::Reply reply) {
    std::string text = dump(wrap(std::move(reply)));
    const bool large = text.size() > kLargeReply;
    run_on_main([pending, text = std::move(text)] { pending->send_text(text); });
    if (large) malloc_trim(0);
  });
  return TRUE;
}

}  // namespace

void attach_bridge(DesktopShell& shell, WebKitUserContentManager* content, const std::string& label) {
  std::string signal = "script-message-with-reply-received::" + std::string(kBridgeChannel);
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message), new BridgeData{&shell, label},
                        [](gpointer data, GClosure*) { delete static_cast<BridgeData*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kBridgeChannel).c_str(),
                                                                         nullptr);
}

void register_view(DesktopShell&, WebKitWebView* view, const std::string& label) {
  views().push_back({view, label});
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     std::erase_if(views(), [widget](const ViewEntry& e) { return GTK_WIDGET(e.view) == widget; });
                   }),
                   nullptr);
}

std::string event_script(std::string_view event, const Json& payload) {
  return "window.dispatchEvent(new CustomEvent(" + dump(Json(std::string(kPageEvent))) + ", {detail: {event: " +
         dump(Json(std::string(event))) + ", payload: " + dump(payload) + "}}));";
}

namespace {

void evaluate_in(const std::string& script, const std::optional<std::string>& only_label) {
  for (const auto& entry : views()) {
    if (only_label && entry.label != *only_label) continue;
    webkit_web_view_evaluate_javascript(entry.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace

void run_script_in_views(const std::string& script, std::string_view label) {
  evaluate_in(script, std::string(label));
}

bridge::EventSink make_event_sink(DesktopShell&) {
  return [](std::string_view event, const Json& payload, std::optional<std::string> only_label) {
    run_on_main([script = event_script(event, payload), only_label = std::move(only_label)] {
      evaluate_in(script, only_label);
    });
  };
}

}  // namespace quillora::gtk

#include "gtk/bridge.h"

#include <malloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/app_state.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"
#include "db/database.h"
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

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, std::uint32_t unit) {
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

// The JSON text with DEL and every character past ASCII written as \uXXXX (a
// pair past U+FFFF): the bytes of the writer's own ASCII mode, which formats
// each such escape through snprintf. The page gets a string of one byte a
// character, which the web view hands over far faster than one of two.
std::string dump(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto wide = [](char c) { return static_cast<unsigned char>(c) >= 0x7F; };
  auto at = std::find_if(text.begin(), text.end(), wide);
  if (at == text.end()) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  auto from = text.begin();
  while (at != text.end()) {
    out.append(from, at);
    // The writer replaced invalid UTF-8, so each sequence is whole.
    const auto lead = static_cast<unsigned char>(*at);
    const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && at + k != text.end(); ++k) code = (code << 6) | (at[k] & 0x3F);
    at += static_cast<std::ptrdiff_t>(std::min<std::size_t>(length, static_cast<std::size_t>(text.end() - at)));
    if (code > 0xFFFF) {
      append_escape(out, 0xD7C0 + (code >> 10));
      append_escape(out, 0xDC00 + (code & 0x3FF));
    } else {
      append_escape(out, code);
    }
    from = at;
    at = std::find_if(at, text.end(), wide);
  }
  out.append(from, text.end());
  return out;
}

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
    // From bytes: an ASCII text becomes the string in one pass; from a C
    // string it is widened to UTF-16 first (a tenth of a second at 6 MB).
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(js_, bytes);
    g_bytes_unref(bytes);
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

// SQLite's heap above this after a command means a page cache filled by it (a
// save of a long note, a read of every note's text: the writer's alone holds
// up to 32 MiB); at rest, between commands, it is under 1 MiB.
constexpr std::int64_t kFullCaches = std::int64_t{8} << 20;

// Frees the texts of large replies once sent, then hands the memory they and
// their reads left back: the database's idle page caches and the allocator's
// free pages. Caches left full by any command are handed back the same way
// once no such command has answered for kQuiet, so a burst of them reads
// through a full cache. On a pool thread, one release at a time: the trim
// walks every arena and takes tens of milliseconds under load, which on the
// main thread would hold up the window's frames (without compositing GTK
// draws them).
class ReplyRelease {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{1000};

  void add(bridge::AppState& app, std::string text) {
    {
      std::lock_guard lock(mutex_);
      texts_.push_back(std::move(text));
      wake_.notify_all();
      if (queued_) return;
      queued_ = true;
    }
    start(app);
  }

  void caches_full(bridge::AppState& app) {
    {
      std::lock_guard lock(mutex_);
      caches_due_ = true;
      quiet_from_ = Clock::now() + kQuiet;
      if (queued_) return;
      queued_ = true;
    }
    start(app);
  }

 private:
  // A connection busy at the time (a save, a scan: the work that fills its
  // cache) is tried again for a while.
  static constexpr int kCacheTries = 10;
  static constexpr std::chrono::milliseconds kCacheRetry{500};

  void start(bridge::AppState& app) {
    bridge::run_in_background(app, [this, &app](std::stop_token stop) { run(app, stop); });
  }

  void run(bridge::AppState& app, const std::stop_token& stop) {
    for (;;) {
      std::vector<std::string> texts;
      {
        std::unique_lock lock(mutex_);
        // The caches alone wait for the quiet; a large text ends the wait.
        while (texts_.empty() && caches_due_ && Clock::now() < quiet_from_) {
          if (!wake_.wait_until(lock, stop, quiet_from_, [this] { return !texts_.empty(); }) &&
              stop.stop_requested()) {
            break;
          }
        }
        if (texts_.empty() && !caches_due_) {
          queued_ = false;
          return;
        }
        texts.swap(texts_);
        caches_due_ = false;
      }
      texts.clear();
      bool released = !app.db || db::release_idle_caches(*app.db);
      malloc_trim(0);
      for (int tries = 0; !released && tries < kCacheTries && !stop.stop_requested(); ++tries) {
        std::this_thread::sleep_for(kCacheRetry);
        released = db::release_idle_caches(*app.db);
        if (released) malloc_trim(0);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<std::string> texts_;  // guarded by mutex_
  bool caches_due_ = false;         // guarded by mutex_
  Clock::time_point quiet_from_;    // guarded by mutex_
  bool queued_ = false;             // guarded by mutex_
};

// Lives to the process's end: a release may still run while statics go.
ReplyRelease& reply_release() {
  static auto* release = new ReplyRelease;
  return *release;
}

// Large answers the page asked to fetch: each text waits under a token of 128
// random bits for one read by the view that asked, for kFetchWindow at most.
// The reply itself is then a few bytes, and the text reaches the page in the
// scheme's small reads, between which frames are drawn; handed over whole, a
// 6.6 MB text took the main thread 80-260 ms under load and then reached the
// page as one message, with no frame drawn meanwhile. Main thread only.
constexpr std::string_view kFetchPath = "/.reply/";
constexpr guint kFetchWindow = 60;  // seconds

struct FetchedReply {
  WebKitWebView* view;  // compared, never used: it may be gone
  bridge::AppState* app;
  std::string text;
  guint expiry;
};

std::unordered_map<std::string, FetchedReply>& fetched_replies() {
  static std::unordered_map<std::string, FetchedReply> table;
  return table;
}

// The text goes to the release run, freed off the main thread.
void drop_fetched(std::unordered_map<std::string, FetchedReply>::iterator at) {
  bridge::AppState& app = *at->second.app;
  std::string text = std::move(at->second.text);
  fetched_replies().erase(at);
  reply_release().add(app, std::move(text));
}

// The path the page fetches the text from, or nothing when no token could be made.
std::optional<std::string> offer_for_fetch(WebKitWebView* view, bridge::AppState& app, std::string& text) {
  std::optional<std::string> token;
  try {
    token = uuid::random_hex(16);
  } catch (const Error&) {
    return std::nullopt;
  }
  auto* key = new std::string(*token);
  guint expiry = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kFetchWindow,
      [](gpointer data) -> gboolean {
        auto at = fetched_replies().find(*static_cast<std::string*>(data));
        if (at != fetched_replies().end()) {
          at->second.expiry = 0;
          drop_fetched(at);
        }
        return G_SOURCE_REMOVE;
      },
      key, [](gpointer data) { delete static_cast<std::string*>(data); });
  fetched_replies().emplace(*token, FetchedReply{view, &app, std::move(text), expiry});
  return std::string(kFetchPath) + *token;
}

struct BridgeData {
  DesktopShell* shell;
  std::string label;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bridge = static_cast<BridgeData*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Json message;
  if (char* text = jsc_value_to_json(value, 0)) {
    try {
      message = json::parse_strict(text);
    } catch (const json::ParseError&) {
      // answered as an invalid message below
    }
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
  WebKitWebView* asker = nullptr;
  for (const auto& entry : views()) {
    if (entry.label == bridge->label) asker = entry.view;
  }
  const char* uri = asker ? webkit_web_view_get_uri(asker) : nullptr;
  invocation.local_origin = uri && is_local_url(uri);
  // The page's client asks for a large answer as a path to fetch; a post
  // without the flag is answered with the text itself, whatever its size.
  const bool fetch = invocation.local_origin && asker && message.contains("fetch") && message["fetch"] == true;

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
  bridge::AppState& app = *bridge->shell->app;
  shell::dispatch_command(app, std::move(invocation), [pending, &app, fetch, asker](bridge::Reply reply) {
    std::string text = reply_text(std::move(reply));
    if (text.size() <= kLargeReply && db::heap_in_use() > kFullCaches) reply_release().caches_full(app);
    // After a large reply the freed memory goes back to the system once the
    // text, the last of it, is freed too: the tree's alone leaves the text's
    // megabytes held by the allocator.
    run_on_main([pending, &app, fetch, asker, text = std::move(text)]() mutable {
      if (fetch && text.size() > kLargeReply) {
        if (auto path = offer_for_fetch(asker, app, text)) {
          pending->send_text(dump(Json{{"fetch", *path}}));
          return;
        }
      }
      pending->send_text(text);
      if (text.size() > kLargeReply) reply_release().add(app, std::move(text));
    });
  });
  return TRUE;
}

}  // namespace

std::string reply_text(bridge::Reply reply) { return dump(wrap(std::move(reply))); }

bool is_fetched_reply_path(std::string_view path) { return path.starts_with(kFetchPath); }

GBytes* take_fetched_reply(WebKitWebView* view, std::string_view path) {
  auto& table = fetched_replies();
  auto at = table.find(std::string(path.substr(std::min(path.size(), kFetchPath.size()))));
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  // Another view's request, or a page not of the front end, leaves the text
  // to the view that asked.
  if (!is_fetched_reply_path(path) || at == table.end() || at->second.view != view || !page || !is_local_url(page))
    return nullptr;
  if (at->second.expiry) g_source_remove(at->second.expiry);
  struct Held {
    bridge::AppState* app;
    std::string text;
  };
  auto* held = new Held{at->second.app, std::move(at->second.text)};
  table.erase(at);
  return g_bytes_new_with_free_func(
      held->text.data(), held->text.size(),
      [](gpointer data) {
        std::unique_ptr<Held> done(static_cast<Held*>(data));
        reply_release().add(*done->app, std::move(done->text));
      },
      held);
}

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
                     auto& table = fetched_replies();
                     for (auto at = table.begin(); at != table.end();) {
                       auto next = std::next(at);
                       if (GTK_WIDGET(at->second.view) == widget) {
                         if (at->second.expiry) g_source_remove(at->second.expiry);
                         drop_fetched(at);
                       }
                       at = next;
                     }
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

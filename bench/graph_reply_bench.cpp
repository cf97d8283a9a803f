// graph_reply_bench: where the round trip of `get_all_links` goes, on an
// indexed library.
//
// In this process, on a copy of an indexed database, median of N runs each:
//   read     db::queries::each_link_graph_part alone (rows counted, nothing kept)
//   command  the command through dispatch_command: the read and the answer's tree
//   text     the bridge's reply text of that answer (gtk::reply_text), and the
//            answer dumped with every non-ASCII character escaped and with UTF-8 kept
//   free     the tree dropped
// Then in a web view made as the program makes it (gtk::create_web_view, the
// bridge attached to an AppState on that database), a page times, N times each:
//   bridge   postMessage of get_all_links through the real bridge until the
//            promise holds the text, the page's JSON.parse of it, and its
//            hand-over to a worker that parses it (as the graph's worker does)
//   escaped / bytes / utf8  the same with a second channel that answers at
//            once with a prepared text: the transport alone of the escaped
//            text made as a C string (as the bridge did) or from bytes (as it
//            does now), and of the UTF-8 text
//
//   cp -a DATA /tmp/graph-reply-data   # a data folder whose quillora.db is indexed
//   xvfb-run -a dbus-run-session -- build/release/bench/graph_reply_bench /tmp/graph-reply-data [runs]
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bridge/assets.h"
#include "gtk/bridge.h"
#include "gtk/desktop_shell.h"
#include "gtk/web_view.h"
#include "shell/app_context.h"
#include "db/note_links.h"

namespace {

namespace fs = std::filesystem;
using quillora::Json;
using namespace quillora;

constexpr const char* kChannel = "graphbench";

// The prepared answers of the second channel, by name: "escaped" and "utf8"
// made as C strings (as the bridge did), "bytes" the escaped text made from
// bytes (as the bridge does now).
std::map<std::string, std::string> prepared;
// Main-thread time to hand each prepared text over, and of it making the string value.
std::map<std::string, std::vector<double>> send_ms, make_ms;

gboolean answer_prepared(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* name = jsc_value_to_string(value);
  const std::string way = name;
  g_free(name);
  const std::string& text = prepared[way == "bytes" ? "escaped" : way];
  const auto t = bench::Clock::now();
  JSCValue* string = nullptr;
  if (way == "bytes") {
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    string = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bytes);
    g_bytes_unref(bytes);
  } else {
    string = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  }
  make_ms[way].push_back(bench::seconds_since(t) * 1000);
  webkit_script_message_reply_return_value(reply, string);
  send_ms[way].push_back(bench::seconds_since(t) * 1000);
  g_object_unref(string);
  return TRUE;
}

// The page's side: each way N times, the figures as JSON.
const char* const kPageScript = R"JS(
const post = (way) => way === 'bridge'
  ? window.webkit.messageHandlers.quillora.postMessage({ cmd: 'get_all_links', payload: {} })
  : window.webkit.messageHandlers.graphbench.postMessage(way);
const source = "onmessage = (e) => { const t = performance.now(); const v = JSON.parse(e.data);"
  + " postMessage({ parse: performance.now() - t, edges: v.ok.edges.length }); };";
let worker = null;
try { worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' }))); } catch (e) {}
const inWorker = (text) => new Promise((resolve) => {
  if (!worker) return resolve(null);
  const t = performance.now();
  worker.onmessage = (e) => resolve({ total: performance.now() - t, parse: e.data.parse, edges: e.data.edges });
  worker.postMessage(text);
});
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const out = {};
for (const way of ['bridge', 'escaped', 'bytes', 'utf8']) {
  const trip = [], parse = [], handed = [], workerParse = [];
  let length = 0, edges = 0, nodes = 0;
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const text = await post(way);
    const t1 = performance.now();
    const value = JSON.parse(text);
    const t2 = performance.now();
    trip.push(t1 - t0); parse.push(t2 - t1);
    length = text.length; edges = value.ok.edges.length; nodes = value.ok.nodes.length;
    const w = await inWorker(text);
    if (w) { handed.push(w.total - w.parse); workerParse.push(w.parse); }
    await new Promise((r) => setTimeout(r, 200));
  }
  out[way] = { trip: median(trip), parse: median(parse), handed: handed.length ? median(handed) : null,
               workerParse: workerParse.length ? median(workerParse) : null, length, edges, nodes };
}
return out;
)JS";

bool pump_until(const std::function<bool()>& done, double limit_s) {
  const auto start = bench::Clock::now();
  while (!done()) {
    if (bench::seconds_since(start) > limit_s) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

int non_ascii_code_points(const std::string& text) {
  int n = 0;
  for (unsigned char c : text) n += c >= 0xC0;  // lead bytes
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: graph_reply_bench DATA_DIR [runs]\n");
    return 2;
  }
  const fs::path data = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  std::printf("load before: %s\n", bench::load_average().c_str());

  std::atomic<bool> unlocked{false};
  const fs::path notes = fs::temp_directory_path() / ("graph-reply-notes-" + std::to_string(getpid()));
  auto app = bench::open_app(data, notes, unlocked);

  std::vector<double> read_ms, command_ms, text_ms, escaped_ms, utf8_ms, free_ms, trim_ms;
  std::size_t edges = 0, nodes = 0;
  std::string bridge_text, escaped, utf8;
  for (int i = 0; i < runs; ++i) {
    read_ms.push_back(1000 * bench::seconds([&] {
      auto& cell = *app->db->writer;
      std::lock_guard lock(cell.mutex);
      edges = nodes = 0;
      db::queries::each_link_graph_part(
          *cell.connection, [&](std::string_view, std::string_view) { ++edges; },
          [&](std::string_view, std::string_view, std::string_view) { ++nodes; });
    }));
    bridge::Reply reply;
    command_ms.push_back(1000 * bench::seconds([&] { reply = bench::call_command(*app, "get_all_links", Json::object()); }));
    if (!std::holds_alternative<Json>(reply)) {
      std::fprintf(stderr, "get_all_links failed: %s\n", std::get<std::string>(reply).c_str());
      return 1;
    }
    const Json wrapped = Json{{"ok", std::get<Json>(reply)}};
    escaped_ms.push_back(1000 * bench::seconds([&] { escaped = wrapped.dump(-1, ' ', true, Json::error_handler_t::replace); }));
    utf8_ms.push_back(1000 * bench::seconds([&] { utf8 = wrapped.dump(-1, ' ', false, Json::error_handler_t::replace); }));
    text_ms.push_back(1000 * bench::seconds([&] { bridge_text = gtk::reply_text(std::move(reply)); }));
    {
      bridge::Reply again = bench::call_command(*app, "get_all_links", Json::object());
      free_ms.push_back(1000 * bench::seconds([&] { again = Json(); }));
      trim_ms.push_back(1000 * bench::seconds([] { malloc_trim(0); }));
    }
  }
  std::printf("answer: %zu edges, %zu nodes; %d non-ASCII characters\n", edges, nodes, non_ascii_code_points(utf8));
  std::printf("read (each_link_graph_part alone)        median %8.1f ms\n", bench::median(read_ms));
  std::printf("command (read and tree, dispatched)      median %8.1f ms\n", bench::median(command_ms));
  std::printf("reply text, the bridge's (%9zu bytes) median %8.1f ms\n", bridge_text.size(), bench::median(text_ms));
  std::printf("text, non-ASCII escaped  (%9zu bytes) median %8.1f ms\n", escaped.size(), bench::median(escaped_ms));
  std::printf("text, UTF-8 kept         (%9zu bytes) median %8.1f ms\n", utf8.size(), bench::median(utf8_ms));
  std::printf("tree freed                               median %8.1f ms\n", bench::median(free_ms));
  std::printf("malloc_trim(0) after it                  median %8.1f ms\n", bench::median(trim_ms));
  std::printf("bridge's text is %s\n", bridge_text == escaped ? "the escaped one" : bridge_text == utf8 ? "the UTF-8 one" : "neither");
  std::fflush(stdout);

  // The web view, as the program makes it, on the same AppState.
  gtk_init(nullptr, nullptr);
  const auto context = app_context::build_app_context(assets::embedded_assets());
  gtk::DesktopShell shell;
  shell.context = &context;
  shell.app = app.get();
  gtk::set_main_loop_alive(true);
  WebKitWebView* view = gtk::create_web_view(shell, app_context::main_window(context));
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(content, "script-message-with-reply-received::graphbench", G_CALLBACK(answer_prepared), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  prepared["escaped"] = escaped;
  prepared["utf8"] = utf8;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<!doctype html><html><body><p>graph reply</p></body></html>",
                            gtk::page_url("graph-reply.html").c_str());
  if (!pump_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }, 60)) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }

  struct Result {
    bool done = false;
    std::string json;
  } result;
  GVariant* args = g_variant_new_parsed("{'runs': <%i>}", runs);
  webkit_web_view_call_async_javascript_function(
      view, kPageScript, -1, args, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          out->json = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        } else {
          out->json = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        out->done = true;
      },
      &result);
  if (!pump_until([&] { return result.done; }, 600)) {
    std::fprintf(stderr, "the page did not answer\n");
    return 1;
  }
  if (result.json.starts_with("error")) {
    std::fprintf(stderr, "%s\n", result.json.c_str());
    return 1;
  }
  const Json page = Json::parse(result.json);
  auto ms = [](const Json& v) { return v.is_number() ? v.get<double>() : -1.0; };
  for (const char* way : {"bridge", "escaped", "bytes", "utf8"}) {
    const Json& w = page[way];
    std::printf("page, %-7s: %7.0f characters, %zu edges, %zu nodes; trip %6.1f ms, parse %6.1f ms, "
                "to the worker %6.1f ms, parse there %6.1f ms\n",
                way, ms(w["length"]), w["edges"].get<std::size_t>(), w["nodes"].get<std::size_t>(), ms(w["trip"]),
                ms(w["parse"]), ms(w["handed"]), ms(w["workerParse"]));
  }
  for (const char* way : {"escaped", "bytes", "utf8"})
    std::printf("main thread, prepared %-7s text to the page: median %6.1f ms, of which the string value %6.1f ms\n", way,
                bench::median(send_ms[way]), bench::median(make_ms[way]));
  std::printf("load after: %s\n", bench::load_average().c_str());
  gtk::set_main_loop_alive(false);
  gtk_widget_destroy(window);
  std::error_code ec;
  fs::remove_all(notes, ec);
  return 0;
}

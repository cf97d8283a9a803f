// webview_floor: what a bare web view costs in memory, the floor under the
// desktop program's window figures.
//
// One window of the main window's size with one web view made as the
// program makes its view (gtk/web_view.cpp: the default web context, the same
// settings, a user content manager with the bridge's reply channel, the
// window's background colour), loading one of:
//   blank   about:blank
//   text    a small page of text served from memory through a custom scheme
//   canvas  the text page with a 2,000 x 1,200 canvas drawn once
// with hardware acceleration at WebKit's default, composited ("shipped"), or
// turned off ("never", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, as the
// program makes its view). After the
// load and a settling time, it prints the PSS (/proc/PID/smaps_rollup) of
// this process and of each process below it (the web and network processes),
// and their total.
//
//   xvfb-run -a dbus-run-session -- build/release/bench/webview_floor [--runs N] [--settle S]
// runs every page with both policies, each in a fresh process, N times
// (default 3); `--page P --acceleration A` runs one case in this process.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "bridge/assets.h"
#include "gtk/desktop_shell.h"
#include "shell/app_context.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScheme = "floor-bench";

const char* const kText =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title>"
    "<style>body{font-family:sans-serif;margin:24px;line-height:1.6}</style></head><body>"
    "<h1>明月几时有</h1>"
    "<p>明月几时有？把酒问青天。不知天上宫阙，今夕是何年。我欲乘风归去，又恐琼楼玉宇，高处不胜寒。"
    "起舞弄清影，何似在人间。</p>"
    "<p>The quick brown fox jumps over the lazy dog. A note of a few lines, a heading and two paragraphs: "
    "the least a page of the program shows.</p>";

const char* const kCanvas =
    "<canvas id=\"c\" width=\"2000\" height=\"1200\"></canvas><script>"
    "const g = document.getElementById('c').getContext('2d');"
    "g.fillStyle = '#f7f8fc'; g.fillRect(0, 0, 2000, 1200);"
    "g.strokeStyle = 'rgba(80,100,160,0.45)';"
    "for (let i = 0; i < 2000; i++) { g.beginPath(); g.moveTo((i * 37) % 2000, (i * 91) % 1200);"
    " g.lineTo((i * 53) % 2000, (i * 29) % 1200); g.stroke(); }"
    "g.fillStyle = '#4f6bed';"
    "for (let i = 0; i < 5000; i++) g.fillRect((i * 71) % 2000, (i * 113) % 1200, 3, 3);"
    "</script>";

std::string page_body(std::string_view page) {
  std::string html = kText;
  if (page == "canvas") html += kCanvas;
  return html + "</body></html>";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string page = webkit_uri_scheme_request_get_path(request);
  auto* body = new std::string(page_body(page == "/canvas" ? "canvas" : "text"));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), "text/html");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

struct Pss {
  double total_mib = 0;
  double anon_mib = 0;
};

Pss pss_of(int pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  return {quillora::bench::proc_field_mib(file, "Pss:"), quillora::bench::proc_field_mib(file, "Pss_Anon:")};
}

std::string comm_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Every process below pid, found through the parent field of /proc/*/stat.
std::vector<int> descendants(int pid) {
  std::multimap<int, int> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2)
      children.emplace(parent, std::stoi(name));
  }
  std::vector<int> out;
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

struct Case {
  std::string page = "blank";
  std::string acceleration = "shipped";
  double settle_s = 5;
};

const char* policy_name(WebKitHardwareAccelerationPolicy policy) {
  switch (policy) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS: return "always";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER: return "never";
    default: return "on demand";
  }
}

// One case in this process: the window, the load, the wait, the figures.
int run_case(const Case& c) {
  using namespace quillora;
  gtk_init(nullptr, nullptr);
  const auto context = app_context::build_app_context(assets::embedded_assets());
  const auto& settings = app_context::main_window(context);

  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web_context, std::string(kScheme).c_str(), serve, nullptr, nullptr);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(web_settings, settings.javascript_enabled);
  webkit_settings_set_enable_developer_extras(web_settings, settings.devtools);
  webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
  if (c.acceleration == "never")
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const char* policy = policy_name(webkit_settings_get_hardware_acceleration_policy(web_settings));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(gtk::kBridgeChannel).c_str(),
                                                                         nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", web_settings,
                                            "user-content-manager", content, nullptr));
  g_object_unref(web_settings);
  g_object_unref(content);
  const auto& bg = settings.background_color;
  GdkRGBA background{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
  webkit_web_view_set_background_color(view, &background);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.inner_size.width),
                              static_cast<int>(settings.inner_size.height));
  gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                   }),
                   &loaded);
  const std::string uri = c.page == "blank" ? "about:blank" : std::string(kScheme) + "://bench/" + c.page;
  webkit_web_view_load_uri(view, uri.c_str());
  const auto start = bench::Clock::now();
  while (!loaded && bench::seconds_since(start) < 60) g_main_context_iteration(nullptr, TRUE);
  if (!loaded) {
    std::fprintf(stderr, "%s did not load\n", uri.c_str());
    return 1;
  }
  const double load_ms = bench::seconds_since(start) * 1000;
  const auto settled = bench::Clock::now();
  while (bench::seconds_since(settled) < c.settle_s) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_usleep(20'000);
  }

  const Pss self = pss_of(getpid());
  double total = self.total_mib;
  std::string parts = "program " + std::to_string(static_cast<int>(self.total_mib + 0.5)) + " (anon " +
                      std::to_string(static_cast<int>(self.anon_mib + 0.5)) + ")";
  for (int pid : descendants(getpid())) {
    const Pss p = pss_of(pid);
    total += p.total_mib;
    parts += ", " + comm_of(pid) + " " + std::to_string(static_cast<int>(p.total_mib + 0.5)) + " (anon " +
             std::to_string(static_cast<int>(p.anon_mib + 0.5)) + ")";
  }
  std::printf("%-6s %-8s (policy %s): total %.0f MiB: %s; loaded in %.0f ms; load %s\n", c.page.c_str(),
              c.acceleration.c_str(), policy, total, parts.c_str(), load_ms, bench::load_average().c_str());
  std::fflush(stdout);
  gtk_widget_destroy(window);
  return 0;
}

// Runs one case in a fresh process of this program and waits for it and the
// processes it started.
int run_child(const Case& c) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string settle = std::to_string(c.settle_s);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self.c_str(), self.c_str(), "--page", c.page.c_str(), "--acceleration", c.acceleration.c_str(), "--settle",
          settle.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  g_usleep(1'000'000);  // the web and network processes end with their parent
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Case one;
  bool single = false;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--page") one.page = argv[i + 1], single = true;
    else if (flag == "--acceleration") one.acceleration = argv[i + 1], single = true;
    else if (flag == "--settle") one.settle_s = std::atof(argv[i + 1]);
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (single) return run_case(one);
  int failed = 0;
  for (int run = 0; run < runs; ++run) {
    for (const char* page : {"blank", "text", "canvas"}) {
      for (const char* acceleration : {"shipped", "never"}) {
        Case c = one;
        c.page = page;
        c.acceleration = acceleration;
        failed += run_child(c) != 0;
      }
    }
  }
  return failed == 0 ? 0 : 1;
}

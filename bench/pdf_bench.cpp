// pdf_bench: the PDF export of a three-page A4 note against its floor.
//
// A: `render_note_pdf` through dispatch_command on a worker thread, with the
// desktop layer's real offscreen view installed, while this thread serves the
// GTK main loop (as the desktop program does).
// B: the floor: the same note as one HTML document (the request's style sheet
// with the export font embedded, and its body), loaded into a fresh offscreen
// web view in a fresh ephemeral context, its fonts awaited, and printed with
// a bare WebKitPrintOperation to a PDF file with the same paper and margins.
//
// The runs alternate A, B after one warm-up of each; every run waits until
// the web content processes of the previous one have exited. A sampler thread
// follows this process's WebKit children in /proc (VmHWM, VmRSS).
//
// Run under `xvfb-run -a dbus-run-session -- build/release/bench/pdf_bench [runs [folder]]`;
// a folder keeps the warm-up's two PDFs (render.pdf, floor.pdf).
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <iterator>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "export/pdf_export.h"
#include "export/pdf_request.h"
#include "core/base64.h"
#include "gtk/desktop_shell.h"
#include "gtk/pdf_view.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::Json;
using quillora::bench::Clock;
using quillora::exports::pdf::PdfRenderRequest;

// The font source is a placeholder. The payload for A carries it as it stands, while main passes
// the request through embed_export_font before B's document is built. The family name must stay
// equal to the one floor_once asks document.fonts.check for. The break-before rule at the end is
// what starts pages two and three.
const char* kCss =
    "@font-face{font-family:\"Quil PDF Sans\";src:url(__QUILLORA_PDF_FONT_DATA_URL__) format(\"woff2\")}"
    "body{font-family:\"Quil PDF Sans\";font-size:11pt;line-height:1.6;margin:0;color:#222}"
    "h1{font-size:20pt;margin:0 0 12pt}h2{font-size:14pt;margin:16pt 0 8pt}"
    "p{margin:0 0 8pt;text-align:justify}li{margin:0 0 4pt}"
    "table{border-collapse:collapse;width:100%;margin:8pt 0}td,th{border:1px solid #999;padding:3pt 6pt}"
    "blockquote{margin:8pt 0;padding:4pt 12pt;border-left:3pt solid #bbb;background:#f4f4f4}"
    "section.page{break-before:page}";

// One page of mixed text: a heading, paragraphs in Chinese and English, a
// list, a quotation and a small table. Each fills about two thirds of an A4
// page at 18 mm margins, so the note has exactly three pages.
std::string page_html(int n) {
  std::string html;
  // The label covers n from 1 to 3, and any other value would read as the third part. For n = 2
  // the heading is "第二部分 · Part 2".
  html += "<h2>第" + std::string(n == 1 ? "一" : n == 2 ? "二" : "三") + "部分 · Part " + std::to_string(n) + "</h2>";
  html +=
      "<p>项目例会于周三上午在三楼会议室举行。会议回顾了上一季度的进展：数据同步模块已经完成重构，"
      "冲突处理改为按段落合并，离线编辑在重新联网后能够自动补传；全文检索加入了中文单字索引，"
      "常见查询的响应时间从六十多毫秒降到五毫秒以内。与会者一致认为，下一阶段的重点是导出与打印。</p>";
  html +=
      "<p>The team reviewed the export pipeline in detail. A note is laid out in a hidden view, its images are "
      "decoded and scaled to the page, wide tables get a repeated header row, and the result is printed to a "
      "PDF file with the chosen paper, margins and page numbers. Nothing leaves the machine: fonts are embedded "
      "from the program itself and remote resources are never fetched.</p>";
  html +=
      "<ul><li>导出字体：内置的中西文字体，保证在没有安装字体的电脑上也能正确显示。</li>"
      "<li>Page setup: A4 or A5, portrait or landscape, margins between 12 and 30 mm.</li>"
      "<li>长图处理：整图缩放或分段跨页，由用户在导出对话框中选择。</li>"
      "<li>Warnings for missing images and very wide tables are shown after the export.</li></ul>";
  html +=
      "<blockquote>“好的工具应当让人忘记它的存在。” — notes from the design review, 春季版本规划。</blockquote>";
  // The first owner's name in this table is one of the strings describe_pdf searches for, so
  // changing it here means changing it there too.
  html +=
      "<table><thead><tr><th>任务 Task</th><th>负责人 Owner</th><th>状态 Status</th></tr></thead><tbody>"
      "<tr><td>排版脚本 Layout script</td><td>王小明</td><td>完成 Done</td></tr>"
      "<tr><td>字体嵌入 Font embedding</td><td>Li Na</td><td>完成 Done</td></tr>"
      "<tr><td>打印设置 Print settings</td><td>陈静</td><td>进行中 In progress</td></tr>"
      "<tr><td>性能测试 Benchmark</td><td>Zhang Wei</td><td>计划 Planned</td></tr></tbody></table>";
  html +=
      "<p>会后整理的待办事项将同步到共享笔记本中，请各位在周五之前确认各自的部分，并在评论中注明预计完成时间。"
      "如有阻塞问题，请直接在笔记中标注，以便下次例会优先讨论。</p>";
  html +=
      "<p>Action items from this meeting will be shared in the team notebook. Please confirm your part by "
      "Friday and add an estimated date in the comments; blocking issues should be marked in the note so that "
      "they come first at the next meeting.</p>";
  return html;
}

// The first page stands outside a section, so exactly two forced breaks divide the note into three
// pages. describe_pdf looks for both halves of the title.
std::string note_html() {
  std::string html = "<h1>季度项目例会纪要 · Quarterly Meeting Notes</h1>" + page_html(1);
  for (int n = 2; n <= 3; ++n) html += "<section class=\"page\">" + page_html(n) + "</section>";
  return html;
}

// A's payload and B's document and page setup are both derived from this one request, which keeps
// the two sides comparable. Fields not set here keep the defaults of PdfRenderRequest.
PdfRenderRequest note_request() {
  PdfRenderRequest r;
  r.html = note_html();
  r.css = kCss;
  r.margin_mm = 18;
  r.page_numbers = true;
  r.long_images = "fit";
  return r;
}

// Paper and vertical margin are written as constants and not read from r, whereas B gets its page
// from print_page_setup(r). A change of either has to be made in both places, or A and B would
// print different pages.
Json request_payload(const PdfRenderRequest& r) {
  return Json{{"request",
               {{"html", r.html},
                {"css", r.css},
                {"landscape", r.landscape},
                {"paper", "a4"},
                {"cover", r.cover},
                {"marginMm", r.margin_mm},
                {"verticalMarginMm", nullptr},
                {"pageNumbers", r.page_numbers},
                {"longImages", r.long_images}}}};
}

// What a poppler tool prints for `pdf`, through a file beside it.
std::string tool_output(const std::string& tool, const fs::path& pdf, const std::string& tail = "") {
  // For render.pdf and pdfinfo this is render.pdf.pdfinfo.txt in the same folder, so it goes away
  // with the work folder.
  const fs::path out = pdf.string() + "." + tool + ".txt";
  // The tail is added unquoted after the path: " -" makes pdftotext write to standard output,
  // which the redirection then catches. Error output goes into the same file, so a tool that is
  // not installed leaves its message there, and describe_pdf reports "?" and MISSING instead of
  // stopping the run.
  quillora::bench::run_command({"/bin/sh", "-c",
                                tool + " " + quillora::bench::quoted(pdf.string()) + tail + " > " +
                                    quillora::bench::quoted(out.string()) + " 2>&1"});
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value of one "Name:   value" line of pdfinfo.
std::string info_field(const std::string& info, const std::string& name) {
  // The colon is part of the search, so a name matches only where it ends the label. In "Pages:
  // 3" followed by a newline, the match is at 0, the search for a non-blank starts at 6 and finds
  // 9, the newline is at 10, and the result is "3".
  const std::size_t at = info.find(name + ":");
  if (at == std::string::npos) return "?";
  const std::size_t start = info.find_first_not_of(' ', at + name.size() + 1);
  // On a last line without a newline, find gives npos and substr cuts the oversized count down to
  // the end of the text.
  return info.substr(start, info.find('\n', start) - start);
}

// Pages and page size of a PDF, and whether its text holds both scripts.
std::string describe_pdf(const fs::path& pdf) {
  const std::string info = tool_output("pdfinfo", pdf);
  const std::string text = tool_output("pdftotext", pdf, " -");
  // All three strings must be present: the Latin and the Chinese half of the title, and a Chinese
  // name from the table.
  const bool texts = text.find("Quarterly Meeting Notes") != std::string::npos &&
                     text.find("季度项目例会纪要") != std::string::npos && text.find("王小明") != std::string::npos;
  return "pages " + info_field(info, "Pages") + ", page size " + info_field(info, "Page size") +
         ", CJK and Latin text " + (texts ? "found" : "MISSING");
}

// ---- the WebKit children of this process --------------------------------

struct ProcessFigures {
  double peak_mib = 0;  // VmHWM, the highest seen
  double last_mib = 0;  // VmRSS, the last seen
};

// A kB field of /proc/<pid>/status in MiB, or nothing when it is gone.
std::optional<double> proc_status_mib(int pid, const std::string& field) {
  // If the process is gone the file does not open, the loop body never runs and the result is
  // empty. For a line such as "VmRSS:   204800 kB", stod skips the blanks and stops before the
  // unit, giving 204800 / 1024 = 200 MiB.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  // A process that has exited but is not yet reaped still has a status file, but one without the
  // memory fields, so it ends here as well.
  return std::nullopt;
}

// The descendants of this process whose command name starts with `prefix`
// (names are cut at 15 characters: "WebKitWebProces", "WebKitNetworkPr").
std::vector<int> webkit_children(std::string_view prefix) {
  std::map<int, std::pair<int, std::string>> table;  // pid -> parent, name
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names in /proc are processes; this also keeps the stoi below from throwing.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name sits in parentheses and may itself hold blanks or parentheses, so it is
    // taken from the first "(" to the last ")". The state and the parent pid are then read after
    // that last one. A process that vanished meanwhile gives an empty line and is skipped.
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    table[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<int> found;
  std::set<int> family{static_cast<int>(::getpid())};
  // The table is in pid order, and a child can have a lower pid than its parent once pids wrap
  // around, so one pass is not enough. With this process at 500, its child at 900 and a grandchild
  // at 300, the first pass adds 900, the second adds 300 and the third adds nothing and ends the
  // loop. Descendants with other names join the family too, so WebKit processes started through a
  // helper are still found.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, row] : table)
      if (!family.contains(pid) && family.contains(row.first)) {
        family.insert(pid);
        grew = true;
        if (row.second.starts_with(prefix)) found.push_back(pid);
      }
  }
  return found;
}

// Samples the web content and network processes every 10 ms.
class ChildSampler {
 public:
  // The jthread passes its own stop token to the lambda, and its destructor requests the stop and
  // joins, so no explicit shutdown is needed.
  ChildSampler() : thread_([this](std::stop_token stop) { loop(stop); }) {}

  // Runs on the sampler thread and, through take, on the caller's thread. The /proc reads happen
  // outside the lock, which covers only the update of the maps.
  void sample() {
    for (auto& [kind, prefix] : {std::pair{0, "WebKitWebProces"}, std::pair{1, "WebKitNetworkPr"}})
      for (int pid : webkit_children(prefix)) {
        const auto peak = proc_status_mib(pid, "VmHWM:");
        const auto rss = proc_status_mib(pid, "VmRSS:");
        // The process ended between the listing and the reads. Its entry, if there is one, keeps
        // the figures of the last complete sample.
        if (!peak || !rss) continue;
        std::lock_guard lock(mutex_);
        auto& f = (kind == 0 ? web_ : network_)[pid];
        f.peak_mib = std::max(f.peak_mib, *peak);
        f.last_mib = *rss;
      }
  }

  // The figures gathered since the last take, by process.
  std::pair<std::map<int, ProcessFigures>, std::map<int, ProcessFigures>> take() {
    // One more sample, so that processes still alive are up to date. It has to come before the
    // lock below, because sample takes the same non-recursive mutex.
    sample();
    std::lock_guard lock(mutex_);
    auto out = std::pair{std::move(web_), std::move(network_)};
    // A moved-from map is valid but its content is unspecified; clearing makes sure that the next
    // run starts with no entries.
    web_.clear();
    network_.clear();
    return out;
  }

 private:
  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      sample();
      std::this_thread::sleep_for(10ms);
    }
  }
  std::mutex mutex_;
  std::map<int, ProcessFigures> web_, network_;
  // Declared last on purpose: the thread starts only after the mutex and the maps exist, and is
  // joined before they are destroyed.
  std::jthread thread_;
};

// Serves the main loop until `done` holds or the limit passes.
bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The iterations do not block, so the time limit is checked even when no event arrives. The
  // short sleep keeps the loop from spinning, and is skipped once the condition holds so that it
  // adds nothing to a measured time. A condition that holds from the start returns true without
  // serving the loop.
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(200);
  }
  return true;
}

// Lets teardown work run until no web content process is left.
void settle() {
  // The processes can only go away while the main loop runs their teardown, hence the iteration
  // instead of a plain sleep. The result is not looked at: after 10 seconds the run goes on.
  iterate_until([] { return webkit_children("WebKitWebProces").empty(); }, 10s);
  // Handles up to 50 rounds of events still pending after the processes are gone, without blocking
  // when there are none.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
}

// ---- A: the command -------------------------------------------------------

// Timestamps of the view calls of one render, from the seam.
struct SeamTimes {
  // Taken for every access: the command works on a worker thread while render_once resets and
  // reads these fields on the main thread.
  std::mutex mutex;
  Clock::time_point created, layout_sent, layout_ready, print_called, print_done;
  int evaluations = 0;
};

// The real host, with the moments of its calls and answers noted.
quillora::bridge::PdfViewHost timed_host(std::shared_ptr<SeamTimes> times) {
  quillora::bridge::PdfViewHost real = quillora::gtk::make_pdf_view_host();
  // Starts as a full copy, so that members not wrapped below go straight to the real host. Each
  // wrapper holds its own copy of the real host and a share of the times, and so does not depend
  // on this function's locals.
  quillora::bridge::PdfViewHost host = real;
  host.create = [real, times](const std::string& label, int w, int h) {
    auto id = real.create(label, w, h);
    std::lock_guard lock(times->mutex);
    // Noted after the real call has returned, so the first phase includes making the view.
    times->created = Clock::now();
    return id;
  };
  host.evaluate = [real, times](quillora::bridge::PdfViewId id, const std::string& script,
                                quillora::bridge::PdfEvalReply reply) {
    {
      std::lock_guard lock(times->mutex);
      ++times->evaluations;
    }
    real.evaluate(id, script, [times, reply = std::move(reply)](std::optional<std::string> value) {
      // The pattern contains backslashes: it matches JSON text that is itself encoded as a string
      // inside the answer, \"ready\":true. Answers without it are polls that came too early; they
      // count as evaluations but leave the time alone.
      if (value && value->find("\\\"ready\\\":true") != std::string::npos) {
        std::lock_guard lock(times->mutex);
        times->layout_ready = Clock::now();
      }
      // Passed on after the lock is released, so whatever the command does in its reply, including
      // another call into this host, cannot deadlock on the mutex.
      reply(std::move(value));
    });
  };
  host.run = [real, times](quillora::bridge::PdfViewId id, const std::string& script) {
    {
      std::lock_guard lock(times->mutex);
      // Noted before the script is handed over. Each call overwrites the time, so the last script
      // run in a render is the one that counts.
      times->layout_sent = Clock::now();
    }
    real.run(id, script);
  };
  host.print = [real, times](quillora::bridge::PdfViewId id, const quillora::bridge::PdfPageSetup& setup,
                             const fs::path& file, quillora::bridge::PdfPrintReply reply) {
    {
      std::lock_guard lock(times->mutex);
      times->print_called = Clock::now();
    }
    real.print(id, setup, file, [times, reply = std::move(reply)](quillora::bridge::PdfPrintOutcome outcome) {
      {
        std::lock_guard lock(times->mutex);
        // Noted before the answer is passed on, which puts everything the command does with the
        // finished file into the last phase.
        times->print_done = Clock::now();
      }
      reply(std::move(outcome));
    });
  };
  return host;
}

// When error is not empty the run failed, and only seconds is filled in besides it.
struct RenderRun {
  double seconds = 0;
  std::string error;
  std::string pdf;
  // Phases in ms: dispatch to view created, to layout script sent, to layout
  // seen ready, to print called, print itself, print answered to reply.
  std::array<double, 6> phases{};
  int evaluations = 0;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

RenderRun render_once(quillora::bridge::AppState& app, const Json& payload, const std::shared_ptr<SeamTimes>& times) {
  {
    std::lock_guard lock(times->mutex);
    // Only the counter needs a reset, since it adds up; the time points are overwritten as the
    // render passes each call.
    times->evaluations = 0;
  }
  std::atomic<bool> done{false};
  quillora::bridge::Reply reply;
  const auto start = Clock::now();
  // The callback refers to locals of this function, so the function must not return before the
  // reply has arrived; the wait below therefore has no time limit.
  quillora::shell::dispatch_command(app, {"render_note_pdf", payload, "main", true}, [&](quillora::bridge::Reply r) {
    reply = std::move(r);
    // Set only after the reply has been moved into place. The atomic store makes the reply visible
    // to the main thread, which reads it only once it has seen the flag.
    done.store(true);
    // The main thread waits in a blocking iteration and would not notice the flag by itself. A
    // wakeup sent just before it blocks is not lost: it makes the next iteration return at once.
    g_main_context_wakeup(nullptr);
  });
  while (!done.load()) g_main_context_iteration(nullptr, TRUE);
  const auto end = Clock::now();
  RenderRun run;
  run.seconds = std::chrono::duration<double>(end - start).count();
  // The reply holds either an error text or the JSON result.
  if (auto* error = std::get_if<std::string>(&reply)) {
    run.error = *error;
    return run;
  }
  const Json& value = std::get<Json>(reply);
  // Decoded after the end time was taken, so it does not count in the run. Data that is missing
  // throws, while data that cannot be decoded becomes an empty PDF.
  run.pdf = quillora::base64::decode(value.at("data").get<std::string>()).value_or("");
  std::lock_guard lock(times->mutex);
  // Each phase starts where the one before it ended, so the six add up to the whole run from start
  // to end.
  run.phases = {ms_between(start, times->created),           ms_between(times->created, times->layout_sent),
                ms_between(times->layout_sent, times->layout_ready), ms_between(times->layout_ready, times->print_called),
                ms_between(times->print_called, times->print_done),  ms_between(times->print_done, end)};
  run.evaluations = times->evaluations;
  return run;
}

// ---- B: the floor ---------------------------------------------------------

struct FloorJob {
  // Plain flags are enough, because the callbacks that set them run on this thread, from within
  // iterate_until.
  bool loaded = false;
  bool fonts = false;
  bool printed = false;
  std::string error;
};

// Loads the document in a fresh view, waits for its fonts and prints it;
// `phases` gets the ms to the page loaded, to the fonts ready and of the print.
double floor_once(const std::string& document, const quillora::bridge::PdfPageSetup& setup, const fs::path& file,
                  std::string& error, std::array<double, 3>& phases) {
  FloorJob job;
  // Taken before the context is made, so the floor also pays for starting a new web content
  // process.
  const auto start = Clock::now();
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  // Scripts in the document itself are ignored, but calls from this side still run because
  // JavaScript as such is enabled; the font check below depends on that.
  webkit_settings_set_enable_javascript_markup(settings, FALSE);
  // The style sheet gives quotations a background, which would otherwise be left out of the print.
  webkit_settings_set_print_backgrounds(settings, TRUE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 900);
  gtk_widget_set_size_request(GTK_WIDGET(view), 1000, 900);
  // The window now owns the view, so destroying the window is enough to release it.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<FloorJob*>(data)->loaded = true;
                   }),
                   &job);
  webkit_web_view_load_html(view, document.c_str(), nullptr);
  // The common way out on failure. The text is taken by value, as some callers pass job.error.
  // Callers of floor_once must test the error and not the returned 0.
  const auto finish = [&](std::string text) {
    error = std::move(text);
    gtk_widget_destroy(window);
    g_object_unref(context);
    return 0.0;
  };
  if (!iterate_until([&] { return job.loaded; }, 60s)) return finish("the page did not load");
  const auto loaded = Clock::now();

  // Awaiting fonts.ready keeps the print from starting with a fallback font; the check then tells
  // whether the export font is really usable at the body's size.
  webkit_web_view_call_async_javascript_function(
      view, "await document.fonts.ready; return document.fonts.check('11pt \"Quil PDF Sans\"');", -1, nullptr,
      nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* j = static_cast<FloorJob*>(data);
        GError* e = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &e);
        // Two kinds of failure meet here: a script error leaves no value and sets e, while a false
        // result leaves e null and gets the text about the font.
        if (!value || !jsc_value_to_boolean(value)) j->error = e ? e->message : "the export font did not load";
        if (value) g_object_unref(value);
        if (e) g_error_free(e);
        // Set on failure too, so that the wait ends at once and the error is reported instead of a
        // timeout after 60 seconds.
        j->fonts = true;
      },
      &job);
  if (!iterate_until([&] { return job.fonts; }, 60s) || !job.error.empty())
    return finish(job.error.empty() ? "the fonts did not load" : job.error);
  const auto fonts = Clock::now();

  const auto printer = quillora::gtk::pdf_printer_name();
  if (!printer) return finish("no PDF printer");
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  GtkPrintSettings* print_settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(print_settings, printer->c_str());
  // The output format and the URI turn the job for the PDF printer into a file at the given path,
  // without a dialog.
  gtk_print_settings_set(print_settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(print_settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  gtk_print_settings_set_scale(print_settings, 100);
  g_free(uri);
  GtkPageSetup* page = gtk_page_setup_new();
  // The paper is built from the millimetres of the shared setup instead of a named size, so it
  // follows whatever print_page_setup returns. The page setup copies it, which is why it can be
  // freed right after.
  GtkPaperSize* paper = gtk_paper_size_new_custom("bench", "bench", setup.width_mm, setup.height_mm, GTK_UNIT_MM);
  gtk_page_setup_set_paper_size(page, paper);
  gtk_paper_size_free(paper);
  gtk_page_setup_set_top_margin(page, setup.top_mm, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(page, setup.bottom_mm, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(page, setup.left_mm, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(page, setup.right_mm, GTK_UNIT_MM);
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(operation, print_settings);
  webkit_print_operation_set_page_setup(operation, page);
  // The operation holds its own references to the settings and the page setup.
  g_object_unref(print_settings);
  g_object_unref(page);
  // Records the message only. WebKit emits "finished" after "failed" as well, and that signal
  // alone ends the wait.
  g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* e, gpointer data) {
                     static_cast<FloorJob*>(data)->error = e ? e->message : "print failed";
                   }),
                   &job);
  g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer data) {
                     static_cast<FloorJob*>(data)->printed = true;
                   }),
                   &job);
  webkit_print_operation_print(operation);
  const bool printed = iterate_until([&] { return job.printed; }, 60s);
  // Taken before the window and the context are torn down, so teardown is not part of the floor's
  // time.
  const double took = quillora::bench::seconds_since(start);
  phases = {ms_between(start, loaded), ms_between(loaded, fonts), ms_between(fonts, Clock::now())};
  g_object_unref(operation);
  if (!printed || !job.error.empty()) return finish(job.error.empty() ? "the print did not finish" : job.error);
  gtk_widget_destroy(window);
  g_object_unref(context);
  return took;
}

// ---- figures --------------------------------------------------------------

struct Series {
  // One entry per measured run in each vector; the self figures come from this process, the others
  // from its WebKit children.
  std::vector<double> seconds, self_peak, self_rss, web_peak, web_last, network_peak, web_count;
  void add_children(const std::map<int, ProcessFigures>& web, const std::map<int, ProcessFigures>& network) {
    // Several processes of one kind are judged by the largest, not by their sum: web processes
    // with peaks of 180 and 210 MiB add 210 to web_peak and 2 to web_count. A run without any adds
    // zeros, which keeps the vectors equally long.
    double peak = 0, last = 0, net = 0;
    for (const auto& [pid, f] : web) {
      peak = std::max(peak, f.peak_mib);
      last = std::max(last, f.last_mib);
    }
    for (const auto& [pid, f] : network) net = std::max(net, f.peak_mib);
    web_peak.push_back(peak);
    web_last.push_back(last);
    network_peak.push_back(net);
    web_count.push_back(static_cast<double>(web.size()));
  }
};

double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Needs at least one run, since the minimum is read without a check for an empty vector. main
// guarantees this by raising the run count to at least 1 and printing only if no run failed.
void print_series(const char* name, const Series& s) {
  using quillora::bench::median;
  std::printf("%s: median %.3f s (min %.3f, max %.3f) over %zu runs\n", name, median(s.seconds),
              *std::min_element(s.seconds.begin(), s.seconds.end()), max_of(s.seconds), s.seconds.size());
  std::printf("  this process: peak RSS median %.1f MiB (max %.1f), RSS after the run median %.1f MiB\n",
              median(s.self_peak), max_of(s.self_peak), median(s.self_rss));
  std::printf("  web content process: peak RSS median %.1f MiB (max %.1f), last RSS seen median %.1f MiB, "
              "%.0f process(es) a run\n",
              median(s.web_peak), max_of(s.web_peak), median(s.web_last), median(s.web_count));
  std::printf("  network process: peak RSS median %.1f MiB\n", median(s.network_peak));
}

// The median of each phase over the runs.
template <std::size_t N>
void print_phases(const char* name, const std::array<const char*, N>& names,
                  const std::vector<std::array<double, N>>& rows) {
  // N is deduced from the rows, not from the braced list of names. Too many names do not compile,
  // but too few do and leave null pointers to be printed, so both must be changed together.
  std::printf("  %s phases (median ms):", name);
  for (std::size_t p = 0; p < N; ++p) {
    std::vector<double> column;
    for (const auto& row : rows) column.push_back(row[p]);
    std::printf("%s %s %.1f", p ? ";" : "", names[p], quillora::bench::median(column));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number counts as 0 and is raised to one run, as are negative values.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // The folder has to exist already; it is only copied into.
  const std::optional<fs::path> keep = argc > 2 ? std::optional<fs::path>(argv[2]) : std::nullopt;
  const fs::path base = fs::temp_directory_path() / ("quillora-pdf-bench-" + std::to_string(::getpid()));
  fs::create_directories(base / "data");
  ::setenv("XDG_DATA_HOME", (base / "xdg").c_str(), 1);

  gtk_init(&argc, &argv);
  // Makes this thread the owner of the default context. Without an owner, g_main_context_invoke
  // called on a worker thread could acquire the context and run its function there, while GTK and
  // WebKit must be used from this thread.
  g_main_context_acquire(g_main_context_default());
  quillora::gtk::set_main_loop_alive(true);

  // The app keeps a pointer to this flag, so it is declared outside the block and outlives the
  // app.
  const std::atomic<bool> unlocked{false};
  int status = 0;
  {
    quillora::bridge::AppState app(base / "data", base / "data" / "quillora.db");
    app.app_locked_flag.store(&unlocked);
    auto times = std::make_shared<SeamTimes>();
    quillora::exports::install_pdf_view(app, timed_host(times));

    const PdfRenderRequest request = note_request();
    const Json payload = request_payload(request);
    // Done once before the runs, so the floor's time does not include embedding the font.
    const auto embedded =
        quillora::exports::pdf::embed_export_font(request, quillora::exports::pdf::export_font_data_url());
    const std::string document = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>" + embedded->css +
                                 "</style></head><body>" + embedded->html + "</body></html>";
    const auto setup = quillora::exports::pdf::print_page_setup(request);
    std::printf("note: %zu bytes of HTML, %zu bytes of CSS with the font; page %.0f x %.0f mm, margins %.0f/%.0f/%.0f/%.0f mm\n",
                request.html.size(), embedded->css.size(), setup.width_mm, setup.height_mm, setup.top_mm,
                setup.bottom_mm, setup.left_mm, setup.right_mm);
    std::printf("load before: %s\n", quillora::bench::load_average().c_str());

    ChildSampler sampler;
    Series a, b;
    std::vector<std::array<double, 6>> phases;
    std::vector<double> evaluations;
    std::vector<std::array<double, 3>> b_phases;
    const fs::path floor_pdf = base / "floor.pdf";
    // Pass -1 is the warm-up: its output is described and perhaps kept, but its figures are
    // dropped. With 9 runs there are 10 passes of A followed by B.
    for (int i = -1; i < runs && status == 0; ++i) {
      settle();
      // The result is thrown away to clear samples that belong to the previous pass.
      sampler.take();
      quillora::bench::reset_peak();
      RenderRun run = render_once(app, payload, times);
      // Read before settle, so that the teardown of the view does not change this process's
      // figures.
      const double self_peak = quillora::bench::peak_mib(), self_rss = quillora::bench::resident_mib();
      // Waits for the web content process to exit before the figures are taken, so that they cover
      // its whole life and do not spill over into the next run.
      settle();
      const auto [web_a, network_a] = sampler.take();
      if (!run.error.empty()) {
        std::fprintf(stderr, "render_note_pdf failed: %s\n", run.error.c_str());
        status = 1;
        break;
      }
      if (i < 0) {
        const fs::path out = base / "render.pdf";
        std::ofstream(out, std::ios::binary) << run.pdf;
        std::printf("A output: %zu bytes, %s\n", run.pdf.size(), describe_pdf(out).c_str());
        if (keep) fs::copy_file(out, *keep / "render.pdf", fs::copy_options::overwrite_existing);
      } else {
        a.seconds.push_back(run.seconds);
        a.self_peak.push_back(self_peak);
        a.self_rss.push_back(self_rss);
        a.add_children(web_a, network_a);
        phases.push_back(run.phases);
        evaluations.push_back(run.evaluations);
      }

      quillora::bench::reset_peak();
      std::string error;
      // Removes the previous pass's file, so that an old PDF cannot be mistaken for the new
      // output. On the first pass there is nothing to remove, which is not an error.
      fs::remove(floor_pdf);
      std::array<double, 3> floor_phases{};
      const double floor = floor_once(document, setup, floor_pdf, error, floor_phases);
      const double floor_peak = quillora::bench::peak_mib(), floor_rss = quillora::bench::resident_mib();
      settle();
      const auto [web_b, network_b] = sampler.take();
      if (!error.empty()) {
        std::fprintf(stderr, "floor failed: %s\n", error.c_str());
        status = 1;
        break;
      }
      if (i < 0) {
        std::printf("B output: %ju bytes, %s\n", static_cast<std::uintmax_t>(fs::file_size(floor_pdf)),
                    describe_pdf(floor_pdf).c_str());
        if (keep) fs::copy_file(floor_pdf, *keep / "floor.pdf", fs::copy_options::overwrite_existing);
      } else {
        b.seconds.push_back(floor);
        b.self_peak.push_back(floor_peak);
        b.self_rss.push_back(floor_rss);
        b.add_children(web_b, network_b);
        b_phases.push_back(floor_phases);
      }
    }
    if (status == 0) {
      print_series("A render_note_pdf", a);
      print_phases("A", {"dispatch to view created", "view created to layout script sent",
                         "layout script sent to layout seen ready", "ready to print called", "print",
                         "print done to reply"},
                   phases);
      std::printf("  A: %.0f evaluations a run\n", quillora::bench::median(evaluations));
      print_series("B bare WebKitPrintOperation", b);
      print_phases("B", {"start to page loaded", "loaded to fonts ready", "print"}, b_phases);
      // The ratio of the two medians, so a single slow run on either side hardly moves it.
      const double ratio = quillora::bench::median(a.seconds) / quillora::bench::median(b.seconds);
      std::printf("A / B = %.2f (target at most 2: %s)\n", ratio, ratio <= 2 ? "met" : "missed");
    }
    std::printf("load after: %s\n", quillora::bench::load_average().c_str());
  }
  // Comes after the block, when the sampler has been joined and the app destroyed, so both still
  // had the main loop marked as alive.
  quillora::gtk::set_main_loop_alive(false);
  std::error_code ignored;
  // The error code overload does not throw, so a failed clean-up does not change the exit status.
  fs::remove_all(base, ignored);
  return status;
}

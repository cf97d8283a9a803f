/*
 * Turns a note into PDF bytes by driving a view of the window system, and separately saves
 * finished PDFs into a folder. A render takes its turn, creates a view, waits for the page, runs
 * the layout script, polls the record that script leaves on the window, prints to a temporary file
 * and reads it back. The host answers through callbacks, and a one-shot channel makes each answer
 * a wait bounded by a time limit and the stop token. The turn and the installed host are kept per
 * AppState in a registry under one mutex, so a host has to be installed before a render can
 * succeed.
 */
#include "export/pdf_export.h"
#include "export/pdf_page_numbers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <variant>

#include "access/grants.h"
#include "access/path_policy.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"
#include "bridge/assets.h"

namespace quillora::exports {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- the permit ------------------------------------------------------------

bool PdfExportState::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Tickets are drawn under the mutex, so callers are served one at a time in the order they
  // arrived. A caller that gets true owes exactly one release().
  const std::uint64_t ticket = next_ticket_++;
  // The wait returns the predicate's value, so a turn that has already come gives true even if the
  // stop was requested before; the later waits of a render look at the token again.
  if (turn_.wait(lock, stop, [&] { return serving_ == ticket; })) return true;
  if (serving_ == ticket) {
    // Granted in the same moment as the stop: pass it on.
    ++serving_;
    advance_locked();
  } else {
    // Nobody will release this number, so it must be remembered; otherwise serving_ would halt at
    // it and block everyone behind.
    abandoned_.insert(ticket);
  }
  return false;
}

void PdfExportState::release() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
    advance_locked();
  }
  turn_.notify_all();
}

// Call with mutex_ held and serving_ already moved on. If 4 finishes while 5 and 6 have given up,
// release() sets serving_ to 5 and this loop carries it to 7, erasing both marks. All waiters are
// woken because each waits for its own number, and waking just one could hit the wrong one.
void PdfExportState::advance_locked() {
  while (abandoned_.erase(serving_) != 0) ++serving_;
  turn_.notify_all();
}

namespace {

struct PdfExportEntry {
  // Shared, so a render that is still running keeps its permit and mutex alive after the registry
  // has dropped the entry.
  std::shared_ptr<PdfExportState> state;
  bridge::PdfViewHost host;
};

// Guards the map and the hosts inside it. The permit has its own mutex, so waiting for a turn
// never blocks the registry.
std::mutex registry_mutex;
// Keyed by address, so an entry must be gone before another AppState can occupy the same address;
// the shutdown hook in entry_of sees to that.
std::map<const bridge::AppState*, PdfExportEntry>& registry() {
  static std::map<const bridge::AppState*, PdfExportEntry> entries;
  return entries;
}

// The entry of an AppState, made on first use; the AppState drops it when it
// goes. registry_mutex is held.
PdfExportEntry& entry_of(bridge::AppState& app) {
  // The flag makes sure that the shutdown hook is added once per entry. The hook locks
  // registry_mutex itself, so it must not run on a thread that already holds it.
  auto [it, made] = registry().try_emplace(&app);
  if (made) {
    it->second.state = std::make_shared<PdfExportState>();
    app.at_shutdown.add([&app] {
      std::lock_guard lock(registry_mutex);
      registry().erase(&app);
    });
  }
  return it->second;
}

}  // namespace

std::shared_ptr<PdfExportState> pdf_export_state(bridge::AppState& app) {
  std::lock_guard lock(registry_mutex);
  return entry_of(app).state;
}

// Replaces an earlier host but keeps the permit state. A render that has already copied the old
// host goes on with that one.
void install_pdf_view(bridge::AppState& app, bridge::PdfViewHost host) {
  std::lock_guard lock(registry_mutex);
  entry_of(app).host = std::move(host);
}

// Looks up without creating an entry and returns a copy, so the host is used outside the lock. An
// AppState without an installed host gives an empty one, which the render tests for.
bridge::PdfViewHost pdf_view_of(const bridge::AppState& app) {
  std::lock_guard lock(registry_mutex);
  const auto it = registry().find(&app);
  return it == registry().end() ? bridge::PdfViewHost{} : it->second.host;
}

namespace pdf {

namespace {

constexpr std::string_view kNotMainWindow = "PDF 导出仅允许从主窗口发起";
constexpr std::string_view kReadyTimeout = "PDF 本地排版器初始化超时，请关闭导出窗口后重试";
constexpr std::string_view kLayoutTimeout = "PDF 字体或图片排版超时，请缩小笔记后重试";
constexpr std::string_view kQueryClosed = "PDF 排版窗口已关闭";
constexpr std::string_view kQueryTimeout = "PDF 排版响应超时";
constexpr std::string_view kPrintNotDone = "PDF 生成失败";
constexpr std::string_view kPrintTimeout = "PDF 生成超时";
constexpr std::string_view kPrintGone = "PDF 生成任务已退出";
constexpr std::string_view kPdfTooLarge = "PDF 超过 80 MB，请拆分后导出";
constexpr std::string_view kNotAPdf = "生成结果不是有效 PDF";
constexpr std::string_view kCancelled = "task was cancelled";

constexpr std::string_view kStepViewInit = "本地排版器初始化";
constexpr std::string_view kStepQuery = "排版状态读取";
constexpr std::string_view kStepLayoutWrite = "排版内容写入";
constexpr std::string_view kStepPrintAccess = "Windows 打印接口访问";
constexpr std::string_view kStepPrintCall = "Windows 打印接口调用";
constexpr std::string_view kStepPrint = "Windows 打印";
constexpr std::string_view kStepReadBack = "生成结果读取";

constexpr std::string_view kBadPdfData = "PDF 数据无效";
constexpr std::string_view kNotAPdfFile = "不是有效的 PDF 文件";
constexpr std::string_view kTooManyNames = "同名文件过多，请选择其他目录";
constexpr std::string_view kDefaultStem = "笔记";
constexpr std::string_view kPdfSignature = "%PDF-";
constexpr std::string_view kNoPageNumbers = "未能添加页码: ";

// One answer from the event-loop thread: the value, or closed when every
// sender went away unanswered.
template <class T>
class OneShot {
 public:
  // Owned jointly by the waiter and the senders, so an answer that comes after the waiter has
  // timed out still lands in live memory. At most one of value and closed is ever set.
  struct State {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<T> value;
    bool closed = false;
  };
  // Sends the first value only; closes the channel when the last copy dies
  // without having sent.
  struct Sender {
    explicit Sender(std::shared_ptr<State> s) : state(std::move(s)) {}
    // Not copyable, so callbacks share one Sender through a shared_ptr and its destructor runs
    // once, when the last holder lets go.
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { finish(std::nullopt); }
    std::shared_ptr<State> state;
    void finish(std::optional<T> value) {
      {
        std::lock_guard lock(state->mutex);
        // The first outcome stands. This also makes the destructor's finish a no-op after a value
        // was sent.
        if (state->value || state->closed) return;
        if (value)
          state->value = std::move(value);
        else
          state->closed = true;
      }
      state->ready.notify_all();
    }
  };

  std::shared_ptr<Sender> sender() { return std::make_shared<Sender>(state_); }

  enum class Wait { Value, Closed, TimedOut, Stopped };
  // A value wins over a stop or timeout that came with it, and a closed channel comes next. With
  // neither, a requested stop gives Stopped and anything else TimedOut. `out` is written only for
  // Value.
  Wait wait(std::chrono::milliseconds limit, std::stop_token stop, T& out) {
    std::unique_lock lock(state_->mutex);
    const bool done = state_->ready.wait_for(lock, stop, limit, [&] { return state_->value || state_->closed; });
    if (state_->value) {
      out = std::move(*state_->value);
      return Wait::Value;
    }
    if (state_->closed) return Wait::Closed;
    return done || !stop.stop_requested() ? Wait::TimedOut : Wait::Stopped;
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Destroys the view, then deletes the temporary file; failures are ignored.
struct PdfRenderGuard {
  // Refers to the render's local copy, which is declared before the guard and therefore outlives
  // it.
  const bridge::PdfViewHost& host;
  bridge::PdfViewId view;
  fs::path file;
  ~PdfRenderGuard() {
    try {
      host.destroy(view);
    } catch (...) {
    }
    std::error_code ignored;
    fs::remove(file, ignored);
  }
};

// Build it only after acquire() returned true, as releasing a turn not held would let the next
// caller in early. The render declares it before PdfRenderGuard, so the next export starts only
// after this one's view and file have been dealt with.
struct PermitGuard {
  PdfExportState& state;
  ~PermitGuard() { state.release(); }
};

// The text of a JSON string value, or the text unchanged.
std::string json_string_or_text(const std::string& text) {
  // A host may hand back a script's string result as JSON. The reply "complete" in quotes becomes
  // the bare word, a bare word fails to parse and stays as it is, and an object text such as
  // {"ready":true} is no string and also stays.
  try {
    const Json value = json::parse_strict(text);
    if (value.is_string()) return value.get<std::string>();
  } catch (const std::exception&) {
  }
  return text;
}

std::string eval_layout_query(const bridge::PdfViewHost& host, bridge::PdfViewId view, const std::string& script,
                              const PdfTimings& timings, std::stop_token stop) {
  OneShot<std::string> channel;
  auto sender = channel.sender();
  try {
    host.evaluate(view, script, [sender](std::optional<std::string> reply) { sender->finish(std::move(reply)); });
  } catch (const std::exception& e) {
    throw Error(export_step_error(kStepQuery, e.what()));
  }
  // Drops this function's own reference, leaving the callback with the last one. If the host
  // discards the callback unanswered, the channel closes at once instead of running into the full
  // query_wait. An empty reply closes it as well.
  sender.reset();
  std::string reply;
  switch (channel.wait(timings.query_wait, stop, reply)) {
    case OneShot<std::string>::Wait::Value:
      return reply;
    case OneShot<std::string>::Wait::Closed:
      throw Error(std::string(kQueryClosed));
    case OneShot<std::string>::Wait::TimedOut:
      throw Error(std::string(kQueryTimeout));
    case OneShot<std::string>::Wait::Stopped:
      break;
  }
  throw Error(std::string(kCancelled));
}

// A sleep that a stop can cut short: nobody notifies the condition and its predicate is always
// false, so only the time or the token ends it.
void pause_or_stop(std::chrono::milliseconds pause, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  if (cv.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested())
    throw Error(std::string(kCancelled));
}

// The layout record's warnings: a list of strings, else none.
std::vector<std::string> warnings_of(const Json& record) {
  std::vector<std::string> out;
  const auto it = record.find("warnings");
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& w : *it) {
    // One entry of another type voids the whole list: ["a", 3] gives no warnings, not "a".
    if (!w.is_string()) return {};
    out.push_back(w.get<std::string>());
  }
  return out;
}

std::vector<std::string> wait_for_layout(const bridge::PdfViewHost& host, bridge::PdfViewId view,
                                         Clock::time_point deadline, const PdfTimings& timings,
                                         std::stop_token stop) {
  for (;;) {
    // Tested before each query, so the deadline can be overrun by at most about one query and one
    // pause.
    if (Clock::now() >= deadline) throw Error(std::string(kLayoutTimeout));
    // Until the script has set the record, "|| null" makes the reply the text "null" rather than
    // undefined.
    const std::string text = json_string_or_text(
        eval_layout_query(host, view, "JSON.stringify(window.__quilPdfReady || null)", timings, stop));
    // Stays a non-object when the text does not parse, which counts as not ready yet and leads to
    // another round.
    Json record;
    try {
      record = json::parse_strict(text);
    } catch (const json::ParseError&) {
    }
    if (record.is_object()) {
      // Looked at before "ready", so a record carrying both fails the export with the page's own
      // text.
      if (const auto error = record.find("error"); error != record.end() && error->is_string())
        throw Error(error->get<std::string>());
      if (const auto ready = record.find("ready"); ready != record.end() && *ready == true)
        return warnings_of(record);
    }
    pause_or_stop(timings.layout_pause, stop);
  }
}

void wait_for_page(const bridge::PdfViewHost& host, bridge::PdfViewId view, Clock::time_point deadline,
                   const PdfTimings& timings, std::stop_token stop) {
  for (;;) {
    // The query comes before the deadline test, so a page that is already loaded passes whatever
    // the time. "interactive" is enough, since the document is parsed by then and the layout
    // script can run.
    const std::string state = json_string_or_text(eval_layout_query(host, view, "document.readyState", timings, stop));
    if (state == "complete" || state == "interactive") return;
    if (Clock::now() >= deadline) throw Error(std::string(kReadyTimeout));
    pause_or_stop(timings.ready_pause, stop);
  }
}

// Judges in two steps: first whether an answer came at all, then what it says. Returning normally
// means the host reported Done, and only then may the file be read back.
void print_page(const bridge::PdfViewHost& host, bridge::PdfViewId view, const PdfRenderRequest& request,
                const fs::path& file, const PdfTimings& timings, std::stop_token stop) {
  OneShot<bridge::PdfPrintOutcome> channel;
  auto sender = channel.sender();
  try {
    host.print(view, print_page_setup(request), file,
               [sender](bridge::PdfPrintOutcome outcome) { sender->finish(std::move(outcome)); });
  } catch (const std::exception& e) {
    throw Error(export_step_error(kStepPrintAccess, e.what()));
  }
  // Same reason as in eval_layout_query: a print job that vanishes must close the channel instead
  // of using up print_wait.
  sender.reset();
  bridge::PdfPrintOutcome outcome;
  switch (channel.wait(timings.print_wait, stop, outcome)) {
    case OneShot<bridge::PdfPrintOutcome>::Wait::Value:
      break;
    case OneShot<bridge::PdfPrintOutcome>::Wait::Closed:
      throw Error(std::string(kPrintGone));
    case OneShot<bridge::PdfPrintOutcome>::Wait::TimedOut:
      throw Error(std::string(kPrintTimeout));
    case OneShot<bridge::PdfPrintOutcome>::Wait::Stopped:
      throw Error(std::string(kCancelled));
  }
  switch (outcome.status) {
    case bridge::PdfPrintStatus::Done:
      return;
    case bridge::PdfPrintStatus::Failed:
      throw Error(export_step_error(kStepPrint, outcome.detail));
    case bridge::PdfPrintStatus::NotDone:
      throw Error(std::string(kPrintNotDone));
    case bridge::PdfPrintStatus::SetupFailed:
      throw Error(export_step_error(kStepPrintCall, outcome.detail));
  }
}

std::string read_back(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw Error(export_step_error(kStepReadBack, error_text::io(ec)));
  // Tested before reading, so an oversized file is never loaded; a file of exactly kMaxPdfBytes
  // passes. The second test below covers a file that grew after its size was taken.
  if (size > kMaxPdfBytes) throw Error(std::string(kPdfTooLarge));
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error(export_step_error(kStepReadBack, error_text::io_errno(errno)));
  std::string bytes;
  bytes.reserve(size);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error(export_step_error(kStepReadBack, error_text::io_errno(EIO)));
  if (bytes.size() > kMaxPdfBytes) throw Error(std::string(kPdfTooLarge));
  if (!bytes.starts_with(kPdfSignature)) throw Error(std::string(kNotAPdf));
  return bytes;
}

const std::string& layout_script() {
  static const std::string script =
      assets::read_asset(assets::embedded_assets(), kLayoutScriptAsset).value_or(std::string());
  return script;
}

// The folder of the temporary PDF files.
fs::path temp_folder() { return platform::dirs::desktop_data_dir(); }

std::string new_export_id() {
  std::string id = uuid::new_v4();
  // Leaves 32 hex digits, which serve in both the view's label and the temporary file's name.
  std::erase(id, '-');
  return id;
}

std::string save_one(const fs::path& folder, const PdfSaveItem& item) {
  const std::string first = pdf_file_name(item.name);
  auto bytes = base64::decode(item.data);
  if (!bytes) throw Error(std::string(kBadPdfData));
  if (bytes->size() < kPdfSignature.size() || !bytes->starts_with(kPdfSignature))
    throw Error(std::string(kNotAPdfFile));
  // Without the ending, so that the counter goes before it: "Note.pdf" is followed by "Note
  // (2).pdf" and "Note (3).pdf", up to kMaxNameCandidates.
  std::string base = first;
  while (base.ends_with(".pdf")) base.resize(base.size() - 4);
  for (unsigned k = 1; k <= kMaxNameCandidates; ++k) {
    const fs::path target = folder / (k == 1 ? first : base + " (" + std::to_string(k) + ").pdf");
    try {
      platform::durable_file::write_new_file(target, *bytes, 0644);
    } catch (const platform::durable_file::FileError& e) {
      // Creating the file is itself the test for a free name, so there is no gap between looking
      // and writing. Any other error ends the search, as another name would not help.
      if (e.code() == EEXIST) continue;
      throw Error(e.what());
    }
    platform::durable_file::sync_folder(folder);
    return path_text::path_to_text(target);
  }
  throw Error(std::string(kTooManyNames));
}

bool is_reserved_device_name(std::string_view stem) {
  // Windows reserves these names whatever extension follows, so only the part before the first dot
  // counts, in any ASCII case. "con.backup" and "lpt1" are reserved; "console", "COM0" and "COM10"
  // are not.
  std::string head(stem.substr(0, stem.find('.')));
  for (char& c : head)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '1' && head[3] <= '9';
}

}  // namespace

void to_json(Json& json, const PdfRenderResult& result) {
  json = Json{{"data", result.data}, {"warnings", result.warnings}};
}

void from_json(const Json& json, PdfSaveItem& item) {
  json::require_record(json, "PdfSaveItem", 2, 2);
  const Json* name = json::record_field(json, 0, "name");
  const Json* data = json::record_field(json, 1, "data");
  if (!name) throw json::ParseError("missing field `name`");
  if (!data) throw json::ParseError("missing field `data`");
  item.name = json::as_string(*name);
  item.data = json::as_string(*data);
}

void to_json(Json& json, const BulkResult& result) {
  json = Json{{"succeeded", result.succeeded}, {"failed", result.failed}};
}

// Splits a failure in two: the detail goes to stderr only, while the returned text names just the
// step. It does not throw; callers wrap the result in Error.
std::string export_step_error(std::string_view step, std::string_view detail) {
  std::string line = "[pdf-export] ";
  line.append(step).append(": ").append(detail).push_back('\n');
  std::fputs(line.c_str(), stderr);
  std::string message = "PDF ";
  message.append(step).append("失败（全部在本机处理，不需要联网），请关闭导出窗口后重试");
  return message;
}

PdfRenderResult render_note_pdf(bridge::AppState& app, std::string_view label, const PdfRenderRequest& request,
                                std::stop_token stop) {
  // The label and the request are checked before queueing, so a refused call never waits for a
  // turn or holds one.
  if (label != kMainLabel) throw Error(std::string(kNotMainWindow));
  if (auto broken = validate_render_request(request)) throw Error(*broken);
  // Held for the whole render because the permit guard keeps a plain reference to the state; being
  // declared earlier, it is destroyed after the guard.
  const auto shared_state = pdf_export_state(app);
  PdfExportState& state = *shared_state;
  if (!state.acquire(stop)) throw Error(std::string(kCancelled));
  PermitGuard permit{state};
  const PdfTimings timings = state.timings;

  auto prepared = embed_export_font(request, export_font_data_url());
  if (!prepared) throw Error(prepared.error());
  const std::string id = new_export_id();
  const fs::path folder = temp_folder();
  const fs::path file = folder / (std::string(kTempPrefix) + id + ".pdf");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(error_text::io(ec));

  const bridge::PdfViewHost host = pdf_view_of(app);
  if (!host) throw Error(export_step_error(kStepViewInit, "no window system"));
  bridge::PdfViewId view = 0;
  try {
    view = host.create(std::string(kTempPrefix) + id, kViewWidth, kViewHeight);
  } catch (const std::exception& e) {
    throw Error(export_step_error(kStepViewInit, e.what()));
  }
  // Made only once create() has succeeded, so there is always a view to destroy. From here on
  // every exit, thrown or not, cleans up.
  PdfRenderGuard guard{host, view, file};
  // One deadline covers loading the page and laying it out, so a slow load leaves less time for
  // the layout. Printing has its own limit.
  const auto deadline = Clock::now() + timings.layout_deadline;

  wait_for_page(host, view, deadline, timings, stop);
  // The asset's text has to end inside an open call: the request's JSON becomes the argument and
  // ");" closes it.
  std::string script = layout_script();
  script.append(request_json_text(*prepared));
  script.append(");");
  try {
    host.run(view, script);
  } catch (const std::exception& e) {
    throw Error(export_step_error(kStepLayoutWrite, e.what()));
  }
  script = std::string();
  PdfRenderResult result;
  result.warnings = wait_for_layout(host, view, deadline, timings, stop);
  // Keeps the first of equal warnings in their order: a, b, a becomes a, b.
  std::vector<std::string> unique;
  for (auto& w : result.warnings)
    if (std::find(unique.begin(), unique.end(), w) == unique.end()) unique.push_back(std::move(w));
  result.warnings = std::move(unique);

  print_page(host, view, *prepared, file, timings, stop);
  std::string pdf = read_back(file);
  if (prepared->page_numbers && !prepared->cover) {
    const bridge::PdfPageSetup setup = print_page_setup(*prepared);
    // Page numbers are an extra: if adding them fails, pdf keeps the printed bytes and the reason
    // joins the warnings.
    try {
      pdf = add_page_numbers(pdf, setup.bottom_mm - kPageNumberReserveMm, kPageNumberReserveMm);
    } catch (const Error& e) {
      result.warnings.push_back(std::string(kNoPageNumbers) + e.what());
    }
  }
  result.data = base64::encode(pdf);
  return result;
}

std::string sanitize_note_file_name(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t taken = 0;
  const std::u32string wide = text::to_u32(text::lossy_utf8(text));
  for (char32_t c : wide) {
    // Counts code points, not bytes, so a Chinese character costs one. With a count of 3 the loop
    // handles three and stops at the fourth; with 0 the result is empty.
    if (taken++ == count) break;
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    // The range test must precede the narrowing cast: U+013C cut to one byte would be 0x3C and
    // pass for "<".
    const bool refused = c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
    out += control || refused ? std::string("_") : text::to_utf8(c);
  }
  return out;
}

std::string pdf_file_name(std::string_view name) {
  std::string_view rest = name;
  while (rest.ends_with(".pdf")) rest.remove_suffix(4);
  std::string stem = sanitize_note_file_name(rest, kMaxStemChars);
  // Trimmed after the cut to kMaxStemChars, so a dot or space that the cut left at the end goes
  // too. ".a.pdf.pdf" ends as "a.pdf", a name of only dots and spaces takes the default stem, and
  // "con.pdf" becomes "_con.pdf".
  const std::size_t b = stem.find_first_not_of(". ");
  stem = b == std::string::npos ? std::string() : stem.substr(b, stem.find_last_not_of(". ") - b + 1);
  if (stem.empty()) stem = kDefaultStem;
  return (is_reserved_device_name(stem) ? "_" : "") + stem + ".pdf";
}

fs::path check_export_folder_grant(path_policy::PathPolicy& policy, const std::string& folder,
                                   const std::string& grant) {
  // The grant is asked for the path that the folder check returned, not for the text received, and
  // the check comes first so that a folder it throws on uses up no grant.
  const fs::path selected = path_policy::ensure_selected_directory(folder);
  return path_policy::consume_grant(policy, selected, grant, path_policy::GrantPurpose::ExportDirectory);
}

// Each item ends in exactly one of the two lists and a failure does not stop the rest. Successes
// hold the path really used, so two items named "Note" give "Note.pdf" and "Note (2).pdf" in an
// empty folder; failures carry the name as it was sent.
BulkResult save_pdf_files(const fs::path& folder, const std::vector<PdfSaveItem>& items) {
  BulkResult result;
  for (const auto& item : items) {
    try {
      result.succeeded.push_back(save_one(folder, item));
    } catch (const std::exception& e) {
      result.failed.push_back(item.name + ": " + e.what());
    }
  }
  return result;
}

}  // namespace pdf

}  // namespace quillora::exports

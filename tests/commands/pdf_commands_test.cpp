/*
 * Drives the commands render_note_pdf and save_pdf_exports through the app and checks their
 * replies, the files they write and what they leave behind. In the render tests a scripted page
 * stands in for the hidden window: it answers the state query, then the layout query, and writes
 * the printed file itself, so each outcome can be forced without a display. Those tests share one
 * export permit and the temporary folder under XDG_DATA_HOME, which is why they check for
 * leftovers between renders. The save tests need a folder grant issued by the same policy object
 * that the app holds. Between the two, the file name rules are tested directly, without an app.
 */
#include "export/pdf_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "access/grants.h"
#include "access/path_policy.h"
#include "core/base64.h"
#include "bridge/app_state.h"
#include "support/document_fixtures.h"
#include "support/scoped_env.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_of;
using testing::invoke;
using testing::value_of;

// A page value reaches the render as JSON text, and the layout record is itself a JSON string, so
// it arrives encoded twice: {"ready":true} is sent as "{\"ready\":true}".
std::string quoted(std::string_view text) { return Json(text).dump(); }

constexpr std::string_view kReadinessQuery = "JSON.stringify(window.__quilPdfReady || null)";

// A hidden view whose page answers as the test says.
struct ScriptedView {
  // Held while the host functions touch the fields below. It is not recursive, so replies and the
  // print script run after it is released; otherwise a reply that led straight back into the view
  // would deadlock.
  std::mutex mutex;
  // The JSON text of a script's value; nullopt drops the reply, "hold" keeps it unanswered.
  std::function<std::optional<std::string>(const std::string&)> answer = [](const std::string& script)
      -> std::optional<std::string> {
    // Scripts other than the state query get the finished layout record, so a test that replaces
    // this function must answer both kinds.
    if (script == "document.readyState") return quoted("complete");
    return quoted(R"({"ready":true,"warnings":[]})");
  };
  std::function<void(const fs::path&, bridge::PdfPrintReply)> print = [](const fs::path& file,
                                                                         bridge::PdfPrintReply reply) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // Done is reported and the file is read back.
    std::ofstream(file, std::ios::binary) << testing::minimal_pdf({"scripted"});
    reply({bridge::PdfPrintStatus::Done, {}});
  };
  bool create_fails = false;
  // Views created and not yet destroyed; a render that ends in any way must leave this empty.
  std::set<bridge::PdfViewId> live;
  std::vector<std::string> labels;
  std::vector<std::string> runs;
  // Replies kept alive on purpose. A destroyed reply tells the render that the window is gone,
  // while a kept one lets it run into its time limit.
  std::vector<bridge::PdfEvalReply> held;
  std::optional<bridge::PdfPageSetup> setup;
  std::optional<fs::path> printed_to;
  bridge::PdfViewId next = 1;

  bridge::PdfViewHost host() {
    bridge::PdfViewHost h;
    h.create = [this](const std::string& label, int w, int hgt) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(w, 1000);
      EXPECT_EQ(hgt, 900);
      // Throws before a label or id is recorded, so a failed creation leaves no view for the
      // clean-up check to find.
      if (create_fails) throw Error("no display");
      labels.push_back(label);
      live.insert(next);
      return next++;
    };
    h.evaluate = [this](bridge::PdfViewId id, const std::string& script, bridge::PdfEvalReply reply) {
      std::optional<std::string> text;
      {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(live.contains(id));
        // The answer runs under the lock, so it must not call back into the host functions.
        text = answer(script);
        if (text == "hold") {
          held.push_back(std::move(reply));
          return;
        }
      }
      // With nullopt the reply is destroyed unanswered when this function returns, which is the
      // lost answer that the render has to notice.
      if (text) reply(*text);
    };
    h.run = [this](bridge::PdfViewId, const std::string& script) {
      std::lock_guard lock(mutex);
      runs.push_back(script);
    };
    h.print = [this](bridge::PdfViewId, const bridge::PdfPageSetup& s, const fs::path& file,
                     bridge::PdfPrintReply reply) {
      {
        std::lock_guard lock(mutex);
        setup = s;
        printed_to = file;
      }
      print(file, std::move(reply));
    };
    h.destroy = [this](bridge::PdfViewId id) {
      std::lock_guard lock(mutex);
      live.erase(id);
    };
    return h;
  }
};

// A valid request whose top-level keys can be replaced or added to. The placeholder in the css is
// required: a style sheet without it is refused.
Json request_json(Json changes = Json::object()) {
  Json r = {{"html", "<p>正文</p>"},      {"css", "@font-face{src:url(__QUILLORA_PDF_FONT_DATA_URL__)}"},
            {"landscape", false},         {"marginMm", 18},
            {"pageNumbers", true},        {"longImages", "fit"}};
  for (auto& [k, v] : changes.items()) r[k] = v;
  return r;
}

// Member order matters: the data folder variable is set before the app is built, and the app is
// destroyed before the view, the variable and the folder it uses.
struct PdfRenderTest : ::testing::Test {
  testing::TempDir dir;
  testing::ScopedEnv env{"XDG_DATA_HOME", (dir / "xdg").string()};
  ScriptedView view;  // outlives the app: its draining renders still call the view
  bridge::AppState app{dir / "data", dir / "data" / "quillora.db"};
  testing::GateFlag gate;

  void SetUp() override {
    gate.install(app);
    install_pdf_view(app, view.host());
    // Short limits keep the timeout tests quick; a test that needs another limit sets it after
    // this.
    pdf_export_state(app)->timings.layout_deadline = 5s;
    pdf_export_state(app)->timings.query_wait = 300ms;
    pdf_export_state(app)->timings.print_wait = 300ms;
  }

  bridge::Reply render(Json changes = Json::object(), std::string label = "main",
                      std::chrono::milliseconds timeout = 60s) {
    return invoke(app, "render_note_pdf", {{"request", request_json(std::move(changes))}}, std::move(label), timeout);
  }

  // Nothing of a render stays: no view, no temporary file, the permit free.
  void expect_cleaned_up() {
    EXPECT_TRUE(view.live.empty()) << "the view is destroyed";
    const fs::path folder = dir / "xdg" / "com.quillora.desktop";
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << e.path();
    // Taking the permit is the proof that it is free. It must be given back at once, since tests
    // render again after this check.
    EXPECT_TRUE(pdf_export_state(app)->acquire({})) << "the permit is back";
    pdf_export_state(app)->release();
  }
};

TEST_F(PdfRenderTest, RendersThroughTheLayoutScriptAndPrintsWithThePageSetup) {
  view.answer = [](const std::string& script) -> std::optional<std::string> {
    // A page that is still "interactive" is ready enough for the layout script to start.
    if (script == "document.readyState") return quoted("interactive");
    return quoted(R"({"ready":true,"warnings":["宽表格","长图","宽表格"]})");
  };
  const Json result = value_of(render({{"verticalMarginMm", 20}}));
  // The printed file comes back whole, its page numbers appended as an update.
  const std::string data = base64::decode(result["data"].get<std::string>()).value_or("");
  EXPECT_TRUE(data.starts_with(testing::minimal_pdf({"scripted"})));
  EXPECT_NE(data.find("(1 / 1) Tj"), std::string::npos);
  // The repeated warning is dropped and the order of first appearance is kept.
  EXPECT_EQ(result["warnings"], Json::array({"宽表格", "长图"}));
  ASSERT_EQ(view.labels.size(), 1u);
  EXPECT_TRUE(view.labels[0].starts_with("pdf-export-"));
  EXPECT_EQ(view.labels[0].size(), 11u + 32u);
  EXPECT_EQ(view.printed_to->filename(), view.labels[0] + ".pdf");
  EXPECT_EQ(view.printed_to->parent_path(), dir / "xdg" / "com.quillora.desktop");
  // The requested vertical margin of 20 becomes 20 and 25, while marginMm stays 18 for the other
  // two values.
  EXPECT_EQ(*view.setup, (bridge::PdfPageSetup{210, 297, 20, 25, 18, 18}));
  ASSERT_EQ(view.runs.size(), 1u);
  const std::string& script = view.runs[0];
  // Searches from the end, because the script text before the call may contain the same words.
  const std::size_t call = script.rfind("void preparePdfDocument(");
  ASSERT_NE(call, std::string::npos);
  // The opening "void preparePdfDocument(" is 24 characters and the closing ");" is 2; what lies
  // between is the argument as JSON.
  const Json sent = Json::parse(script.substr(call + 24, script.size() - call - 24 - 2));
  EXPECT_TRUE(script.ends_with(");"));
  EXPECT_EQ(sent["html"], "<p>正文</p>");
  EXPECT_TRUE(sent["css"].get<std::string>().starts_with("@font-face{src:url(data:font/woff2;base64,d09GM"));
  expect_cleaned_up();
}

TEST_F(PdfRenderTest, RefusalsBeforeAnyWindow) {
  // The margin is wrong here too, so this also shows that the calling window is checked before the
  // values.
  EXPECT_EQ(error_of(render({{"marginMm", 5}}, "pdf-renderer")), "PDF 导出仅允许从主窗口发起");
  EXPECT_EQ(error_of(render({{"marginMm", 5}})), "页边距应在 12 至 30 毫米之间");
  EXPECT_EQ(error_of(render({{"css", "no placeholder"}})), "PDF 排版资源版本不一致，请重新启动 Quillora 后重试");
  EXPECT_TRUE(error_of(render({{"paper", "letter"}})).starts_with("invalid args `request` for command `render_note_pdf`"));
  EXPECT_TRUE(view.labels.empty());
  expect_cleaned_up();
}

TEST_F(PdfRenderTest, OneRenderAtATimeWhileInvalidRequestsAnswerAtOnce) {
  // The test holds the permit itself. The bad option is still answered, so validation comes before
  // the wait for the permit, and its spelling is case-sensitive.
  ASSERT_TRUE(pdf_export_state(app)->acquire({}));
  EXPECT_EQ(error_of(render({{"longImages", "Fit"}})), "无效的长图排版选项");
  auto waiting = std::async(std::launch::async, [&] { return render(); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "a valid render waits for the permit";
  EXPECT_TRUE(view.labels.empty());
  // Has to come before waiting.get(), as the render cannot go on while the test holds the permit.
  pdf_export_state(app)->release();
  EXPECT_NE(value_of(waiting.get())["data"], nullptr);
  expect_cleaned_up();
}

TEST_F(PdfRenderTest, LayoutRecordDecidesTheOutcome) {
  // An error wins over ready in the same record, and warnings that are not a list of strings are
  // dropped without failing the export.
  const struct {
    const char* record;
    const char* outcome;  // error text, or "ok:" and the warnings JSON
  } cases[] = {
      {R"({"error":"Error: 封面文字超出版面，请缩短标题、副标题或署名。"})", "Error: 封面文字超出版面，请缩短标题、副标题或署名。"},
      {R"({"error":"boom","ready":true})", "boom"},
      {R"({"ready":true})", "ok:[]"},
      {R"({"ready":true,"warnings":[1,2]})", "ok:[]"},
      {R"({"ready":true,"warnings":"x"})", "ok:[]"},
  };
  for (const auto& c : cases) {
    view.answer = [&](const std::string& script) -> std::optional<std::string> {
      if (script == "document.readyState") return quoted("complete");
      return quoted(c.record);
    };
    const auto reply = render();
    if (std::string_view(c.outcome).starts_with("ok:"))
      EXPECT_EQ(value_of(reply)["warnings"].dump(), std::string(c.outcome + 3)) << c.record;
    else
      EXPECT_EQ(error_of(reply), c.outcome) << c.record;
    expect_cleaned_up();
  }
}

TEST_F(PdfRenderTest, DeadlinesAndLostAnswers) {
  pdf_export_state(app)->timings.layout_deadline = 2s;
  int polls = 0;
  view.answer = [&](const std::string& script) -> std::optional<std::string> {
    if (script == "document.readyState") return quoted("complete");
    ++polls;
    // Polls 1 and 2 return text that does not parse, and from poll 3 on the record is null. A
    // count above 3 therefore proves that neither kind ends the polling.
    return polls < 3 ? "not json at all" : "null";
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(render()), "PDF 字体或图片排版超时，请缩小笔记后重试");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_GT(polls, 3) << "unparsable and unfinished records are polled again";
  expect_cleaned_up();

  // A page stuck at loading fails with the start-up message, not the layout one.
  view.answer = [](const std::string&) -> std::optional<std::string> { return quoted("loading"); };
  EXPECT_EQ(error_of(render()), "PDF 本地排版器初始化超时，请关闭导出窗口后重试");
  expect_cleaned_up();

  view.answer = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(error_of(render()), "PDF 排版窗口已关闭");
  expect_cleaned_up();

  // Unlike the dropped reply above, this one stays alive in held, so the render must give up by
  // its own time limit.
  view.answer = [](const std::string&) -> std::optional<std::string> { return "hold"; };
  EXPECT_EQ(error_of(render()), "PDF 排版响应超时");
  expect_cleaned_up();
  view.held.clear();
}

TEST_F(PdfRenderTest, PrintOutcomesAndTheReadBack) {
  // The wait is a guard against a hang: an 80 MB read-back takes a minute
  // or more in an instrumented build.
  const auto print_with = [&](std::function<void(const fs::path&, bridge::PdfPrintReply)> print) {
    view.print = std::move(print);
    return render(Json::object(), "main", 600s);
  };
  const auto writes = [](std::string bytes) {
    return [bytes](const fs::path& file, bridge::PdfPrintReply reply) {
      std::ofstream(file, std::ios::binary) << bytes;
      reply({bridge::PdfPrintStatus::Done, {}});
    };
  };
  const std::string step_tail = "失败（全部在本机处理，不需要联网），请关闭导出窗口后重试";
  // The failed print leaves a partial file behind, which the clean-up check expects to be gone.
  // The printer's own message does not reach the user.
  EXPECT_EQ(error_of(print_with([](const fs::path& file, bridge::PdfPrintReply reply) {
              std::ofstream(file) << "%PDF-partial";
              reply({bridge::PdfPrintStatus::Failed, "Printer not found"});
            })),
            "PDF Windows 打印" + step_tail);
  expect_cleaned_up();
  EXPECT_EQ(error_of(print_with([](const fs::path&, bridge::PdfPrintReply reply) {
              reply({bridge::PdfPrintStatus::SetupFailed, "no PDF printer"});
            })),
            "PDF Windows 打印接口调用" + step_tail);
  EXPECT_EQ(error_of(print_with([](const fs::path&, bridge::PdfPrintReply reply) {
              reply({bridge::PdfPrintStatus::NotDone, {}});
            })),
            "PDF 生成失败");
  // The reply is destroyed unanswered and reported as an ended task; the next case keeps it alive
  // and gets a timeout instead.
  EXPECT_EQ(error_of(print_with([](const fs::path&, bridge::PdfPrintReply) {})), "PDF 生成任务已退出");
  std::vector<bridge::PdfPrintReply> kept;
  EXPECT_EQ(error_of(print_with([&](const fs::path&, bridge::PdfPrintReply reply) { kept.push_back(reply); })),
            "PDF 生成超时");
  kept.clear();
  EXPECT_EQ(error_of(print_with([](const fs::path&, bridge::PdfPrintReply reply) {
              reply({bridge::PdfPrintStatus::Done, {}});
            })),
            "PDF 生成结果读取" + step_tail)
      << "no file";
  // Four bytes are too short for the "%PDF-" header, and the next case has a wrong fifth byte.
  EXPECT_EQ(error_of(print_with(writes("%PDF"))), "生成结果不是有效 PDF");
  EXPECT_EQ(error_of(print_with(writes("%PDFx-1"))), "生成结果不是有效 PDF");
  // The header's 5 bytes plus the filler make exactly the limit, which is still accepted. Base64
  // turns each 3 bytes, rounded up, into 4 characters, hence the expected length.
  std::string largest = "%PDF-" + std::string(pdf::kMaxPdfBytes - 5, 'x');
  EXPECT_EQ(value_of(print_with(writes(largest)))["data"].get<std::string>().size(),
            (pdf::kMaxPdfBytes + 2) / 3 * 4);
  largest.push_back('x');
  EXPECT_EQ(error_of(print_with(writes(largest))), "PDF 超过 80 MB，请拆分后导出");
  expect_cleaned_up();

  view.create_fails = true;
  EXPECT_EQ(error_of(render()), "PDF 本地排版器初始化" + step_tail);
  expect_cleaned_up();
}

// ---- saving ----------------------------------------------------------------

TEST(PdfFileNames, FirstCandidates) {
  // Lowercase .pdf endings collapse into one, but the ending is looked for before trimming, so
  // "Plan.pdf " keeps its own and gains another. Reserved device names get an underscore even with
  // an extension, as in aux.notes; COM0 and console are not reserved.
  const std::pair<std::string, std::string> cases[] = {
      {"Plan", "Plan.pdf"},
      {"Plan.pdf.pdf", "Plan.pdf"},
      {"Plan.PDF", "Plan.PDF.pdf"},
      {"Plan.pdf ", "Plan.pdf.pdf"},
      {"", "笔记.pdf"},
      {"   ", "笔记.pdf"},
      {"...", "笔记.pdf"},
      {" .Notes. ", "Notes.pdf"},
      {"a:b?c", "a_b_c.pdf"},
      {"<>\"/\\|*", "_______.pdf"},
      {"tab\there\x7f", "tab_here_.pdf"},
      {"nul", "_nul.pdf"},
      {"con", "_con.pdf"},
      {"aux.notes", "_aux.notes.pdf"},
      {"LPT9", "_LPT9.pdf"},
      {"COM0", "COM0.pdf"},
      {"console", "console.pdf"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(pdf::pdf_file_name(name), file) << name;
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "文";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "文";
  // The limit counts characters, not bytes: 150 characters of 3 bytes each are cut to 100, which
  // is 300 bytes before the ending.
  EXPECT_EQ(pdf::pdf_file_name(long_name), hundred + ".pdf");
  // The two bytes form one control character and give one underscore. The literal is split so that
  // b is not read as part of the hex escape.
  EXPECT_EQ(pdf::sanitize_note_file_name("a\xc2\x85" "b", 10), "a_b") << "C1 controls too";
}

struct PdfSaveTest : ::testing::Test {
  testing::TempDir dir;
  fs::path out = dir / "out";
  bridge::AppState app{dir / "data", dir / "data" / "quillora.db"};
  std::shared_ptr<path_policy::PathPolicy> policy;
  testing::GateFlag gate;
  const std::string pdf = base64::encode("%PDF-1.4 one");

  void SetUp() override {
    fs::create_directories(out);
    fs::create_directories(app.data_dir);
    policy = std::make_shared<path_policy::PathPolicy>(app.data_dir);
    // The app must hold this very policy object, or it would not know the grants that the tests
    // issue from it.
    app.policy.store(policy);
    gate.install(app);
  }
  std::string folder_grant() {
    // The folder must exist before this, since canonical throws on a missing path.
    return path_policy::issue_grant(*policy, fs::canonical(out), path_policy::GrantPurpose::ExportDirectory).grant;
  }
  bridge::Reply save(const Json& items, const std::string& grant, std::string label = "main") {
    return invoke(app, "save_pdf_exports", {{"items", items}, {"exportDir", out.string()}, {"targetGrant", grant}},
                  std::move(label));
  }
};

TEST_F(PdfSaveTest, WritesNumberedNewFilesAndLetsBadItemsFailAlone) {
  std::ofstream(out / "Plan.pdf") << "mine";
  // Items come as objects or as name and data pairs. Broken has a line break inside its base64,
  // and Picture decodes but has no PDF header.
  const Json items = Json::array({{{"name", "Plan"}, {"data", pdf}},
                                  Json::array({"Plan.pdf", pdf}),
                                  {{"name", "Broken"}, {"data", pdf.substr(0, 4) + "\n" + pdf.substr(4)}},
                                  {{"name", "Picture"}, {"data", base64::encode("\x89PNG\r\n\x1a\n")}},
                                  {{"name", "Plan.pdf.pdf"}, {"data", pdf}}});
  const Json result = value_of(save(items, folder_grant()));
  const std::string folder = fs::canonical(out).string();
  // The user's Plan.pdf takes the plain name, so numbering starts at 2. The failed items use up no
  // number, and the last one gets 4.
  EXPECT_EQ(result["succeeded"],
            Json::array({folder + "/Plan (2).pdf", folder + "/Plan (3).pdf", folder + "/Plan (4).pdf"}));
  EXPECT_EQ(result["failed"], Json::array({"Broken: PDF 数据无效", "Picture: 不是有效的 PDF 文件"}));
  std::ifstream mine(out / "Plan.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");
  std::ifstream second(out / "Plan (3).pdf", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "%PDF-1.4 one");
}

TEST_F(PdfSaveTest, BatchRefusalsLeaveTheGrantUsable) {
  const std::string grant = folder_grant();
  const Json one = Json::array({{{"name", "a"}, {"data", pdf}}});
  EXPECT_EQ(error_of(save(one, grant, "pdf-export-x")), "只允许从主窗口保存导出文件");
  EXPECT_EQ(error_of(save(Json::array(), grant)), "一次最多导出 100 篇、总计 160 MB，请分批导出");
  Json many = Json::array();
  for (int i = 0; i < 101; ++i) many.push_back({{"name", "a"}, {"data", pdf}});
  EXPECT_EQ(error_of(save(many, grant)), "一次最多导出 100 篇、总计 160 MB，请分批导出");
  Json heavy = Json::array();
  const std::size_t each = pdf::kMaxSaveBytes / 80;
  // The sum is one character over the limit with 80 items, below the limit of 100, so the size
  // rule alone refuses it. The encoded text is what counts; decoded, it would be a quarter smaller
  // and pass.
  for (int i = 0; i < 80; ++i) heavy.push_back({{"name", "a"}, {"data", std::string(each + (i == 0 ? 1 : 0), 'A')}});
  ASSERT_EQ(each * 80, pdf::kMaxSaveBytes);
  EXPECT_EQ(error_of(save(heavy, grant)), "一次最多导出 100 篇、总计 160 MB，请分批导出");
  EXPECT_TRUE(fs::is_empty(out));

  // The same grant still works after four refusals, so those checks run before it is spent.
  EXPECT_EQ(value_of(save(one, grant))["succeeded"].size(), 1u);
  EXPECT_EQ(error_of(save(one, grant)), path_policy::kGrantInvalid) << "one grant serves one export";
  // The grant is already spent here, yet the folder error is reported, so the path is resolved
  // before the grant is checked.
  EXPECT_TRUE(error_of(invoke(app, "save_pdf_exports",
                              {{"items", one}, {"exportDir", (dir / "missing").string()}, {"targetGrant", grant}}))
                  .starts_with("无法解析目录 " + (dir / "missing").string() + ": "));
}

}  // namespace
}  // namespace quillora::exports

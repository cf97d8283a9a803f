// The real window under Xvfb: the entry page over the asset scheme with its
// policy header, command round trips through the bridge, events into the
// page, the tray command without a tray, and the instance lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include "core/json.h"
#include "db/database.h"
#include "gtk/bridge.h"
#include "gtk/desktop.h"
#include "gtk/main_window.h"
#include "gtk/single_instance.h"
#include "gtk/tray.h"
#include "gtk/web_view.h"
#include "bridge/command.h"
#include "core/error.h"
#include "support/temp_dir.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

// Spins the main loop until done() or the deadline.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = kDeadline) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs an async function body in the page; the JSON of its result, or "ERROR: ...".
std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          out->text = std::string("ERROR: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          out->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  EXPECT_TRUE(pump_until([&] { return outcome.done; })) << body;
  return outcome.text;
}

Json echo_command(bridge::CommandContext& ctx, const Json& args) {
  return Json{{"args", args}, {"label", std::string(ctx.label)}, {"local", ctx.local_origin}};
}

int cache_used(db::Connection& conn) {
  int used = 0, highwater = 0;
  sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
  return used;
}

// Reads 12 MB of rows through the writer, as a save of a long note or a read
// of every note's text fills its cache; answers with the cache's size before
// the read (a small answer).
Json fill_writer_cache(bridge::CommandContext& ctx, const Json&) {
  std::lock_guard lock(ctx.app.db->writer->mutex);
  db::Connection& conn = *ctx.app.db->writer->connection;
  const int before = cache_used(conn);
  conn.execute_batch(
      "CREATE TABLE IF NOT EXISTS filler(x BLOB);"
      "INSERT INTO filler SELECT randomblob(4000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < 3000) SELECT i FROM n) WHERE (SELECT COUNT(*) FROM filler) = 0;"
      "SELECT max(x) FROM filler;");
  return before;
}

// The page's answer text is the JSON writer's ASCII form byte for byte:
// DEL and everything past ASCII escaped (pairs past U+FFFF), bad UTF-8 as
// U+FFFD.
TEST(BridgeReplyText, IsTheWritersAsciiText) {
  const std::string texts[] = {
      "",
      "plain \"quoted\" \\ /",
      "静夜思 · 床前明月光",
      "😀 and 𠀀",
      std::string("controls \0\x01\t\n del \x7f", 19),
      "\u2028\u2029 \u00e9 \ufffd",
      "bad \xc3 end \xe6\x9c",
      "\xff\xfe lead \xed\xa0\x80 surrogate",
  };
  for (const auto& text : texts) {
    const Json value = {{"title", text}, {"list", Json::array({text, 1, nullptr})}};
    const std::string writers = Json{{"ok", value}}.dump(-1, ' ', true, Json::error_handler_t::replace);
    EXPECT_EQ(gtk::reply_text(value), writers) << text;
  }
  EXPECT_EQ(gtk::reply_text(std::string("失败 😀")), R"({"error":"\u5931\u8d25 \ud83d\ude00"})");
}

class DesktopWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    context_ = new app_context::ApplicationContext(app_context::build_app_context(assets::embedded_assets()));
    gtk::register_asset_scheme(webkit_web_context_get_default(), *context_);
    data_ = new quillora::testing::TempDir();
    app_ = new bridge::AppState(data_->path(), data_->path() / "quillora.db");
    static std::atomic<bool> unlocked{false};
    bridge::register_app_lock(*app_, nullptr, unlocked);
    shell_ = new gtk::DesktopShell();
    shell_->context = context_;
    shell_->app = app_;
    gtk::set_main_loop_alive(true);
    gtk::connect_app_state(*shell_);
    auto entries = app_->commands->entries();
    entries.push_back({"echo_payload", bridge::CommandMode::Sync, echo_command});
    entries.push_back({"echo_payload_async", bridge::CommandMode::Async, echo_command});
    entries.push_back({"fill_writer_cache", bridge::CommandMode::Sync, fill_writer_cache});
    app_->commands = std::make_shared<const bridge::CommandTable>(std::move(entries));
    gtk::create_main_window(*shell_);
    ASSERT_TRUE(pump_until([] {
      return !webkit_web_view_is_loading(shell_->main_view) && webkit_web_view_get_uri(shell_->main_view);
    }));
    // The page keeps no object on window: the tests talk to the channel
    // itself, which answers with JSON text.
    ASSERT_EQ(run_js(shell_->main_view,
                     "window.quillora = {"
                     " invoke: async (cmd, payload = {}) => {"
                     "  const r = JSON.parse(await window.webkit.messageHandlers.quillora.postMessage({cmd, payload}));"
                     "  if ('error' in r) throw r.error; return r.ok; },"
                     " listen: (name, f) => { const h = (e) => e.detail.event === name && f(e.detail.payload);"
                     "  window.addEventListener('quillora:event', h); return () => window.removeEventListener('quillora:event', h); } };"
                     "return typeof (await window.webkit.messageHandlers.quillora.postMessage({cmd: 'app.version', payload: {}}));"),
              "\"string\"");
  }

  static void TearDownTestSuite() {
    gtk::set_main_loop_alive(false);
    gtk_widget_destroy(GTK_WIDGET(shell_->main_window));
    pump_until([] { return false; }, std::chrono::seconds(0));
    delete app_;  // drains the command threads first
    delete shell_;
    delete context_;
    delete data_;
  }

  static WebKitWebView* view() { return shell_->main_view; }

  static inline app_context::ApplicationContext* context_ = nullptr;
  static inline quillora::testing::TempDir* data_ = nullptr;
  static inline bridge::AppState* app_ = nullptr;
  static inline gtk::DesktopShell* shell_ = nullptr;
};

TEST_F(DesktopWindow, OpensTheEntryPageWithItsPolicyHeader) {
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell_->main_window)));
  EXPECT_STREQ(gtk_window_get_title(shell_->main_window), "Quillora 墨舟");
  EXPECT_FALSE(gtk_window_get_decorated(shell_->main_window));
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "quillora-app://app/index.html");
  EXPECT_STREQ(webkit_web_view_get_title(view()), "Quillora");

  // What the scheme serves for "/", as the page itself sees it.
  Json served = Json::parse(run_js(view(),
                                   "const r = await fetch('/'); const body = await r.text();"
                                   "return {csp: r.headers.get('content-security-policy'), body,"
                                   " type: r.headers.get('content-type')};"));
  ASSERT_TRUE(served["csp"].is_string()) << served.dump();
  std::string csp = served["csp"];
  std::string body = served["body"];
  EXPECT_EQ(served["type"], "text/html");
  for (const auto& hash : context_->assets.script_hashes) {
    EXPECT_NE(csp.find(std::string(hash.expression)), std::string::npos) << hash.expression;
  }
  auto at = body.find("nonce=\"");
  ASSERT_NE(at, std::string::npos);
  std::string nonce = body.substr(at + 7, body.find('"', at + 7) - at - 7);
  EXPECT_NE(csp.find("'nonce-" + nonce + "'"), std::string::npos) << csp;
  EXPECT_NE(run_js(view(), "return document.querySelector('style').nonce;"), "\"" + nonce + "\"")
      << "every response has nonces of its own";
  // The policy is in force in the loaded page: no evaluation of script text.
  EXPECT_EQ(run_js(view(), "try { eval('1'); return 'evaluated'; } catch (e) { return e.name; }"), "\"EvalError\"");
  EXPECT_NE(body.find("正在准备你的工作空间"), std::string::npos) << "the start-up screen is in the page itself";
  EXPECT_EQ(run_js(view(), "return getComputedStyle(document.body).backgroundColor;"), "\"rgb(247, 248, 252)\"");
}

TEST_F(DesktopWindow, CommandsMakeTheRoundTripThroughTheBridge) {
  struct Case {
    std::string call, expected;
  } cases[] = {
      {"return await quillora.invoke('echo_payload', {text: '墨舟 \"</script>\"', n: 2});",
       R"({"args":{"n":2,"text":"墨舟 \"</script>\""},"label":"main","local":true})"},
      {"return await quillora.invoke('echo_payload_async', {});", R"({"args":{},"label":"main","local":true})"},
      {"return await quillora.invoke('echo_payload', {text: '😀 \\u007f \\u2028 é'});",
       R"({"args":{"text":"😀 \u007f \u2028 é"},"label":"main","local":true})"},
      {"try { await quillora.invoke('write_Note', {}); } catch (e) { return e; }", R"("Command write_Note not found")"},
      {"try { await quillora.invoke('window.hide'); } catch (e) { return e; }",
       R"("Command window.hide not allowed by ACL")"},
      {"return await quillora.invoke('app.version');", R"("1.2.30")"},
      {"return await quillora.invoke('hide_to_tray');", "false"},  // no tray in this window
  };
  // Member order is the page's own here: values are compared.
  for (const auto& c : cases) {
    EXPECT_EQ(json::sort_members(Json::parse(run_js(view(), c.call))), json::sort_members(Json::parse(c.expected)))
        << c.call;
  }
  // Replies over 1 MiB, two at once: each text stays whole until it is sent,
  // and is freed after that away from the main thread.
  EXPECT_EQ(run_js(view(), "const text = '墨'.repeat(400000);"
                           "const replies = await Promise.all([1, 2].map(() => quillora.invoke('echo_payload', {text})));"
                           "return replies.map((r) => r.args.text === text);"),
            "[true,true]");
}

// An answer over 1 MiB that the page's client asks to fetch comes as a path
// under a token; its text is the one a post without the flag gets, served
// once and to the asking view only.
TEST_F(DesktopWindow, LargeAnswersAreFetchedOnceByTheViewThatAsked) {
  const std::string post =
      "const h = window.webkit.messageHandlers.quillora;"
      "const text = '墨 \\u2028'.repeat(300000);"
      "const whole = await h.postMessage({cmd: 'echo_payload', payload: {text}});"
      "const small = await h.postMessage({cmd: 'echo_payload', payload: {text: 'a'}, fetch: true});"
      "window.fetchedPath = JSON.parse(await h.postMessage({cmd: 'echo_payload', payload: {text}, fetch: true})).fetch;"
      "window.wholeText = whole;"
      "return {path: window.fetchedPath, small, large: whole.length > (1 << 20)};";
  const Json asked = Json::parse(run_js(view(), post));
  ASSERT_TRUE(asked["path"].is_string()) << asked.dump();
  const std::string path = asked["path"];
  EXPECT_TRUE(std::regex_match(path, std::regex("/\\.reply/[0-9a-f]{32}"))) << path;
  EXPECT_EQ(asked["small"], R"({"ok":{"args":{"text":"a"},"label":"main","local":true}})");
  EXPECT_EQ(asked["large"], true);

  const std::string read =
      "try { const r = await fetch(" + Json(path).dump() + ", {cache: 'no-store'});"
      " if (!r.ok) return 'status ' + r.status;"
      " const t = await r.text(); return window.wholeText === undefined ? t.length : t === window.wholeText; }"
      "catch (e) { return 'failed'; }";
  // Another view of the front end, under its own label.
  auto settings = app_context::main_window(*context_);
  settings.label = "other";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* other = gtk::create_web_view(*shell_, settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(other));
  webkit_web_view_load_uri(other, gtk::page_url(settings.url).c_str());
  gtk_widget_show_all(window);
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(other) && webkit_web_view_get_uri(other); }));
  EXPECT_EQ(run_js(other, read), "\"failed\"") << "another page";
  gtk_widget_destroy(window);

  EXPECT_EQ(run_js(view(), read), "true") << "the asking page, after the other's attempt";
  EXPECT_EQ(run_js(view(), read), "\"failed\"") << "a second read";
  EXPECT_EQ(run_js(view(), "try { await fetch('/.reply/' + '0'.repeat(32)); return 'read'; } catch (e) { return 'failed'; }"),
            "\"failed\"");
}

// A command that leaves the page caches full, however small its answer, has
// them handed back once such commands stop coming; within a burst they stay.
TEST_F(DesktopWindow, CachesLeftFullByCommandsAreReleasedAfterABurst) {
  app_->db = std::make_shared<db::DbState>(db::DbState{
      std::make_shared<db::ConnectionCell>(db::open(data_->path() / "quillora.db")),
      std::make_shared<db::ConnectionCell>(db::open_reader(data_->path() / "quillora.db"))});
  db::ConnectionCell& writer = *app_->db->writer;
  const Json before = Json::parse(run_js(view(),
                                         "const xs = [];"
                                         "for (let i = 0; i < 4; i++) {"
                                         " xs.push(await quillora.invoke('fill_writer_cache'));"
                                         " await new Promise((r) => setTimeout(r, 200)); }"
                                         "return xs;"));
  ASSERT_EQ(before.size(), 4u) << before.dump();
  for (std::size_t i = 1; i < before.size(); ++i) EXPECT_GT(before[i].get<int>(), 8 << 20) << before.dump();
  EXPECT_TRUE(pump_until([&] {
    std::lock_guard lock(writer.mutex);
    return cache_used(*writer.connection) < (1 << 20);
  })) << "released after the burst";
  EXPECT_LT(sqlite3_memory_used(), std::int64_t{8} << 20);
}

TEST_F(DesktopWindow, EventsReachThePageOfTheirLabelOnly) {
  std::string result;
  bool done = false;
  webkit_web_view_call_async_javascript_function(
      view(),
      "const seen = [];"
      "const stop = quillora.listen('quillora-test-event', (p) => seen.push(p));"
      "while (seen.length === 0) await new Promise(r => setTimeout(r, 10));"
      "await new Promise(r => setTimeout(r, 100)); stop(); return seen;",
      -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        std::unique_ptr<std::pair<std::string*, bool*>> out(static_cast<std::pair<std::string*, bool*>*>(data));
        char* json = value ? jsc_value_to_json(value, 0) : nullptr;
        *out->first = json ? json : "failed";
        g_free(json);
        if (value) g_object_unref(value);
        *out->second = true;
      },
      new std::pair<std::string*, bool*>(&result, &done));
  pump_until([] { return false; }, std::chrono::seconds(1));
  std::thread sender([] {
    app_->emit("quillora-test-event", Json{{"to", "other"}}, std::string("settings"));
    app_->emit("quillora-test-event", Json{{"to", "main"}, {"text", "\u2028\"'`"}}, std::string("main"));
  });
  sender.join();
  ASSERT_TRUE(pump_until([&] { return done; }));
  EXPECT_EQ(json::sort_members(Json::parse(result)), json::sort_members(Json::parse(R"([{"text":"\u2028\"'`","to":"main"}])")));
}

TEST_F(DesktopWindow, HideToTrayWithoutATrayLeavesTheWindowShown) {
  auto hidden = std::async(std::launch::async, [] { return gtk::hide_to_tray(*shell_); });
  ASSERT_TRUE(pump_until([&] { return hidden.wait_for(0s) == std::future_status::ready; }));
  EXPECT_FALSE(hidden.get());
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell_->main_window)));
  EXPECT_FALSE(app_->tray.hidden_to_tray.load());
}

// A web process that ends at every start is loaded again twice, not forever;
// ends spread wider than the window are each loaded again.
TEST(ReloadBudget, StopsAtTheThirdEndWithinTheWindow) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  gtk::ReloadBudget quick;
  EXPECT_TRUE(quick.allow(t0));
  EXPECT_TRUE(quick.allow(t0 + 100ms));
  EXPECT_FALSE(quick.allow(t0 + 200ms));
  EXPECT_FALSE(quick.allow(t0 + 300ms));

  gtk::ReloadBudget spread;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(spread.allow(t0 + i * 31s)) << i;
  // Two ends in the last minute, then a third within it.
  EXPECT_FALSE(spread.allow(t0 + 9 * 31s + 1s));
}

// WebKit's data folder (and the user data folder above it, when missing) is
// made owner-only before WebKit first uses it, even under umask 000. Checked
// in a fresh process: GLib reads XDG_DATA_HOME once.
TEST(WebDataFolder, IsOwnerOnlyAndTheOneWebKitUses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        quillora::testing::TempDir dir;
        const auto base = dir / "xdg/share";
        ::setenv("XDG_DATA_HOME", base.c_str(), 1);
        ::umask(0);
        g_set_prgname("Quillora");
        gtk::make_web_data_folder_private();
        WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        const char* used = webkit_website_data_manager_get_local_storage_directory(data);
        G_GNUC_END_IGNORE_DEPRECATIONS
        std::fprintf(stderr, "webkit: %s\n", used != nullptr ? used : "(none)");
        for (const auto& made : {dir / "xdg", base, base / "Quillora"}) {
          struct stat st {};
          std::fprintf(stderr, "%s: %o\n", made.c_str(), ::stat(made.c_str(), &st) == 0 ? st.st_mode & 0777 : 0);
        }
        std::exit(gtk::web_data_folder() == base / "Quillora" ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      "webkit: [^\n]*/xdg/share/Quillora/localstorage\n"
      "[^\n]*/xdg: 700\n[^\n]*/share: 700\n[^\n]*/Quillora: 700\n");
}

TEST(InstanceLock, ASecondHolderIsTurnedAway) {
  quillora::testing::TempDir dir;
  auto folder = dir / "runtime";
  auto first = gtk::acquire_instance_lock(folder);
  ASSERT_TRUE(first);
  EXPECT_FALSE(gtk::acquire_instance_lock(folder));
  first.reset();
  EXPECT_TRUE(gtk::acquire_instance_lock(folder));

  std::filesystem::permissions(folder, std::filesystem::perms::all);
  EXPECT_THROW(gtk::acquire_instance_lock(folder), Error) << "a folder others may write to is refused";
}

}  // namespace

// Registration for the current user against the real desktop tools: the
// entry is validated by desktop-file-validate, named by xdg-mime and
// launched through GIO, all in temporary HOME and XDG folders.
#include "platform/registration.h"

#include <gio-unix-2.0/gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "core/error.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillora::platform::registration {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The first line a command prints (the command is a constant of this test).
std::string first_line_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[512];
    if (std::fgets(buf, sizeof buf, pipe)) out = buf;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

class Registration : public ::testing::Test {
 protected:
  Registration() {
    env.set("HOME", (dir / "home").string())
        .set("XDG_DATA_HOME", (dir / "data").string())
        .set("XDG_CONFIG_HOME", (dir / "config").string())
        .set("XDG_CURRENT_DESKTOP", std::nullopt);
    fs::create_directories(dir / "home");
  }
  // A program that records its arguments, in a folder whose name needs quoting.
  // GIO looks the program up before it expands field codes, so "%" stays out
  // of this path; its doubling is checked on the Exec value below.
  fs::path stand_in(const std::string& name) {
    const fs::path folder = dir / "my app $HOME `x` \\ \"q\"";
    fs::create_directories(folder);
    const fs::path program = folder / name;
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << (dir / "record").string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
  testing::TempDir dir;
  testing::ScopedEnv env;
};

TEST_F(Registration, TheSchemeHandlerValidatesIsDefaultAndLaunchesTheSameProgram) {
  const fs::path program = stand_in("Quillora");
  const fs::path file = register_url_scheme(program);
  EXPECT_EQ(file, dir / "data" / "applications" / "com.quillora.desktop.desktop");
  auto validate = process::spawn({.argv = {"desktop-file-validate", file.string()}});
  const auto status = validate.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << read(file);
  EXPECT_EQ(first_line_of("xdg-mime query default x-scheme-handler/quillora"), "com.quillora.desktop.desktop");
  // A second registration replaces the entry in place.
  EXPECT_EQ(register_url_scheme(program), file);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);

  GAppInfo* info = G_APP_INFO(g_desktop_app_info_new_from_filename(file.c_str()));
  ASSERT_NE(info, nullptr);
  const char* uri = "quillora://open?title=a%20b&x=$HOME";
  GList uris{const_cast<char*>(uri), nullptr, nullptr};
  GError* error = nullptr;
  EXPECT_TRUE(g_app_info_launch_uris(info, &uris, nullptr, &error)) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(info);
  const fs::path record = dir / "record";
  for (int i = 0; i < 100 && read(record).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read(record), "1\n" + std::string(uri) + "\n");
}

// An installed entry of the same name that starts this program handles the
// scheme; a user entry beside it would hide it from the menus, so it goes.
TEST_F(Registration, AnInstalledEntryForTheSameProgramTakesTheUserEntrysPlace) {
  const fs::path program = stand_in("Quillora");
  const fs::path user_entry = register_url_scheme(program);
  ASSERT_TRUE(fs::exists(user_entry));
  const fs::path system = dir / "system";
  env.set("XDG_DATA_DIRS", (dir / "empty").string() + ":" + system.string() + ":" + (dir / "later").string());
  const auto write_entry = [&](const fs::path& share, const std::string& exec, const std::string& types) {
    fs::create_directories(share / "applications");
    std::ofstream(share / "applications" / "com.quillora.desktop.desktop")
        << "[Desktop Entry]\nType=Application\nName=Quillora\nExec=" << exec << "\nMimeType=" << types << "\n";
    return share / "applications" / "com.quillora.desktop.desktop";
  };
  const std::string ours = desktop_exec_value(program);
  struct Case {
    std::string exec;
    std::string types;
    bool installed;
  };
  const std::vector<Case> cases = {
      {ours, "text/markdown;x-scheme-handler/quillora;", true},
      {ours, "x-scheme-handler/quillora", true},
      {"\"/usr/libexec/quillora/Quillora\" %u", "x-scheme-handler/quillora;", false},
      {ours, "x-scheme-handler/quillora-other;", false},
  };
  for (const auto& c : cases) {
    write_entry(system, c.exec, c.types);
    EXPECT_EQ(installed_entry(program).has_value(), c.installed) << c.exec << " " << c.types;
  }
  // Only the first folder that has the name counts.
  write_entry(dir / "later", ours, "x-scheme-handler/quillora;");
  EXPECT_EQ(installed_entry(program), std::nullopt);

  const fs::path installed = write_entry(system, ours, "x-scheme-handler/quillora;");
  EXPECT_EQ(register_url_scheme(program), installed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(user_entry)));
  EXPECT_EQ(first_line_of("xdg-mime query default x-scheme-handler/quillora"), "com.quillora.desktop.desktop");
  EXPECT_EQ(register_url_scheme(program), installed);

  // Another program's registration writes the user entry as before.
  const fs::path other = stand_in("QuilloraOther");
  EXPECT_EQ(register_url_scheme(other), user_entry);
  EXPECT_NE(read(user_entry).find(desktop_exec_value(other)), std::string::npos);
}

// Installed under the user's own data folder, the entry sits where the
// registration writes its own: it is recognised by its text and left alone.
TEST_F(Registration, AnEntryInstalledAtTheUserEntrysPathIsLeftAsItIs) {
  const fs::path program = stand_in("Quillora");
  env.set("XDG_DATA_DIRS", (dir / "empty").string());
  const fs::path entry = dir / "data" / "applications" / "com.quillora.desktop.desktop";
  fs::create_directories(entry.parent_path());
  const std::string installed = "[Desktop Entry]\nType=Application\nName=Quillora\nIcon=com.quillora.desktop\nExec=" +
                                desktop_exec_value(program) + "\nMimeType=x-scheme-handler/quillora;\n";
  std::ofstream(entry) << installed;
  EXPECT_EQ(installed_entry(program), entry);
  EXPECT_EQ(register_url_scheme(program), entry);
  EXPECT_EQ(read(entry), installed);
  EXPECT_EQ(first_line_of("xdg-mime query default x-scheme-handler/quillora"), "com.quillora.desktop.desktop");

  // The registration's own text is no installed entry: it is written again.
  std::ofstream(entry) << desktop_entry_text(program);
  EXPECT_EQ(installed_entry(program), std::nullopt);
  EXPECT_EQ(register_url_scheme(program), entry);
  EXPECT_EQ(read(entry), desktop_entry_text(program));
}

TEST_F(Registration, InstallCliLinksOnceAndNeverReplacesAFile) {
  const fs::path desktop = stand_in("QuilloraDesktop");
  EXPECT_TRUE(error_of([&] { install_cli(desktop); }).starts_with("no command-line program found beside "));
  const fs::path cli = desktop.parent_path() / "cli" / "quillora";
  fs::create_directories(cli.parent_path());
  std::ofstream(cli) << "x";
  EXPECT_EQ(install_cli(desktop), cli);
  EXPECT_EQ(install_cli(desktop), cli);
  const fs::path link = dir / "home" / ".local" / "bin" / "quillora";
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), cli);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(link.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  fs::remove(link);
  std::ofstream(link) << "mine";
  EXPECT_EQ(error_of([&] { install_cli(desktop); }), link.string() + " exists and is not a link; it was left unchanged");
  EXPECT_EQ(read(link), "mine");
}

TEST(RegistrationRules, ProgramChoiceAndPathLists) {
  testing::TempDir dir;
  const auto touch = [&](const fs::path& rel) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << "x";
  };
  const fs::path other = dir / "app" / "Other";
  EXPECT_EQ(choose_cli_program(other), std::nullopt);
  // The desktop program answers the same verbs, so its own name qualifies.
  EXPECT_EQ(choose_cli_program(dir / "app" / "Quillora"), dir / "app" / "Quillora");
  touch("app/resources/quillora");
  EXPECT_EQ(choose_cli_program(other), dir / "app" / "resources" / "quillora");
  touch("app/quillora");
  EXPECT_EQ(choose_cli_program(other), dir / "app" / "quillora");
  touch("app/cli/quillora");
  EXPECT_EQ(choose_cli_program(dir / "app" / "Quillora"), dir / "app" / "cli" / "quillora");

  EXPECT_TRUE(path_list_contains("/usr/bin:/home/u/.local/bin/", "/home/u/.local/bin"));
  EXPECT_TRUE(path_list_contains("/home/u/.local/bin", "/home/u/.local/bin//"));
  EXPECT_FALSE(path_list_contains("/usr/bin:/Home/u/.local/bin", "/home/u/.local/bin"));
  EXPECT_FALSE(path_list_contains("", "/home/u/.local/bin"));
  EXPECT_EQ(desktop_exec_value("/a b/$x%y\"\\"), "\"/a b/\\\\$x%%y\\\\\"\\\\\\\\\" %u");
}

}  // namespace
}  // namespace quillora::platform::registration

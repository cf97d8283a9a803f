/*
 * Gives a command-line test its own data, notes and home folders by changing this process's
 * environment, and starts the quillora binary with a copy of that environment. The constructor
 * saves the old values before overriding them and the destructor puts them back, so objects whose
 * lifetimes overlap must end in reverse order. A run sends the child's output to two files under
 * the temporary root, waits for the exit and reads them back.
 */
#include "support/cli_env.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quillora::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOverridden[] = {"QUILLORA_DATA_DIR", "QUILLORA_NOTES_DIR", "HOME", "XDG_DATA_HOME",
                                       "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR"};

fs::path binary() {
  const char* dir = std::getenv("QUILLORA_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("QUILLORA_BINARY_DIR is not set");
  return fs::path(dir) / "bin" / "cli" / "quillora";
}

}  // namespace

CliEnv::CliEnv() : data_(dir_ / "data"), notes_(dir_ / "notes") {
  fs::create_directories(notes_);
  fs::create_directories(dir_ / "home");
  for (const char* name : kOverridden) {
    const char* old = std::getenv(name);
    // nullopt records a variable that was unset, which the destructor must tell apart from one set
    // to an empty string.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setenv("QUILLORA_DATA_DIR", data_.c_str(), 1);
  setenv("QUILLORA_NOTES_DIR", notes_.c_str(), 1);
  setenv("HOME", (dir_ / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ / "home" / ".config").c_str(), 1);
  unsetenv("XDG_DOCUMENTS_DIR");
}

CliEnv::~CliEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void CliEnv::write_note(const fs::path& rel, const std::string& text) const {
  fs::path path = rel.is_absolute() ? rel : notes_ / rel;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string CliEnv::read(const fs::path& path) const {
  std::ifstream in(path.is_absolute() ? path : notes_ / path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

CliRun CliEnv::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra) const {
  // Each run of this object truncates and reuses these two files, so its runs must not overlap.
  const fs::path out_file = dir_ / "stdout.txt";
  const fs::path err_file = dir_ / "stderr.txt";
  std::string program = binary().string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into argv_text, which must stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Splitting at the first '=' keeps later ones in the value: A=b=c gives A and b=c.
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : extra) {
    if (value.empty()) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input, a child that reads stdin gets end of file instead of waiting for a
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  waitpid(pid, &status, 0);
  CliRun result;
  // A child ended by a signal has no exit code and is reported as -1.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read(out_file);
  result.err = read(err_file);
  return result;
}

}  // namespace quillora::testing

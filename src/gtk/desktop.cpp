#include "gtk/desktop.h"

#include <spdlog/spdlog.h>

#include "gtk/bridge.h"
#include "gtk/file_dialog.h"
#include "gtk/main_window.h"
#include "gtk/single_instance.h"
#include "gtk/tray.h"
#include "gtk/web_view.h"
#include "shell/command_table.h"

namespace quillora::gtk {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> log = [] {
    if (auto existing = spdlog::get("quillora_lib")) return existing;
    auto made = std::make_shared<spdlog::logger>("quillora_lib", spdlog::default_logger()->sinks().begin(),
                                                 spdlog::default_logger()->sinks().end());
    made->set_level(spdlog::default_logger()->level());
    return made;
  }();
  return log;
}

struct Running {
  DesktopOptions options;
  DesktopShell shell;
  bool activated = false;
};

void on_activate(GApplication*, gpointer data) {
  auto* running = static_cast<Running*>(data);
  if (running->activated) {
    on_second_instance(running->shell);
    return;
  }
  running->activated = true;
  auto& shell = running->shell;
  register_asset_scheme(webkit_web_context_get_default(), *shell.context);
  connect_app_state(shell);
  create_main_window(shell);
  build_tray_or_log(shell);
  if (running->options.setup) running->options.setup(shell);
}

}  // namespace

void connect_app_state(DesktopShell& shell) {
  shell.app->events = make_event_sink(shell);
  shell.app->dialog = make_native_dialog();
  std::vector<shell::CommandEntry> entries = shell.app->commands ? shell.app->commands->entries()
                                                                 : std::vector<shell::CommandEntry>{};
  for (auto& entry : tray_commands(shell)) entries.push_back(std::move(entry));
  shell.app->commands = std::make_shared<const shell::CommandTable>(std::move(entries));
}

void build_tray_or_log(DesktopShell& shell) {
  try {
    build_tray(shell);
  } catch (const std::exception& e) {
    logger()->warn("System tray unavailable: {}", e.what());
  }
}

void on_second_instance(DesktopShell& shell) { show_main_window(shell); }

int run_desktop(const DesktopOptions& options, const char* program_name) {
  auto running = std::make_unique<Running>();
  running->options = options;
  running->shell.context = options.context;
  running->shell.app = options.app;

  GtkApplication* application =
      gtk_application_new(options.context->config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  running->shell.application = application;
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), running.get());

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    logger()->warn("Single-instance registration failed: {}", error ? error->message : "unknown error");
    if (error) g_clear_error(&error);
  }
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    g_application_activate(G_APPLICATION(application));  // the running instance shows its window
    g_object_unref(application);
    return 0;
  }
  std::unique_ptr<InstanceLock> instance;
  try {
    instance = acquire_instance_lock(instance_lock_dir(options.app->data_dir));
    if (!instance) {
      logger()->info("Another Quillora instance is running");
      g_object_unref(application);
      return 0;
    }
  } catch (const std::exception& e) {
    logger()->warn("Instance lock unavailable: {}", e.what());
  }

  char* argv[] = {const_cast<char*>(program_name), nullptr};
  set_main_loop_alive(true);
  int status = g_application_run(G_APPLICATION(application), 1, argv);
  set_main_loop_alive(false);
  // Commands still running may hold the shell; it stays until the process ends.
  static std::unique_ptr<Running> kept;
  kept = std::move(running);
  return status;
}

}  // namespace quillora::gtk

/*
 * Starts the desktop program, settles whether this process or an earlier one owns the window, and
 * fills the AppState with the window system's services. run_desktop asks the session bus first and
 * the lock file second, and only then enters the loop, where the first activation does all the
 * building. That order matters: the asset scheme and the AppState are ready before the window's
 * page can use them, and the setup callback runs last. One Running object is shared by the signal
 * handler, the loop and the callbacks.
 */
#include "gtk/desktop.h"

#include <spdlog/spdlog.h>

#include <future>

#include "core/log.h"

#include "gtk/automation.h"
#include "gtk/bridge.h"
#include "gtk/file_dialog.h"
#include "gtk/pdf_view.h"
#include "export/pdf_export.h"
#include "gtk/main_window.h"
#include "gtk/single_instance.h"
#include "gtk/tray.h"
#include "gtk/web_view.h"
#include "shell/command_table.h"
#include "shell/assembly.h"
#include "platform/registration.h"
#include "bridge/command.h"
#include "shell/local_api_control.h"

namespace quillora::gtk {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("quillora_lib::gtk::desktop"); }

// Lives on the heap because the "activate" handler and many lambdas keep its address; moving the
// unique_ptr at the end of run_desktop leaves that address unchanged.
struct Running {
  DesktopOptions options;
  DesktopShell shell;
  // GApplication emits "activate" for each launch, so this tells the first, which builds, from
  // later ones, which only bring the window back.
  bool activated = false;
};

void on_activate(GApplication*, gpointer data) {
  auto* running = static_cast<Running*>(data);
  if (running->activated) {
    on_second_instance(running->shell);
    return;
  }
  // Set before the steps below, so an activation that arrives during them cannot build a second
  // window.
  running->activated = true;
  auto& shell = running->shell;
  make_web_data_folder_private();
  register_asset_scheme(webkit_web_context_get_default(), *shell.context);
  if (automation_built()) enable_automation(shell);
  connect_app_state(shell);
  create_main_window(shell);
  if (running->options.setup) running->options.setup(shell);
}

}  // namespace

void connect_app_state(DesktopShell& shell) {
  shell.app->events = make_event_sink(shell);
  // An automation dialog, when present, wins. The native one is constructed either way, which
  // opens nothing: it only makes a callable.
  shell.app->dialog = automation_dialog().value_or(make_native_dialog());
  exports::install_pdf_view(*shell.app, make_pdf_view_host());
  // The table is const once built, so extending it means copying its entries into a new one. Call
  // this once per AppState: a second call would start from the extended table and append the tray
  // commands again.
  std::vector<bridge::CommandEntry> entries =
      (shell.app->commands ? shell.app->commands : shell::program_command_table())->entries();
  for (auto& entry : tray_commands(shell)) entries.push_back(std::move(entry));
  shell.app->commands = std::make_shared<const bridge::CommandTable>(std::move(entries));
}

// The lambdas hold the shell by reference, so it must outlive the returned object. The two queries
// wait for the main thread's answer, while show and focus only queue their work.
shell::SetupPlatform setup_platform(DesktopShell& shell) {
  shell::SetupPlatform platform;
  platform.app_identifier = shell.context->config.identifier;
  platform.build_tray = [&shell] { build_tray(shell); };
  platform.lock_hooks.run_in_main_page = [](std::string_view script) {
    // The script is copied because the queued call may run after the caller's view has expired.
    run_on_main([script = std::string(script)] { run_script_in_views(script, app_context::kMainWindowLabel); });
  };
  platform.lock_hooks.emit_to_main = [&shell](std::string_view event) {
    shell.app->emit(event, nullptr, std::string(app_context::kMainWindowLabel));
  };
  platform.lock_hooks.stop_local_api = [&shell] { local_api::stop_local_api_server(*shell.app->local_api); };
  platform.register_url_scheme = [] { platform::registration::register_desktop(); };
  platform.main_window.exists = [&shell] {
    // No answer, because the loop stopped, counts as no window.
    return call_on_main<bool>([&shell] { return shell.main_window != nullptr; }).value_or(false);
  };
  platform.main_window.is_visible = [&shell] {
    return call_on_main<bool>([&shell] {
             return shell.main_window && gtk_widget_get_visible(GTK_WIDGET(shell.main_window));
           }).value_or(false);
  };
  platform.main_window.show = [&shell] {
    run_on_main([&shell] {
      // Tested here on the main thread, when the call runs, as the window may have gone since it
      // was queued.
      if (shell.main_window) gtk_widget_show(GTK_WIDGET(shell.main_window));
    });
  };
  platform.main_window.focus = [&shell] {
    run_on_main([&shell] {
      if (shell.main_window) gtk_window_present(shell.main_window);
    });
  };
  platform.startup.default_notes_root = shell::default_notes_root_folder();
  return platform;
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
  // Registering explicitly, before g_application_run, makes it possible to ask below whether
  // another process already owns the identifier.
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    logger()->warn("Single-instance registration failed: {}", error ? error->message : "unknown error");
    if (error) g_clear_error(&error);
  }
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    g_application_activate(G_APPLICATION(application));  // the running instance shows its window
    g_object_unref(application);
    return 0;
  }
  // Declared outside the try block so the lock lasts through the loop. A null result ends this
  // process with 0, while an exception is only logged and the start goes on without a lock.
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

  // Only the program name is passed on, so GApplication sees no command-line arguments.
  char* argv[] = {const_cast<char*>(program_name), nullptr};
  set_main_loop_alive(true);
  int status = g_application_run(G_APPLICATION(application), 1, argv);
  // Threads blocked in wait_for_main check this flag every 50 ms and give up once it is false.
  set_main_loop_alive(false);
  // Commands still running may hold the shell; it stays until the process ends.
  static std::unique_ptr<Running> kept;
  kept = std::move(running);
  return status;
}

}  // namespace quillora::gtk

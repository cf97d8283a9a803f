#include <cstdio>
#include <exception>

#include "cli/front_door.h"
#include "core/arena_trim.h"
#include "gtk/desktop.h"
#include "shell/app_context.h"
#include "shell/assembly.h"
#include "shell/setup.h"

int main(int argc, char** argv) {
  using namespace quillora;
  // A verb or a link carried out at once ends the process here.
  if (cli::handle_command_line(argc, argv)) return 0;
  // The window's process hands freed memory back as it goes: the texts of
  // large replies and the pages the commands' reads leave.
  arena_trim::limit_arena_tops();
  auto assembled = shell::assemble_app_state(shell::desktop_data_folder());
  if (!assembled) {
    std::fprintf(stderr, "%s\n", assembled.error().c_str());
    return 0;
  }
  bridge::AppState& app = **assembled;
  auto context = app_context::build_app_context_on_context_thread(assets::embedded_assets());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return app_context::kContextFailureExitCode;
  }
  gtk::DesktopOptions options{&*context, &app, [&app](gtk::DesktopShell& desktop) {
                                shell::setup_app(app, gtk::setup_platform(desktop));
                              }};
  return gtk::run_desktop(options, argv[0]);
}

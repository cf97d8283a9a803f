#include <cstdio>
#include <exception>

#include "gtk/desktop.h"
#include "shell/app_context.h"
#include "shell/app_state.h"

int main(int, char** argv) {
  using namespace quillora;
  try {
    auto context = app_context::build_app_context(assets::embedded_assets());
    shell::AppState app(".", "./quillora.db");
    gtk::DesktopOptions options{&context, &app, {}};
    return gtk::run_desktop(options, argv[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillora: %s\n", e.what());
    return 101;
  }
}

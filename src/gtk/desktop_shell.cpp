/*
 * Builds and recognises page URLs, and carries work to the GTK thread.
 */
#include "gtk/desktop_shell.h"

#include <memory>

namespace quillora::gtk {

std::string page_url(std::string_view page) { return std::string(kAppOrigin) + "/" + std::string(page); }

bool is_local_url(std::string_view url) {
  std::string prefix = std::string(kAppOrigin) + "/";
  return url.starts_with(prefix);
}

namespace {
std::atomic<bool> loop_alive{false};
}

void set_main_loop_alive(bool alive) { loop_alive.store(alive); }
bool main_loop_alive() { return loop_alive.load(); }

void run_on_main(std::function<void()> fn) {
  // GLib passes one raw pointer, so the callable is boxed; the destroy notify frees it after the
  // run.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Keeps a queued call from running again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quillora::gtk

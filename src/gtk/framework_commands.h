// The window system's own commands that a page may call once the page
// permission table has let the call through: application information, window
// control for the page's own title bar, page-to-page events and process exit.
// Main thread; never throws. A permitted command that this shell does not
// provide answers "Command <name> is not available".
#pragma once

#include "gtk/desktop_shell.h"
#include "bridge/command.h"

namespace quillora::gtk {

bridge::Reply run_framework_command(DesktopShell& shell, const bridge::Invocation& invocation);

}  // namespace quillora::gtk

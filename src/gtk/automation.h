// WebDriver control of the desktop program, for end-to-end tests. Compiled
// in only when QUILLORA_AUTOMATION is defined (a CMake option of test builds);
// release builds let nothing drive their window.
#pragma once

#include "gtk/desktop_shell.h"

namespace quillora::gtk {

// True when this build can be driven; views are then built as controlled.
bool automation_built();

// Allows automation on the default context and answers a session's request
// for a view with the main window's view, creating the window if needed.
void enable_automation(DesktopShell& shell);

}  // namespace quillora::gtk

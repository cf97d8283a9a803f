// WebDriver control of the desktop program, for end-to-end tests. Compiled
// in only when QUILLORA_AUTOMATION is defined (a CMake option of test builds);
// release builds let nothing drive their window.
#pragma once

#include <optional>

#include "gtk/desktop_shell.h"
#include "bridge/native_dialog.h"

namespace quillora::gtk {

// True when this build can be driven; views are then built as controlled.
bool automation_built();

// Allows automation on the default context and answers a session's request
// for a view with the main window's view, creating the window if needed.
// QUILLORA_AUTOMATION_IDENTITY and QUILLORA_AUTOMATION_GRAPH, when set, point
// the global Microsoft identity host and Graph base at a test peer;
// QUILLORA_AUTOMATION_CA names the authority that the Graph clients and the
// collection-server client trust in place of the system's;
// QUILLORA_AUTOMATION_SUPPORT the origin of a stand-in support site.
// QUILLORA_AUTOMATION_BAIDU ("127.0.0.1:port") sends every Baidu netdisk
// request (file API, upload, OAuth) to one test peer, which the Baidu store
// then trusts through QUILLORA_AUTOMATION_CA as well.
void enable_automation(DesktopShell& shell);

// A driven build's stand-in for the file dialogs, which a driver cannot
// reach: when QUILLORA_AUTOMATION_DIALOG names a file, every dialog answers
// the paths listed in it (one per line, read at each call); an empty or
// missing file is a cancel. None otherwise, and never in other builds.
std::optional<bridge::NativeDialog> automation_dialog();

}  // namespace quillora::gtk

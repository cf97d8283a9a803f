// Native open-file, save-file and choose-folder dialogs (GtkFileChooserNative,
// through the desktop portal where one runs). The returned callable blocks a
// worker thread until the user closes the dialog, which it shows on the GTK
// main thread with no owner window and no starting folder; calling it on the
// main thread itself is refused with an error.
#pragma once

#include "gtk/desktop_shell.h"
#include "bridge/native_dialog.h"

namespace quillora::gtk {

bridge::NativeDialog make_native_dialog();

}  // namespace quillora::gtk

// The hidden PDF view on WebKitGTK: an offscreen web view per render, in its
// own ephemeral web context, with scripts on but markup scripts off (so
// <script> elements and on… attributes in a note never run), no message
// handler and no app scheme. It loads "about:blank" and allows that one
// navigation only. Printing picks GTK's virtual PDF printer by its kind (its
// name is translated) and prints with the given paper and margins in mm,
// scale 100, backgrounds on and no header or footer. A web process that dies
// drops every pending answer of its view.
#pragma once

#include <optional>
#include <string>

#include "bridge/pdf_view.h"

namespace quillora::gtk {

// The host the AppState's PDF export uses; its calls come from worker threads
// and run on the GTK main thread.
bridge::PdfViewHost make_pdf_view_host();

// The name of GTK's virtual PDF printer, looked up once (it spins a nested
// main loop); nothing when there is none. Main thread only.
std::optional<std::string> pdf_printer_name();

}  // namespace quillora::gtk

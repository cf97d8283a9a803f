// The one leak-suppression list of the GUI test executable: GTK, GLib,
// WebKit and the libraries under them keep process-lifetime allocations.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2.0\n"
         "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\nleak:libcairo\n"
         "leak:libayatana\nleak:libdbusmenu\nleak:libatk\nleak:libgdk_pixbuf\nleak:libharfbuzz\n"
         "leak:libsoup\nleak:libepoxy\nleak:libxkbcommon\nleak:libX11\nleak:libcups\nleak:libdbus\n";
}

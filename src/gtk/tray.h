// The notification-area icon "main-tray" with its two-item menu, the routine
// that parks the main window in it (hide_to_tray) and the tray's menu actions.
//
// The tray is an AppIndicator: it is usable only while a status-notifier host
// shows it (tray_ready), and hide_to_tray refuses (false) otherwise, so the
// window is never hidden where no icon can bring it back. "quit" shows the
// window and sends "quillora-tray-quit" to "main"; the back end never ends
// the process on its own. GTK calls: main thread; hide_to_tray: any thread.
#pragma once

#include <string_view>
#include <vector>

#include "gtk/desktop_shell.h"
#include "bridge/command.h"

namespace quillora::gtk {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Quillora · 点击打开，右键退出";
inline constexpr std::string_view kShowItemId = "show";
inline constexpr std::string_view kShowItemText = "打开 Quillora";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kQuitItemText = "退出 Quillora";
inline constexpr std::string_view kTrayQuitEvent = "quillora-tray-quit";

// Creates the tray; throws Error with the failed step's text.
void build_tray(DesktopShell& shell);

void on_tray_menu(DesktopShell& shell, std::string_view item_id);

// True when the window was hidden, false when there is no tray or no window;
// throws Error with the lock's or the window system's text. Any thread but main.
bool hide_to_tray(DesktopShell& shell);

// The tray's program command: hide_to_tray (Sync).
std::vector<bridge::CommandEntry> tray_commands(DesktopShell& shell);

}  // namespace quillora::gtk

// The command bridge between the page and the back end.
//
// The page posts {cmd, payload} on the script-message channel kBridgeChannel
// and awaits one reply: the JSON text of {ok: value} on success or
// {error: text} on failure, which its client parses and turns into a
// resolved or rejected promise. A dotted name is a framework command: it is
// checked against the page permission table (caller: the view's label as
// window and web-view label, local when the page came from the embedded
// front end) and run on the main thread. Every other name is a program
// command and goes to shell::dispatch_command with the view's label; its
// responder may be called from any thread and is carried back to the main
// thread before the reply is sent. A program command posted with
// "fetch": true by a page of the front end is answered, when its text is
// over 1 MiB, with {"fetch": path}: the text is served once at that path of
// the asset scheme, to that view. Events reach every view, or the views of
// one label, as the DOM event kPageEvent with {event, payload} as its detail.
#pragma once

#include <string>
#include <string_view>

#include "bridge/command.h"
#include "gtk/desktop_shell.h"

namespace quillora::gtk {

// The text the page is answered with: {"ok": value} or {"error": text}.
std::string reply_text(bridge::Reply reply);

// A large answer the page was told to fetch lives under "/.reply/". It is
// taken once, by the view that asked while it shows a page of the front end:
// bytes whose release frees the text off the main thread, or nullptr.
// Main thread.
bool is_fetched_reply_path(std::string_view path);
GBytes* take_fetched_reply(WebKitWebView* view, std::string_view path);

void attach_bridge(DesktopShell& shell, WebKitUserContentManager* content, const std::string& label);

// Makes the view a target of events under its label; it leaves the list when destroyed.
void register_view(DesktopShell& shell, WebKitWebView* view, const std::string& label);

// Sends events to the page; callable from any thread.
bridge::EventSink make_event_sink(DesktopShell& shell);

// Evaluates a script in every view of the label. Main thread.
void run_script_in_views(const std::string& script, std::string_view label);

// The script that raises one event in a page.
std::string event_script(std::string_view event, const Json& payload);

}  // namespace quillora::gtk

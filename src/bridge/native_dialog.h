// Native file and folder dialogs, as the shell's commands see them.
//
// A NativeDialog is a blocking callable: given a request it shows the dialog
// (the desktop side marshals that to its event-loop thread), waits until the
// user closes it and returns what was chosen, or nullopt when the user
// cancelled. It is called only from worker threads of the command pool, never
// from the event-loop thread. Tests hand in a scripted callable; the GTK side
// installs the real one. A dialog that cannot be shown throws; the text of
// the exception becomes the command's error.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora::bridge {

enum class DialogKind { OpenFiles, SaveFile, ChooseFolder };

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots, passed on unchanged
};

struct DialogRequest {
  DialogKind kind = DialogKind::OpenFiles;
  std::optional<std::string> title;
  std::optional<std::string> initial_name;  // save dialogs only
  std::optional<DialogFilter> filter;
  bool multiple = false;
};

// One chosen entry. A chooser entry that maps to no local file (a remote
// location) has no local_path; uri then says what it was.
struct DialogEntry {
  std::optional<std::filesystem::path> local_path;
  std::string uri;
};

using DialogChoice = std::optional<std::vector<DialogEntry>>;
using NativeDialog = std::function<DialogChoice(const DialogRequest&)>;

}  // namespace quillora::bridge

/*
 * Lets the user choose folders, files and save targets through the native dialog and has the path
 * policy switch the notes root or issue grants for them. A picker builds a DialogRequest, goes
 * through show_dialog, directly or by way of show_single, and passes the result to the policy.
 * Cancelling is not an error: single pickers then answer null and the multi-file picker an empty
 * array. Handlers that change the notes root read the library generation before the switch and
 * call after_switch once it has succeeded. Failures leave as exceptions.
 */
#include "commands/path_commands.h"

#include "access/grants.h"
#include "access/path_policy.h"
#include "core/error.h"
#include "core/path_text.h"
#include "core/text.h"
#include "bridge/command_args.h"
#include "access/notes_root.h"
#include "sync/local_operation.h"

namespace quillora::commands {

namespace fs = std::filesystem;
namespace {

namespace pp = path_policy;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::DialogKind;
using bridge::DialogRequest;

constexpr std::string_view kNotesRootDialogTitle = "选择笔记存储目录";
constexpr std::string_view kImportDirectoryDialogTitle = "选择要导入的笔记文件夹";
constexpr std::string_view kExportDirectoryDialogTitle = "选择导出目录";
constexpr std::string_view kDefaultFilterName = "文件";
constexpr std::string_view kNotALocalPath = "URL is not a valid path";

// Holding the result keeps the same policy for the whole handler, including the time a dialog is
// open.
std::shared_ptr<pp::PathPolicy> policy_of(const CommandContext& ctx) {
  return bridge::injected_state(ctx, "policy", ctx.app.policy.load());
}

// Shows the dialog on this (pool) thread and waits for the user. Returns the
// chosen local paths, or nullopt when cancelled.
std::optional<std::vector<fs::path>> show_dialog(const CommandContext& ctx, const DialogRequest& request) {
  // With no dialog set, the command fails with a readable text instead of calling an empty hook.
  if (!ctx.app.dialog) throw Error("dialog task failed: no native dialog is available");
  bridge::DialogChoice choice;
  try {
    choice = ctx.app.dialog(request);
  } catch (const std::exception& e) {
    // Dialog failures get the same prefix as the check above, so callers see one form of error
    // text.
    throw Error(std::string("dialog task failed: ") + e.what());
  }
  if (!choice) return std::nullopt;
  std::vector<fs::path> paths;
  for (const auto& entry : *choice) {
    // One entry without a local path fails the whole choice: if the second of three has none, the
    // first is dropped too and nothing gets granted.
    if (!entry.local_path) throw Error(std::string(kNotALocalPath));
    paths.push_back(*entry.local_path);
  }
  return paths;
}

// Treats an empty list like a cancelled dialog, so front() is only reached with at least one path.
// Further paths would be ignored.
std::optional<fs::path> show_single(const CommandContext& ctx, const DialogRequest& request) {
  auto paths = show_dialog(ctx, request);
  if (!paths || paths->empty()) return std::nullopt;
  return paths->front();
}

DialogRequest request_of(DialogKind kind) {
  DialogRequest request;
  request.kind = kind;
  return request;
}

DialogRequest folder_request(std::string_view title) {
  DialogRequest request = request_of(DialogKind::ChooseFolder);
  request.title = std::string(title);
  return request;
}

// No extensions means no filter at all, and the name is then dropped as well. With extensions
// {"md"} and no name, the filter is called by kDefaultFilterName.
std::optional<bridge::DialogFilter> filter_for(const std::optional<std::string>& name,
                                              std::vector<std::string> extensions) {
  if (extensions.empty()) return std::nullopt;
  return bridge::DialogFilter{name.value_or(std::string(kDefaultFilterName)), std::move(extensions)};
}

// A sync round of the library that was open gives way at once (its waits on
// the store are cancelled) rather than hold the round permit the new
// library's first round needs; the jobs that write the database check their
// library ticket themselves.
void after_switch(const pp::PathPolicy& policy, std::uint64_t generation_before) {
  // An unchanged generation, say 4 before and 4 after, means the same library is still open, so a
  // running sync round is left alone. Any difference advances the sync generation.
  if (policy.library_generation() != generation_before) sync::local_operation::generation().advance();
}

Json pick_notes_root(CommandContext& ctx, const Json&) {
  auto policy = policy_of(ctx);
  auto chosen = show_single(ctx, folder_request(kNotesRootDialogTitle));
  if (!chosen) return nullptr;
  // Read after the dialog has closed, because the user may take long to answer and a switch made
  // elsewhere in that time must not count as this one. It must still come before
  // switch_notes_root, or the comparison would find no change.
  const std::uint64_t before = policy->library_generation();
  const fs::path root = pp::switch_notes_root(*policy, *chosen);
  after_switch(*policy, before);
  return path_text::path_to_text(root);
}

// Only reports the root the policy holds now. It switches nothing itself, so it has no generation
// to compare.
Json activate_notes_root(CommandContext& ctx, const Json&) {
  return path_text::path_to_text(policy_of(ctx)->notes_root());
}

// Works like pick_notes_root without the dialog: the policy supplies the root to return to. If
// restoring throws, after_switch is not reached and running sync work is not disturbed.
Json rollback_notes_root(CommandContext& ctx, const Json&) {
  auto policy = policy_of(ctx);
  const std::uint64_t before = policy->library_generation();
  const fs::path root = pp::restore_previous_root(*policy);
  after_switch(*policy, before);
  return path_text::path_to_text(root);
}

// Arguments are read before the dialog opens, so a missing "extensions" fails at once instead of
// after the user has chosen files.
Json pick_import_files(CommandContext& ctx, const Json& args) {
  auto title = bridge::optional_arg<std::string>(ctx, args, "title");
  auto filter_name = bridge::optional_arg<std::string>(ctx, args, "filterName");
  auto extensions = bridge::required_arg<std::vector<std::string>>(ctx, args, "extensions");
  auto policy = policy_of(ctx);

  DialogRequest request = request_of(DialogKind::OpenFiles);
  request.multiple = true;
  // A title of nothing but white space counts as absent and leaves the request's title unset. Any
  // other title is passed on untrimmed.
  if (title && !text::trim_white_space(*title).empty()) request.title = title;
  request.filter = filter_for(filter_name, std::move(extensions));
  auto chosen = show_dialog(ctx, request);
  Json granted = Json::array();
  if (!chosen) return granted;
  // The answer holds one grant per chosen path, in the order the dialog gave them.
  for (const auto& path : *chosen) granted.push_back(pp::grant_picked_file(*policy, path));
  return granted;
}

// The default name is only a suggestion to the dialog; the grant is made for the path the user
// finally chose.
Json pick_save_target(CommandContext& ctx, const Json& args) {
  auto default_name = bridge::required_arg<std::string>(ctx, args, "defaultName");
  auto filter_name = bridge::optional_arg<std::string>(ctx, args, "filterName");
  auto extensions = bridge::required_arg<std::vector<std::string>>(ctx, args, "extensions");
  auto policy = policy_of(ctx);

  DialogRequest request = request_of(DialogKind::SaveFile);
  request.initial_name = std::move(default_name);
  request.filter = filter_for(filter_name, std::move(extensions));
  auto chosen = show_single(ctx, request);
  if (!chosen) return nullptr;
  return pp::grant_save_target(*policy, *chosen);
}

// Differs from pick_export_directory only in the dialog title and the grant function. Keep each
// picker with its own grant call, since that call decides which kind of grant the folder gets.
Json pick_import_directory(CommandContext& ctx, const Json&) {
  auto policy = policy_of(ctx);
  auto chosen = show_single(ctx, folder_request(kImportDirectoryDialogTitle));
  if (!chosen) return nullptr;
  return pp::grant_import_directory(*policy, *chosen);
}

Json pick_export_directory(CommandContext& ctx, const Json&) {
  auto policy = policy_of(ctx);
  auto chosen = show_single(ctx, folder_request(kExportDirectoryDialogTitle));
  if (!chosen) return nullptr;
  return pp::grant_export_directory(*policy, *chosen);
}

}  // namespace

// Async matters for the pickers: show_dialog blocks its thread until the user answers.
std::vector<CommandEntry> path_commands() {
  return {
      {"pick_notes_root", CommandMode::Async, pick_notes_root},
      {"activate_notes_root", CommandMode::Async, activate_notes_root},
      {"rollback_notes_root", CommandMode::Async, rollback_notes_root},
      {"pick_import_files", CommandMode::Async, pick_import_files},
      {"pick_import_directory", CommandMode::Async, pick_import_directory},
      {"pick_export_directory", CommandMode::Async, pick_export_directory},
      {"pick_save_target", CommandMode::Async, pick_save_target},
  };
}

}  // namespace quillora::commands

/*
 * Turns a round's counters into JSON, checks that the notes root a round began with is still the
 * current one, and owns the one mutex for Outlook notes work. The check compares roots before it
 * resolves the account folder, so a switched root is reported with its own message and not with
 * whatever the resolver throws.
 */
#include "sync/outlook_notes/round_context.h"

#include "access/path_policy.h"

namespace quillora::sync::outlook_notes {

Json summary_to_json(const SyncSummary& s) {
  Json out = Json::object();
  out["downloaded"] = s.downloaded;
  out["uploaded"] = s.uploaded;
  out["deleted_local"] = s.deleted_local;
  out["deleted_remote"] = s.deleted_remote;
  out["conflicts"] = s.conflicts;
  out["folder"] = s.folder;
  return out;
}

namespace {

// Component by component, a trailing separator ignored.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto trimmed = [](std::filesystem::path p) {
    p = p.lexically_normal();
    // "/a/b/" has an empty filename, so its parent "/a/b" is compared instead; a bare "/" has no
    // relative path and stays as it is.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
  };
  return trimmed(a) == trimmed(b);
}

}  // namespace

StepResult ensure_library_unchanged(const OutlookRoundContext& context) {
  try {
    const std::filesystem::path current = context.policy->notes_root();
    if (!same_path(current, context.notes_root))
      return std::unexpected(std::string(kRootSwitched));
    context.policy->resolve_in_root(context.account_folder);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::mutex& outlook_notes_lock() {
  static std::mutex m;
  return m;
}

}  // namespace quillora::sync::outlook_notes

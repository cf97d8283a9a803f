// The round's guarded access to its state rows, and the walk that links
// Markdown files of the account folder the sync does not know yet.
//
// Every access checks first that the notes library is still the round's,
// then holds the database writer's mutex for that one store call only.
// The walk skips hidden entries and "assets" folders, follows no symbolic
// link, takes files ending exactly in ".md", registers a file without note
// row through the notes library and links it with an empty baseline.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sync/outlook_notes/round_context.h"
#include "sync/outlook_notes/store.h"

namespace quillora::sync::outlook_notes {

std::expected<std::vector<NoteLink>, std::string> load_links_locked(const OutlookRoundContext& context);
StepResult save_link_locked(const OutlookRoundContext& context, const NoteLink& link);
StepResult delete_link_locked(const OutlookRoundContext& context, const NoteLink& link);
std::expected<std::optional<std::string>, std::string> load_delta_locked(const OutlookRoundContext& context);
StepResult save_delta_locked(const OutlookRoundContext& context, const std::string& delta);

// The links created, in walk order.
std::expected<std::vector<NoteLink>, std::string> walk_local_notes(const OutlookRoundContext& context);

// "{message} [{kind}]" of a notes-library failure, else the exception's text.
std::string library_error_text(const std::exception& error);

}  // namespace quillora::sync::outlook_notes

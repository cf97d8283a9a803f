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

#include "core/spill_file.h"
#include "sync/outlook_notes/round_context.h"
#include "sync/outlook_notes/store.h"

namespace quillora::sync::outlook_notes {

std::expected<std::vector<NoteLink>, std::string> load_links_locked(const OutlookRoundContext& context);

// The links of a scope as one load saw them, in row order. The stored remote
// copies (images in Base64 included) wait in a spill file and are read back
// one link at a time, so a round over every note never holds them all.
class LinkSnapshot {
 public:
  std::size_t size() const { return links_.size(); }
  // The link without its remote copy.
  const NoteLink& bare(std::size_t i) const { return links_[i].link; }
  // The link with the remote copy the load saw; kLinksCorrupt when it no
  // longer reads.
  std::expected<NoteLink, std::string> at(std::size_t i) const;

 private:
  friend std::expected<LinkSnapshot, std::string> load_link_snapshot_locked(const OutlookRoundContext& context);
  struct Entry {
    NoteLink link;
    std::optional<SpillFile::Span> remote;
  };
  SpillFile remotes_;
  std::vector<Entry> links_;
};
std::expected<LinkSnapshot, std::string> load_link_snapshot_locked(const OutlookRoundContext& context);

StepResult save_link_locked(const OutlookRoundContext& context, const NoteLink& link);
StepResult delete_link_locked(const OutlookRoundContext& context, const NoteLink& link);
std::expected<std::optional<std::string>, std::string> load_delta_locked(const OutlookRoundContext& context);
StepResult save_delta_locked(const OutlookRoundContext& context, const std::string& delta);

// The links created, in walk order.
std::expected<std::vector<NoteLink>, std::string> walk_local_notes(const OutlookRoundContext& context);

// "{message} [{kind}]" of a notes-library failure, else the exception's text.
std::string library_error_text(const std::exception& error);

}  // namespace quillora::sync::outlook_notes

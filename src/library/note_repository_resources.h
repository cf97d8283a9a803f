// Resource references of a note and their adoption on move and copy.
//
// collect_resource_refs finds "assets/..." references in note text.
// plan_resource_adoption lists the referenced files beside the note that lie
// outside its own resource folder; copy_adopted_resources copies them (never
// moves) into the target resource folder under free names, and
// rewrite_resource_refs points the text at the copies. copy_resource_dir
// copies a whole resource folder and refuses symbolic links inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/resource_dirs.h"

namespace quillora::note_repository {

using ResourcePair = resource_dirs::NoteResourceDir;

struct ResourceAdoption {
  std::filesystem::path source;
  std::filesystem::path target;
  std::string old_ref;
  std::string new_ref;
};
using AdoptionPlan = std::vector<ResourceAdoption>;

std::vector<std::string> collect_resource_refs(std::string_view content);
AdoptionPlan plan_resource_adoption(const std::filesystem::path& note, std::string_view content,
                                    const std::optional<ResourcePair>& own,
                                    const ResourcePair& target);
std::vector<std::filesystem::path> copy_adopted_resources(const AdoptionPlan& plan);
void remove_copied_resources(const std::vector<std::filesystem::path>& created) noexcept;
std::string rewrite_resource_refs(std::string_view content,
                                  const std::optional<std::pair<std::string, std::string>>& folders,
                                  const AdoptionPlan& plan);
void copy_resource_dir(const std::filesystem::path& source, const std::filesystem::path& target);

// Replaces every occurrence, left to right without overlap.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace quillora::note_repository

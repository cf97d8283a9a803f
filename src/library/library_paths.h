// Component-wise path tests over canonical path texts, shared by the library's
// folder, trash and metadata code. Components are split at "/" (and "\");
// empty and "." components are ignored; a drive letter matches in either case;
// every other component matches byte for byte. Pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::library {

std::vector<std::string> path_components(std::string_view text);
bool components_equal(std::string_view a, std::string_view b);
// Relative components of `path` below `root`, or nullopt when it does not lie
// under it (the root itself gives an empty list).
std::optional<std::vector<std::string>> relative_components(std::string_view root,
                                                           std::string_view path);
std::string join_components(const std::vector<std::string>& parts, std::string_view sep = "/");
// path_to_text then the canonical note-path form.
std::string canonical_text(const std::filesystem::path& p);
// realpath(3) of an existing path; nullopt with errno-based code on failure.
std::filesystem::path resolve_existing(const std::filesystem::path& p, std::error_code& ec);
// Exact component prefix test of two resolved (real) paths.
bool real_path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quillora::library

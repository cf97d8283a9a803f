// The link dashboard: the root's options, its 30 newest applied batches,
// its ignored pairs and its 20 newest jobs, read under the writer lock the
// caller holds. Read only; the first failure fails the whole record.
#pragma once

#include <filesystem>

#include "core/json.h"

namespace quillora::db {
class Connection;
}

namespace quillora::ai::links {

inline constexpr int kHistoryLimit = 30;
inline constexpr int kJobLimit = 20;

Json link_dashboard(db::Connection& conn, const std::filesystem::path& root);

}  // namespace quillora::ai::links

// The change graph: whether an event set is a sound history for every file,
// and the heads of each file (the events no other event names as a parent).
//
// Pure and deterministic. Checks, in ascending id order and parents in list
// order: validate_change, every parent present, on the same path and not the
// event itself; then a cycle count with an explicit stack (no recursion, so
// long linear histories are safe). The first failure decides the message.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sync/ledger/change.h"

namespace quillora::sync::ledger {

inline constexpr std::string_view kGraphIncomplete = "云端变更记录尚未完整，请稍后重试";
inline constexpr std::string_view kGraphInvalid = "云端变更关系无效";
inline constexpr std::string_view kGraphCycle = "云端变更记录形成循环";

// Relative path -> ascending ids of its head events.
using HeadMap = std::map<std::string, std::vector<std::string>>;

Result<HeadMap> compute_change_heads(const EventSet& events);

}  // namespace quillora::sync::ledger

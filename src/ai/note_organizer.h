// The note organiser: six scenario outlines, the prompt that asks the model
// for one, a local organiser that fills an outline from the note's first
// lines when no model answers, and the normaliser that turns either text into
// consistent Markdown (headings with blank lines around them, "- " lists,
// tables set apart from text, separator rows as wide as their header).
// Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace quillora::ai {

inline constexpr std::string_view kEmptyNoteError = "当前没有可整理的笔记内容";
inline constexpr std::string_view kOrganizerSystemMessage =
    "你是 Quillora 的知识整理助手。只基于用户给出的笔记内容整理，不编造事实。必须输出规范 Markdown，不要使用代码围栏包裹结果。";
inline constexpr std::string_view kThinNoteSummary = "这篇笔记内容较少，可以继续补充。";
inline constexpr std::string_view kGeneralScenario = "general";

struct OrganizedNote {
  std::string scenario;
  std::string content;
};
void to_json(Json& j, const OrganizedNote& n);

std::string_view scenario_title(std::string_view key);
std::string_view scenario_template(std::string_view key);

std::string build_organize_prompt(std::string_view key, std::string_view text);
std::string organize_locally(std::string_view key, std::string_view text);

// A reply fenced as a whole is unwrapped first; a fence line that never
// closes is dropped on its own, the lines after it kept.
std::string normalize_organized_markdown(std::string_view key, std::string_view text);

}  // namespace quillora::ai

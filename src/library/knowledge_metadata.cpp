/*
 * Derives a summary, headings and topic tags from a note by plain string work and merges them into
 * the note's stored metadata. knowledge_facts does the deriving without touching the database: it
 * splits the content once, walks the lines first for headings and then for the summary, and
 * matches keywords last because the headings are part of the searched text.
 * update_knowledge_metadata wraps it in a read, merge and write, and the read has to succeed
 * before the write is tried.
 */
#include "library/knowledge_metadata.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>

#include "core/markdown_line.h"
#include "core/text.h"
#include "core/utf8_walk.h"
#include "db/connection.h"
#include "db/note_metadata.h"

namespace quillora::library {
namespace {

constexpr std::size_t kMaxHeadings = 16;
constexpr std::size_t kHeadingChars = 80;
constexpr std::size_t kSummaryLines = 3;
constexpr std::size_t kMinSummaryLineChars = 6;
constexpr std::size_t kSummaryChars = 180;
constexpr std::size_t kTopicContentChars = 3000;
constexpr std::size_t kMaxTopicTags = 6;

struct Topic {
  std::string_view tag;
  std::array<std::string_view, 7> keywords;
};

// Row order matters: tags are added in this order and stop at kMaxTopicTags. Latin keywords must
// be lower case, because they are searched for in lower-cased text.
constexpr std::array<Topic, 14> kTopics{{
    {"AI", {"ai", "deepseek", "模型", "提示词", "知识库", "智能"}},
    {"同步", {"同步", "百度", "网盘", "onedrive", "webdav", "云端", "冲突"}},
    {"学习", {"学习", "课程", "复习", "知识点", "笔记法"}},
    {"考试", {"考研", "考公", "考试", "公共课", "真题", "申论", "财会"}},
    {"项目", {"项目", "计划", "里程碑", "任务", "交付"}},
    {"会议", {"会议", "纪要", "议程", "决策", "行动项"}},
    {"写作", {"写作", "脚本", "文章", "短视频", "文案"}},
    {"资料", {"资料", "pdf", "附件", "引用", "来源"}},
    {"模板", {"模板", "复盘", "周报", "日报", "清单"}},
    {"图谱", {"图谱", "链接", "反向链接", "关系", "关联"}},
    {"日记", {"日记", "今日", "晨光", "午夜", "心情"}},
    {"健康", {"健康", "习惯", "运动", "睡眠"}},
    {"旅行", {"旅行", "路线", "京都", "行程"}},
    {"配置", {"配置", "设置", "api key", "appsecret", "appkey"}},
}};

// The views point into `content`, which must outlive them. "a\r\nb\n" gives "a", "b" and an empty
// last line; empty content gives one empty line.
std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::string_view line =
        content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A '\r' is dropped only before a '\n', so one that ends the content without a newline stays
    // in the line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Whether the line's first character after white space is '#', decoded as
// trim_leading_ws decodes it; most lines are not headings and need no copy.
bool starts_with_hash(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const char32_t c = text::next_code_point(line, i);
    if (!text::is_white_space(c)) return c == U'#';
  }
  return false;
}

std::string trim_leading_ws(std::string_view s) {
  std::u32string u = text::to_u32(s);
  std::size_t i = 0;
  while (i < u.size() && text::is_white_space(u[i])) ++i;
  return text::to_utf8(std::u32string_view(u).substr(i));
}

// Strips the leading run only; a string made up of nothing but `c` becomes empty.
void strip_run(std::string& s, char c) {
  std::size_t i = s.find_first_not_of(c);
  s.erase(0, i == std::string::npos ? s.size() : i);
}

std::string clean_summary_line(std::string_view line) {
  constexpr std::string_view kMarker = "<!-- quillora:visual";
  std::string s(line);
  // Each pass removes at least the marker itself, so the loop ends. The marker goes before the tag
  // loop below, which would stop at the first '>' even inside the comment's body.
  for (std::size_t f; (f = s.find(kMarker)) != std::string::npos;) {
    std::size_t end = s.find("-->", f + kMarker.size());
    // The 3 covers the "-->" itself. A comment not closed on this line takes the rest of the line
    // with it.
    s.erase(f, end == std::string::npos ? std::string::npos : end + 3 - f);
  }
  std::string no_tags;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      std::size_t close = s.find('>', i + 1);
      // A '<' without a later '>' ends the copy, so "a < b" leaves "a ", while "x <b>y</b>" leaves
      // "x y".
      if (close == std::string::npos) break;
      i = close;
    } else {
      no_tags.push_back(s[i]);
    }
  }
  return markdown_line::strip_markdown_line(no_tags);
}

}  // namespace

KnowledgeFacts knowledge_facts(std::string_view title, std::string_view file_path,
                               std::string_view content) {
  KnowledgeFacts f;
  auto lines = split_lines(content);
  for (auto line : lines) {
    if (f.headings.size() >= kMaxHeadings) break;
    if (!starts_with_hash(line)) continue;
    std::string s = trim_leading_ws(line);
    if (s.empty() || s[0] != '#') continue;
    // No space is needed after the hashes: "## Plan" and "##Plan" both give "Plan". A line of
    // hashes alone becomes empty and does not use up a heading slot.
    strip_run(s, '#');
    s = text::trim_white_space(s);
    if (!s.empty()) f.headings.push_back(text::first_chars(s, kHeadingChars));
  }
  std::vector<std::string> accepted;
  for (auto line : lines) {
    if (accepted.size() >= kSummaryLines) break;
    std::string s = clean_summary_line(line);
    // Length is counted after cleaning and in code points, so six Chinese characters are enough
    // although they take 18 bytes. Shorter lines are passed over without counting towards
    // kSummaryLines.
    if (text::code_point_count(s) >= kMinSummaryLineChars) accepted.push_back(std::move(s));
  }
  std::string joined;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i) joined += ' ';
    joined += accepted[i];
  }
  f.summary = joined.empty() ? std::string(kNoSummaryText) : text::first_chars(joined, kSummaryChars);

  std::string heads;
  for (std::size_t i = 0; i < f.headings.size(); ++i) {
    if (i) heads += '\n';
    heads += f.headings[i];
  }
  // The newlines between the parts keep a keyword from matching across the end of one part and the
  // start of the next.
  std::string topic = text::to_lower_full(title) + "\n" + text::to_lower_full(file_path) + "\n" +
                      text::to_lower_full(heads) + "\n" +
                      text::to_lower_full(text::first_chars(content, kTopicContentChars));
  for (const auto& row : kTopics) {
    if (f.auto_tags.size() >= kMaxTopicTags) break;
    for (auto kw : row.keywords) {
      // Rows with fewer than seven keywords are padded with empty views. find() reports an empty
      // string at position 0, so without this test such a row would tag every note.
      if (!kw.empty() && topic.find(kw) != std::string::npos) {
        f.auto_tags.emplace_back(row.tag);
        // One hit is enough; going on could add the same tag twice.
        break;
      }
    }
  }
  if (f.auto_tags.empty()) f.auto_tags.emplace_back(kUncategorisedTag);
  return f;
}

namespace {

// The fixed version and time values mean that the same facts over the same stored text are merged
// from the same members each time.
std::string merged_text(const std::optional<std::string>& stored, const KnowledgeFacts& f) {
  Json members = Json::object();
  members["ai_summary"] = f.summary;
  members["auto_tags"] = f.auto_tags;
  members["headings"] = f.headings;
  members["knowledge_index_version"] = kKnowledgeIndexVersion;
  members["knowledge_indexed_at"] = kKnowledgeIndexedAt;
  // A stored value that is not an object cannot take the keys: start afresh.
  return db::queries::merged_note_metadata(stored, members, db::queries::StoredMetadata::start_afresh);
}

}  // namespace

std::string knowledge_metadata_text(const std::optional<std::string>& stored, const KnowledgeFacts& f) {
  return merged_text(stored, f);
}

std::optional<std::string> update_knowledge_metadata(db::Connection& conn, std::string_view note_id,
                                                     std::string_view title,
                                                     std::string_view file_path,
                                                     std::string_view content) {
  std::optional<std::string> stored;
  // Reading and writing have separate handlers so that the caller can tell from the text which
  // step failed. Only SQLite errors become text; other exceptions pass through.
  try {
    stored = db::queries::read_note_metadata(conn, note_id);
  } catch (const SQLite::Exception& e) {
    // Writing after a failed read would drop the keys other parts stored.
    return std::string(kReadFailed) + e.what();
  }
  const std::string text = merged_text(stored, knowledge_facts(title, file_path, content));
  try {
    db::queries::write_note_metadata(conn, note_id, text);
  } catch (const SQLite::Exception& e) {
    return std::string("更新知识库元数据失败: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace quillora::library

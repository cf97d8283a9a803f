/*
 * Turns text into search terms and scores notes against them. extract_terms lower-cases its input
 * and gathers the whole text, word runs, ideograph pairs and topic expansions into one sorted
 * list. score_note lower-cases a note and hands it to score_lowered, which adds points for the
 * whole query first and then for each term, by the place where it is found. Matching is by bytes
 * on UTF-8, so terms and texts must both be lower-cased before they meet. The line helpers return
 * views or flags and keep no state.
 */
#include "ai/knowledge/query_terms.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/text.h"
#include "core/wiki_links.h"

namespace quillora::ai::knowledge {
namespace {

struct ExpansionRow {
  std::initializer_list<std::string_view> triggers;
  std::initializer_list<std::string_view> expansions;
};

// Triggers are searched in lower-cased text, so Latin entries such as "bug" must stay in lower
// case. The table is built once, on the first call.
const std::array<ExpansionRow, 17>& expansion_rows() {
  static const std::array<ExpansionRow, 17> rows{{
      {{"复习", "考试", "考研", "考公"}, {"学习", "真题", "知识点", "公共课", "申论", "财会", "错题", "背诵"}},
      {{"同步", "云", "设备"}, {"百度", "网盘", "云端", "冲突", "onedrive", "webdav", "多端", "自动同步"}},
      {{"模板", "方法"}, {"会议", "待办", "周报", "项目", "复盘", "日记", "结构", "框架"}},
      {{"知识库", "问答", "检索"}, {"ai", "来源", "图谱", "链接", "摘要", "标签", "语义搜索", "严格问答"}},
      {{"附件", "文件"}, {"pdf", "图片", "assets", "位置", "打开", "插入", "资源"}},
      {{"图谱", "关系"}, {"链接", "反向链接", "关联", "知识网络", "节点"}},
      {{"写作", "内容"}, {"脚本", "文章", "文案", "短视频", "提纲", "标题"}},
      {{"日记", "今天"}, {"今日", "晨光", "午夜", "心情", "复盘", "记录"}},
      {{"配置", "设置"}, {"api", "key", "百度云", "deepseek", "模型", "主题", "阅读密度"}},
      {{"排版", "阅读"}, {"密度", "主题", "字体", "间距", "卡片", "段落"}},
      {{"装扮", "彩色", "贴纸"}, {"主题", "表情", "emoji", "高亮", "手帐"}},
      {{"会议", "纪要"}, {"决策", "行动项", "负责人", "风险", "议程"}},
      {{"任务", "待办"}, {"清单", "优先级", "截止", "阻塞", "完成"}},
      {{"健康", "习惯"}, {"睡眠", "饮水", "运动", "复盘", "打卡"}},
      {{"网站", "发布"}, {"wordpress", "主题", "下载", "更新日志", "公益支持"}},
      {{"错误", "问题", "bug"}, {"修复", "异常", "报错", "排查", "解决"}},
      {{"价格", "公益", "赞助"}, {"免费", "支持", "二维码", "运营", "学生"}},
  }};
  return rows;
}

// The first occurrence of `needle` at or after `from`, or npos; the C
// library's search, which skips ahead where a loop over the needle's first
// byte stops at every character of the same script block.
std::size_t find_from(std::string_view text, std::string_view needle, std::size_t from) {
  // Without this check the unsigned subtraction below would wrap around for a `from` past the end.
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

bool contains(std::string_view text, std::string_view part) { return find_from(text, part, 0) != std::string_view::npos; }

}  // namespace

bool is_cjk_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool is_term_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return is_cjk_ideograph(c) || text::is_alphanumeric(c);
}

bool heading_line(std::string_view line) {
  // Only the leading White_Space is decoded, not the whole line.
  std::size_t i = 0;
  while (i < line.size()) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x80) {
      if (byte == '#') return true;
      if (!text::is_white_space(byte)) return false;
      ++i;
      continue;
    }
    // One code point as the trim decodes it (an invalid sequence is U+FFFD).
    const std::string first = text::first_chars(line.substr(i), 1);
    if (!text::is_white_space(text::to_u32(first).front())) return false;
    // Only white space gets here, so the re-encoded character has the same byte length as in the
    // line and `i` lands on the next character.
    i += first.size();
  }
  return false;
}

// The views point into `text`, which must outlive them. "a\n\nb\n" gives "a", "" and "b": inner
// empty lines are kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  // An empty needle would match at the same position forever, since the search advances by the
  // needle's size.
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t pos = find_from(text, needle, 0); pos != std::string_view::npos;
       pos = find_from(text, needle, pos + needle.size()))
    ++n;
  return n;
}

std::vector<std::string> extract_terms(std::string_view input) {
  const std::string lower = text::to_lower_full(input);
  std::vector<std::string> terms;
  terms.push_back(text::trim_white_space(lower));
  const std::u32string chars = text::to_u32(lower);
  std::u32string run;
  // Ends the current word run. Runs of one character are dropped, and `run` is cleared either way.
  auto flush = [&] {
    if (run.size() >= 2) terms.push_back(text::to_utf8(run));
    run.clear();
  };
  for (char32_t c : chars) {
    if (is_term_char(c))
      run.push_back(c);
    else
      flush();
  }
  // A run that reaches the end of the text has no separator after it to flush it.
  flush();
  char32_t previous = 0;
  for (char32_t c : chars) {
    // Other characters are skipped without resetting `previous`, so "考, 研" also yields the pair
    // "考研".
    if (!is_cjk_ideograph(c)) continue;
    if (previous != 0) terms.push_back(text::to_utf8(std::u32string{previous, c}));
    previous = c;
  }
  for (const auto& row : expansion_rows()) {
    // One matching trigger adds the whole row: "考研" brings in "学习", "真题" and the rest of its
    // expansions.
    if (std::any_of(row.triggers.begin(), row.triggers.end(), [&](std::string_view t) { return contains(lower, t); }))
      for (auto e : row.expansions) terms.emplace_back(e);
  }
  // unique removes only adjacent duplicates, so the sort has to come first.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::erase_if(terms, [](const std::string& t) { return t.empty(); });
  return terms;
}

std::vector<std::string> extract_wiki_links(std::string_view text) {
  std::vector<std::string> links;
  for (auto& target : wiki_links::targets(text)) {
    // The duplicate test runs before the move, and the limit counts kept targets only, so repeats
    // and empty targets don't use up the 8 places.
    if (target.empty() || std::find(links.begin(), links.end(), target) != links.end()) continue;
    links.push_back(std::move(target));
    if (links.size() == 8) break;
  }
  return links;
}

// Lower-cases all three texts and the query on each call; `terms` are used as given and must
// already be lower-case.
NoteScore score_note(std::string_view title, std::string_view path, std::string_view content,
                     std::string_view query, const std::vector<std::string>& terms) {
  return score_lowered({text::to_lower_full(title), text::to_lower_full(path), text::to_lower_full(content)}, content,
                       text::to_lower_full(query), terms);
}

NoteScore score_lowered(const LoweredNote& lowered, std::string_view content, std::string_view q,
                        const std::vector<std::string>& terms) {
  const std::string_view t = lowered.title, p = lowered.path, c = lowered.content;
  // Heading lines are taken from the original content and joined with "\n", so that a word run
  // can't match across two headings.
  std::string headings;
  for (auto line : split_lines(content)) {
    if (!heading_line(line)) continue;
    if (!headings.empty()) headings += '\n';
    headings += line;
  }
  headings = text::to_lower_full(headings);

  NoteScore out;
  // An empty query would be found in every text and earn all four bonuses. A query found in title,
  // body, path and headings earns 95 + 52 + 24 + 70 = 241.
  if (!q.empty()) {
    if (contains(t, q)) {
      out.score = 95;
      out.reasons.emplace_back("标题完整命中");
    }
    if (contains(c, q)) {
      out.score += 52;
      out.reasons.emplace_back("正文完整短语命中");
    }
    if (contains(p, q)) {
      out.score += 24;
      out.reasons.emplace_back("路径命中");
    }
    if (contains(headings, q)) {
      out.score += 70;
      out.reasons.emplace_back("标题层级命中");
    }
  }
  // A text without "[[" holds no "[[" + term, nor one without "]]" a term + "]]".
  const bool links = contains(c, "[["), link_ends = contains(c, "]]");
  int title_hits = 0, path_hits = 0, heading_hits = 0, link_hits = 0, signals = 0;
  std::size_t body_hits = 0;
  // Each term can give up to five signals, one for each place it is found. A term in the title, in
  // one heading and twice in the body, that heading included, earns 16 + 14 + 6 = 36 points and 3
  // signals.
  for (const auto& term : terms) {
    if (text::code_point_count(term) < 2) continue;
    if (contains(t, term)) {
      out.score += 16;
      ++title_hits, ++signals;
    }
    if (contains(p, term)) {
      out.score += 6;
      ++path_hits, ++signals;
    }
    if (contains(headings, term)) {
      out.score += 14;
      ++heading_hits, ++signals;
    }
    if ((links && contains(c, "[[" + term)) || (link_ends && contains(c, term + "]]"))) {
      out.score += 10;
      ++link_hits, ++signals;
    }
    const std::size_t count = count_occurrences(c, term);
    // At most 8 occurrences count, so one repeated term adds no more than 24 points from the body.
    const std::size_t k = std::min<std::size_t>(count, 8);
    out.score += 3.0 * static_cast<double>(k);
    body_hits += k;
    if (count != 0) ++signals;
  }
  // Rewards matches in several places: 3 signals add 12 points, and 8 or more add 32.
  if (signals >= 3) {
    out.score += 4.0 * std::min(signals, 8);
    out.reasons.emplace_back("多关键词共同出现");
  }
  if (title_hits > 0) out.reasons.emplace_back("标题关键词命中");
  if (heading_hits > 0) out.reasons.emplace_back("小标题命中");
  if (link_hits > 0) out.reasons.emplace_back("双链相关");
  if (path_hits > 0) out.reasons.emplace_back("目录路径相关");
  if (body_hits > 0) out.reasons.push_back("正文命中 " + std::to_string(std::min<std::size_t>(body_hits, 99)) + " 次");
  const std::size_t length = text::code_point_count(content);
  // Scales the whole sum, bonuses included, so it must come after them: 48 points become 34.56.
  // Length is counted in code points of the original content.
  if (length < 40) {
    out.score *= 0.72;
    out.reasons.emplace_back("内容较短");
  } else if (length > 1200 && signals >= 2) {
    out.score += 6;
  }
  return out;
}

}  // namespace quillora::ai::knowledge

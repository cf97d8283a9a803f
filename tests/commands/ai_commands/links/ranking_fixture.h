// A small library whose candidate rankings are pinned: notes of shared and
// private words (Chinese and Latin), some longer than one chunk, some linked
// to each other, two with the same title, and vectors for part of the chunks.
// ranking_text writes every source's candidates (target and score bits) and
// the preview pairs of all sources as one text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ai/links/note_scan.h"
#include "ai/links/retrieval.h"
#include "core/hash.h"

namespace quillora::ai::links::ranking {

inline std::vector<ScannedNote> fixture_notes() {
  static const char* words[] = {"苹果", "种植", "阳光", "水分", "土壤", "肥料", "修剪", "采摘", "储存", "运输",
                                "alpha", "beta",  "gamma", "delta", "orbit", "comet", "知识库", "同步", "会议",
                                "任务",  "复习",  "考试",  "river", "stone", "森林",  "海洋"};
  constexpr std::size_t kWords = sizeof words / sizeof *words;
  std::vector<ScannedNote> notes;
  std::uint32_t seed = 7;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int i = 0; i < 24; ++i) {
    std::string content = "# 标题 " + std::to_string(i) + "\n";
    const std::size_t count = 6 + next() % (i % 5 == 0 ? 400 : 40);
    for (std::size_t k = 0; k < count; ++k) {
      content += words[next() % kWords];
      content += (next() % 7 == 0) ? "\n" : (next() % 3 == 0 ? "" : " ");
    }
    if (i % 6 == 1) content += " [[note " + std::to_string(i + 1) + "]]";
    if (i % 9 == 4) content += " <!-- hidden --> https://example.test/x ";
    const std::string title = i == 13 ? "Note 12" : "note " + std::to_string(i);
    ScannedNote n{"/lib/" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".md", title, content, "", std::nullopt};
    n.excerpt = note_excerpt(n.content);
    notes.push_back(std::move(n));
  }
  return notes;
}

// Vectors of 8 floats for every other chunk, from the chunk's hash.
inline VectorMap fixture_vectors(const ChunkLists& chunks) {
  VectorMap vectors;
  std::size_t k = 0;
  for (const auto& list : chunks)
    for (const auto& c : list) {
      if (k++ % 2) continue;
      const auto digest = hash::sha256_raw(c.text);
      std::vector<float> v(8);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(digest[i]) / 255.0f + 0.2f;
      vectors[c.hash] = v;
    }
  return vectors;
}

inline std::string ranking_text() {
  const auto notes = fixture_notes();
  const auto chunks = chunk_lists(notes);
  const auto vectors = fixture_vectors(chunks);
  std::string out;
  char buffer[64];
  for (const VectorMap* map : {&vectors, static_cast<const VectorMap*>(nullptr)}) {
    for (std::size_t s = 0; s < notes.size(); ++s) {
      const auto found = select_candidates(notes, chunks, s, map ? *map : VectorMap{}, {s % 4 == 3 ? s - 1 : s});
      out += std::to_string(s) + ":";
      for (const auto& c : found) {
        std::snprintf(buffer, sizeof buffer, " %zu@%.17g", c.target, c.score);
        out += buffer;
        out += "[" + std::to_string(c.source_excerpt.size()) + "," + std::to_string(c.target_excerpt.size()) + "]";
      }
      out += "\n";
    }
  }
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < notes.size(); ++i) all.push_back(i);
  out += "preview:";
  for (const auto& [s, t] : preview_pairs(notes, all)) out += " " + std::to_string(s) + "-" + std::to_string(t);
  out += "\n";
  return out;
}

}  // namespace quillora::ai::links::ranking

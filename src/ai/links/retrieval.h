// Note chunks and candidate scoring. Pure computations over a scan.
//
// note_chunks cuts a note's cleaned text into chunks of 800 characters that
// overlap by 120, each with its content hash and its terms. select_candidates
// scores the best chunk pair of every possible target of one source (terms
// weighted by rarity, or cosine similarity of vectors of at least 0.55) and
// keeps the best three; preview_pairs does a lighter one-set-per-note score
// for a page of sources. RetrievalIndex holds what a preparation computes
// once (title table, document frequencies, per-note facts) for many sources.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ai/links/note_scan.h"

namespace quillora::commands::ai_commands::links {

inline constexpr std::size_t kChunkChars = 800;
inline constexpr std::size_t kChunkOverlap = 120;
inline constexpr std::size_t kMaxCandidates = 3;
inline constexpr double kSimilarityFloor = 0.55;
inline constexpr std::size_t kPreviewMinExcerptChars = 30;

struct NoteChunk {
  std::string text;
  std::string hash;
  std::vector<std::string> terms;  // sorted, distinct
};

struct LinkCandidate {
  std::string source_excerpt;
  std::string target_excerpt;
  std::size_t target = 0;
  double score = 0;
};

using VectorMap = std::unordered_map<std::string, std::vector<float>>;
using ChunkLists = std::vector<std::vector<NoteChunk>>;

// with_terms false leaves `terms` empty (for callers that need hashes only).
std::vector<NoteChunk> note_chunks(std::string_view content, bool with_terms = true);
ChunkLists chunk_lists(const std::vector<ScannedNote>& notes);
std::unordered_set<std::string> chunk_hashes_without_vectors(const std::vector<ScannedNote>& notes,
                                                             const VectorMap& vectors);
std::unordered_set<std::string> chunk_hashes_without_vectors(const ChunkLists& chunks, const VectorMap& vectors);

struct RetrievalIndex {
  std::vector<NoteFacts> facts;
  std::unordered_map<std::string, std::size_t> df;
  std::size_t note_count = 0;
};
RetrievalIndex retrieval_index(const std::vector<ScannedNote>& notes, const ChunkLists& chunks);

std::vector<LinkCandidate> select_candidates(const RetrievalIndex& index, const ChunkLists& chunks,
                                             std::size_t source, const VectorMap& vectors,
                                             const std::unordered_set<std::size_t>& skip);
std::vector<LinkCandidate> select_candidates(const std::vector<ScannedNote>& notes, const ChunkLists& chunks,
                                             std::size_t source, const VectorMap& vectors,
                                             const std::unordered_set<std::size_t>& skip);

// Cosine similarity when defined (same non-zero length, finite, non-zero).
std::optional<double> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);
// The term score of two sorted term lists.
double term_score(const std::vector<std::string>& a, const std::vector<std::string>& b, const RetrievalIndex& index);

std::vector<std::vector<std::string>> preview_term_sets(const std::vector<ScannedNote>& notes);
std::vector<std::pair<std::size_t, std::size_t>> preview_pairs(const std::vector<ScannedNote>& notes,
                                                               const std::vector<std::size_t>& sources);

}  // namespace quillora::commands::ai_commands::links

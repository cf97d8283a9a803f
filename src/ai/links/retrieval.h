// Note chunks and candidate scoring. Pure computations over a scan.
//
// note_chunks cuts a note's cleaned text into chunks of 800 characters that
// overlap by 120, each with its content hash and its terms. select_candidates
// scores the best chunk pair of every possible target of one source (terms
// weighted by rarity, or cosine similarity of vectors of at least 0.55) and
// keeps the best three; preview_pairs does a lighter one-set-per-note score
// for a page of sources. StepCorpus holds what a step needs of the whole
// library, compactly; document frequencies are counted per source, for its
// terms only.
#pragma once

#include <cstddef>
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ai/links/note_scan.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::commands::ai_commands::links {

struct LinkOptions;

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

// The scan as the job step holds it, built one note at a time: per note its
// path and title (content and excerpt are not kept), its content
// fingerprint and link facts; per chunk its hash, its text as a slice of the
// note's cleaned text in one shared buffer, and its terms as 64-bit hashes
// in the byte order of the terms, so that the common terms of two chunks are
// summed in that order; the valid vectors of the chunks, packed.
struct CorpusChunk {
  std::string_view text;                 // in StepCorpus's text blocks
  std::span<const std::uint64_t> terms;  // in StepCorpus's term blocks
  std::string hash;
  std::ptrdiff_t vector = -1;  // into StepCorpus::vectors, -1 for none
};

struct PackedVector {
  std::size_t begin = 0, size = 0;  // into StepCorpus::vector_values
};

// Append-only storage in blocks that never move: a run added at once stays
// contiguous, and growing never copies what is there.
template <class T>
class BlockStore {
 public:
  std::span<const T> append(std::span<const T> run) {
    if (blocks_.empty() || used_ + run.size() > capacity_) {
      capacity_ = std::max(kBlock, run.size());
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(capacity_));
      used_ = 0;
    }
    T* at = blocks_.back().get() + used_;
    std::copy(run.begin(), run.end(), at);
    used_ += run.size();
    return {at, run.size()};
  }

 private:
  static constexpr std::size_t kBlock = (std::size_t{4} << 20) / sizeof(T);
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t used_ = 0, capacity_ = 0;
};

struct StepCorpus {
  std::vector<ScannedNote> notes;
  std::vector<std::array<unsigned char, 32>> fingerprints;
  std::deque<NoteFacts> facts;
  std::vector<std::size_t> first_chunk{0};  // note i has chunks [first_chunk[i], first_chunk[i + 1])
  std::deque<CorpusChunk> chunks;
  BlockStore<char> text;
  BlockStore<std::uint64_t> terms;
  std::vector<float> vector_values;
  std::vector<PackedVector> vectors;
  std::vector<std::string> warnings;

  // Takes path, title and content; keeps path and title.
  void add(ScannedNote&& note);
  // The title table over all notes: which titles may be targets.
  void finish();
  std::span<const float> vector(std::size_t chunk) const;
  std::string fingerprint_hex(std::size_t note) const;
};

StepCorpus step_corpus(const path_policy::PathPolicy& policy, const LinkOptions& options);
StepCorpus step_corpus(const std::vector<ScannedNote>& notes, const VectorMap& vectors);
// Packs one valid vector for every chunk whose hash `find` gives one.
void attach_vectors(StepCorpus& corpus, const std::function<const std::vector<float>*(const std::string&)>& find);

std::vector<LinkCandidate> select_candidates(const StepCorpus& corpus, std::size_t source,
                                             const std::unordered_set<std::size_t>& skip);
std::vector<LinkCandidate> select_candidates(const std::vector<ScannedNote>& notes, const ChunkLists& chunks,
                                             std::size_t source, const VectorMap& vectors,
                                             const std::unordered_set<std::size_t>& skip);

// Cosine similarity when defined (same non-zero length, finite, non-zero).
std::optional<double> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);
std::optional<double> cosine_similarity(std::span<const float> a, std::span<const float> b);

std::vector<std::vector<std::string>> preview_term_sets(const std::vector<ScannedNote>& notes);
std::vector<std::pair<std::size_t, std::size_t>> preview_pairs(const std::vector<ScannedNote>& notes,
                                                               const std::vector<std::size_t>& sources);
// The same pairs from facts computed beforehand: the notes' contents are not read.
std::vector<std::pair<std::size_t, std::size_t>> preview_pairs(const std::vector<ScannedNote>& notes,
                                                               const std::vector<NoteFacts>& facts,
                                                               const std::vector<std::size_t>& sources);

}  // namespace quillora::commands::ai_commands::links

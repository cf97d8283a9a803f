// Note chunks and candidate scoring. Pure computations over a scan.
//
// note_chunks cuts a note's cleaned text into chunks of 800 characters that
// overlap by 120, each with its content hash and its terms. select_candidates
// scores the best chunk pair of every possible target of one source (terms
// weighted by rarity, or cosine similarity of vectors of at least 0.55) and
// keeps the best three; preview_pairs does a lighter one-set-per-note score
// for a page of sources. StepCorpus holds what a step needs of the whole
// library, compactly; document frequencies are counted for the terms of the
// sources it was built for only.
#pragma once

#include <cstddef>
#include <algorithm>
#include <concepts>
#include <array>
#include <cstdint>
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

namespace quillora::ai::links {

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
// The raw SHA-256 of each chunk of note_chunks, in the same order.
std::vector<std::array<unsigned char, 32>> note_chunk_digests(std::string_view content);
ChunkLists chunk_lists(const std::vector<ScannedNote>& notes);
std::unordered_set<std::string> chunk_hashes_without_vectors(const std::vector<ScannedNote>& notes,
                                                             const VectorMap& vectors);
std::unordered_set<std::string> chunk_hashes_without_vectors(const ChunkLists& chunks, const VectorMap& vectors);

// An open-addressing set of 64-bit term keys, each with a slot number.
class TermTable {
 public:
  explicit TermTable(std::size_t expected = 0);
  // The slot of the key, inserted with `slot` when new.
  std::uint32_t insert(std::uint64_t key, std::uint32_t slot);
  std::uint32_t find(std::uint64_t key) const;
  static constexpr std::uint32_t kEmpty = 0xffffffffu;

 private:
  std::size_t index(std::uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull >> 20) & (keys_.size() - 1); }
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> slots_;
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
  std::string_view append(std::string_view s)
    requires std::same_as<T, char>
  {
    const auto kept = append(std::span<const char>(s.data(), s.size()));
    return {kept.data(), kept.size()};
  }

 private:
  static constexpr std::size_t kBlock = (std::size_t{1} << 20) / sizeof(T);
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t used_ = 0, capacity_ = 0;
};

// What a step needs of the library to score a batch of sources, built one
// note at a time: per note its path and title, content fingerprint, whether
// it may be a target and its link targets; per chunk its hash, its number of
// terms and those of its terms that some source of the batch holds, as the
// batch's term numbers in the byte order of the terms (so that the common
// terms of two chunks are summed in that order whichever source is scored);
// per batch term the number of notes holding it.
// Neither the chunks' texts nor their vectors are held: ChunkTexts reads a
// text back from its note, and the similarities come from a SimilarityPass.
struct CorpusChunk {
  std::span<const std::uint32_t> shared;  // batch term numbers, in the chunk's term order
  std::uint32_t terms = 0;                // how many terms the chunk has
  std::array<unsigned char, 32> hash;     // of the chunk's text
};

struct StepCorpus {
  std::vector<std::string_view> paths, titles;
  std::vector<std::array<unsigned char, 32>> fingerprints;
  std::vector<bool> target_ok;  // unique and linkable title
  std::vector<std::uint32_t> first_chunk{0};  // note i has chunks [first_chunk[i], first_chunk[i + 1])
  std::vector<CorpusChunk> chunks;
  std::vector<std::string> warnings;
  // The sources read before the scan, in the order chosen, each with
  // chunks, and which call of the chooser gave each; per batch term how many
  // notes hold it. The one scored is `source`, with per chunk which batch
  // terms it holds. Changed: the note the scan read is not the one read
  // first as that source.
  std::vector<std::size_t> batch, batch_picks;
  std::vector<bool> source_changed;
  std::optional<std::size_t> source;
  std::vector<std::vector<bool>> source_chunk_terms;
  std::vector<std::uint32_t> df;

  // Lists a note before any is read, in the scan's order.
  void list(std::string_view path, std::string_view title);
  // The title table over the listed notes: which titles may be targets.
  void finish_listing();
  // A source's content, read before the scan; false (and not added) when it
  // has no chunks.
  bool add_source(std::size_t note, std::string_view content);
  // The batch's terms, once its sources are added; the first is scored.
  void finish_sources();
  // Makes the batch's k-th source the one scored.
  void use_source(std::size_t k);
  // The one source, with or without chunks.
  void set_source(std::size_t note, std::string_view content);
  // The next listed note's content, as the scan reads it.
  void add(std::string_view content);

  std::size_t size() const { return paths.size(); }
  std::size_t note_of(std::size_t chunk) const;
  // Either note links the other (link_targets.h).
  bool already_linked(std::size_t a, std::size_t b) const;
  std::string fingerprint_hex(std::size_t note) const;
  std::string hash_hex(std::size_t chunk) const;
  // A note's path and title as the review needs them.
  ScannedNote named(std::size_t note) const;

 private:
  bool links_to(std::size_t note, std::size_t other) const;
  BlockStore<char> names_;
  BlockStore<std::uint32_t> shared_;
  TermTable source_terms_;
  std::vector<std::vector<std::vector<std::uint64_t>>> source_keys_;   // until finish_sources
  std::vector<std::vector<std::vector<std::uint32_t>>> source_slots_;  // per source, per chunk
  std::vector<std::uint32_t> last_note_;
  std::vector<std::string_view> link_targets_;       // lower-cased, in `names_`
  std::vector<std::uint32_t> first_link_{0};         // note i links [first_link_[i], first_link_[i + 1])
};

// The corpus of up to `sources` notes `choose` picks as sources once the
// notes are listed, each chunk keeping the terms it shares with any of them;
// choose is asked until that many with chunks are picked, and nullopt ends
// the batch (the notes are still read, for their chunks).
StepCorpus step_corpus(const path_policy::PathPolicy& policy, const LinkOptions& options,
                       const std::function<std::optional<std::size_t>(const StepCorpus& listed)>& choose,
                       std::size_t sources = 1);
// How many scans step_corpus has made in this process.
std::uint64_t step_corpus_scans();
StepCorpus step_corpus(const std::vector<ScannedNote>& notes, std::size_t source);

// The texts of a corpus's chunks read back from their notes as they are now:
// a note unchanged since the scan (same fingerprint) gives the chunk at its
// place; a changed one gives it only where a chunk of its new text has the
// same hash. Each note is read and cleaned once.
class ChunkTexts {
 public:
  // A note's content now; nullopt when it cannot be read.
  using Reader = std::function<std::optional<std::string>(std::size_t note)>;
  ChunkTexts(const StepCorpus& corpus, Reader read) : corpus_(corpus), read_(std::move(read)) {}
  // Reads the notes' files at the corpus's paths.
  explicit ChunkTexts(const StepCorpus& corpus);
  std::optional<std::string> text(std::size_t chunk);
  // The note's content is no longer the scanned one (or cannot be read).
  bool changed(std::size_t note);

 private:
  struct Read {
    bool same = false;
    std::string cleaned;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
  };
  const Read& read(std::size_t note);
  const StepCorpus& corpus_;
  Reader read_;
  std::unordered_map<std::size_t, Read> notes_;
};

// Cosine similarities of the source's chunks [from, to) (counted within the
// source) with every chunk of the corpus, into out[chunk * (to - from) +
// (a - from)]: NaN where either chunk has no vector.
using SimilarityPass =
    std::function<void(std::size_t source, std::size_t from, std::size_t to, std::vector<double>& out)>;
// At most this many similarities are held at once: a long source is
// compared in groups of its chunks, one pass per group.
inline constexpr std::size_t kSimilarityValues = std::size_t{1} << 21;
// How many source chunks a group holds.
std::size_t similarity_group(const StepCorpus& corpus);
SimilarityPass map_similarities(const StepCorpus& corpus, const VectorMap& vectors);

// The source's best three targets whose texts can still be read (an empty
// pass: terms only), comparing `group` source chunks per pass (0:
// similarity_group).
std::vector<LinkCandidate> select_candidates(const StepCorpus& corpus, const std::unordered_set<std::size_t>& skip,
                                             const SimilarityPass& similarities, ChunkTexts& texts,
                                             std::size_t group = 0);
std::vector<LinkCandidate> select_candidates(const std::vector<ScannedNote>& notes, const ChunkLists& chunks,
                                             std::size_t source, const VectorMap& vectors,
                                             const std::unordered_set<std::size_t>& skip);

// Score descending in a total order of doubles, then index ascending.
bool ranks_before(double sa, std::size_t ia, double sb, std::size_t ib);

// Cosine similarity when defined (same non-zero length, finite, non-zero).
std::optional<double> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);
std::optional<double> cosine_similarity(std::span<const float> a, std::span<const float> b);

// A note's preview terms (title and excerpt), sorted and distinct, and the
// score of two such sets: none under two common terms.
std::vector<std::string> preview_terms(const ScannedNote& note);
std::optional<double> preview_score(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::vector<std::pair<std::size_t, std::size_t>> preview_pairs(const std::vector<ScannedNote>& notes,
                                                               const std::vector<std::size_t>& sources);
// The same pairs from facts computed beforehand: the notes' contents are not read.
std::vector<std::pair<std::size_t, std::size_t>> preview_pairs(const std::vector<ScannedNote>& notes,
                                                               const std::vector<NoteFacts>& facts,
                                                               const std::vector<std::size_t>& sources);

}  // namespace quillora::ai::links

/*
 * Cuts cleaned notes into overlapping chunks and scores them against each other to propose links
 * between notes. A full step runs in a fixed order: notes are listed, the sources are read ahead
 * and their terms numbered, contents are added in listing order, and the targets are then ranked.
 * The stages share those term numbers, so a chunk added before the numbering would match nothing.
 * Chunk texts are read back from their notes and checked against the stored digests. A lighter
 * preview path compares one term set per note and needs neither chunks nor vectors.
 */
#include "ai/links/retrieval.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>

#include "ai/links/link_targets.h"
#include "ai/links/note_ops.h"
#include "ai/knowledge/query_terms.h"
#include "core/hash.h"
#include "core/text.h"
#include "library/portable_names.h"

namespace quillora::ai::links {

namespace {

// The result must be in byte order without duplicates: for_common merges two such lists, and a
// chunk's shared slots inherit this order.
std::vector<std::string> sorted_terms(std::string_view text) {
  auto terms = knowledge::extract_terms(text);  // sorted and distinct already
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

// Byte offsets of every code point start, plus the end.
std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> out;
  out.reserve(s.size() + 1);
  // A byte of the form 10xxxxxx continues a UTF-8 character and starts none. "aé" is three bytes
  // and gives 0, 1 and then the end, 3.
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  out.push_back(s.size());
  return out;
}

// Byte ranges of the chunks of a cleaned text: 800 characters every 680.
std::vector<std::pair<std::size_t, std::size_t>> chunk_spans(std::string_view cleaned) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (cleaned.empty()) return out;
  const auto offsets = char_offsets(cleaned);
  // The last offset is the end of the text, not a character, hence the minus one.
  const std::size_t n = offsets.size() - 1;
  // With 1500 characters the chunks are 0-800, 680-1480 and 1360-1500. The break comes as soon as
  // a chunk reaches the end, so 1480 characters give two chunks and no third made wholly of
  // overlap.
  for (std::size_t s = 0;; s += kChunkChars - kChunkOverlap) {
    const std::size_t e = std::min(s + kChunkChars, n);
    out.emplace_back(offsets[s], offsets[e]);
    if (s + kChunkChars >= n) break;
  }
  return out;
}

// Terms are matched by this 64-bit key from here on. std::hash may give other values in another
// run of the program, so keys must stay in memory and not be stored.
std::uint64_t term_key(std::string_view term) { return std::hash<std::string_view>{}(term); }

// Merge walk calling f once per string found in both lists; it needs both sorted and distinct, and
// takes at most one step per element.
template <class F>
void for_common(const std::vector<std::string>& a, const std::vector<std::string>& b, F&& f) {
  auto i = a.begin(), j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) ++i;
    else if (*j < *i) ++j;
    else {
      f(*i);
      ++i;
      ++j;
    }
  }
}

}  // namespace

// Compares the bit patterns as signed integers, so NaN has a place too and std::sort gets a
// consistent order where a plain > would not give one.
bool ranks_before(double sa, std::size_t ia, double sb, std::size_t ib) {
  const auto key = [](double d) {
    std::int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // For a negative number the shift yields a mask of 63 ones, which flips everything but the
    // sign bit. Without it -2.0 would rank above -1.0, since larger magnitudes have larger bit
    // patterns. Positive values are unchanged, and -0.0 lands just below 0.0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  const auto ka = key(sa), kb = key(sb);
  if (ka != kb) return ka > kb;
  return ia < ib;
}

// The hash covers the cleaned chunk text, so equal chunks in different notes share one hash and
// one entry in a VectorMap.
std::vector<NoteChunk> note_chunks(std::string_view content, bool with_terms) {
  const std::string cleaned = clean_note_text(content, true);
  std::vector<NoteChunk> out;
  for (const auto& [from, to] : chunk_spans(cleaned)) {
    NoteChunk chunk;
    // Both ends are code point starts or the end of the text, so the cut does not split a UTF-8
    // character.
    chunk.text = cleaned.substr(from, to - from);
    chunk.hash = hash::sha256_hex(chunk.text);
    if (with_terms) chunk.terms = sorted_terms(chunk.text);
    out.push_back(std::move(chunk));
  }
  return out;
}

// Hashes views into the cleaned text, avoiding the copy of each chunk that note_chunks makes.
std::vector<std::array<unsigned char, 32>> note_chunk_digests(std::string_view content) {
  const std::string cleaned = clean_note_text(content, true);
  std::vector<std::array<unsigned char, 32>> out;
  for (const auto& [from, to] : chunk_spans(cleaned))
    out.push_back(hash::sha256_raw(std::string_view(cleaned).substr(from, to - from)));
  return out;
}

ChunkLists chunk_lists(const std::vector<ScannedNote>& notes) {
  ChunkLists out;
  out.reserve(notes.size());
  for (const auto& n : notes) out.push_back(note_chunks(n.content));
  return out;
}

// The set holds a text found in several chunks once, so its vector is asked for once.
std::unordered_set<std::string> chunk_hashes_without_vectors(const ChunkLists& chunks, const VectorMap& vectors) {
  std::unordered_set<std::string> out;
  for (const auto& list : chunks)
    for (const auto& c : list)
      if (!vectors.contains(c.hash)) out.insert(c.hash);
  return out;
}

// Chunks one note at a time and skips term extraction, so the chunks of the whole library are not
// held together.
std::unordered_set<std::string> chunk_hashes_without_vectors(const std::vector<ScannedNote>& notes,
                                                             const VectorMap& vectors) {
  std::unordered_set<std::string> out;
  for (const auto& n : notes)
    for (const auto& c : note_chunks(n.content, false))
      if (!vectors.contains(c.hash)) out.insert(c.hash);
  return out;
}

// Accumulates in double, where even the squares of the largest floats stay finite. For (3,4) and
// (4,3) the dot product is 24 and both squared lengths are 25, giving 24 / 25 = 0.96.
std::optional<double> cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return std::nullopt;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  // A zero vector has no direction; dividing would give NaN.
  if (na == 0 || nb == 0) return std::nullopt;
  return dot / std::sqrt(na * nb);
}

std::optional<double> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  return cosine_similarity(std::span<const float>(a), std::span<const float>(b));
}

// The capacity is a power of two, as the masks in the probing need, and at least twice the
// expected count. 100 expected keys give 256 places. Probing ends at an empty place, so no more
// distinct keys than expected may be inserted.
TermTable::TermTable(std::size_t expected) {
  std::size_t cap = 16;
  while (cap < expected * 2) cap <<= 1;
  keys_.assign(cap, 0);
  slots_.assign(cap, kEmpty);
}

// Returns the slot already held for a known key, which lets the caller tell a new key by getting
// its own proposal back.
std::uint32_t TermTable::insert(std::uint64_t key, std::uint32_t slot) {
  std::size_t i = index(key);
  // Emptiness is marked in the slots, not the keys, so a key of 0 is valid but kEmpty must not be
  // passed as a slot.
  while (slots_[i] != kEmpty) {
    if (keys_[i] == key) return slots_[i];
    i = (i + 1) & (keys_.size() - 1);
  }
  keys_[i] = key;
  slots_[i] = slot;
  return slot;
}

std::uint32_t TermTable::find(std::uint64_t key) const {
  std::size_t i = index(key);
  // Stopping at the first empty place is right because keys are not removed, so no gap can open
  // within a probe run.
  while (slots_[i] != kEmpty) {
    if (keys_[i] == key) return slots_[i];
    i = (i + 1) & (keys_.size() - 1);
  }
  return kEmpty;
}

// Stores views into names_, whose blocks do not move, so they stay valid while more names are
// added and when the corpus itself is moved.
void StepCorpus::list(std::string_view path, std::string_view title) {
  paths.push_back(names_.append(std::string_view(path)));
  titles.push_back(names_.append(title));
}

// Titles are counted without regard to case: "Plan" and "plan" make each other ambiguous, and
// neither may be a target.
void StepCorpus::finish_listing() {
  std::unordered_map<std::string, std::size_t> counts;
  for (const auto title : titles) ++counts[text::to_lower_full(title)];
  target_ok.assign(size(), false);
  for (std::size_t i = 0; i < size(); ++i)
    target_ok[i] = counts.at(text::to_lower_full(titles[i])) == 1 && is_linkable_title(titles[i]);
}

// Keeps keys per chunk, in term order, until finish_sources can size the table from all of them.
// batch and source_keys_ grow together, so position k means the same source in both.
bool StepCorpus::add_source(std::size_t note, std::string_view content) {
  const std::string cleaned = clean_note_text(content, true);
  std::vector<std::vector<std::uint64_t>> keys;
  for (const auto& [from, to] : chunk_spans(cleaned)) {
    keys.emplace_back();
    for (const auto& t : sorted_terms(std::string_view(cleaned).substr(from, to - from)))
      keys.back().push_back(term_key(t));
  }
  if (keys.empty()) return false;
  batch.push_back(note);
  source_keys_.push_back(std::move(keys));
  return true;
}

void StepCorpus::finish_sources() {
  std::size_t count = 0;
  for (const auto& source_keys : source_keys_)
    for (const auto& list : source_keys) count += list.size();
  // The sum over all chunks counts repeated terms again, so it is an upper bound on the distinct
  // ones and the table cannot fill up.
  source_terms_ = TermTable(count);
  std::uint32_t distinct = 0;
  source_slots_.clear();
  for (const auto& source_keys : source_keys_) {
    auto& slots = source_slots_.emplace_back();
    for (const auto& list : source_keys) {
      auto& chunk = slots.emplace_back();
      for (const std::uint64_t k : list) {
        // The next free number is proposed for each key. Chunks with terms {a, b} and {b, c} get
        // slots {0, 1} and {1, 2}: b returns its old 1 instead of the proposed 2, so the count
        // grows only for c.
        const std::uint32_t slot = source_terms_.insert(k, distinct);
        if (slot == distinct) ++distinct;
        chunk.push_back(slot);
      }
    }
  }
  source_keys_.clear();
  df.assign(distinct, 0);
  // kEmpty stands for "no note yet"; starting at 0 would make the first note's terms look already
  // counted.
  last_note_.assign(distinct, TermTable::kEmpty);
  source_changed.assign(batch.size(), false);
  source.reset();
  source_chunk_terms.clear();
  if (!batch.empty()) use_source(0);
}

// Rebuilds just the per-chunk membership flags. Chunks and document frequencies cover the whole
// batch, so its sources can be scored in turn without another scan.
void StepCorpus::use_source(std::size_t k) {
  source = batch.at(k);
  source_chunk_terms.clear();
  for (const auto& slots : source_slots_[k]) {
    std::vector<bool> held(df.size());
    for (const std::uint32_t slot : slots) held[slot] = true;
    source_chunk_terms.push_back(std::move(held));
  }
}

void StepCorpus::set_source(std::size_t note, std::string_view content) {
  add_source(note, content);
  finish_sources();
  // Set after finish_sources, which resets it. It also covers a source without chunks, which
  // add_source leaves out of the batch; selection then returns no candidates.
  source = note;
}

// Takes its note number from how many were added before, so calls must follow the listing order,
// after finish_sources has numbered the terms.
void StepCorpus::add(std::string_view content) {
  const auto n = static_cast<std::uint32_t>(fingerprints.size());
  for (const auto& target : wiki_link_targets(content)) link_targets_.push_back(names_.append(std::string_view(target)));
  // Closes this note's range even when it has no links, so that note + 1 is a valid index in
  // links_to.
  first_link_.push_back(static_cast<std::uint32_t>(link_targets_.size()));
  fingerprints.push_back(hash::sha256_raw(content));
  const std::string cleaned = clean_note_text(content, true);
  std::vector<std::uint32_t> shared;
  for (const auto& [from, to] : chunk_spans(cleaned)) {
    const std::string_view text(cleaned.data() + from, to - from);
    const auto terms = sorted_terms(text);
    shared.clear();
    for (const auto& t : terms) {
      const std::uint32_t slot = source_terms_.find(term_key(t));
      if (slot == TermTable::kEmpty) continue;
      shared.push_back(slot);
      // A term may occur in several overlapping chunks of one note; remembering the last note that
      // held it makes df count notes, not chunks.
      if (last_note_[slot] != n) {
        last_note_[slot] = n;
        ++df[slot];
      }
    }
    // The count is of all the chunk's terms, not just the shared ones, because the score is
    // normalised by the full set size.
    chunks.push_back({shared_.append(shared), static_cast<std::uint32_t>(terms.size()), hash::sha256_raw(text)});
  }
  first_chunk.push_back(static_cast<std::uint32_t>(chunks.size()));
}

// Finds the last range starting at or before the chunk. With first_chunk {0, 3, 3, 5}, chunk 3
// gives note 2: note 1 has no chunks and is passed over.
std::size_t StepCorpus::note_of(std::size_t chunk) const {
  return static_cast<std::size_t>(std::upper_bound(first_chunk.begin(), first_chunk.end(), chunk) - first_chunk.begin()) - 1;
}

bool StepCorpus::links_to(std::size_t note, std::size_t other) const {
  // Returns before the title and path keys are built, which would be wasted on a note without
  // links.
  if (first_link_[note] == first_link_[note + 1]) return false;
  const std::string lower_title = text::to_lower_full(titles[other]);
  const std::string path_key = note_path_key(paths[other]);
  for (std::size_t k = first_link_[note]; k < first_link_[note + 1]; ++k)
    if (key_names_note(link_targets_[k], lower_title, path_key)) return true;
  return false;
}

bool StepCorpus::already_linked(std::size_t a, std::size_t b) const { return links_to(a, b) || links_to(b, a); }

std::string StepCorpus::fingerprint_hex(std::size_t note) const {
  return hash::to_hex(fingerprints[note].data(), fingerprints[note].size());
}

// Must have the same form as NoteChunk::hash, because vectors are looked up by it.
std::string StepCorpus::hash_hex(std::size_t chunk) const {
  return hash::to_hex(chunks[chunk].hash.data(), chunks[chunk].hash.size());
}

// Copies the names, so the result may outlive the corpus.
ScannedNote StepCorpus::named(std::size_t note) const {
  return ScannedNote{std::string(paths[note]), std::string(titles[note]), "", "", std::nullopt};
}

namespace {
std::atomic<std::uint64_t> scans{0};
}  // namespace

std::uint64_t step_corpus_scans() { return scans.load(); }

// Lists the notes through the second callback and takes their contents through the first. The
// setup that needs the full listing runs at the first content.
StepCorpus step_corpus(const path_policy::PathPolicy& policy, const LinkOptions& options,
                       const std::function<std::optional<std::size_t>(const StepCorpus& listed)>& choose,
                       std::size_t sources) {
  ++scans;
  StepCorpus corpus;
  std::vector<std::array<unsigned char, 32>> read_first;
  std::vector<std::pair<std::size_t, std::size_t>> by_note;  // (note, place in the batch), by note
  std::size_t next = 0;
  corpus.warnings = visit_notes(
      policy, options, false,
      [&](ScannedNote&& n) {
        // True for the first note only, since add at the end of this callback stores a
        // fingerprint.
        if (corpus.fingerprints.size() == 0) {
          corpus.finish_listing();
          // The sources are read ahead of the others, whose terms are kept
          // only where a source holds them; the scan must read the same
          // texts. A source without chunks has no candidates: the next is
          // taken.
          for (std::size_t pick = 0; corpus.batch.size() < sources; ++pick) {
            const auto source = choose(corpus);
            // Besides a full batch this is the only way out of the loop, so choose has to move on
            // from notes that were declined.
            if (!source) break;
            std::string content;
            std::error_code ec;
            const std::filesystem::path path(std::string(corpus.paths[*source]));
            // When the size cannot be had, ec is set and the file is not read here; content then
            // stays empty.
            if (std::filesystem::file_size(path, ec) <= kMaxNoteBytes && !ec) {
              try {
                content = read_note_text(path);
              } catch (const std::exception&) {
                // the scan reports it when it reaches the note
              }
            }
            if (!corpus.add_source(*source, content)) continue;
            // pick counts the declined calls too. If the first choice has no chunks and the second
            // has, batch holds one source with pick 1.
            corpus.batch_picks.push_back(pick);
            read_first.push_back(hash::sha256_raw(content));
          }
          // Has to come before the first add, which looks its terms up in the table built here.
          corpus.finish_sources();
          for (std::size_t k = 0; k < corpus.batch.size(); ++k) by_note.emplace_back(corpus.batch[k], k);
          // Sorted by note so that one cursor can follow the scan instead of searching the batch
          // for every note.
          std::sort(by_note.begin(), by_note.end());
        }
        const std::size_t note = corpus.fingerprints.size();
        std::optional<std::array<unsigned char, 32>> fingerprint;
        // Handles several batch places with the same note, hashing its content once at most.
        for (; next < by_note.size() && by_note[next].first <= note; ++next) {
          if (by_note[next].first != note) continue;
          if (!fingerprint) fingerprint = hash::sha256_raw(n.content);
          const std::size_t k = by_note[next].second;
          // The source's term flags come from the text read ahead, its chunks from the scan. When
          // the two texts differ, flags and chunks may not line up.
          corpus.source_changed[k] = *fingerprint != read_first[k];
        }
        corpus.add(n.content);
      },
      [&](std::string_view path) {
        corpus.list(path, note_repository::note_title_from_path(std::filesystem::path(std::string(path))));
      });
  // No content arrived, so the setup above did not run; target_ok still needs one entry per listed
  // note. The batch stays empty and no source is set.
  if (corpus.fingerprints.empty()) corpus.finish_listing();
  return corpus;
}

// Same stages over notes already in memory; source must be a valid index into notes.
StepCorpus step_corpus(const std::vector<ScannedNote>& notes, std::size_t source) {
  StepCorpus corpus;
  for (const auto& n : notes) corpus.list(n.path, n.title);
  corpus.finish_listing();
  corpus.set_source(source, notes[source].content);
  for (const auto& n : notes) corpus.add(n.content);
  return corpus;
}

// The reader keeps a reference to the corpus, which must outlive this object.
ChunkTexts::ChunkTexts(const StepCorpus& corpus)
    : ChunkTexts(corpus, [&corpus](std::size_t note) -> std::optional<std::string> {
        try {
          return read_note_text(std::filesystem::path(std::string(corpus.paths[note])));
        } catch (const std::exception&) {
          // Leads to an entry with no spans and same left false, so the note counts as changed and
          // yields no text.
          return std::nullopt;
        }
      }) {}

const ChunkTexts::Read& ChunkTexts::read(std::size_t note) {
  // The entry is made before reading, so a failed read is remembered and not tried again.
  // References to entries of an unordered_map survive later insertions, so the returned one stays
  // good.
  const auto [it, fresh] = notes_.try_emplace(note);
  if (fresh) {
    if (const auto content = read_(note)) {
      it->second.same = hash::sha256_raw(*content) == corpus_.fingerprints[note];
      it->second.cleaned = clean_note_text(*content, true);
      it->second.spans = chunk_spans(it->second.cleaned);
    }
  }
  return it->second;
}

bool ChunkTexts::changed(std::size_t note) { return !read(note).same; }

std::optional<std::string> ChunkTexts::text(std::size_t chunk) {
  const std::size_t note = corpus_.note_of(chunk);
  const Read& r = read(note);
  const auto slice = [&](std::pair<std::size_t, std::size_t> span) {
    return r.cleaned.substr(span.first, span.second - span.first);
  };
  // Equal content is cleaned and cut the same way, so the chunk's position within its note finds
  // it directly.
  if (r.same) return slice(r.spans.at(chunk - corpus_.first_chunk[note]));
  // In a changed note the chunk is searched by hash. After an edit near the end, earlier chunks
  // can still match; text inserted at the start shifts the cuts and usually loses them.
  for (const auto& span : r.spans) {
    std::string t = slice(span);
    if (hash::sha256_raw(t) == corpus_.chunks[chunk].hash) return t;
  }
  return std::nullopt;
}

// Divides the limit by the chunks in the corpus: 10,000 chunks allow 2,097,152 / 10,000 = 209
// source chunks per pass. It is never below one, which keeps the group loop advancing.
std::size_t similarity_group(const StepCorpus& corpus) {
  return std::max<std::size_t>(1, kSimilarityValues / std::max<std::size_t>(corpus.chunks.size(), 1));
}

// The returned function refers to both arguments and must not outlive them.
SimilarityPass map_similarities(const StepCorpus& corpus, const VectorMap& vectors) {
  return [&corpus, &vectors](std::size_t source, std::size_t from, std::size_t to, std::vector<double>& out) {
    const auto find = [&](std::size_t chunk) -> const std::vector<float>* {
      const auto it = vectors.find(corpus.hash_hex(chunk));
      return it == vectors.end() ? nullptr : &it->second;
    };
    const std::size_t width = to - from;
    std::vector<const std::vector<float>*> own;
    for (std::size_t a = from; a < to; ++a) own.push_back(find(corpus.first_chunk[source] + a));
    // NaN marks a pair without a usable similarity. Rows are corpus chunks and columns are source
    // chunks: with a width of 2, chunk 3 and the second source chunk meet at 3 * 2 + 1 = 7.
    out.assign(corpus.chunks.size() * width, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t b = 0; b < corpus.chunks.size(); ++b) {
      const auto* vb = find(b);
      if (!vb) continue;
      for (std::size_t k = 0; k < width; ++k)
        if (own[k])
          if (const auto sim = cosine_similarity(*own[k], *vb)) out[b * width + k] = *sim;
    }
  };
}

// Scores every chunk pair between the source and each eligible note, keeps one best pair per note,
// then ranks the notes. A corpus without a source, or a source without chunks, gives an empty
// list.
std::vector<LinkCandidate> select_candidates(const StepCorpus& corpus, const std::unordered_set<std::size_t>& skip,
                                             const SimilarityPass& similarities, ChunkTexts& texts, std::size_t group) {
  std::vector<LinkCandidate> out;
  if (!corpus.source) return out;
  const std::size_t source = *corpus.source;
  const std::size_t s_begin = corpus.first_chunk[source], s_end = corpus.first_chunk[source + 1];
  if (s_begin == s_end) return out;
  const std::size_t note_count = corpus.size();
  const double n1 = static_cast<double>(note_count) + 1;
  // Rare terms weigh more. Among 99 notes, a term held by 9 weighs 1 + ln(100 / 10), about 3.3,
  // and one held by all weighs 1.
  std::vector<double> weight(corpus.df.size());
  for (std::size_t t = 0; t < weight.size(); ++t)
    weight[t] = 1 + std::log(n1 / (static_cast<double>(corpus.df[t]) + 1));

  // Settled once per note, as the link test compares strings and would be costly for each chunk
  // pair.
  std::vector<bool> eligible(note_count);
  for (std::size_t l = 0; l < note_count; ++l)
    eligible[l] = l != source && !skip.contains(l) && corpus.target_ok[l] && !corpus.already_linked(source, l);

  // Each target's best chunk pair: highest score, first in (source chunk,
  // target chunk) order among equals. A long source is compared in groups of
  // its chunks, in order, so that the first best stays the same.
  struct Best {
    double score = 0;
    std::uint32_t a = 0, b = 0;
    bool found = false;
  };
  std::vector<Best> best(note_count);
  // Without similarities there is no table to bound, so the whole source goes in one pass.
  if (group == 0) group = similarities ? similarity_group(corpus) : s_end - s_begin;
  std::vector<double> sims;
  for (std::size_t g = s_begin; g < s_end; g += group) {
    const std::size_t g_end = std::min(g + group, s_end), width = g_end - g;
    // The pass counts chunks within the source, while g and a are corpus-wide, hence the
    // subtraction of s_begin.
    if (similarities) similarities(source, g - s_begin, g_end - s_begin, sims);
    for (std::size_t l = 0; l < note_count; ++l) {
      if (!eligible[l]) continue;
      Best& top = best[l];
      for (std::size_t a = g; a < g_end; ++a) {
        const std::vector<bool>& held = corpus.source_chunk_terms[a - s_begin];
        const double size_a = static_cast<double>(corpus.chunks[a].terms);
        for (std::size_t b = corpus.first_chunk[l]; b < corpus.first_chunk[l + 1]; ++b) {
          const auto& cb = corpus.chunks[b];
          // Common terms in the byte order of the terms, as B lists them.
          std::size_t k = 0;
          double sum = 0;
          for (const std::uint32_t slot : cb.shared) {
            // A shared slot may belong to another source of the batch; only those in this source
            // chunk count.
            if (!held[slot]) continue;
            ++k;
            sum += weight[slot];
          }
          double ts = 0;
          // A single common term scores nothing. Two with weights 3.3 and 2.7 between chunks of
          // 100 and 64 terms give 6.0 / sqrt(6400) = 0.075.
          if (k >= 2) ts = sum / std::max(std::sqrt(size_a * static_cast<double>(cb.terms)), 1.0);
          const double sim = similarities ? sims[b * width + (a - g)] : std::numeric_limits<double>::quiet_NaN();
          std::optional<double> score;
          // With ts 0.075, a similarity of 0.8 scores 0.56 + 0.0225 = 0.5825. One of 0.5 is under
          // the floor and is ignored, leaving 0.6 * 0.075 = 0.045 from the terms.
          if (sim >= kSimilarityFloor) score = 0.7 * sim + 0.3 * std::min(ts, 1.0);  // false for NaN
          else if (ts != 0) score = 0.6 * ts;
          // The strict comparison keeps the earlier pair on a tie, which makes the result
          // independent of the group size.
          if (score && (!top.found || *score > top.score))
            top = {*score, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), true};
        }
      }
    }
  }
  std::vector<std::uint32_t> ranked;
  for (std::size_t l = 0; l < note_count; ++l)
    if (best[l].found) ranked.push_back(static_cast<std::uint32_t>(l));
  std::sort(ranked.begin(), ranked.end(),
            [&](std::uint32_t x, std::uint32_t y) { return ranks_before(best[x].score, x, best[y].score, y); });
  // A target whose chunk text is no longer in its note gives way to the next.
  for (const std::uint32_t l : ranked) {
    if (out.size() == kMaxCandidates) break;
    auto source_text = texts.text(best[l].a);
    // Goes on instead of returning, because the next target's best pair may use another source
    // chunk that is still readable.
    if (!source_text) continue;
    auto target_text = texts.text(best[l].b);
    if (!target_text) continue;
    out.push_back({std::move(*source_text), std::move(*target_text), l, best[l].score});
  }
  return out;
}

// An empty vector map selects scoring by terms alone. Texts come from the same notes the corpus
// was built from, so each chunk is found at its place.
std::vector<LinkCandidate> select_candidates(const std::vector<ScannedNote>& notes, const ChunkLists&,
                                             std::size_t source, const VectorMap& vectors,
                                             const std::unordered_set<std::size_t>& skip) {
  const StepCorpus corpus = step_corpus(notes, source);
  ChunkTexts texts(corpus, [&](std::size_t note) -> std::optional<std::string> { return notes[note].content; });
  return select_candidates(corpus, skip, vectors.empty() ? SimilarityPass() : map_similarities(corpus, vectors), texts);
}

// The space keeps the title's last word from merging with the excerpt's first.
std::vector<std::string> preview_terms(const ScannedNote& note) { return sorted_terms(note.title + " " + note.excerpt); }

// Terms count equally here. Sets of 9 and 4 terms with 3 in common score 3 / sqrt(36) = 0.5.
std::optional<double> preview_score(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t overlap = 0;
  for_common(a, b, [&](const std::string&) { ++overlap; });
  if (overlap < 2) return std::nullopt;
  return static_cast<double>(overlap) /
         std::max(std::sqrt(static_cast<double>(a.size()) * static_cast<double>(b.size())), 1.0);
}

std::vector<std::pair<std::size_t, std::size_t>> preview_pairs(const std::vector<ScannedNote>& notes,
                                                               const std::vector<std::size_t>& sources) {
  return preview_pairs(notes, note_facts(notes, title_counts(notes)), sources);
}

// facts must be parallel to notes. Pairs come out as (source, target), source by source in the
// given order, best target first.
std::vector<std::pair<std::size_t, std::size_t>> preview_pairs(const std::vector<ScannedNote>& notes,
                                                               const std::vector<NoteFacts>& facts,
                                                               const std::vector<std::size_t>& sources) {
  std::vector<bool> eligible(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i)
    eligible[i] = facts[i].target_ok && text::code_point_count(notes[i].excerpt) >= kPreviewMinExcerptChars;
  const auto terms_of = [&](std::size_t i) { return preview_terms(notes[i]); };
  // Only the sources' term sets are held: every other eligible note's set is
  // made once, compared with each source's and dropped.
  std::vector<std::vector<std::string>> source_terms(sources.size());
  // An ineligible source keeps an empty set and is skipped in the comparison below.
  for (std::size_t k = 0; k < sources.size(); ++k)
    if (eligible[sources[k]]) source_terms[k] = terms_of(sources[k]);
  std::vector<std::vector<std::pair<double, std::size_t>>> scored(sources.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (!eligible[i]) continue;
    std::optional<std::vector<std::string>> own;
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const std::size_t s = sources[k];
      if (i == s || !eligible[s] || already_linked(facts[s], facts[i])) continue;
      // Made at the first source that needs it, so a note linked with all the sources costs no
      // term extraction.
      if (!own) own = terms_of(i);
      if (const auto score = preview_score(source_terms[k], *own)) scored[k].emplace_back(*score, i);
    }
  }
  std::set<std::pair<std::size_t, std::size_t>> seen;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    auto& list = scored[k];
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return ranks_before(a.first, a.second, b.first, b.second); });
    // Cut before duplicates are dropped, so a source whose pairs were already given by an earlier
    // one ends with fewer and gets no replacements.
    if (list.size() > kMaxCandidates) list.resize(kMaxCandidates);
    for (const auto& [score, t] : list) {
      // The ordered key makes a pair count once in either direction. If sources 2 and 5 pick each
      // other, (2, 5) is kept and (5, 2) is dropped.
      const auto key = std::minmax(sources[k], t);
      if (seen.insert({key.first, key.second}).second) out.emplace_back(sources[k], t);
    }
  }
  return out;
}

}  // namespace quillora::ai::links

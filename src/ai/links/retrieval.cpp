#include "ai/links/retrieval.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

#include "ai/links/link_targets.h"
#include "ai/knowledge/query_terms.h"
#include "core/hash.h"
#include "core/text.h"

namespace quillora::commands::ai_commands::links {

namespace {

std::vector<std::string> sorted_terms(std::string_view text) {
  auto terms = extract_terms(text);  // sorted and distinct already
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

// Byte offsets of every code point start, plus the end.
std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> out;
  out.reserve(s.size() + 1);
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
  const std::size_t n = offsets.size() - 1;
  for (std::size_t s = 0;; s += kChunkChars - kChunkOverlap) {
    const std::size_t e = std::min(s + kChunkChars, n);
    out.emplace_back(offsets[s], offsets[e]);
    if (s + kChunkChars >= n) break;
  }
  return out;
}

std::uint64_t term_key(std::string_view term) { return std::hash<std::string_view>{}(term); }

// An open-addressing set of term keys, each with a slot number.
class TermTable {
 public:
  explicit TermTable(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    keys_.assign(cap, 0);
    slots_.assign(cap, kEmpty);
  }
  // The slot of the key, inserted with `slot` when new.
  std::uint32_t insert(std::uint64_t key, std::uint32_t slot) {
    std::size_t i = index(key);
    while (slots_[i] != kEmpty) {
      if (keys_[i] == key) return slots_[i];
      i = (i + 1) & (keys_.size() - 1);
    }
    keys_[i] = key;
    slots_[i] = slot;
    return slot;
  }
  std::uint32_t find(std::uint64_t key) const {
    std::size_t i = index(key);
    while (slots_[i] != kEmpty) {
      if (keys_[i] == key) return slots_[i];
      i = (i + 1) & (keys_.size() - 1);
    }
    return kEmpty;
  }
  static constexpr std::uint32_t kEmpty = 0xffffffffu;

 private:
  std::size_t index(std::uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull >> 20) & (keys_.size() - 1); }
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> slots_;
};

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

// Score descending in a total order of doubles, then index ascending.
bool better(double sa, std::size_t ia, double sb, std::size_t ib) {
  const auto key = [](double d) {
    std::int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  const auto ka = key(sa), kb = key(sb);
  if (ka != kb) return ka > kb;
  return ia < ib;
}

}  // namespace

std::vector<NoteChunk> note_chunks(std::string_view content, bool with_terms) {
  const std::string cleaned = clean_note_text(content, true);
  std::vector<NoteChunk> out;
  for (const auto& [from, to] : chunk_spans(cleaned)) {
    NoteChunk chunk;
    chunk.text = cleaned.substr(from, to - from);
    chunk.hash = hash::sha256_hex(chunk.text);
    if (with_terms) chunk.terms = sorted_terms(chunk.text);
    out.push_back(std::move(chunk));
  }
  return out;
}

ChunkLists chunk_lists(const std::vector<ScannedNote>& notes) {
  ChunkLists out;
  out.reserve(notes.size());
  for (const auto& n : notes) out.push_back(note_chunks(n.content));
  return out;
}

std::unordered_set<std::string> chunk_hashes_without_vectors(const ChunkLists& chunks, const VectorMap& vectors) {
  std::unordered_set<std::string> out;
  for (const auto& list : chunks)
    for (const auto& c : list)
      if (!vectors.contains(c.hash)) out.insert(c.hash);
  return out;
}

std::unordered_set<std::string> chunk_hashes_without_vectors(const std::vector<ScannedNote>& notes,
                                                             const VectorMap& vectors) {
  std::unordered_set<std::string> out;
  for (const auto& n : notes)
    for (const auto& c : note_chunks(n.content, false))
      if (!vectors.contains(c.hash)) out.insert(c.hash);
  return out;
}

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
  if (na == 0 || nb == 0) return std::nullopt;
  return dot / std::sqrt(na * nb);
}

std::optional<double> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  return cosine_similarity(std::span<const float>(a), std::span<const float>(b));
}

void StepCorpus::add(ScannedNote&& note) {
  NoteFacts f;
  f.lower_title = text::to_lower_full(note.title);
  f.link_targets = wiki_link_targets(note.content);
  facts.push_back(std::move(f));
  fingerprints.push_back(hash::sha256_raw(note.content));
  const std::string cleaned = clean_note_text(note.content, true);
  std::string().swap(note.content);  // assigning an empty text would keep the buffer
  std::string().swap(note.excerpt);
  const std::span<const char> kept = text.append(std::span<const char>(cleaned.data(), cleaned.size()));
  std::vector<std::uint64_t> keys;
  for (const auto& [from, to] : chunk_spans(cleaned)) {
    CorpusChunk c;
    c.text = std::string_view(kept.data() + from, to - from);
    c.hash = hash::sha256_hex(c.text);
    keys.clear();
    for (const auto& t : sorted_terms(c.text)) keys.push_back(term_key(t));
    c.terms = terms.append(keys);
    chunks.push_back(std::move(c));
  }
  first_chunk.push_back(chunks.size());
  notes.push_back(std::move(note));
}

void StepCorpus::finish() {
  const TitleTable table = title_counts(notes);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const auto it = table.find(facts[i].lower_title);
    facts[i].target_ok = it != table.end() && it->second == 1 && is_linkable_title(notes[i].title);
  }
}

std::span<const float> StepCorpus::vector(std::size_t chunk) const {
  const auto v = chunks[chunk].vector;
  if (v < 0) return {};
  return std::span<const float>(vector_values).subspan(vectors[static_cast<std::size_t>(v)].begin,
                                                        vectors[static_cast<std::size_t>(v)].size);
}

std::string StepCorpus::fingerprint_hex(std::size_t note) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : fingerprints[note]) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

StepCorpus step_corpus(const path_policy::PathPolicy& policy, const LinkOptions& options) {
  StepCorpus corpus;
  corpus.warnings = visit_notes(policy, options, false, [&](ScannedNote&& n) { corpus.add(std::move(n)); });
  corpus.finish();
  return corpus;
}

void attach_vectors(StepCorpus& corpus, const std::function<const std::vector<float>*(const std::string&)>& find) {
  std::unordered_map<std::string_view, std::ptrdiff_t> packed;
  for (auto& c : corpus.chunks) {
    const auto [it, fresh] = packed.try_emplace(c.hash, -1);
    if (fresh) {
      if (const auto* v = find(c.hash)) {
        it->second = static_cast<std::ptrdiff_t>(corpus.vectors.size());
        corpus.vectors.push_back({corpus.vector_values.size(), v->size()});
        corpus.vector_values.insert(corpus.vector_values.end(), v->begin(), v->end());
      }
    }
    c.vector = it->second;
  }
}

StepCorpus step_corpus(const std::vector<ScannedNote>& notes, const VectorMap& vectors) {
  StepCorpus corpus;
  for (const auto& n : notes) corpus.add(ScannedNote{n.path, n.title, n.content, "", std::nullopt});
  corpus.finish();
  attach_vectors(corpus, [&](const std::string& hash) -> const std::vector<float>* {
    const auto it = vectors.find(hash);
    return it == vectors.end() ? nullptr : &it->second;
  });
  return corpus;
}

std::vector<LinkCandidate> select_candidates(const StepCorpus& corpus, std::size_t source,
                                             const std::unordered_set<std::size_t>& skip) {
  std::vector<LinkCandidate> out;
  const std::size_t s_begin = corpus.first_chunk[source], s_end = corpus.first_chunk[source + 1];
  if (s_begin == s_end) return out;
  const std::size_t note_count = corpus.notes.size();

  // The source's terms, and how many notes hold each of them.
  std::size_t source_term_count = 0;
  for (std::size_t a = s_begin; a < s_end; ++a) source_term_count += corpus.chunks[a].terms.size();
  TermTable source_terms(source_term_count);
  std::uint32_t distinct = 0;
  for (std::size_t a = s_begin; a < s_end; ++a)
    for (const std::uint64_t t : corpus.chunks[a].terms)
      if (source_terms.insert(t, distinct) == distinct) ++distinct;
  std::vector<std::uint32_t> df(distinct, 0);
  std::vector<std::size_t> last_note(distinct, SIZE_MAX);
  for (std::size_t n = 0; n < note_count; ++n)
    for (std::size_t c = corpus.first_chunk[n]; c < corpus.first_chunk[n + 1]; ++c)
      for (const std::uint64_t t : corpus.chunks[c].terms) {
        const std::uint32_t slot = source_terms.find(t);
        if (slot == TermTable::kEmpty || last_note[slot] == n) continue;
        last_note[slot] = n;
        ++df[slot];
      }
  const double n1 = static_cast<double>(note_count) + 1;
  std::vector<double> weight(distinct);
  for (std::uint32_t t = 0; t < distinct; ++t) weight[t] = 1 + std::log(n1 / (static_cast<double>(df[t]) + 1));

  // Per source chunk: its terms with their weights.
  std::vector<TermTable> chunk_terms;
  for (std::size_t a = s_begin; a < s_end; ++a) {
    const auto& terms = corpus.chunks[a].terms;
    TermTable t(terms.size());
    for (const std::uint64_t key : terms) t.insert(key, source_terms.find(key));
    chunk_terms.push_back(std::move(t));
  }

  for (std::size_t l = 0; l < note_count; ++l) {
    if (l == source || skip.contains(l) || !corpus.facts[l].target_ok) continue;
    if (already_linked(corpus.facts[source], corpus.facts[l])) continue;
    std::optional<double> best;
    std::size_t best_a = 0, best_b = 0;
    for (std::size_t a = s_begin; a < s_end; ++a) {
      const auto& ca = corpus.chunks[a];
      const TermTable& ta = chunk_terms[a - s_begin];
      const double size_a = static_cast<double>(ca.terms.size());
      const auto va = corpus.vector(a);
      for (std::size_t b = corpus.first_chunk[l]; b < corpus.first_chunk[l + 1]; ++b) {
        const auto& cb = corpus.chunks[b];
        // Common terms in the byte order of the terms, as B lists them.
        std::size_t k = 0;
        double sum = 0;
        for (const std::uint64_t key : cb.terms) {
          const std::uint32_t slot = ta.find(key);
          if (slot == TermTable::kEmpty) continue;
          ++k;
          sum += weight[slot];
        }
        double ts = 0;
        if (k >= 2) ts = sum / std::max(std::sqrt(size_a * static_cast<double>(cb.terms.size())), 1.0);
        std::optional<double> sim;
        if (!va.empty()) {
          const auto vb = corpus.vector(b);
          if (!vb.empty()) sim = cosine_similarity(va, vb);
        }
        std::optional<double> score;
        if (sim && *sim >= kSimilarityFloor) score = 0.7 * *sim + 0.3 * std::min(ts, 1.0);
        else if (ts != 0) score = 0.6 * ts;
        if (score && (!best || *score > *best)) {
          best = score;
          best_a = a;
          best_b = b;
        }
      }
    }
    if (best)
      out.push_back({std::string(corpus.chunks[best_a].text), std::string(corpus.chunks[best_b].text), l, *best});
  }
  std::sort(out.begin(), out.end(),
            [](const LinkCandidate& a, const LinkCandidate& b) { return better(a.score, a.target, b.score, b.target); });
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

std::vector<LinkCandidate> select_candidates(const std::vector<ScannedNote>& notes, const ChunkLists&,
                                             std::size_t source, const VectorMap& vectors,
                                             const std::unordered_set<std::size_t>& skip) {
  return select_candidates(step_corpus(notes, vectors), source, skip);
}

std::vector<std::vector<std::string>> preview_term_sets(const std::vector<ScannedNote>& notes) {
  std::vector<std::vector<std::string>> out;
  out.reserve(notes.size());
  for (const auto& n : notes) out.push_back(sorted_terms(n.title + " " + n.excerpt));
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> preview_pairs(const std::vector<ScannedNote>& notes,
                                                               const std::vector<std::size_t>& sources) {
  return preview_pairs(notes, note_facts(notes, title_counts(notes)), sources);
}

std::vector<std::pair<std::size_t, std::size_t>> preview_pairs(const std::vector<ScannedNote>& notes,
                                                               const std::vector<NoteFacts>& facts,
                                                               const std::vector<std::size_t>& sources) {
  std::vector<bool> eligible(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i)
    eligible[i] = facts[i].target_ok && text::code_point_count(notes[i].excerpt) >= kPreviewMinExcerptChars;
  const auto terms_of = [&](std::size_t i) { return sorted_terms(notes[i].title + " " + notes[i].excerpt); };
  // Only the sources' term sets are held: every other eligible note's set is
  // made once, compared with each source's and dropped.
  std::vector<std::vector<std::string>> source_terms(sources.size());
  for (std::size_t k = 0; k < sources.size(); ++k)
    if (eligible[sources[k]]) source_terms[k] = terms_of(sources[k]);
  std::vector<std::vector<std::pair<double, std::size_t>>> scored(sources.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (!eligible[i]) continue;
    std::optional<std::vector<std::string>> own;
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const std::size_t s = sources[k];
      if (i == s || !eligible[s] || already_linked(facts[s], facts[i])) continue;
      if (!own) own = terms_of(i);
      std::size_t overlap = 0;
      for_common(source_terms[k], *own, [&](const std::string&) { ++overlap; });
      if (overlap < 2) continue;
      const double norm =
          std::max(std::sqrt(static_cast<double>(source_terms[k].size()) * static_cast<double>(own->size())), 1.0);
      scored[k].emplace_back(static_cast<double>(overlap) / norm, i);
    }
  }
  std::set<std::pair<std::size_t, std::size_t>> seen;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    auto& list = scored[k];
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return better(a.first, a.second, b.first, b.second); });
    if (list.size() > kMaxCandidates) list.resize(kMaxCandidates);
    for (const auto& [score, t] : list) {
      const auto key = std::minmax(sources[k], t);
      if (seen.insert({key.first, key.second}).second) out.emplace_back(sources[k], t);
    }
  }
  return out;
}

}  // namespace quillora::commands::ai_commands::links

#include "ai/links/retrieval.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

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
  if (cleaned.empty()) return out;
  const auto offsets = char_offsets(cleaned);
  const std::size_t n = offsets.size() - 1;
  for (std::size_t s = 0;; s += kChunkChars - kChunkOverlap) {
    const std::size_t e = std::min(s + kChunkChars, n);
    NoteChunk chunk;
    chunk.text = cleaned.substr(offsets[s], offsets[e] - offsets[s]);
    chunk.hash = hash::sha256_hex(chunk.text);
    if (with_terms) chunk.terms = sorted_terms(chunk.text);
    out.push_back(std::move(chunk));
    if (s + kChunkChars >= n) break;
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

RetrievalIndex retrieval_index(const std::vector<ScannedNote>& notes, const ChunkLists& chunks) {
  RetrievalIndex index;
  index.facts = note_facts(notes, title_counts(notes));
  index.note_count = notes.size();
  std::vector<std::string> note_terms;
  for (const auto& list : chunks) {
    note_terms.clear();
    for (const auto& c : list) note_terms.insert(note_terms.end(), c.terms.begin(), c.terms.end());
    std::sort(note_terms.begin(), note_terms.end());
    note_terms.erase(std::unique(note_terms.begin(), note_terms.end()), note_terms.end());
    for (const auto& t : note_terms) ++index.df[t];
  }
  return index;
}

std::optional<double> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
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

double term_score(const std::vector<std::string>& a, const std::vector<std::string>& b, const RetrievalIndex& index) {
  std::size_t k = 0;
  double sum = 0;
  const double n1 = static_cast<double>(index.note_count) + 1;
  for_common(a, b, [&](const std::string& t) {
    ++k;
    const auto it = index.df.find(t);
    const double df = it == index.df.end() ? 1.0 : static_cast<double>(it->second);
    sum += 1 + std::log(n1 / (df + 1));
  });
  if (k < 2) return 0;
  const double norm = std::max(std::sqrt(static_cast<double>(a.size()) * static_cast<double>(b.size())), 1.0);
  return sum / norm;
}

std::vector<LinkCandidate> select_candidates(const RetrievalIndex& index, const ChunkLists& chunks,
                                             std::size_t source, const VectorMap& vectors,
                                             const std::unordered_set<std::size_t>& skip) {
  std::vector<LinkCandidate> out;
  const auto& source_chunks = chunks[source];
  if (source_chunks.empty()) return out;
  std::vector<const std::vector<float>*> source_vectors;
  for (const auto& c : source_chunks) {
    const auto it = vectors.find(c.hash);
    source_vectors.push_back(it == vectors.end() ? nullptr : &it->second);
  }
  for (std::size_t l = 0; l < index.note_count; ++l) {
    if (l == source || skip.contains(l) || !index.facts[l].target_ok) continue;
    if (already_linked(index.facts[source], index.facts[l])) continue;
    std::optional<double> best;
    std::size_t best_a = 0, best_b = 0;
    for (std::size_t ia = 0; ia < source_chunks.size(); ++ia) {
      for (std::size_t ib = 0; ib < chunks[l].size(); ++ib) {
        const auto& b = chunks[l][ib];
        const double ts = term_score(source_chunks[ia].terms, b.terms, index);
        std::optional<double> sim;
        if (source_vectors[ia]) {
          const auto it = vectors.find(b.hash);
          if (it != vectors.end()) sim = cosine_similarity(*source_vectors[ia], it->second);
        }
        std::optional<double> score;
        if (sim && *sim >= kSimilarityFloor) score = 0.7 * *sim + 0.3 * std::min(ts, 1.0);
        else if (ts != 0) score = 0.6 * ts;
        if (score && (!best || *score > *best)) {
          best = score;
          best_a = ia;
          best_b = ib;
        }
      }
    }
    if (best) out.push_back({source_chunks[best_a].text, chunks[l][best_b].text, l, *best});
  }
  std::sort(out.begin(), out.end(),
            [](const LinkCandidate& a, const LinkCandidate& b) { return better(a.score, a.target, b.score, b.target); });
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

std::vector<LinkCandidate> select_candidates(const std::vector<ScannedNote>& notes, const ChunkLists& chunks,
                                             std::size_t source, const VectorMap& vectors,
                                             const std::unordered_set<std::size_t>& skip) {
  return select_candidates(retrieval_index(notes, chunks), chunks, source, vectors, skip);
}

std::vector<std::vector<std::string>> preview_term_sets(const std::vector<ScannedNote>& notes) {
  std::vector<std::vector<std::string>> out;
  out.reserve(notes.size());
  for (const auto& n : notes) out.push_back(sorted_terms(n.title + " " + n.excerpt));
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> preview_pairs(const std::vector<ScannedNote>& notes,
                                                               const std::vector<std::size_t>& sources) {
  const auto facts = note_facts(notes, title_counts(notes));
  std::vector<bool> eligible(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i)
    eligible[i] = facts[i].target_ok && text::code_point_count(notes[i].excerpt) >= kPreviewMinExcerptChars;
  // Term sets only of eligible notes are ever compared.
  std::vector<std::vector<std::string>> terms(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i)
    if (eligible[i]) terms[i] = sorted_terms(notes[i].title + " " + notes[i].excerpt);
  std::set<std::pair<std::size_t, std::size_t>> seen;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t s : sources) {
    if (!eligible[s]) continue;
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (i == s || !eligible[i] || already_linked(facts[s], facts[i])) continue;
      std::size_t overlap = 0;
      for_common(terms[s], terms[i], [&](const std::string&) { ++overlap; });
      if (overlap < 2) continue;
      const double norm =
          std::max(std::sqrt(static_cast<double>(terms[s].size()) * static_cast<double>(terms[i].size())), 1.0);
      scored.emplace_back(static_cast<double>(overlap) / norm, i);
    }
    std::sort(scored.begin(), scored.end(),
              [](const auto& a, const auto& b) { return better(a.first, a.second, b.first, b.second); });
    if (scored.size() > kMaxCandidates) scored.resize(kMaxCandidates);
    for (const auto& [score, t] : scored) {
      const auto key = std::minmax(s, t);
      if (seen.insert({key.first, key.second}).second) out.emplace_back(s, t);
    }
  }
  return out;
}

}  // namespace quillora::commands::ai_commands::links

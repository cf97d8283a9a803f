/*
 * Chooses likely link pairs for one page of notes, has the chat model judge them and keeps the
 * answers as a plan. During the choice a note is known by its index in the listing; only at the
 * end are the chosen notes copied out and the pairs renumbered to point into that copy, which is
 * what the review batches use. Contents are reduced to fingerprints as soon as terms and links
 * have been taken, so memory does not grow with the text of the whole library.
 */
#include "ai/links/preview.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "access/path_policy.h"
#include "ai/ai_endpoint.h"
#include "ai/chat_request.h"
#include "ai/links/link_state.h"
#include "ai/links/link_targets.h"
#include "ai/links/note_ops.h"
#include "ai/links/note_scan.h"
#include "ai/links/options.h"
#include "ai/links/retrieval.h"
#include "ai/links/review.h"
#include "ai/links/suggestion.h"
#include "core/arena_trim.h"
#include "core/error.h"
#include "core/text.h"
#include "core/uuid.h"
#include "sync/local_operation.h"

namespace quillora::ai::links {

namespace fs = std::filesystem;

namespace {

// One note as the comparison needs it.
struct ReadNote {
  ScannedNote note;
  NoteFacts facts;
  // Set for a possible target whose excerpt is long enough; sources and candidates must both pass
  // it.
  bool eligible = false;
};

// Which notes may be link targets (is_target_title over all titles), without
// a table of every title: the lower-cased titles are counted by a 64-bit hash,
// and by their text only among the notes whose hash is shared.
std::vector<bool> target_titles(const NoteListing& listing) {
  // Computed again on each use, so the lower-cased titles are never all held at once.
  const auto lower_of = [&](std::size_t i) { return text::to_lower_full(listing.title(i)); };
  std::vector<std::uint64_t> keys(listing.size());
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = std::hash<std::string>{}(lower_of(i));
  std::vector<std::uint64_t> sorted = keys;
  // A sorted copy, because keys must stay in listing order to be looked up by note index.
  std::sort(sorted.begin(), sorted.end());
  const auto shared = [&](std::uint64_t key) {
    const auto range = std::equal_range(sorted.begin(), sorted.end(), key);
    return range.second - range.first > 1;
  };
  TitleTable table;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (shared(keys[i])) ++table[lower_of(i)];
  std::vector<bool> out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string title = listing.title(i);
    // "Plan" and "plan" share a hash and count 2 in the table, so neither is unique. A title whose
    // hash merely collides with another's counts 1 and still passes. at() finds its entry because
    // every title with a shared hash was entered above.
    const bool unique = !shared(keys[i]) || table.at(text::to_lower_full(title)) == 1;
    out[i] = unique && is_linkable_title(title);
  }
  return out;
}

ReadNote read_for_preview(const NoteListing& listing, std::size_t i, bool target_ok) {
  ReadNote r;
  // Every note is read, so an unreadable one fails the page; only a possible
  // target needs its excerpt and links.
  r.note = listing.read(i, false);
  if (target_ok) r.note.excerpt = note_excerpt(r.note.content);
  r.facts.lower_title = text::to_lower_full(r.note.title);
  r.facts.target_ok = target_ok;
  r.eligible = target_ok && text::code_point_count(r.note.excerpt) >= kPreviewMinExcerptChars;
  // Links come from the full content, so this must run before keep_fingerprint empties it.
  if (r.eligible) r.facts.link_targets = wiki_link_targets(r.note.content);
  return r;
}

void keep_fingerprint(ScannedNote& note) {
  // The fingerprint has to be taken before the next line drops the content.
  note.content_fingerprint = fingerprint(note.content);
  note.content = std::string();
}

}  // namespace

PreviewChoice choose_preview_pairs(const path_policy::PathPolicy& policy, const fs::path& scope,
                                   std::uint64_t offset) {
  const NoteListing listing = list_notes(policy, LinkOptions{});
  PreviewChoice out;
  out.warnings = listing.warnings;

  const std::vector<bool> targets = target_titles(listing);
  const auto unlinkable = static_cast<std::size_t>(std::count(targets.begin(), targets.end(), false));
  if (unlinkable > 0) out.warnings.push_back(std::to_string(unlinkable) + std::string(kUnlinkableSuffix));

  std::vector<std::size_t> page;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (!is_note_in_scope(listing.path(i), scope)) continue;
    // total is also the position of the current note within the scope. With 45 notes, offset 20
    // takes positions 20 to 39 and gives start 20, end 40; offset 60 gives an empty page with
    // start and end 45. The loop runs on past a full page to finish the count.
    if (out.total >= offset && page.size() < kPreviewPage) page.push_back(i);
    ++out.total;
  }
  out.start = std::min<std::uint64_t>(offset, out.total);
  out.end = out.start + page.size();

  std::vector<ReadNote> sources;
  std::vector<std::vector<std::string>> source_terms(page.size());
  std::unordered_map<std::size_t, std::size_t> page_slot;
  for (std::size_t k = 0; k < page.size(); ++k) {
    sources.push_back(read_for_preview(listing, page[k], targets[page[k]]));
    if (sources[k].eligible) source_terms[k] = preview_terms(sources[k].note);
    keep_fingerprint(sources[k].note);
    page_slot.emplace(page[k], k);
  }

  // Each source's best three so far, best first, and the notes they name
  // with the number of lists naming them.
  using Scored = std::pair<double, std::size_t>;
  std::vector<std::vector<Scored>> best(page.size());
  std::unordered_map<std::size_t, std::pair<ScannedNote, std::size_t>> kept;
  // Without an eligible source the loop does not run, and the rest of the library is not read.
  const bool any_source = std::any_of(sources.begin(), sources.end(), [](const ReadNote& r) { return r.eligible; });
  for (std::size_t i = 0; any_source && i < listing.size(); ++i) {
    const auto slot = page_slot.find(i);
    std::optional<ReadNote> read;
    if (slot == page_slot.end()) read = read_for_preview(listing, i, targets[i]);
    // Refers to the fresh read or to the page's own copy; sources no longer grows, so the
    // reference stays valid.
    const ReadNote& r = read ? *read : sources[slot->second];
    if (!r.eligible) continue;
    std::optional<std::vector<std::string>> own;
    std::size_t taken = 0;
    for (std::size_t k = 0; k < page.size(); ++k) {
      const ReadNote& s = sources[k];
      if (i == page[k] || !s.eligible || already_linked(s.facts, r.facts)) continue;
      // Terms are worked out once per candidate, and only when some source can be compared with
      // it.
      if (!own) own = slot == page_slot.end() ? preview_terms(r.note) : source_terms[slot->second];
      const auto scored = preview_score(source_terms[k], *own);
      if (!scored) continue;
      const double score = *scored;
      auto& list = best[k];
      // Finds the first entry the new note outranks. If a full list A, B, C gets N, which ranks
      // after A but before B, it becomes A, N, B, C and C is dropped; a note that outranks none of
      // a full list is passed over.
      const auto at = std::find_if(list.begin(), list.end(),
                                   [&](const Scored& x) { return ranks_before(score, i, x.first, x.second); });
      if (at == list.end() && list.size() >= kMaxCandidates) continue;
      list.insert(at, {score, i});
      ++taken;
      if (list.size() > kMaxCandidates) {
        // The dropped note loses one mention and is released when no list names it any more. It
        // may be a page source, which is not in kept, hence the lookup.
        if (const auto it = kept.find(list.back().second); it != kept.end() && --it->second.second == 0) kept.erase(it);
        list.pop_back();
      }
    }
    // The page's sources are held anyway.
    if (taken == 0 || !read) continue;
    keep_fingerprint(read->note);
    kept.try_emplace(i, std::move(read->note), taken);
  }

  // The pairs in source order, each once; their notes in order of first use.
  std::unordered_map<std::size_t, std::size_t> place;
  const auto place_of = [&](std::size_t i) {
    const auto [it, added] = place.try_emplace(i, out.notes.size());
    if (added) {
      const auto slot = page_slot.find(i);
      out.notes.push_back(slot != page_slot.end() ? sources[slot->second].note : kept.at(i).first);
    }
    return it->second;
  };
  std::set<std::pair<std::size_t, std::size_t>> seen;
  for (std::size_t k = 0; k < page.size(); ++k)
    for (const auto& [score, t] : best[k]) {
      // The pair is ordered before the test, so source 3 choosing 7 and source 7 choosing 3 both
      // give (3, 7) and only the first is reviewed.
      const auto key = std::minmax(page[k], t);
      if (!seen.insert({key.first, key.second}).second) continue;
      // Placed in its own statement because the evaluation order of function arguments is
      // unspecified; the source must get its place before the target.
      const std::size_t s = place_of(page[k]);
      out.pairs.emplace_back(s, place_of(t));
    }
  return out;
}

Json run_link_preview(LinkState& state, const path_policy::PathPolicy& policy, const ai::AiSettings& settings,
                      const PreviewArgs& args, std::stop_token stop) {
  arena_trim::limit_arena_tops();
  const fs::path root = policy.notes_root();
  const fs::path scope = args.scope_path ? policy.ensure_in_root(fs::path(*args.scope_path)) : root;
  fs::path rel = path_starts_with(scope, root) ? scope.lexically_relative(root) : scope;
  // The root relative to itself is ".", which must not be mistaken for a hidden component.
  if (rel == ".") rel.clear();
  if (!is_visible_note_path(rel)) throw Error(std::string(kPreviewHidden));
  std::error_code ec;
  // Called only for its throw; a folder as scope skips it.
  if (fs::is_regular_file(scope, ec)) (void)sync::local_operation::require_markdown_note_path(policy, scope);

  PreviewChoice choice = choose_preview_pairs(policy, scope, args.offset.value_or(0));
  if (!path_policy::same_path(policy.notes_root(), root)) throw Error(std::string(kLibraryChanged));
  const auto& pairs = choice.pairs;
  std::vector<LinkSuggestion> suggestions;
  if (!pairs.empty()) {
    const ai::AiClient client = ai::resolve_ai_client(args.api_key, args.model, args.base_url, settings);
    for (std::size_t b = 0; b < pairs.size(); b += kPreviewBatch) {
      const std::vector<ReviewPair> batch(pairs.begin() + static_cast<std::ptrdiff_t>(b),
                                          pairs.begin() + static_cast<std::ptrdiff_t>(std::min(b + kPreviewBatch, pairs.size())));
      std::vector<ReviewItem> items;
      for (std::size_t k = 0; k < batch.size(); ++k) {
        const auto& s = choice.notes[batch[k].first];
        const auto& t = choice.notes[batch[k].second];
        // k restarts at 0 in each batch and numbers the pair within it; the same batch goes to
        // parse_review_reply.
        items.push_back({k, s.title, s.excerpt, t.title, t.excerpt});
      }
      std::string reply;
      try {
        reply = ai::chat(client, review_messages(kPreviewPrompt, items), stop);
      } catch (const ai::AiError& e) {
        // A reply without content is read (and refused) like any other text.
        if (std::string_view(e.what()) != ai::kNoReplyContent) throw Error(e.what());
        reply = std::string(ai::kNoReplyContent);
      }
      auto found = parse_review_reply(reply, batch, choice.notes);
      suggestions.insert(suggestions.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  }
  // Checked again because the library may have been switched during the chat requests; a plan for
  // the old root must not be stored.
  if (!path_policy::same_path(policy.notes_root(), root)) throw Error(std::string(kLibraryChanged));

  // suggestions is copied, as the reply below still needs it. The plan is stored even when it is
  // empty.
  LinkPlan plan{uuid::new_v4(), root, suggestions};
  const std::string plan_id = plan.plan_id;
  state.store_plan(std::move(plan));

  Json out = Json::object();
  out["plan_id"] = plan_id;
  Json list = Json::array();
  for (const auto& s : suggestions) list.push_back(Json(s));
  out["suggestions"] = std::move(list);
  out["total_sources"] = static_cast<std::uint64_t>(choice.total);
  out["processed_sources"] = static_cast<std::uint64_t>(choice.end - choice.start);
  // With 45 sources, a page ending at 40 returns 40 and one ending at 45 returns null.
  out["next_offset"] = choice.end < choice.total ? Json(static_cast<std::uint64_t>(choice.end)) : Json(nullptr);
  out["warnings"] = choice.warnings;
  return out;
}

}  // namespace quillora::ai::links

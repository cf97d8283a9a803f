#include "ai/links/preview.h"

#include <algorithm>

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
#include "core/error.h"
#include "core/uuid.h"
#include "sync/local_operation.h"

namespace quillora::commands::ai_commands::links {

namespace fs = std::filesystem;

Json run_link_preview(LinkState& state, const path_policy::PathPolicy& policy, const ai::AiSettings& settings,
                      const PreviewArgs& args, std::stop_token stop) {
  const fs::path root = policy.notes_root();
  const fs::path scope = args.scope_path ? policy.ensure_in_root(fs::path(*args.scope_path)) : root;
  fs::path rel = path_starts_with(scope, root) ? scope.lexically_relative(root) : scope;
  if (rel == ".") rel.clear();
  if (!is_visible_note_path(rel)) throw Error(std::string(kPreviewHidden));
  std::error_code ec;
  if (fs::is_regular_file(scope, ec)) (void)sync::local_operation::require_markdown_note_path(policy, scope);

  // Of each note only its path, title, excerpt, link targets and content
  // fingerprint are kept, not its content.
  NoteScan scan;
  std::vector<std::unordered_set<std::string>> links;
  scan.warnings = visit_notes(policy, LinkOptions{}, true, [&](ScannedNote&& n) {
    links.push_back(wiki_link_targets(n.content));
    n.content_fingerprint = fingerprint(n.content);
    n.content = std::string();
    scan.notes.push_back(std::move(n));
  });
  if (!path_policy::same_path(policy.notes_root(), root)) throw Error(std::string(kLibraryChanged));

  std::vector<std::size_t> sources;
  for (std::size_t i = 0; i < scan.notes.size(); ++i)
    if (is_note_in_scope(scan.notes[i], scope)) sources.push_back(i);
  const std::size_t total = sources.size();
  const std::size_t start = std::min<std::uint64_t>(args.offset.value_or(0), total);
  const std::size_t end = std::min(start + kPreviewPage, total);

  std::vector<std::string> warnings = scan.warnings;
  const TitleTable titles = title_counts(scan.notes);
  const std::size_t unlinkable = count_unlinkable_notes(scan.notes, titles);
  if (unlinkable > 0) warnings.push_back(std::to_string(unlinkable) + std::string(kUnlinkableSuffix));
  std::vector<NoteFacts> facts = note_facts(scan.notes, titles);
  for (std::size_t i = 0; i < facts.size(); ++i) facts[i].link_targets = std::move(links[i]);
  links = {};

  const std::vector<std::size_t> page(sources.begin() + static_cast<std::ptrdiff_t>(start),
                                      sources.begin() + static_cast<std::ptrdiff_t>(end));
  const auto pairs = preview_pairs(scan.notes, facts, page);
  std::vector<LinkSuggestion> suggestions;
  if (!pairs.empty()) {
    const ai::AiClient client = ai::resolve_ai_client(args.api_key, args.model, args.base_url, settings);
    for (std::size_t b = 0; b < pairs.size(); b += kPreviewBatch) {
      const std::vector<ReviewPair> batch(pairs.begin() + static_cast<std::ptrdiff_t>(b),
                                          pairs.begin() + static_cast<std::ptrdiff_t>(std::min(b + kPreviewBatch, pairs.size())));
      std::vector<ReviewItem> items;
      for (std::size_t k = 0; k < batch.size(); ++k) {
        const auto& s = scan.notes[batch[k].first];
        const auto& t = scan.notes[batch[k].second];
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
      auto found = parse_review_reply(reply, batch, scan.notes);
      suggestions.insert(suggestions.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  }
  if (!path_policy::same_path(policy.notes_root(), root)) throw Error(std::string(kLibraryChanged));

  LinkPlan plan{uuid::new_v4(), root, suggestions};
  const std::string plan_id = plan.plan_id;
  state.store_plan(std::move(plan));

  Json out = Json::object();
  out["plan_id"] = plan_id;
  Json list = Json::array();
  for (const auto& s : suggestions) list.push_back(Json(s));
  out["suggestions"] = std::move(list);
  out["total_sources"] = static_cast<std::uint64_t>(total);
  out["processed_sources"] = static_cast<std::uint64_t>(end - start);
  out["next_offset"] = end < total ? Json(static_cast<std::uint64_t>(end)) : Json(nullptr);
  out["warnings"] = warnings;
  return out;
}

}  // namespace quillora::commands::ai_commands::links

#include "ai/links/job_step.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "access/path_policy.h"
#include "ai/ai_endpoint.h"
#include "ai/chat_request.h"
#include "ai/links/job_create.h"
#include "ai/links/link_state.h"
#include "ai/links/note_keys.h"
#include "ai/links/note_ops.h"
#include "ai/links/note_scan.h"
#include "ai/links/review.h"
#include "ai/links/vectors.h"
#include "core/arena_trim.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/transaction.h"

namespace quillora::ai::links {

namespace fs = std::filesystem;

namespace {

std::uint64_t char_count(std::string_view s) { return text::code_point_count(s); }

struct Writer {
  db::ConnectionCell& cell;
  std::unique_lock<std::mutex> lock;
  explicit Writer(db::DbState& db) : cell(*db.writer), lock(cell.mutex) {}
  db::Connection& conn() { return *cell.connection; }
};

}  // namespace

bool reserve_link_request(db::Connection& conn, const fs::path& root, LinkJob& job, std::uint64_t chars) {
  if (job.requests_used < job.request_limit) {
    job.requests_used += 1;
    job.chars_sent += chars;
    db::translate_errors([&] {
      db::Transaction tx(conn);
      save_link_job(conn, root, job);
      auto stmt = conn.prepare_cached("INSERT INTO ai_link_requests(root,automatic) VALUES(?1,?2)");
      stmt->bind(1, path_text::path_to_text(root));
      stmt->bind(2, job.automatic ? 1 : 0);
      stmt->exec();
      tx.commit();
    });
    return true;
  }
  job.status = "budget";
  save_link_job(conn, root, job);
  return false;
}

void finish_link_job(db::Connection& conn, const fs::path& root, LinkJob& job) {
  job.status = "done";
  if (job.automatic && !job.sources.empty() && job.auto_hash) {
    std::optional<std::string> bytes;
    try {
      bytes = read_note_text(fs::path(job.sources.front()));
    } catch (const std::exception&) {
    }
    if (bytes && hash::sha256_hex(*bytes) == *job.auto_hash) {
      const std::string key = note_key(conn, job.sources.front());
      db::translate_errors([&] {
        auto stmt = conn.prepare_cached(
            "INSERT INTO ai_link_auto_cache(root,note_key,profile,content_hash) VALUES(?1,?2,?3,?4) "
            "ON CONFLICT(root,note_key,profile) DO UPDATE SET content_hash=excluded.content_hash");
        stmt->bind(1, path_text::path_to_text(root));
        stmt->bind(2, key);
        stmt->bind(3, job.profile);
        stmt->bind(4, *job.auto_hash);
        stmt->exec();
      });
    }
  }
  save_link_job(conn, root, job);
}

namespace {

struct Reader {
  db::ConnectionCell& cell;
  std::unique_lock<std::mutex> lock;
  explicit Reader(db::DbState& db) : cell(*db.reader), lock(cell.mutex) {}
  db::Connection& conn() { return *cell.connection; }
};

// What the reading part of a step chose for the job as it was loaded: the
// source reached, and the batch to embed or the candidates of that source;
// neither when the job has no source left. Stale when the source's note
// changed on disk after the scan: the step is left for the next one.
struct StepChoice {
  std::uint64_t cursor = 0;
  std::vector<NoteChunk> batch;
  std::vector<LinkCandidate> candidates;
  std::size_t source = 0;
  bool stale = false;
};


StepChoice choose_step(db::DbState& db, const path_policy::PathPolicy& policy, const fs::path& root,
                       const LinkJob& job, StepCorpus& corpus) {
  // The reader serves the step's few queries and is held only for them: a
  // save never waits for the scan or the scoring, nor does a search.
  StepChoice choice;
  choice.cursor = job.cursor;
  // The corpus is made for the first source the cursor reaches that is
  // listed with a unique, linkable title; when that one has no candidates,
  // for a batch of the next ones, four times larger after each further miss,
  // so that a run of sources without candidates costs few scans. A source is
  // scored the same in any batch. The scan lists the notes by path, bytes
  // ascending.
  bool picked = false;  // asked again: the last pick is passed over
  std::vector<std::uint64_t> pick_cursor;  // the cursor at each pick of the scan
  const auto choose = [&](const StepCorpus& listed) -> std::optional<std::size_t> {
    if (std::exchange(picked, false)) ++choice.cursor;
    for (; choice.cursor < job.sources.size(); ++choice.cursor) {
      const std::string_view path = job.sources[choice.cursor];
      const auto it = std::lower_bound(listed.paths.begin(), listed.paths.end(), path);
      if (it == listed.paths.end() || *it != path) continue;
      const auto i = static_cast<std::size_t>(it - listed.paths.begin());
      if (listed.target_ok[i]) {
        picked = true;
        pick_cursor.push_back(choice.cursor);
        return i;
      }
    }
    return std::nullopt;
  };
  for (std::size_t sources = 1;; sources *= 4) {
    const bool first_scan = sources == 1;
    picked = false;
    pick_cursor.clear();
    corpus = step_corpus(policy, job.options, choose, sources);
    if (!corpus.batch.empty() && corpus.source_changed[0]) {
      choice.stale = true;
      return choice;
    }
    ChunkTexts texts(corpus);
    SimilarityPass similarities;
    std::optional<StoredVectors> stored;
    // The first pass over the stored vectors, made for the embedding check,
    // serves the first source's first group of similarities too.
    std::optional<std::vector<double>> first;
    std::size_t first_to = 0;
    const auto source_vectors = [&](db::Connection& conn, std::size_t from, std::size_t to) {
      std::vector<std::vector<float>> out;
      for (std::size_t a = from; a < to; ++a) out.push_back(stored->of(conn, corpus.first_chunk[*corpus.source] + a));
      return out;
    };
    if (job.options.embedding_enabled) {
      stored.emplace(corpus, root, job.profile);
      if (corpus.source)
        first_to = std::min<std::size_t>(
            corpus.first_chunk[*corpus.source + 1] - corpus.first_chunk[*corpus.source], similarity_group(corpus));
      std::vector<double> sims;
      std::vector<bool> present;
      {
        Reader r(db);
        stored->compare(r.conn(), source_vectors(r.conn(), 0, first_to), sims, &present);
      }
      if (first_scan && !job.automatic) {
        choice.batch = embed_batch(corpus, present, texts);
        if (!choice.batch.empty()) return choice;
      }
      first = std::move(sims);
      similarities = [&](std::size_t, std::size_t from, std::size_t to, std::vector<double>& out) {
        if (first && from == 0 && to == first_to) {
          out = std::move(*first);
          first.reset();
          return;
        }
        Reader r(db);
        stored->compare(r.conn(), source_vectors(r.conn(), from, to), out, nullptr);
      };
    }
    if (!corpus.source) return choice;  // no source left
    for (std::size_t k = 0; k < corpus.batch.size(); ++k) {
      choice.cursor = pick_cursor[corpus.batch_picks[k]];
      if (corpus.source_changed[k]) {
        choice.stale = true;
        return choice;
      }
      if (k > 0) {
        corpus.use_source(k);
        first.reset();  // it held the first source's
      }
      const std::size_t source = *corpus.source;
      const std::string_view source_path = corpus.paths[source];
      std::unordered_set<std::string_view> paired;
      for (const auto& s : job.suggestions) {
        if (s.source_path == source_path) paired.insert(s.target_path);
        if (s.target_path == source_path) paired.insert(s.source_path);
      }
      std::unordered_set<std::size_t> skip;
      {
        Reader r(db);
        IgnoredPairs ignored(r.conn(), root);
        for (std::size_t j = 0; j < corpus.size(); ++j) {
          const std::string_view path = corpus.paths[j];
          if (paired.contains(path) || ignored.ignored(source_path, path)) skip.insert(j);
        }
      }
      choice.candidates = select_candidates(corpus, skip, similarities, texts);
      if (!choice.candidates.empty()) {
        choice.source = source;
        return choice;
      }
    }
    ++choice.cursor;  // the batch had no candidates: the next sources need their own corpus
  }
}

// The job still stands as the step's reading found it.
bool unchanged_since(const LinkJob& current, const LinkJob& read) {
  return current.status == "running" && current.cursor == read.cursor &&
         current.requests_used == read.requests_used && current.options == read.options &&
         current.suggestions.size() == read.suggestions.size();
}

}  // namespace

StepPlan prepare_link_step(db::DbState& db, const path_policy::PathPolicy& policy, std::string_view job_id,
                           std::string_view profile) {
  const fs::path root = policy.notes_root();
  LinkJob job;
  {
    Writer w(db);
    db::Connection& conn = w.conn();
    job = load_link_job(conn, root, job_id);
    if (job.status != "running") return UnchangedPlan{std::move(job)};
    if (job.profile != profile) throw Error(std::string(kConfigChanged));
    const LinkOptions options = load_link_options(conn, root);
    if (!(options == job.options)) throw Error(std::string(kConfigChanged));
    if (job.automatic) {
      const bool over = !options.auto_enabled || count_recent_auto_requests(conn, root) >= kAutoHourlyLimit;
      if (over) {
        job.status = "budget";
        save_link_job(conn, root, job);
        return UnchangedPlan{std::move(job)};
      }
    }
  }

  StepCorpus corpus;
  StepChoice choice = choose_step(db, policy, root, job, corpus);

  // The writer only for the short write of the step's charge or its end.
  Writer w(db);
  db::Connection& conn = w.conn();
  LinkJob current = load_link_job(conn, root, job_id);
  if (choice.stale || !unchanged_since(current, job)) return UnchangedPlan{std::move(current)};
  if (!(load_link_options(conn, root) == current.options)) throw Error(std::string(kOptionsChangedBeforeRequest));
  current.cursor = choice.cursor;
  if (!choice.batch.empty()) {
    current.phase = "embedding";
    std::uint64_t chars = 0;
    for (const auto& c : choice.batch) chars += char_count(c.text);
    if (reserve_link_request(conn, root, current, chars)) return EmbedPlan{std::move(current), std::move(choice.batch)};
    return UnchangedPlan{std::move(current)};
  }
  current.phase = "review";
  if (!choice.candidates.empty()) {
    std::uint64_t chars = 0;
    for (const auto& c : choice.candidates) chars += char_count(c.source_excerpt) + char_count(c.target_excerpt);
    if (reserve_link_request(conn, root, current, chars)) {
      // The plan names the source (first) and the candidates' targets only.
      std::vector<ScannedNote> notes{corpus.named(choice.source)};
      std::vector<std::string> fingerprints{corpus.fingerprint_hex(choice.source)};
      for (auto& c : choice.candidates) {
        notes.push_back(corpus.named(c.target));
        fingerprints.push_back(corpus.fingerprint_hex(c.target));
        c.target = notes.size() - 1;
      }
      return ReviewPlan{std::move(current), std::move(notes), std::move(fingerprints), std::move(choice.candidates),
                        0};
    }
    return UnchangedPlan{std::move(current)};
  }
  finish_link_job(conn, root, current);
  return UnchangedPlan{std::move(current)};
}

std::vector<LinkSuggestion> reply_to_suggestions(std::string_view reply, const std::vector<ScannedNote>& notes,
                                                 const std::vector<std::string>& fingerprints, std::size_t source,
                                                 const std::vector<LinkCandidate>& candidates) {
  std::vector<ScannedNote> copies;
  std::vector<ReviewPair> pairs;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    ScannedNote s = notes[source];
    s.excerpt = candidates[k].source_excerpt;
    ScannedNote t = notes[candidates[k].target];
    t.excerpt = candidates[k].target_excerpt;
    copies.push_back(std::move(s));
    copies.push_back(std::move(t));
    pairs.emplace_back(2 * k, 2 * k + 1);
  }
  auto suggestions = parse_review_reply(reply, pairs, copies);
  std::unordered_map<std::string_view, const std::string*> by_path;
  for (const auto& c : candidates) by_path.emplace(notes[c.target].path, &fingerprints[c.target]);
  by_path.emplace(notes[source].path, &fingerprints[source]);
  for (auto& s : suggestions) {
    s.relation = normalize_relation(s.relation);
    // The notes were handed over without their texts: their fingerprints.
    s.source_hash = *by_path.at(s.source_path);
    s.target_hash = *by_path.at(s.target_path);
  }
  return suggestions;
}

LinkJob run_link_step(LinkState& state, db::DbState& db, const path_policy::PathPolicy& policy,
                      const ai::AiSettings& settings, const StepArgs& args, std::stop_token stop) {
  arena_trim::limit_arena_tops();
  auto permit = state.try_acquire();
  if (!permit) throw Error(std::string(kStepBusy));
  const path_policy::LibraryTicket library = policy.library_ticket();
  const fs::path& root = library.root();
  LinkOptions options;
  {
    Writer w(db);
    options = load_link_options(w.conn(), root);
  }
  const std::string profile = link_profile(args.model, args.base_url, options);
  const ai::AiClient client = ai::resolve_ai_client(args.api_key, args.model, args.base_url, settings);

  StepPlan plan = prepare_link_step(db, policy, args.job_id, profile);
  // The step's corpus is gone: its pages go back rather than wait in the
  // allocator for the next step.
  malloc_trim(0);
  if (auto* unchanged = std::get_if<UnchangedPlan>(&plan)) return std::move(unchanged->job);

  library.check(kLibrarySwitched);

  std::optional<std::string> failure;
  std::vector<std::vector<float>> vectors;
  std::vector<LinkSuggestion> suggestions;
  const auto* embed = std::get_if<EmbedPlan>(&plan);
  const auto* review = std::get_if<ReviewPlan>(&plan);
  try {
    if (embed) {
      std::vector<std::string> inputs;
      for (const auto& c : embed->batch) inputs.push_back(c.text);
      try {
        vectors = ai::embed(client, inputs, embed->job.options.embedding_model, stop);
      } catch (const ai::AiError& e) {
        if (stop.stop_requested()) throw;
        failure = std::string(kEmbedFailedPrefix) + e.what() + std::string(kEmbedFailedSuffix);
      }
      if (!failure) failure = check_embeddings(inputs.size(), vectors);
    } else {
      std::vector<ReviewItem> items;
      const ScannedNote& source = review->notes[review->source];
      for (std::size_t k = 0; k < review->candidates.size(); ++k) {
        const auto& c = review->candidates[k];
        items.push_back({k, source.title, c.source_excerpt, review->notes[c.target].title, c.target_excerpt});
      }
      auto messages = review_messages(kStepPrompt, items);
      std::string reply;
      try {
        reply = ai::chat(client, std::move(messages), stop);
      } catch (const ai::AiError& e) {
        if (stop.stop_requested()) throw;
        // A reply without content is read (and refused) like any other text.
        if (std::string_view(e.what()) == ai::kNoReplyContent) reply = std::string(ai::kNoReplyContent);
        else failure = e.what();
      }
      if (!failure) {
        try {
          suggestions =
              reply_to_suggestions(reply, review->notes, review->fingerprints, review->source, review->candidates);
        } catch (const Error& e) {
          failure = e.what();
        }
      }
    }
  } catch (const ai::AiError& e) {
    throw Error(e.what());  // cancelled: the reservation stays, nothing recorded
  }

  // The step's outcome is written only into the library it began on.
  const auto hold = library.hold(kSwitchedDuringRequest);
  Writer w(db);
  db::Connection& conn = w.conn();
  LinkJob job = load_link_job(conn, root, args.job_id);
  if (failure) {
    job.status = "failed";
    job.error = *failure;
  } else if (embed) {
    store_link_vectors(conn, root, job.profile, embed->batch, vectors);
  } else {
    job.cursor += 1;
    IgnoredPairs ignored(conn, root);
    for (auto& s : suggestions) {
      if (ignored.ignored(s.source_path, s.target_path)) continue;
      bool duplicate = false;
      for (const auto& existing : job.suggestions)
        if ((existing.source_path == s.source_path && existing.target_path == s.target_path) ||
            (existing.source_path == s.target_path && existing.target_path == s.source_path)) {
          duplicate = true;
          break;
        }
      if (!duplicate) job.suggestions.push_back(std::move(s));
    }
    if (job.cursor >= job.sources.size()) finish_link_job(conn, root, job);
  }
  save_link_job(conn, root, job);
  return job;
}

}  // namespace quillora::ai::links

/*
 * Turns page calls into calls on the ai::knowledge functions: a handler decodes its JSON
 * arguments, checks them, passes plain values on and converts the result to JSON. Handlers keep no
 * changing state here; the policy, database, AI settings and stop signal come from the
 * CommandContext. Handlers that need an answer pass an AnswerEndpoint, whose client is resolved
 * only when the callee asks for it, while the two embedding handlers resolve a client themselves
 * and let a failure end the command. The table at the end binds each handler to its page name and
 * its lane.
 */
#include "commands/ai/knowledge_commands.h"

#include <ctime>

#include "access/path_policy.h"
#include "ai/ai_endpoint.h"
#include "ai/chat_request.h"
#include "ai/knowledge/embedding_index.h"
#include "ai/knowledge/graph_insights.h"
#include "ai/knowledge/graph_report.h"
#include "ai/knowledge/knowledge_answer.h"
#include "ai/knowledge/knowledge_corpus.h"
#include "ai/knowledge/knowledge_health.h"
#include "ai/knowledge/knowledge_search.h"
#include "ai/knowledge/knowledge_snapshots.h"
#include "ai/knowledge/memory_profile.h"
#include "ai/knowledge/organize_suggestions.h"
#include "ai/knowledge/selected_notes_answer.h"
#include "ai/knowledge/source_writing.h"
#include "ai/knowledge/topic_map.h"
#include "ai/knowledge/vector_search.h"
#include "commands/db_commands_index.h"
#include "core/text.h"
#include "bridge/command_args.h"

namespace quillora::commands::ai_commands {

using ai::knowledge::AnswerEndpoint;
using ai::knowledge::EmbeddingBuildRun;
using ai::knowledge::KnowledgeSnapshot;
using ai::knowledge::KnowledgeSource;
using ai::knowledge::VectorSearchInput;
using ai::knowledge::build_embedding_index;
using ai::knowledge::count_snapshot_notes;
using ai::knowledge::graph_insights;
using ai::knowledge::graph_report;
using ai::knowledge::growth_trend;
using ai::knowledge::kEmbeddingBuildEvent;
using ai::knowledge::kEmbeddingModel;
using ai::knowledge::kEmptyMapTopic;
using ai::knowledge::kEmptyQuestion;
using ai::knowledge::kEmptyTopic;
using ai::knowledge::kMissingNotesDir;
using ai::knowledge::kNoNotesChosen;
using ai::knowledge::knowledge_answer;
using ai::knowledge::knowledge_health;
using ai::knowledge::knowledge_search;
using ai::knowledge::load_knowledge_corpus;
using ai::knowledge::memory_profile;
using ai::knowledge::organize_suggestions;
using ai::knowledge::path_exists;
using ai::knowledge::record_snapshot;
using ai::knowledge::selected_notes_answer;
using ai::knowledge::source_writing;
using ai::knowledge::topic_map;
using ai::knowledge::vector_search;

namespace {

namespace fs = std::filesystem;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

// Kept as one copyable value because the closure in answer_endpoint has to own these texts after
// the handler has given them away.
struct EndpointArgs {
  std::optional<std::string> api_key, model, base_url;
};

// Called together with the other argument reads, ahead of the checks for blank text or a folder,
// so decoding stays the first stage of a command.
EndpointArgs endpoint_args(const CommandContext& ctx, const Json& args) {
  EndpointArgs e;
  e.api_key = bridge::optional_arg<std::string>(ctx, args, "apiKey");
  e.model = bridge::optional_arg<std::string>(ctx, args, "model");
  e.base_url = bridge::optional_arg<std::string>(ctx, args, "baseUrl");
  return e;
}

// An ai::AiError from the resolver passes through: the embedding handlers let it end the command,
// answer_endpoint turns it into nullopt. Without injected settings the default-built ones are used
// instead of a null pointer being followed.
ai::AiClient resolve(const CommandContext& ctx, const EndpointArgs& e) {
  static const ai::AiSettings defaults;
  return ai::resolve_ai_client(e.api_key, e.model, e.base_url, ctx.app.ai_settings ? *ctx.app.ai_settings : defaults);
}

// Answers treat every resolution failure as no endpoint.
AnswerEndpoint answer_endpoint(const CommandContext& ctx, EndpointArgs e) {
  AnswerEndpoint endpoint;
  // `e` is captured by value because the parameter is gone once answer_endpoint returns. `ctx` is
  // captured by reference, so the endpoint must not outlive the handler call that built it.
  endpoint.resolve = [&ctx, e]() -> std::optional<ai::AiClient> {
    try {
      return resolve(ctx, e);
    } catch (const ai::AiError&) {
      // Only ai::AiError means "no endpoint"; an exception of another type still leaves the
      // closure and fails the command unless the callee catches it.
      return std::nullopt;
    }
  };
  // Carries the command's stop signal into the chat request, so the knowledge functions need not
  // know about the CommandContext.
  endpoint.chat = [&ctx](const ai::AiClient& client, std::vector<ai::ChatMessage> messages) {
    return ai::chat(client, std::move(messages), ctx.stop);
  };
  return endpoint;
}

// Returns shared ownership, so the policy a command started with stays alive even if the
// application replaces it meanwhile. Callers that use it more than once should keep the pointer
// and not load it again, or they could mix two policies.
std::shared_ptr<path_policy::PathPolicy> policy_of(const CommandContext& ctx) {
  auto policy = ctx.app.policy.load();
  if (!policy) throw Error(std::string(path_policy::kNoTrustedRoot));
  return policy;
}

// The folder exists (else `missing`) and lies inside the notes root.
void check_dir(const CommandContext& ctx, const std::string& dir_path, std::string_view missing = kMissingNotesDir) {
  // Existence is tested first, so a folder that is absent gives `missing` and not the policy's
  // error. The path that ensure_in_root returns is dropped: callers go on with dir_path as the
  // page wrote it.
  if (!path_exists(dir_path)) throw Error(std::string(missing));
  (void)policy_of(ctx)->ensure_in_root(fs::path(dir_path));
}

// Handlers that take a folder call this after their folder checks, so a bad folder is reported
// ahead of a missing database.
db::DbState& db_state(const CommandContext& ctx) {
  if (!ctx.app.db) throw Error(std::string(kNoDbState));
  return *ctx.app.db;
}

// Starts from Json::array(), so no sources gives [] and not null. The order of the sources is
// kept.
Json to_array(const std::vector<KnowledgeSource>& sources) {
  Json out = Json::array();
  for (const auto& s : sources) out.push_back(Json(s));
  return out;
}

Json knowledge_search_handler(CommandContext& ctx, const Json& args) {
  const auto query = bridge::required_arg<std::string>(ctx, args, "query");
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  const auto scope = bridge::optional_arg<std::string>(ctx, args, "scope");
  const std::string q = text::trim_white_space(query);
  // A blank query is an empty result, not an error, and it returns before the folder is looked at:
  // the query "  " with a folder that does not exist still gives [].
  if (q.empty()) return Json::array();
  check_dir(ctx, dir_path);
  return to_array(knowledge_search(fs::path(dir_path), q, scope));
}

Json knowledge_answer_handler(CommandContext& ctx, const Json& args) {
  const auto query = bridge::required_arg<std::string>(ctx, args, "query");
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  auto endpoint = endpoint_args(ctx, args);
  const std::string q = text::trim_white_space(query);
  // Unlike the plain search, a blank question is an error here, raised before the folder is
  // checked. The trimmed text, not the raw query, is what goes on.
  if (q.empty()) throw Error(std::string(kEmptyQuestion));
  check_dir(ctx, dir_path);
  return Json(knowledge_answer(fs::path(dir_path), q, answer_endpoint(ctx, std::move(endpoint))));
}

Json ask_selected_notes_handler(CommandContext& ctx, const Json& args) {
  const auto query = bridge::required_arg<std::string>(ctx, args, "query");
  const auto paths = bridge::required_arg<std::vector<std::string>>(ctx, args, "filePaths");
  auto endpoint = endpoint_args(ctx, args);
  const std::string q = text::trim_white_space(query);
  if (q.empty()) throw Error(std::string(kEmptyQuestion));
  if (paths.empty()) throw Error(std::string(kNoNotesChosen));
  // A null policy does not fail the command at this point. The error is raised by resolve_path
  // when a chosen file is resolved, and `root` stays an empty path when there is no policy or no
  // trusted root.
  const auto policy = ctx.app.policy.load();
  fs::path root;
  if (policy && policy->trusted_root()) root = *policy->trusted_root();
  // Captures locals by reference, so it is valid only during the selected_notes_answer call below.
  // Each chosen path is put to the policy singly, as the files need not share a folder.
  auto resolve_path = [&](const std::string& raw) {
    if (!policy) throw Error(std::string(path_policy::kNoTrustedRoot));
    return policy->ensure_in_root(fs::path(raw));
  };
  return Json(selected_notes_answer(paths, q, resolve_path, root, answer_endpoint(ctx, std::move(endpoint))));
}

Json build_embeddings_handler(CommandContext& ctx, const Json& args) {
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  const auto endpoint = endpoint_args(ctx, args);
  // Resolved before the folder and the database are looked at, so an unusable endpoint is the
  // first error after decoding and no indexing has begun.
  const ai::AiClient client = resolve(ctx, endpoint);
  if (!path_exists(dir_path)) throw Error(std::string(kMissingDir));
  auto& db = db_state(ctx);
  // Taken before the root is compared, so a switch in between is seen.
  const auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  const path_policy::LibraryTicket library = policy->library_ticket();
  // Refuses a folder that is not the notes root, with the given text. The returned root text, not
  // dir_path, is what the progress event carries.
  const std::string root = library_root_text(ctx, dir_path, kEmbeddingRootOnly);
  // Must use the same kEmbeddingModel as vector_search_handler: vectors from different models
  // cannot be compared with each other.
  auto embed = [&](const std::vector<std::string>& texts) {
    return ai::embed(client, texts, kEmbeddingModel, ctx.stop);
  };
  EmbeddingBuildRun run;
  // Points at the local ticket above, so the build has to be finished with `run` before this
  // handler returns.
  run.library = &library;
  run.running = [&ctx, root](bool running) {
    ctx.emit(kEmbeddingBuildEvent, Json{{"running", running}, {"dirPath", root}});
  };
  // The writer is passed on whole and its mutex is not taken here, so this handler does not hold
  // the database while embedding requests are under way.
  auto writer = db.writer;
  return Json(build_embedding_index(*writer, fs::path(dir_path), embed, run));
}

Json vector_search_handler(CommandContext& ctx, const Json& args) {
  const auto query = bridge::required_arg<std::string>(ctx, args, "query");
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  const auto scope = bridge::optional_arg<std::string>(ctx, args, "scope");
  const auto endpoint = endpoint_args(ctx, args);
  const std::string q = text::trim_white_space(query);
  // Returns before the endpoint is resolved, so a blank query needs no API key and sends nothing.
  if (q.empty()) return Json::array();
  if (!path_exists(dir_path)) throw Error(std::string(kMissingDir));
  (void)library_root_text(ctx, dir_path, kEmbeddingRootOnly);
  // Comes after the folder checks, the reverse of build_embeddings_handler, so here a wrong folder
  // is reported before a bad endpoint.
  const ai::AiClient client = resolve(ctx, endpoint);
  const auto vectors = ai::embed(client, {q}, kEmbeddingModel, ctx.stop);
  // Two kinds of empty reply are told apart. No vector at all, [], is an error; one vector without
  // numbers, [[]], falls back to the text search on the next line with the same query and scope.
  // Only a first vector with numbers reaches the index.
  if (vectors.empty()) throw Error(std::string(kNoQueryVector));
  if (vectors.front().empty()) return to_array(knowledge_search(fs::path(dir_path), q, scope));
  // Fetched only now, so the text search fallback above works without a database state.
  auto& db = db_state(ctx);
  const auto policy = policy_of(ctx);
  VectorSearchInput in;
  in.dir = fs::path(dir_path);
  in.dir_text = text::lossy_utf8(in.dir.string());
  in.query = q;
  in.scope = scope;
  // Maps a path relative to the folder to a file the policy accepts: with dir_path "/n" and rel
  // "a/b.md" it asks for "/n/a/b.md". A refusal becomes nullopt, so one unacceptable entry does
  // not raise an error out of the search.
  in.note_file = [&](const std::string& rel) -> std::optional<fs::path> {
    try {
      return policy->ensure_in_root(fs::path(dir_path + "/" + rel));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto writer = db.writer;
  return to_array(vector_search(*writer, in, vectors.front()));
}

Json source_writing_handler(CommandContext& ctx, const Json& args) {
  const auto topic = bridge::required_arg<std::string>(ctx, args, "topic");
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  const auto purpose = bridge::optional_arg<std::string>(ctx, args, "purpose");
  auto endpoint = endpoint_args(ctx, args);
  const std::string t = text::trim_white_space(topic);
  // Only the topic is required to have text. `purpose` goes on untrimmed and may be absent.
  if (t.empty()) throw Error(std::string(kEmptyTopic));
  check_dir(ctx, dir_path);
  return Json(source_writing(fs::path(dir_path), t, purpose, answer_endpoint(ctx, std::move(endpoint))));
}

Json topic_map_handler(CommandContext& ctx, const Json& args) {
  const auto topic = bridge::required_arg<std::string>(ctx, args, "topic");
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  const std::string t = text::trim_white_space(topic);
  if (t.empty()) throw Error(std::string(kEmptyMapTopic));
  check_dir(ctx, dir_path);
  // The folder goes in twice, as a path and as text; the text form passes through lossy_utf8
  // because it is not certain to be valid UTF-8.
  return Json(topic_map(fs::path(dir_path), text::lossy_utf8(dir_path), t));
}

// For commands whose one argument is the folder. It throws before returning, so in the nested
// calls below no corpus is loaded for a folder that fails the check.
std::string checked_dir_arg(CommandContext& ctx, const Json& args) {
  auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  check_dir(ctx, dir_path);
  return dir_path;
}

Json graph_insights_handler(CommandContext& ctx, const Json& args) {
  const auto dir_path = checked_dir_arg(ctx, args);
  return graph_insights(fs::path(dir_path), text::lossy_utf8(dir_path));
}

Json graph_report_handler(CommandContext& ctx, const Json& args) {
  return graph_report(load_knowledge_corpus(fs::path(checked_dir_arg(ctx, args))));
}

Json knowledge_health_handler(CommandContext& ctx, const Json& args) {
  return knowledge_health(load_knowledge_corpus(fs::path(checked_dir_arg(ctx, args))));
}

Json organize_suggestions_handler(CommandContext& ctx, const Json& args) {
  return organize_suggestions(load_knowledge_corpus(fs::path(checked_dir_arg(ctx, args))));
}

Json memory_profile_handler(CommandContext& ctx, const Json& args) {
  // C++ does not fix which argument is evaluated first, so the time may be read before or after
  // the corpus is loaded. Do not rely on it as the end of the load.
  return memory_profile(load_knowledge_corpus(fs::path(checked_dir_arg(ctx, args))), std::time(nullptr));
}

Json record_snapshot_handler(CommandContext& ctx, const Json& args) {
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  if (!path_exists(dir_path)) throw Error(std::string(kMissingDir));
  (void)library_root_text(ctx, dir_path, kSnapshotRootOnly);
  // The notes are counted before the database is fetched, so the writer is involved only once the
  // numbers are ready.
  KnowledgeSnapshot counts = count_snapshot_notes(fs::path(dir_path));
  auto& db = db_state(ctx);
  auto writer = db.writer;
  return Json(record_snapshot(*writer, std::move(counts), std::time(nullptr)));
}

// Takes no folder and makes no policy check; it only reads back what the database holds.
Json growth_trend_handler(CommandContext& ctx, const Json& args) {
  const auto days = bridge::optional_arg<std::uint32_t>(ctx, args, "days");
  auto& db = db_state(ctx);
  auto writer = db.writer;
  Json out = Json::array();
  // 30 stands in only for an absent `days`. An explicit 0 is passed on as 0.
  for (const auto& s : growth_trend(*writer, days.value_or(30))) out.push_back(Json(s));
  return out;
}

}  // namespace

// Those that wait on the AI service run on the network lane.
std::vector<CommandEntry> ai_knowledge_commands() {
  // The first field is the name the page calls. A handler that starts to wait on the AI service
  // must also change its mode to Network here.
  return {
      {"ai_knowledge_search", CommandMode::Async, knowledge_search_handler},
      {"ai_knowledge_answer", CommandMode::Network, knowledge_answer_handler},
      {"ai_ask_selected_notes", CommandMode::Network, ask_selected_notes_handler},
      {"ai_build_embeddings", CommandMode::Network, build_embeddings_handler},
      {"ai_vector_search", CommandMode::Network, vector_search_handler},
      {"ai_source_writing", CommandMode::Network, source_writing_handler},
      {"ai_topic_map", CommandMode::Async, topic_map_handler},
      {"ai_graph_insights", CommandMode::Async, graph_insights_handler},
      {"ai_graph_ai_report", CommandMode::Async, graph_report_handler},
      {"ai_knowledge_health", CommandMode::Async, knowledge_health_handler},
      {"ai_organize_suggestions", CommandMode::Async, organize_suggestions_handler},
      {"ai_memory_profile", CommandMode::Async, memory_profile_handler},
      {"ai_record_snapshot", CommandMode::Async, record_snapshot_handler},
      {"ai_get_growth_trend", CommandMode::Async, growth_trend_handler},
  };
}

}  // namespace quillora::commands::ai_commands

// The embedding index of the notes root: one row of note_embeddings per
// chunk of every Markdown note. A build hashes every note, looks up the
// chunk-0 hash of each under the writer mutex, embeds the chunks of the
// changed notes in batches of 20 with no lock held, then replaces their rows
// in one transaction and prunes the paths the folder no longer has. Nothing
// is written before every batch has come back complete. The notes' texts and
// the vectors wait in an unnamed temporary file until the write, so the
// build's memory is that of one batch and the notes' paths and hashes.
//
// One build runs at a time on a database (the table holds one library's
// index): a second is refused while the first runs. A build given its
// library's ticket stops when the library is switched away, at the latest
// before its write, and writes and prunes under the ticket's hold.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "access/path_policy.h"
#include "core/json.h"
#include "db/database.h"

namespace quillora::ai::knowledge {

inline constexpr std::size_t kEmbedBatch = 20;
inline constexpr std::string_view kEmbeddingModel = "text-embedding-3-small";
inline constexpr std::string_view kIncompleteEmbeddings = "嵌入服务返回的数据不完整，已保留原索引";
// Sent to every web view when a build starts and ends: {"running", "dirPath"}.
inline constexpr std::string_view kEmbeddingBuildEvent = "ai-embeddings-build";
inline constexpr std::string_view kEmbeddingBuildRunning = "向量索引正在更新，请等待当前更新完成后再试";
inline constexpr std::string_view kEmbeddingLibrarySwitched = "笔记库已切换，已停止更新向量索引，原索引未改动";

struct EmbeddingBuildSummary {
  std::size_t embedded = 0;
  std::size_t notes_updated = 0;
  std::string status;
  std::size_t total_notes = 0;
};
void to_json(Json& j, const EmbeddingBuildSummary& s);

struct EmbeddingNote {
  std::string rel_path;
  std::string text;
};

// The notes of the build: regular ".md" files in any ASCII case, no ".trash"
// component below the folder, readable, valid UTF-8 and not blank.
std::vector<EmbeddingNote> collect_embedding_notes(const std::filesystem::path& dir);

// One request: one vector per text (empty where the reply has none); throws
// the request's error.
using EmbedBatch = std::function<std::vector<std::vector<float>>(const std::vector<std::string>&)>;

struct EmbeddingBuildRun {
  // The library the build belongs to; null: not bound to one.
  const path_policy::LibraryTicket* library = nullptr;
  // Told true once this build is the database's one running build, and
  // false when it ends (any thread; never while a database lock is held).
  std::function<void(bool running)> running;
};

// Throws Error with the build's texts (kEmbeddingBuildRunning while another
// build runs on `writer`); the table is unchanged on every failure before the
// prune.
EmbeddingBuildSummary build_embedding_index(db::ConnectionCell& writer, const std::filesystem::path& dir,
                                            const EmbedBatch& embed, const EmbeddingBuildRun& run = {});

}  // namespace quillora::ai::knowledge

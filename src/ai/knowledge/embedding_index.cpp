#include "ai/knowledge/embedding_index.h"

#include <mutex>
#include <optional>
#include <unordered_set>

#include "ai/knowledge/embedding_chunks.h"
#include "ai/knowledge/knowledge_corpus.h"
#include "core/error.h"
#include "core/text.h"
#include "db/connection.h"
#include "db/transaction.h"

namespace quillora::commands::ai_commands {
namespace {

constexpr const char* kHashLookup = "SELECT content_hash FROM note_embeddings WHERE rel_path = ?1 AND chunk_index = 0";
constexpr const char* kDeleteNote = "DELETE FROM note_embeddings WHERE rel_path = ?1";
constexpr const char* kInsertChunk =
    "INSERT OR REPLACE INTO note_embeddings (rel_path, chunk_index, content_hash, embedding, dimensions, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))";

struct Pending {
  std::size_t note = 0;  // index into the update list
  int chunk_index = 0;
  std::string text;
  std::string blob;
  std::size_t dimensions = 0;
};

struct Update {
  const EmbeddingNote* note = nullptr;
  std::string hash;
};

}  // namespace

void to_json(Json& j, const EmbeddingBuildSummary& s) {
  j = Json::object();
  j["embedded"] = s.embedded;
  j["notes_updated"] = s.notes_updated;
  j["status"] = s.status;
  j["total_notes"] = s.total_notes;
}

std::vector<EmbeddingNote> collect_embedding_notes(const std::filesystem::path& dir) {
  std::vector<EmbeddingNote> notes;
  walk_notes(dir, NoteRule::embedding, [&](NoteFile&& f) {
    std::string body = read_note_text(f.path);
    if (text::trim_white_space(body).empty()) return;
    notes.push_back({std::move(f.relative_text), std::move(body)});
  });
  return notes;
}

EmbeddingBuildSummary build_embedding_index(db::ConnectionCell& writer, const std::filesystem::path& dir,
                                            const EmbedBatch& embed) {
  const std::vector<EmbeddingNote> notes = collect_embedding_notes(dir);
  std::vector<std::string> hashes;
  hashes.reserve(notes.size());
  for (const auto& n : notes) hashes.push_back(content_hash(n.text));

  // Change detection: one indexed lookup per note.
  std::vector<Update> updates;
  {
    std::lock_guard lock(writer.mutex);
    for (std::size_t i = 0; i < notes.size(); ++i) {
      bool current = false;
      try {
        auto stmt = writer.connection->prepare_cached(kHashLookup);
        stmt->bind(1, notes[i].rel_path);
        if (stmt->executeStep() && stmt->getColumn(0).isText()) current = stmt->getColumn(0).getString() == hashes[i];
      } catch (const std::exception&) {
        current = false;  // re-embedded
      }
      if (!current) updates.push_back({&notes[i], hashes[i]});
    }
  }

  std::vector<Pending> pending;
  for (std::size_t u = 0; u < updates.size(); ++u) {
    auto chunks = chunk_text(updates[u].note->text, kChunkSize, kChunkOverlap);
    for (std::size_t c = 0; c < chunks.size(); ++c)
      pending.push_back({u, static_cast<int>(c), std::move(chunks[c]), {}, 0});
  }

  for (std::size_t start = 0; start < pending.size(); start += kEmbedBatch) {
    const std::size_t end = std::min(pending.size(), start + kEmbedBatch);
    std::vector<std::string> inputs;
    for (std::size_t i = start; i < end; ++i) inputs.push_back(std::move(pending[i].text));
    const auto vectors = embed(inputs);
    if (vectors.size() != inputs.size()) throw Error(std::string(kIncompleteEmbeddings));
    for (const auto& v : vectors)
      if (v.empty()) throw Error(std::string(kIncompleteEmbeddings));
    for (std::size_t i = start; i < end; ++i) {
      pending[i].blob = embedding_to_blob(vectors[i - start]);
      pending[i].dimensions = vectors[i - start].size();
    }
  }

  EmbeddingBuildSummary summary;
  summary.total_notes = notes.size();
  summary.notes_updated = updates.size();
  summary.status = updates.empty() ? "up_to_date" : "completed";
  {
    std::lock_guard lock(writer.mutex);
    auto& c = *writer.connection;
    std::optional<db::Transaction> tx;
    try {
      tx.emplace(c);
    } catch (const std::exception& e) {
      throw Error(e.what());
    }
    // The transaction rolls back as the failure leaves this block.
    auto fail = [](std::string_view prefix, const std::exception& e) {
      throw Error(std::string(prefix) + e.what());
    };
    try {
      SQLite::Statement del(c.sqlite(), kDeleteNote);
      for (const auto& u : updates) {
        del.bind(1, u.note->rel_path);
        del.exec();
        del.reset();
      }
    } catch (const std::exception& e) {
      fail("更新嵌入索引失败: ", e);
    }
    try {
      SQLite::Statement ins(c.sqlite(), kInsertChunk);
      for (const auto& p : pending) {
        const auto& u = updates[p.note];
        ins.bind(1, u.note->rel_path);
        ins.bind(2, p.chunk_index);
        ins.bind(3, u.hash);
        ins.bind(4, p.blob.data(), static_cast<int>(p.blob.size()));
        ins.bind(5, static_cast<std::int64_t>(p.dimensions));
        ins.exec();
        ins.reset();
        ++summary.embedded;
      }
    } catch (const std::exception& e) {
      summary.embedded = 0;
      fail("保存嵌入失败: ", e);
    }
    try {
      tx->commit();
    } catch (const std::exception& e) {
      fail("提交嵌入索引失败: ", e);
    }
  }

  {
    std::lock_guard lock(writer.mutex);
    auto& c = *writer.connection;
    std::unordered_set<std::string> present;
    for (const auto& n : notes) present.insert(n.rel_path);
    try {
      std::vector<std::string> stale;
      {
        SQLite::Statement q(c.sqlite(), "SELECT DISTINCT rel_path FROM note_embeddings");
        try {
          while (q.executeStep()) {
            if (!q.getColumn(0).isText()) continue;
            std::string p = q.getColumn(0).getString();
            if (!present.contains(p)) stale.push_back(std::move(p));
          }
        } catch (const SQLite::Exception&) {
          // the list ends early
        }
      }
      SQLite::Statement del(c.sqlite(), kDeleteNote);
      for (const auto& p : stale) {
        del.bind(1, p);
        del.exec();
        del.reset();
      }
    } catch (const std::exception& e) {
      throw Error(e.what());
    }
  }
  return summary;
}

}  // namespace quillora::commands::ai_commands

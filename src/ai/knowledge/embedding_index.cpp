/*
 * Brings the stored embeddings of a folder into line with its notes. build_embedding_index takes a
 * permit for the database, hashes each note while spilling its text, and has changed_notes pick
 * those to embed. Their chunks go out in batches whose vectors also land in the spill; one
 * transaction then swaps the rows, and prune_embeddings clears paths that are gone. Indices tie
 * the stages together: updates and Pending both point into the notes vector, which must not be
 * reordered or shortened once the walk is done.
 */
#include "ai/knowledge/embedding_index.h"

#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "ai/knowledge/embedding_chunks.h"
#include "ai/knowledge/knowledge_corpus.h"
#include "core/error.h"
#include "core/spill_file.h"
#include "core/text.h"
#include "db/connection.h"
#include "db/transaction.h"

namespace quillora::ai::knowledge {
namespace {

constexpr const char* kHashLookup = "SELECT content_hash FROM note_embeddings WHERE rel_path = ?1 AND chunk_index = 0";
constexpr const char* kDeleteNote = "DELETE FROM note_embeddings WHERE rel_path = ?1";
constexpr const char* kInsertChunk =
    "INSERT OR REPLACE INTO note_embeddings (rel_path, chunk_index, content_hash, embedding, dimensions, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))";

// Bytes set aside in an unnamed temporary file until the write (the notes'
// texts, then the vectors), so that memory stays bounded by one batch
// whatever the size of the library.
class Spill {
 public:
  // Returns only the offset; the caller has to remember the length, because get needs both to find
  // the bytes again.
  std::uint64_t put(std::string_view bytes) { return value(file_.put(bytes)).offset; }
  std::string get(std::uint64_t at, std::size_t size) const { return value(file_.get({at, size})); }

 private:
  // Turns a failed spill operation into a thrown Error, so a failed write or read ends the build
  // instead of yielding partial bytes.
  template <class T>
  static T value(std::expected<T, std::string> r) {
    if (!r) throw Error(r.error());
    return *std::move(r);
  }
  SpillFile file_;
};

struct Note {
  std::string rel_path;
  std::string hash;
  std::uint64_t at = 0;  // the text in the spill
  std::size_t size = 0;
};

// Queued together with its chunk text. The offset, byte count and dimensions stay 0 until the
// batch holding the chunk returns and send fills them in.
struct Pending {
  std::size_t note = 0;  // index into the notes
  int chunk_index = 0;
  std::uint64_t at = 0;  // the vector bytes in the spill
  std::size_t bytes = 0;
  std::size_t dimensions = 0;
};

// The databases with a build running, by their writer cell.
class RunningBuilds {
 public:
  static RunningBuilds& get() {
    static RunningBuilds builds;
    return builds;
  }
  // Checks and claims in one step under the mutex: insert reports false when the cell is already
  // there, so of two builds starting together just one gets true.
  bool take(const db::ConnectionCell* cell) {
    std::lock_guard lock(mutex_);
    return cells_.insert(cell).second;
  }
  void give_back(const db::ConnectionCell* cell) {
    std::lock_guard lock(mutex_);
    cells_.erase(cell);
  }

 private:
  std::mutex mutex_;
  std::set<const db::ConnectionCell*> cells_;
};

// This build's hold on its database, announced through run.running.
class BuildPermit {
 public:
  BuildPermit(const db::ConnectionCell& cell, const EmbeddingBuildRun& run) : cell_(&cell), run_(run) {
    // Throwing here leaves the constructor unfinished, so the destructor does not run and the
    // entry of the build already running stays in place.
    if (!RunningBuilds::get().take(cell_)) throw Error(std::string(kEmbeddingBuildRunning));
    if (run_.running) run_.running(true);
  }
  ~BuildPermit() {
    // The cell is released before the end is announced, so a listener that reacts by starting
    // another build is not refused on account of this one.
    RunningBuilds::get().give_back(cell_);
    if (run_.running) run_.running(false);
  }
  BuildPermit(const BuildPermit&) = delete;
  BuildPermit& operator=(const BuildPermit&) = delete;

 private:
  const db::ConnectionCell* cell_;
  // Held by reference: the run passed in must outlive the permit, whose destructor still calls it.
  const EmbeddingBuildRun& run_;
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
    // Trimming serves only the blank test; the note keeps its text untrimmed, which is also the
    // form the build hashes.
    if (text::trim_white_space(body).empty()) return;
    notes.push_back({std::move(f.relative_text), std::move(body)});
  });
  return notes;
}

namespace {

// The notes whose stored hash is not their text's: one indexed lookup per
// note, a failed one counting as changed.
std::vector<std::size_t> changed_notes(db::ConnectionCell& writer, const std::vector<Note>& notes) {
  std::vector<std::size_t> updates;
  std::lock_guard lock(writer.mutex);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    bool current = false;
    try {
      auto stmt = writer.connection->prepare_cached(kHashLookup);
      stmt->bind(1, notes[i].rel_path);
      // A note without a chunk-0 row, or with a hash that is not text, stays not current, which is
      // how new notes get into the update list.
      if (stmt->executeStep() && stmt->getColumn(0).isText()) current = stmt->getColumn(0).getString() == notes[i].hash;
    } catch (const std::exception&) {
      current = false;  // re-embedded
    }
    if (!current) updates.push_back(i);
  }
  return updates;
}

// Drops the embeddings of notes no longer in the folder.
void prune_embeddings(db::ConnectionCell& writer, const std::vector<Note>& notes) {
  std::lock_guard lock(writer.mutex);
  auto& c = *writer.connection;
  std::unordered_set<std::string> present;
  for (const auto& n : notes) present.insert(n.rel_path);
  try {
    std::vector<std::string> stale;
    {
      // The paths are gathered first and this query is closed at the end of its block, so no row
      // is deleted while the table is still being read.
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

}  // namespace

EmbeddingBuildSummary build_embedding_index(db::ConnectionCell& writer, const std::filesystem::path& dir,
                                            const EmbedBatch& embed, const EmbeddingBuildRun& run) {
  // Declared first and so destroyed last: the end of the build is announced after the locks taken
  // below have been released, also when an exception ends it.
  const BuildPermit permit(writer, run);
  const auto check_library = [&] {
    if (run.library) run.library->check(kEmbeddingLibrarySwitched);
  };
  // The notes as collect_embedding_notes finds them, their texts spilled.
  Spill spill;
  std::vector<Note> notes;
  walk_notes(dir, NoteRule::embedding, [&](NoteFile&& f) {
    std::string body = read_note_text(f.path);
    if (text::trim_white_space(body).empty()) return;
    // The hash covers the untrimmed body while the chunks are cut from trimmed text, so a change
    // in trailing blanks alone still re-embeds the note.
    notes.push_back({std::move(f.relative_text), content_hash(body), spill.put(body), body.size()});
  });

  const std::vector<std::size_t> updates = changed_notes(writer, notes);

  // Batches of kEmbedBatch chunks across notes, one request at a time; each
  // reply's vectors go to the spill until the write.
  std::vector<Pending> pending;
  std::vector<std::string> inputs;
  const auto send = [&] {
    if (inputs.empty()) return;
    check_library();
    const auto vectors = embed(inputs);
    // The reply is checked whole before any vector is spilled, since vectors are matched to chunks
    // by position alone.
    if (vectors.size() != inputs.size()) throw Error(std::string(kIncompleteEmbeddings));
    for (const auto& v : vectors)
      if (v.empty()) throw Error(std::string(kIncompleteEmbeddings));
    // Each input was pushed along with a Pending, so the batch is always the tail of pending. With
    // 45 chunks the sends cover 0-19, 20-39 and 40-44, and the last one starts at 45 - 5 = 40.
    const std::size_t first = pending.size() - inputs.size();
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      const std::string blob = embedding_to_blob(vectors[i]);
      Pending& p = pending[first + i];
      p.at = spill.put(blob);
      p.bytes = blob.size();
      p.dimensions = vectors[i].size();
    }
    inputs.clear();
  };
  for (const std::size_t u : updates) {
    const Note& note = notes[u];
    auto chunks = chunk_text(spill.get(note.at, note.size), kChunkSize, kChunkOverlap);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      // The index counts the chunks that were kept, so a dropped blank window leaves no gap and
      // numbering starts at 0, the row changed_notes looks up.
      pending.push_back({u, static_cast<int>(c)});
      inputs.push_back(std::move(chunks[c]));
      if (inputs.size() == kEmbedBatch) send();
    }
  }
  // Sends the last, partly filled batch; send returns at once if nothing is waiting.
  send();

  EmbeddingBuildSummary summary;
  summary.total_notes = notes.size();
  summary.notes_updated = updates.size();
  summary.status = updates.empty() ? "up_to_date" : "completed";
  // The write and the prune belong to the library the build began on.
  std::optional<std::shared_lock<std::shared_mutex>> library;
  // Taken before the writer mutex and kept until the function returns, so the prune is covered as
  // well as the write.
  if (run.library) library.emplace(run.library->hold(kEmbeddingLibrarySwitched));
  {
    std::lock_guard lock(writer.mutex);
    auto& c = *writer.connection;
    // Declared after the lock, so it is destroyed before it: a rollback still happens with the
    // writer mutex held.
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
      // Old rows go first because the inserts cover only the new chunk indices. A note shrinking
      // from five chunks to two would otherwise keep rows 2 to 4 with its former text's vectors.
      SQLite::Statement del(c.sqlite(), kDeleteNote);
      for (const std::size_t u : updates) {
        del.bind(1, notes[u].rel_path);
        del.exec();
        del.reset();
      }
    } catch (const std::exception& e) {
      fail("更新嵌入索引失败: ", e);
    }
    try {
      SQLite::Statement ins(c.sqlite(), kInsertChunk);
      for (const auto& p : pending) {
        const Note& note = notes[p.note];
        const std::string blob = spill.get(p.at, p.bytes);
        ins.bind(1, note.rel_path);
        ins.bind(2, p.chunk_index);
        ins.bind(3, note.hash);
        ins.bind(4, blob.data(), static_cast<int>(blob.size()));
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

  // Runs after the commit and outside that transaction, so a failure here reaches the caller
  // although the new embeddings are already stored.
  prune_embeddings(writer, notes);
  return summary;
}

}  // namespace quillora::ai::knowledge

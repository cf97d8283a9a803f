// ZipWriter: a small ZIP writer over zlib for archives whose every byte we fix.
//
// Entries are stored (method 0) or raw Deflate (method 8, level 6 by default),
// streamed: the local header is written first with zero CRC and sizes, and
// those fields are patched in place once the data is written, so no data
// descriptor follows. Every entry carries the one DOS date and time given at
// construction (read as UTC), "made by Unix" (version 3.0), mode 100644 in the
// upper 16 bits of the external attributes, general-purpose bit 11 only for a
// name with non-ASCII bytes, no extra fields, no ZIP64 and no comment. An
// entry or archive that would need ZIP64 (4 GiB, 65,535 entries) is refused.
//
// The bytes go to a Sink (platform::zip_file_sink writes a file). Failures
// throw ZipWriteError (kind io or zip) with the bare text: the system's
// message for the sink's error, or the writer's own for the format. On
// failure the sink is left as far as it was written. Not thread-safe; one
// writer per archive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quillora::zip_writer {

enum class Method : std::uint16_t { Stored = 0, Deflate = 8 };
enum class FailureKind { io, zip };

class ZipWriteError : public Error {
 public:
  ZipWriteError(FailureKind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  FailureKind kind() const { return kind_; }

 private:
  FailureKind kind_;
};

inline constexpr int kDefaultLevel = 6;
inline constexpr std::uint32_t kUnixFileMode = 0100644;

// DOS date and time of a moment in UTC (two-second steps; years 1980-2107).
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
DosTime dos_time_utc(std::chrono::system_clock::time_point tp);

// Where an archive's bytes go. Each call gives 0 or the errno of its
// failure: append writes all of the bytes at the end, write_at overwrites
// bytes already appended, finish makes them durable and lets go.
struct Sink {
  std::function<int(std::string_view bytes)> append;
  std::function<int(std::uint64_t offset, std::string_view bytes)> write_at;
  std::function<int()> finish;
};

class ZipWriter {
 public:
  ZipWriter(Sink sink, std::chrono::system_clock::time_point modified, Method method = Method::Deflate,
            int level = kDefaultLevel);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry; the previous one, if any, is finished first.
  void begin_entry(std::string_view name);
  void write(std::string_view bytes);
  // Finishes the last entry, writes the central directory and finishes the
  // sink.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint64_t header_offset = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
  };
  void end_entry();
  void put(const void* data, std::size_t n);
  void deflate_chunk(std::string_view bytes, bool finish);
  void flush_buffer();

  Sink sink_;
  DosTime time_;
  Method method_;
  int level_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  bool open_entry_ = false;
  bool finished_ = false;
  void* stream_ = nullptr;  // z_stream of the open Deflate entry
  std::string out_buffer_;
};

}  // namespace quillora::zip_writer

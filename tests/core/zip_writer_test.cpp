/*
 * Writes small archives through ZipWriter and reads them back with two independent readers,
 * python3's zipfile and bsdtar, so that a mistake in the format is not hidden by the code that
 * made it. Both programs have to be installed where the tests run. A writer takes a sink, then
 * begin_entry, write and finish in that order. The archives are inspected after the writer's scope
 * has ended. The remaining tests check the DOS time packing and that misuse and sink errors
 * surface as ZipWriteError.
 */
#include "core/zip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/error_text.h"
#include "core/json.h"
#include "platform/file_sink.h"
#include "support/command_output.h"
#include "support/temp_dir.h"

namespace quillora::zip_writer {
namespace {

using quillora::testing::command_output;

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// python3's zipfile reads the archive on its own: every entry's header fields
// and whether its CRC checks out.
Json inspect_with_python(const fs::path& archive) {
  // The script goes to the shell inside double quotes, so its own strings use single quotes. The
  // archive path stands in single quotes and must not contain one.
  const std::string script =
      "import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "out={'bad':z.testzip(),'comment':z.comment.decode(),'entries':[]}\n"
      "for i in z.infolist():\n"
      "  out['entries'].append({'name':i.filename,'flags':i.flag_bits,'method':i.compress_type,"
      "'time':list(i.date_time),'attr':i.external_attr,'system':i.create_system,'extra':len(i.extra),"
      "'size':i.file_size,'crc':i.CRC,'data':z.read(i).decode('utf-8','replace')})\n"
      "print(json.dumps(out))\n";
  return Json::parse(command_output("python3 -c \"" + script + "\" '" + archive.string() + "'"));
}

TEST(ZipWriterTest, PythonAndBsdtarReadTheFieldsWeFix) {
  testing::TempDir dir;
  const fs::path archive = dir / "a.zip";
  // 2024-05-06 07:08:09 UTC; DOS time keeps even seconds.
  const auto when = Clock::from_time_t(1714979289);
  const std::string big(300'000, 'x');
  {
    ZipWriter w(platform::zip_file_sink(archive), when);
    w.begin_entry("plain/a.md");
    // Two writes go into one entry and must come back joined, as "hello world".
    w.write("hello ");
    w.write("world");
    w.begin_entry("笔记/图.md");
    w.write(big);
    // Nothing is written to this entry: it must still be listed, with method 8 and size 0.
    w.begin_entry("empty.txt");
    w.finish();
  }
  const Json z = inspect_with_python(archive);
  EXPECT_TRUE(z["bad"].is_null());
  EXPECT_EQ(z["comment"], "");
  ASSERT_EQ(z["entries"].size(), 3u);
  const std::array<std::string, 3> names{"plain/a.md", "笔记/图.md", "empty.txt"};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& e = z["entries"][i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(e["name"], names[i]);
    EXPECT_EQ(e["method"], 8);
    // Bit 11 of the flags (0x800) marks a name as UTF-8. The second name needs it; the two ASCII
    // names leave it clear.
    EXPECT_EQ(e["flags"], i == 1 ? 0x800 : 0);
    EXPECT_EQ(e["time"], Json({2024, 5, 6, 7, 8, 8}));
    // With system 3 (Unix), the upper 16 bits of the attributes hold the file mode: 0100644 is a
    // regular file with rw-r--r--.
    EXPECT_EQ(e["attr"], 0100644u << 16);
    EXPECT_EQ(e["system"], 3);
    EXPECT_EQ(e["extra"], 0);
  }
  EXPECT_EQ(z["entries"][0]["data"], "hello world");
  EXPECT_EQ(z["entries"][1]["size"], big.size());
  // The format's CRC covers the data before compression, so it is taken from the source string.
  EXPECT_EQ(z["entries"][1]["crc"], crc32(0, reinterpret_cast<const Bytef*>(big.data()), big.size()));
  EXPECT_EQ(z["entries"][2]["size"], 0);

  EXPECT_EQ(command_output("bsdtar -tf '" + archive.string() + "'"), "plain/a.md\n笔记/图.md\nempty.txt\n");
  EXPECT_EQ(command_output("bsdtar -xOf '" + archive.string() + "' plain/a.md"), "hello world");
}

TEST(ZipWriterTest, StoredEntriesAndBufferedHeadersPatchCorrectly) {
  testing::TempDir dir;
  const fs::path archive = dir / "s.zip";
  {
    ZipWriter w(platform::zip_file_sink(archive), Clock::now(), Method::Stored);
    // Larger than the write buffer, so the first header is already on disk
    // when its sizes are patched.
    w.begin_entry("one.bin");
    w.write(std::string(700'000, '\1'));
    w.begin_entry("two.bin");
    w.write("2");
    w.finish();
  }
  const Json z = inspect_with_python(archive);
  EXPECT_TRUE(z["bad"].is_null());
  ASSERT_EQ(z["entries"].size(), 2u);
  EXPECT_EQ(z["entries"][0]["method"], 0);
  EXPECT_EQ(z["entries"][0]["size"], 700'000);
  EXPECT_EQ(z["entries"][1]["data"], "2");
  // Pins the layout to the byte: two 30-byte local headers, two 7-byte names, 700,001 bytes of
  // data, two 46-byte central headers with 14 bytes of names, and the 22-byte end record, 700,203
  // in all. A data descriptor or an extra field would break the sum.
  EXPECT_EQ(fs::file_size(archive), 2u * 30 + 7 + 7 + 700'001 + 2u * 46 + 14 + 22);
}

TEST(ZipWriterTest, DosTimeRangeAndFailures) {
  EXPECT_EQ(dos_time_utc(Clock::from_time_t(0)).date, (1 << 5) | 1);  // before 1980: 1980-01-01
  const DosTime t = dos_time_utc(Clock::from_time_t(1714979289));
  // The date packs years since 1980 from bit 9, the month from bit 5 and the day below: 44, 5 and
  // 6 give 22694.
  EXPECT_EQ(t.date, ((2024 - 1980) << 9) | (5 << 5) | 6);
  // Seconds are stored halved, so 9 becomes 4 and reads back as 8.
  EXPECT_EQ(t.time, (7 << 11) | (8 << 5) | 4);

  testing::TempDir dir;
  try {
    ZipWriter w(platform::zip_file_sink(dir / "missing" / "a.zip"), Clock::now());
    FAIL();
  } catch (const ZipWriteError& e) {
    EXPECT_EQ(e.kind(), FailureKind::io);
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  ZipWriter w(platform::zip_file_sink(dir / "a.zip"), Clock::now());
  // Data needs an open entry, and an entry needs a name.
  EXPECT_THROW(w.write("x"), ZipWriteError);
  EXPECT_THROW(w.begin_entry(""), ZipWriteError);
}

// A sink's error is the writer's io failure, with the system's text.
TEST(ZipWriterTest, SinkErrorsAreIoFailures) {
  struct Case {
    int append, write_at, finish;
  };
  // Each case has a single non-zero error, so the sum of the three below is the errno expected.
  for (const Case& c : {Case{ENOSPC, 0, 0}, Case{0, EIO, 0}, Case{0, 0, EIO}}) {
    std::string bytes;
    // A sink callback returns 0 for success or an errno.
    Sink sink{[&](std::string_view b) { return c.append ? c.append : (bytes.append(b), 0); },
              [&](std::uint64_t, std::string_view) { return c.write_at; }, [&] { return c.finish; }};
    ZipWriter w(std::move(sink), Clock::now(), Method::Stored);
    try {
      w.begin_entry("big.bin");
      w.write(std::string(300'000, 'x'));  // past the buffer: the header is patched in the sink
      w.finish();
      // Does not leave the test, unlike FAIL, so the remaining cases still run.
      ADD_FAILURE() << "reported success";
    } catch (const ZipWriteError& e) {
      EXPECT_EQ(e.kind(), FailureKind::io);
      EXPECT_EQ(e.what(), error_text::io_errno(c.append + c.write_at + c.finish));
    }
  }
}

}  // namespace
}  // namespace quillora::zip_writer

/*
 * Takes the share inbox through its life on a real temporary directory. Publishing leaves a batch
 * in "ready"; each item is then prepared and completed with a receipt, and the batch folder moves
 * to "completed" after its last item. Manifest tests start from a valid manifest and change one
 * thing, so the message shows which rule refused it. The last test covers the desktop registration
 * and the status derived from the registration file and the helper program.
 */
#include "wechat/share_inbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"
#include "support/chat_archives.h"
#include "support/temp_dir.h"
#include "wechat/share_target.h"
#include "wechat/share_target_status.h"
#include "db/listings.h"

namespace quillora::wechat {
namespace {

namespace fs = std::filesystem;

// Gives "(no error)" when nothing is thrown, so tables can list success as just another expected
// text.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Binary mode keeps the bytes exact for hashing and comparison. A file that cannot be opened reads
// as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Share ids are stricter than the request ids of chat previews: braces, the urn prefix, uppercase
// digits and the form without hyphens are all refused, so a batch has a single spelling for its
// folder name.
TEST(ShareIds, OnlyTheCanonicalLowercaseForm) {
  EXPECT_TRUE(is_share_id("01234567-89ab-cdef-0123-456789abcdef"));
  for (const std::string id : {"01234567-89AB-cdef-0123-456789abcdef", "{01234567-89ab-cdef-0123-456789abcdef}",
                               "urn:uuid:01234567-89ab-cdef-0123-456789abcdef", "0123456789abcdef0123456789abcdef",
                               "x", ""})
    EXPECT_FALSE(is_share_id(id)) << id;
}

// A space or a lowercase "t" may separate date and time, "z" may be lowercase, and second 60 is
// allowed for a leap second. The refused forms include 30 February, hour 24, an offset of 24
// hours, a missing offset and trailing text.
TEST(ShareRfc3339, AcceptsTheDateTimeForms) {
  for (const std::string ok : {"2024-05-01T09:00:00+08:00", "2024-05-01 09:00:00Z", "2024-05-01t09:00:00.5z",
                               "2016-12-31T23:59:60Z"})
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  for (const std::string bad : {"2024-02-30T09:00:00Z", "2024-05-01T09:00:00", "2024-05-01T24:00:00Z",
                                "2024-05-01T09:00:00+24:00", "2024-05-01T09:00:00Zx"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

class ShareInbox : public ::testing::Test {
 protected:
  fs::path root() const { return dir / "Quillora" / "ShareInbox" / "v1"; }
  // A batch folder in ready with the manifest text and payloads of the items.
  fs::path put_batch(const std::string& id, const std::string& manifest) {
    const fs::path folder = root() / "ready" / id;
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.json") << manifest;
    return folder;
  }
  // Builds a manifest that passes the checks when its batch id is valid and the item count and
  // sizes are within limits. The checksum is 64 times "a" and belongs to no real file, which suits
  // tests that look at the manifest and never open a payload.
  ShareInboxManifest manifest_with(const std::string& batch, std::size_t items, std::uint64_t bytes = 3) {
    ShareInboxManifest m{1, batch, "2024-05-01T02:00:00Z", {}};
    for (std::size_t i = 0; i < items; ++i) {
      const std::string id = uuid::new_v4();
      m.items.push_back({id, "chat.zip", id + ".zip", std::string(64, 'a'), bytes});
    }
    return m;
  }
  // The folder gets a fresh id that the manifest text does not contain. A manifest that parses
  // therefore still fails with kBatchInvalid, which tells it apart from one that could not be
  // read.
  std::string load_error(const std::string& manifest) {
    const std::string id = uuid::new_v4();
    put_batch(id, manifest);
    return message_of([&] { load_share_batch(root(), "ready", id); });
  }

  testing::TempDir dir;
};

TEST_F(ShareInbox, ManifestChecks) {
  const std::string b = uuid::new_v4();
  // Takes the manifest by value and checks it against the fixed batch id, so a case that changes
  // the manifest's own id fails on the mismatch or on the id's form.
  auto check = [&](ShareInboxManifest m) { return message_of([&] { check_manifest(m, b); }); };
  auto m = manifest_with(b, 1);
  EXPECT_EQ(check(m), "(no error)");
  struct Case {
    std::string name;
    std::function<void(ShareInboxManifest&)> change;
    std::string_view expected;
  };
  // Sizes sit just past each limit. The createdAt text is 20 + 44 + 1 = 65 bytes and otherwise a
  // valid time, so length alone refuses it. The display name is 237 + 4 = 241 characters against a
  // limit of 240. Three items of the largest size are each valid, but their sum is too large.
  const std::vector<Case> cases = {
      {"version 2", [](auto& m) { m.version = 2; }, kBatchInvalid},
      {"id case", [](auto& m) { for (char& c : m.id) c = static_cast<char>(std::toupper(c)); }, kBatchInvalid},
      {"no items", [](auto& m) { m.items.clear(); }, kBatchInvalid},
      {"17 items", [&](auto& m) { m = manifest_with(b, 17); }, kBatchInvalid},
      {"createdAt 65 bytes", [](auto& m) { m.created_at = "2024-05-01T02:00:00." + std::string(44, '0') + "Z"; }, kBatchInvalid},
      {"no offset", [](auto& m) { m.created_at = "2024-05-01T02:00:00"; }, kBatchInvalid},
      {"upper item id", [](auto& m) { for (char& c : m.items[0].id) c = static_cast<char>(std::toupper(c)); }, kBadShareId},
      {"repeated id", [](auto& m) { m.items.push_back(m.items[0]); }, kItemInvalid},
      {"fileName upper", [](auto& m) { m.items[0].file_name = m.items[0].id + ".ZIP"; }, kItemInvalid},
      {"displayName tab", [](auto& m) { m.items[0].display_name = "a\tb.zip"; }, kItemInvalid},
      {"displayName 241", [](auto& m) { m.items[0].display_name = std::string(237, 'x') + ".zip"; }, kItemInvalid},
      {"displayName no zip", [](auto& m) { m.items[0].display_name = "chat.rar"; }, kItemInvalid},
      {"sha upper", [](auto& m) { m.items[0].sha256 = std::string(64, 'A'); }, kItemInvalid},
      {"sha 63", [](auto& m) { m.items[0].sha256 = std::string(63, 'a'); }, kItemInvalid},
      {"zero bytes", [](auto& m) { m.items[0].byte_count = 0; }, kItemInvalid},
      {"past 256 MiB", [](auto& m) { m.items[0].byte_count = kMaxItemBytes + 1; }, kItemInvalid},
      {"three full items", [&](auto& m) { m = manifest_with(b, 3, kMaxItemBytes); }, kBatchTooLarge},
  };
  for (const auto& c : cases) {
    // A fresh manifest for each case keeps one change from leaking into the next.
    auto changed = manifest_with(b, 1);
    c.change(changed);
    EXPECT_EQ(check(changed), c.expected) << c.name;
  }
  // The largest values that must still pass. Two full items fit the total, and the display name
  // may end in ".ZIP" although fileName may not. The Chinese name has 236 + 4 = 240 characters but
  // 236 * 3 + 4 = 712 bytes, so the limit counts characters and not bytes.
  auto ok = manifest_with(b, 2, kMaxItemBytes);
  ok.items[0].display_name = "CHAT.ZIP";
  std::string chinese;
  for (int i = 0; i < 236; ++i) chinese += "聊";
  ok.items[1].display_name = chinese + ".zip";
  EXPECT_EQ(check(ok), "(no error)");
  EXPECT_EQ(check(manifest_with(b, 16)), "(no error)");
}

// A byte order mark, an unknown key, a repeated key and a version written as 1.0 all make the
// manifest unreadable. This is stricter than the service records, where unknown keys are ignored.
TEST_F(ShareInbox, ManifestFilesAreReadStrictly) {
  const std::string good = manifest_json(manifest_with("x", 1));
  EXPECT_EQ(load_error("\xEF\xBB\xBF" + good), kManifestBroken);
  // Cuts off the closing brace and adds one more key, leaving valid JSON whose only fault is the
  // unknown name.
  EXPECT_EQ(load_error(good.substr(0, good.size() - 1) + ",\"extra\":1}"), kManifestBroken);
  EXPECT_EQ(load_error(R"({"version":1.0,"id":"x","createdAt":"x","items":[]})"), kManifestBroken);
  EXPECT_EQ(load_error(R"({"version":1,"version":1,"id":"x","createdAt":"x","items":[]})"), kManifestBroken);
  // The limit is 65,536 bytes. One byte more is reported as too large rather than as broken JSON,
  // so size is judged before parsing; the next line pads a good manifest to exactly the limit and
  // it is still read.
  EXPECT_EQ(load_error(std::string(65'537, ' ')), kManifestTooLarge);
  EXPECT_EQ(load_error(good + std::string(65'536 - good.size(), ' ')), kBatchInvalid) << "read, id differs";
  // The array form, with its batch id.
  const std::string id = uuid::new_v4();
  const std::string item = uuid::new_v4();
  // In the array form, position replaces the key names: version, id, createdAt and items, then for
  // each item id, displayName, fileName, sha256 and byteCount. No payload file is written, so
  // loading a batch must not require one.
  put_batch(id, "[1,\"" + id + "\",\"2024-05-01T02:00:00Z\",[[\"" + item + "\",\"a.zip\",\"" + item + ".zip\",\"" +
                    std::string(64, 'b') + "\",5]]]");
  EXPECT_EQ(load_share_batch(root(), "ready", id).manifest.items[0].byte_count, 5u);
  const std::string missing = uuid::new_v4();
  fs::create_directories(root() / "ready" / missing);
  EXPECT_TRUE(message_of([&] { load_share_batch(root(), "ready", missing); }).starts_with(kUnreadableSharePrefix));
}

TEST_F(ShareInbox, ScanListsPendingItemsAndBoundsErrors) {
  EXPECT_TRUE(scan_share_inbox(root()).items.empty()) << "no inbox yet";
  fs::create_directories(root() / "ready");
  // Names that are no batch ids are passed over; a file with a batch id is an error.
  fs::create_directories(root() / "ready" / "01234567-89AB-CDEF-0123-456789ABCDEF");
  fs::create_directories(root() / "ready" / "other");
  // The smallest text a version 4 UUID can have, so this entry sorts ahead of the random ids and
  // should head the error list.
  const std::string file_id = "00000000-0000-4000-8000-000000000000";
  std::ofstream(root() / "ready" / file_id) << "x";
  std::vector<std::string> broken;
  // Seventeen broken manifests and the plain file make 18 errors, two more than a scan reports.
  for (int i = 0; i < 17; ++i) {
    broken.push_back(uuid::new_v4());
    put_batch(broken.back(), "{}");
  }
  const std::string b = uuid::new_v4();
  auto m = manifest_with(b, 2);
  const fs::path folder = put_batch(b, manifest_json(m));
  // Two receipts that differ in noteId. The first names a note, so its item counts as done and is
  // left out of the scan. The second has an empty noteId, so it does not count and its item is
  // still pending.
  std::ofstream(folder / ("receipt-" + m.items[0].id + ".json"))
      << R"({"sha256":")" << m.items[0].sha256 << R"(","noteId":"n","completedAt":"2024-05-01T02:00:00Z"})";
  std::ofstream(folder / ("receipt-" + m.items[1].id + ".json"))
      << R"({"sha256":")" << m.items[1].sha256 << R"(","noteId":"","completedAt":"2024-05-01T02:00:00Z"})";
  const ShareScan scan = scan_share_inbox(root());
  ASSERT_EQ(scan.items.size(), 1u);
  EXPECT_EQ(scan.items[0].item_id, m.items[1].id);
  // Reaching the limit of 16 errors does not hide the sound batch, whose pending item was found
  // above.
  ASSERT_EQ(scan.errors.size(), 16u);
  std::vector<std::string> names = broken;
  names.push_back(file_id);
  std::sort(names.begin(), names.end());
  // Errors start with the 36-character entry name and come in sorted order, which keeps the list
  // stable whatever order the directory is read in.
  EXPECT_EQ(scan.errors[0].substr(0, 36), names[0]);

  fs::remove_all(root() / "ready");
  fs::create_directories(dir / "elsewhere");
  // The link points to a real, empty directory, so following it would give an empty scan. The
  // error shows that the link itself is refused.
  fs::create_directory_symlink(dir / "elsewhere", root() / "ready");
  EXPECT_EQ(message_of([&] { scan_share_inbox(root()); }), kLinkOrSpecial);
}

// The steps form one story and depend on their order: a refused publish, a good one, completing
// the first item, then the second, and finally repeating the last call.
TEST_F(ShareInbox, PublishPrepareCompleteAndMove) {
  testing::write_raw_zip(dir / "a.zip", {{.name = "x.jpg", .data = "1"}});
  testing::write_raw_zip(dir / "b.zip", {{.name = "y.jpg", .data = "22"}});
  std::ofstream(dir / "not.zip") << "plain text";
  // One file that is no ZIP refuses the whole batch, although the first file is fine. The next two
  // checks show that nothing reached "ready" and that the partial copy in "incoming" was removed.
  EXPECT_TRUE(message_of([&] { publish_share_batch(root(), {dir / "a.zip", dir / "not.zip"}); }).ends_with("not a ZIP file"));
  EXPECT_FALSE(fs::exists(root() / "ready") && !fs::is_empty(root() / "ready"));
  EXPECT_TRUE(fs::is_empty(root() / "incoming"));

  const auto batch = publish_share_batch(root(), {dir / "a.zip", dir / "b.zip"});
  const OrderedJson listing = list_share_inbox(root());
  ASSERT_EQ(listing["items"].size(), 2u);
  EXPECT_TRUE(listing["errors"].empty());
  const ShareInboxManifest m = load_share_batch(root(), "ready", batch.batch_id).manifest;
  // Items keep the order of the paths given to publish, so item 0 is a.zip. Its checksum is that
  // of the file's bytes.
  EXPECT_EQ(m.items[0].sha256, hash::sha256_hex(slurp(dir / "a.zip")));
  const auto prepared = prepare_share_item(root(), batch.batch_id, m.items[0].id);
  EXPECT_EQ(slurp(prepared.payload), slurp(dir / "a.zip"));
  EXPECT_EQ(message_of([&] { prepare_share_item(root(), batch.batch_id, uuid::new_v4()); }), kShareItemMissing);

  db::NoteListItem note;
  note.id = "note-1";
  // A wrong checksum must leave the item untouched, since completing it with the right one
  // succeeds just after.
  EXPECT_EQ(message_of([&] { complete_share_item(root(), batch.batch_id, m.items[0].id, std::string(64, 'f'), note); }),
            kShareSumMismatch);
  complete_share_item(root(), batch.batch_id, m.items[0].id, m.items[0].sha256, note);
  // Completing removes the payload and leaves a receipt in its place. The folder stays in "ready"
  // because the second item is still pending.
  EXPECT_FALSE(fs::exists(batch.folder / m.items[0].file_name));
  const Json receipt = json::parse_strict(slurp(batch.folder / ("receipt-" + m.items[0].id + ".json")));
  EXPECT_EQ(receipt["noteId"], "note-1");
  EXPECT_EQ(message_of([&] { prepare_share_item(root(), batch.batch_id, m.items[0].id); }), kShareAlreadyDone);
  EXPECT_EQ(list_share_inbox(root())["items"].size(), 1u);

  // One extra byte makes the payload longer than the manifest says, so preparing it fails on the
  // length.
  std::ofstream(batch.folder / m.items[1].file_name, std::ios::app) << "x";
  EXPECT_EQ(message_of([&] { prepare_share_item(root(), batch.batch_id, m.items[1].id); }), kShareLengthMismatch);
  // Completion compares the given checksum with the manifest, so the altered payload does not stop
  // it. As this was the last open item, the folder moves from "ready" to "completed".
  complete_share_item(root(), batch.batch_id, m.items[1].id, m.items[1].sha256, note);
  EXPECT_FALSE(fs::exists(batch.folder));
  EXPECT_TRUE(fs::exists(root() / "completed" / batch.batch_id / "manifest.json"));
  // The batch is now found under "completed", where a matching receipt makes the repeat harmless.
  // With another checksum the receipt no longer agrees, and the call fails with the receipt
  // message instead of the checksum one.
  complete_share_item(root(), batch.batch_id, m.items[1].id, m.items[1].sha256, note);  // again: kept
  EXPECT_EQ(message_of([&] { complete_share_item(root(), batch.batch_id, m.items[1].id, std::string(64, 'e'), note); }),
            kReceiptMismatch);
  EXPECT_TRUE(list_share_inbox(root())["items"].empty());
}

TEST_F(ShareInbox, RegistrationAndStatus) {
  const fs::path data_home = dir / "share";
  const fs::path program = dir / "res" / kShareTargetProgram;
  // The program does not exist yet, so registering must not require it. The call writes the
  // desktop entry under the data home and registration.json beside the inbox version folder.
  register_share_target(data_home, root(), program);
  EXPECT_TRUE(share_target_registered(data_home, program));
  EXPECT_FALSE(share_target_registered(data_home, dir / "other"));
  const std::string entry = slurp(share_desktop_entry(data_home));
  EXPECT_NE(entry.find("MimeType=application/zip;application/x-zip-compressed;\n"), std::string::npos);
  // The path is quoted so that spaces in it do not split the command. In a desktop entry %F stands
  // for a list of files, which lets several archives be shared in one start.
  EXPECT_NE(entry.find("Exec=\"" + program.string() + "\" %F\n"), std::string::npos);
  EXPECT_NE(entry.find("NoDisplay=true\n"), std::string::npos);
  const fs::path registration = root().parent_path() / "registration.json";
  EXPECT_EQ(slurp(registration), R"({"state":"send-to-only"})");

  // The last argument limits how long the helper program may run. The status is worked out afresh
  // on each call, so the steps below can swap the files between calls.
  auto status = [&] { return share_target_status(dir / "res", registration, std::chrono::milliseconds(2000)); };
  EXPECT_EQ(status().state, "unavailable");
  fs::create_directories(program);
  EXPECT_EQ(status().state, "unavailable") << "a folder is no program";
  fs::remove(program);
  std::ofstream(program) << "#!/bin/sh\nexit \"$EXIT\"\n";
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(status().message, kStatusSendToOnly);
  // A string under "state" is reported as found, case included, while a value of another type or
  // unreadable text gives an empty state. "Registered" with a capital is not the known word, so it
  // gets the same not-registered message as the rest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"state":"pending","x":1})", "pending"}, {R"({"state":1})", ""}, {"[]", ""}, {"nope", ""},
      {"{\"state\":\"Registered\"}", "Registered"}};
  for (const auto& [text, state] : cases) {
    std::ofstream(registration, std::ios::trunc) << text;
    EXPECT_EQ(status().state, state) << text;
    EXPECT_EQ(status().message, kStatusNotRegistered) << text;
  }
  // The word "registered" in the file is not enough: the program must also confirm it by exiting
  // with 0. Exit code 1 lowers the state to "send-to-only".
  std::ofstream(registration, std::ios::trunc) << R"({"state":"registered"})";
  // Truncating keeps the permissions set earlier, so the new script can still be run. The
  // temporary stream closes at the end of the statement, before the status call starts the
  // program.
  std::ofstream(program, std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  EXPECT_EQ(status().state, "registered");
  std::ofstream(program, std::ios::trunc) << "#!/bin/sh\nexit 1\n";
  EXPECT_EQ(status().state, "send-to-only");
  // Sleeps far longer than the 2 second limit. A call that waited for the script would take about
  // 30 seconds, so the bound of 10 tells the two apart and leaves room for a slow machine.
  std::ofstream(program, std::ios::trunc) << "#!/bin/sh\nsleep 30\n";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(status().state, "send-to-only");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quillora::wechat

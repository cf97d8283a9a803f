/*
 * Checks the secret store at two levels: the text of a credential file through encode_secret_file
 * and decode_secret_file, and the files themselves through read_secret, write_secret and
 * delete_secret. Two helpers build files the store would not write itself, in the legacy format or
 * with an odd payload or key. Other tests plant a credential and its migration backup in a chosen
 * state and check which of them the next call keeps. The credential folder can be set once per
 * process, so the unset state is tested in a child process.
 */
#include "lock/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "core/hash.h"
#include "platform/seal.h"
#include "support/credential_dir.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace secret = quillora::secret;
using quillora::testing::CredentialDirTest;
using quillora::testing::read_file;
using quillora::testing::write_file;

// The message of what `f` throws, or "<no error>".
const auto error_of = quillora::testing::thrown_text;

// Builds a legacy file's text. The key is the SHA-256 of the label followed by the name, the
// secret is XORed with these 32 bytes, repeated as needed (byte 32 uses key byte 0 again), and the
// result is Base64. As the name is part of the key, the text can be read back under that name
// only.
std::string legacy_text(std::string_view name, std::string_view secret_text) {
  quillora::hash::Sha256 h;
  h.update(secret::kLegacyLabel);
  h.update(name);
  const auto key = h.finish_raw();
  std::string data(secret_text);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ key[i % 32]);
  return quillora::base64::encode(data);
}

// Seals any payload with the key kept in `key_dir` and puts the file marker in front. It adds no
// payload header, so a test can make a file that unseals properly but holds the wrong content, or
// one sealed with a different folder's key.
std::string sealed_text(const fs::path& key_dir, std::string_view payload) {
  return std::string(secret::kFileMarker) + quillora::base64::encode(quillora::platform::seal::seal(key_dir, payload));
}

TEST(SecretDirUnset, EveryOperationRefusesAndTouchesNothing) {
  // In this style the child starts the test program anew and runs just this test, so no folder set
  // by an earlier test is carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The checks run in the child, where their result can only leave as the exit code, so they are
  // gathered in `ok`. The working folder is a fresh empty one, which lets is_empty show a file
  // written by mistake to a relative path.
  EXPECT_EXIT(
      {
        quillora::testing::TempDir cwd;
        fs::current_path(cwd.path());
        bool ok = error_of([] { secret::read_secret(".quillora-secret"); }) == "Secret dir not initialized" &&
                  error_of([] { secret::write_secret(".quillora-secret", "x"); }) == "Secret dir not initialized" &&
                  error_of([] { secret::delete_secret(".quillora-secret"); }) == "Secret dir not initialized" &&
                  error_of([] { secret::local_api_token(); }) == "Secret dir not initialized" &&
                  fs::is_empty(cwd.path());
        // The first setting wins; a later one is dropped.
        secret::set_secret_dir(cwd / "first");
        secret::set_secret_dir(cwd / "second");
        ok = ok && secret::secret_dir() == cwd / "first";
        fs::current_path("/");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class SecretStore : public CredentialDirTest {};

TEST_F(SecretStore, StoresReadsAndDeletes) {
  EXPECT_EQ(secret::read_secret("never"), std::nullopt);
  EXPECT_NO_THROW(secret::delete_secret("never"));

  // An empty secret is a stored value and must stay distinct from a missing one, which reads as
  // nullopt.
  secret::write_secret(".quillora-secret", "");
  EXPECT_EQ(secret::read_secret(".quillora-secret"), std::optional<std::string>(""));

  // Mixed line ends, outer spaces and non-ASCII text must come back byte for byte. Trimming
  // applies to the file's text, not to the secret inside it.
  const std::string multi = "line one\nline two\r\n  密钥 ";
  secret::write_secret(".quillora-secret", multi);
  const std::string first_text = read_file(file(".quillora-secret"));
  EXPECT_TRUE(first_text.starts_with("quillora-sealed-v1:"));
  EXPECT_EQ(first_text.find(multi), std::string::npos) << "the secret must not be on disk in the clear";
  EXPECT_EQ(secret::read_secret(".quillora-secret"), multi);

  struct stat st {};
  ASSERT_EQ(::stat(file(".quillora-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  secret::write_secret(".quillora-secret", multi);
  EXPECT_NE(read_file(file(".quillora-secret")), first_text) << "a rewrite seals anew";

  // White space around the file's text is ignored.
  write_file(file(".quillora-secret"), "\r\n  " + first_text + "\n\t");
  EXPECT_EQ(secret::read_secret(".quillora-secret"), multi);

  secret::delete_secret(".quillora-secret");
  EXPECT_EQ(secret::read_secret(".quillora-secret"), std::nullopt);

  // Only the credential key and no temporary or backup file stays behind.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(quillora::testing::credential_dir()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".quillora-credential-key"});
}

TEST_F(SecretStore, DecodeTellsEveryKindOfFileApart) {
  const fs::path dir = quillora::testing::credential_dir();
  const std::string good = secret::encode_secret_file("s3cret");
  std::string tampered = good;
  // The fifth character from the end lies before the last Base64 group, so it is neither padding
  // nor next to it. Swapping it for another letter keeps the Base64 valid, and the failure has to
  // come from unsealing. An 'A' becomes 'B', so the text changes in either case.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  quillora::testing::TempDir other_user;
  // The header is right here, but the bytes FF and FE cannot occur in UTF-8, so the last check is
  // the one that fails.
  const std::string bad_utf8_payload = std::string(secret::kPayloadHeader) + "\xff\xfe";

  struct Case {
    const char* label;
    std::string text;
    std::string expect;  // secret, or the error's beginning
    bool ok;
  };
  // The cases follow the order of the checks: marker, Base64, unsealing, header, UTF-8. Text that
  // starts with "quillora-" but lacks the exact marker counts as foreign, and other text as
  // unmarked. In "QR==" the R stands for 17, binary 010001, whose last four bits are unused and
  // must be zero. The truncated blob is cut to 30 bytes after the 19-character marker is taken
  // off, then encoded again, so its Base64 is valid and only the unsealing fails.
  const std::vector<Case> cases = {
      {"sealed", good, "s3cret", true},
      {"sealed empty secret", secret::encode_secret_file(""), "", true},
      {"marker, white space before the Base64", std::string(secret::kFileMarker) + "  " +
                                                    good.substr(secret::kFileMarker.size()),
       "s3cret", true},
      {"Windows file", "quillora-dpapi-v1:AQAAANCMnd8BFdERjHoAwE/Cl+s=",
       "凭据文件来自其他系统或不支持的格式版本，请重新授权", false},
      {"other version", "quillora-sealed-v2:" + good.substr(secret::kFileMarker.size()),
       "凭据文件来自其他系统或不支持的格式版本，请重新授权", false},
      {"bare prefix", "quillora-", "凭据文件来自其他系统或不支持的格式版本，请重新授权", false},
      {"no marker", "c2VjcmV0", "凭据文件缺少安全格式标记", false},
      {"empty", "", "凭据文件缺少安全格式标记", false},
      {"truncated Base64", good.substr(0, good.size() - 3), "凭据文件编码无效", false},
      {"non-canonical Base64", std::string(secret::kFileMarker) + "QR==", "凭据文件编码无效", false},
      {"truncated blob", std::string(secret::kFileMarker) +
                             quillora::base64::encode(quillora::base64::decode(good.substr(19))->substr(0, 30)),
       "Windows 无法解密凭据: ", false},
      {"tampered", tampered, "Windows 无法解密凭据: ", false},
      {"another user's key", sealed_text(other_user.path(), std::string(secret::kPayloadHeader) + "x"),
       "Windows 无法解密凭据: ", false},
      {"payload without header", sealed_text(dir, "QUILLORA-SECRET-V1 plain"), "凭据文件不属于 Quillora", false},
      {"secret not UTF-8", sealed_text(dir, bad_utf8_payload), "凭据文件内容不是有效 UTF-8", false},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_EQ(secret::decode_secret_file(c.text), c.expect) << c.label;
    } else {
      EXPECT_TRUE(error_of([&] { secret::decode_secret_file(c.text); }).starts_with(c.expect)) << c.label;
    }
  }
}

TEST_F(SecretStore, LegacyFilesMigrateOnFirstRead) {
  write_file(file(".quillora-secret"), "  " + legacy_text(".quillora-secret", "old-key") + "\n");
  EXPECT_EQ(secret::read_secret(".quillora-secret"), "old-key");
  EXPECT_TRUE(read_file(file(".quillora-secret")).starts_with("quillora-sealed-v1:"));
  // The backup name is a dot, the credential's name and a suffix, hence the two dots in front.
  EXPECT_FALSE(fs::exists(file("..quillora-secret.migration-backup")));
  EXPECT_EQ(secret::read_secret(".quillora-secret"), "old-key");

  // Each name has its own keystream, and a plain-text secret is no legacy file.
  write_file(file("a"), legacy_text("b", "value"));
  // The file named "a" holds text keyed for "b", so decoding it with the key for "a" must end in
  // an error and not in garbage.
  EXPECT_EQ(error_of([&] { secret::read_secret("a"); }), "旧版凭据文件已损坏");
  write_file(file("plain"), "sk-live-1234");
  EXPECT_EQ(error_of([&] { secret::read_secret("plain"); }), "旧版凭据文件已损坏");
}

TEST_F(SecretStore, LegacyFileIsStillReadWhenItCannotBeRewritten) {
  // This write creates the credential key, which must exist before its permissions can be changed
  // below.
  secret::write_secret("warm-up", "x");
  const fs::path key = file(".quillora-credential-key");
  const std::string legacy = legacy_text(".quillora-secret", "old-key");
  write_file(file(".quillora-secret"), legacy);
  // The sealing layer refuses a key others can read, so the rewrite fails.
  fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
  // The value is returned even though the migration fails, and the legacy file must stay as it
  // was, since it is the sole copy.
  EXPECT_EQ(secret::read_secret(".quillora-secret"), "old-key");
  EXPECT_EQ(read_file(file(".quillora-secret")), legacy);
  // With the key private again the next read migrates the file, so a failed attempt is repeated
  // later and not given up.
  fs::permissions(key, fs::perms::group_read, fs::perm_options::remove);
  EXPECT_EQ(secret::read_secret(".quillora-secret"), "old-key");
  EXPECT_TRUE(read_file(file(".quillora-secret")).starts_with("quillora-sealed-v1:"));
}

// The files a replacement cut short at each step leaves, and what the next
// read makes of them.
TEST_F(SecretStore, InterruptedReplacementsSettleOnTheNextRead) {
  // Sealed text does not depend on the credential's name, so it can be placed under "c" directly.
  // The legacy text below has to be made for "c".
  const std::string old_text = secret::encode_secret_file("old");
  const std::string new_text = secret::encode_secret_file("new");
  // This has the right marker and valid Base64, but it decodes to three zero bytes, which cannot
  // be unsealed.
  const std::string damaged = "quillora-sealed-v1:AAAA";
  struct Case {
    const char* label;
    std::optional<std::string> credential;
    std::optional<std::string> backup;
    std::optional<std::string> read;  // value read, or nullopt for "both damaged"
  };
  // A replacement moves the credential to the backup, moves the new file into place, then deletes
  // the backup. A good credential therefore wins over the backup, as "new" does in the third case,
  // and the backup is used when the credential is missing or damaged.
  const std::vector<Case> cases = {
      {"stopped before the backup was made", old_text, std::nullopt, "old"},
      {"stopped between the two renames", std::nullopt, old_text, "old"},
      {"stopped before the backup was deleted", new_text, old_text, "new"},
      {"damaged credential, good backup", damaged, old_text, "old"},
      {"damaged credential, legacy backup", damaged, legacy_text("c", "legacy"), "legacy"},
      {"both damaged", damaged, std::string("not base64!"), std::nullopt},
  };
  const fs::path cred = file("c");
  const fs::path backup = file(".c.migration-backup");
  for (const Case& c : cases) {
    fs::remove(cred);
    fs::remove(backup);
    if (c.credential) write_file(cred, *c.credential);
    if (c.backup) write_file(backup, *c.backup);
    if (c.read) {
      EXPECT_EQ(secret::read_secret("c"), *c.read) << c.label;
      // The backup is gone after the read whether it was used or not, so it cannot bring an old
      // value back later.
      EXPECT_FALSE(fs::exists(backup)) << c.label;
    } else {
      EXPECT_EQ(error_of([] { secret::read_secret("c"); }), "凭据文件及其恢复备份均已损坏") << c.label;
      // A write also refuses when neither file can be read, rather than replacing them.
      EXPECT_EQ(error_of([] { secret::write_secret("c", "x"); }), "凭据文件及其恢复备份均已损坏") << c.label;
    }
  }
}

TEST_F(SecretStore, DeletingACredentialAlsoDropsItsPendingBackup) {
  secret::write_secret("c", "new");
  // This is the state of a replacement stopped before its last step. If only the credential were
  // deleted, the next read would restore "old" from the backup.
  write_file(file(".c.migration-backup"), secret::encode_secret_file("old"));
  secret::delete_secret("c");
  EXPECT_FALSE(fs::exists(file(".c.migration-backup")));
  EXPECT_EQ(secret::read_secret("c"), std::nullopt) << "a deleted secret must not come back";

  // Also when only the backup is left.
  write_file(file(".c.migration-backup"), secret::encode_secret_file("old"));
  secret::delete_secret("c");
  EXPECT_EQ(secret::read_secret("c"), std::nullopt);
}

TEST_F(SecretStore, NamesThatAreNotUtf8UseSecretInDerivedNames) {
  // A file name that is not valid UTF-8 is replaced by "secret" in the backup's name.
  EXPECT_EQ(secret::migration_backup_path("/d/\xff\xfe").filename(), ".secret.migration-backup");
  EXPECT_EQ(secret::migration_backup_path("/d/.quillora-x").filename(), "..quillora-x.migration-backup");
  // A bare file name has no parent folder in which the backup could be placed.
  EXPECT_EQ(error_of([] { secret::migration_backup_path("file"); }), "凭据目录无效");
}

}  // namespace

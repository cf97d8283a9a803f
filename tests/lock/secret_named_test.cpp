/*
 * Checks the secrets that are kept under fixed names: the file name for each sync provider, the
 * pairing token of the local API, and the token records of the OneDrive clouds. The tests plant
 * records through write_secret or save_onedrive_token in the fixture's credential folder and read
 * them back through the functions built on top of them. Refusals are compared by their whole
 * message, which error_of captures.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "lock/secret.h"
#include "support/credential_dir.h"
#include "support/process_race.h"
#include "support/shell_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace secret = quillora::secret;
using quillora::testing::read_file;
using quillora::testing::write_file;

// The message of what `f` throws, or "<no error>".
const auto error_of = quillora::testing::thrown_text;

class NamedCredentials : public quillora::testing::CredentialDirTest {};

TEST_F(NamedCredentials, SyncProvidersMatchExactly) {
  EXPECT_EQ(secret::sync_client_secret_name("webdav"), ".quillora-webdav-password");
  EXPECT_EQ(secret::sync_client_secret_name("onedrive"), ".quillora-onedrive-client-secret");
  EXPECT_EQ(secret::sync_client_secret_name("baidu"), ".quillora-baidu-client-secret");
  EXPECT_EQ(error_of([] { secret::sync_client_secret_name("WebDAV"); }), "unsupported sync provider: WebDAV");
}

TEST_F(NamedCredentials, PairingTokenIsMadeOnceAndKeptUntilRotated) {
  const std::string token = secret::local_api_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(secret::local_api_token(), token);

  // Upper-case digits are accepted and come back unchanged, although a newly made token is
  // lower-case.
  const std::string upper(64, 'A');
  secret::write_secret(secret::kLocalApiToken, upper);
  EXPECT_EQ(secret::local_api_token(), upper);

  // Each value misses the rule by one character: 63 long, 65 long, and 64 long ending in 'g',
  // which is no hex digit.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    secret::write_secret(secret::kLocalApiToken, bad);
    EXPECT_EQ(error_of([] { secret::local_api_token(); }), "本地剪藏配对密钥已损坏") << bad;
    EXPECT_EQ(secret::read_secret(secret::kLocalApiToken), bad) << "a damaged token is not replaced";
  }
  // Rotation works while the last damaged value is still stored, so it is the way out of the error
  // above.
  const std::string rotated = secret::rotate_local_api_token();
  EXPECT_TRUE(secret::is_valid_pairing_token(rotated));
  EXPECT_EQ(secret::local_api_token(), rotated);
}

// Programs that need the token at the same moment must all get the same one.
TEST_F(NamedCredentials, RacingProgramsShareOnePairingToken) {
  secret::write_secret("warm-up", "x");  // the sealing key exists already, as in a used data folder
  constexpr int kProcesses = 4;
  for (int round = 0; round < 5; ++round) {
    // Without the delete, later rounds would read the token of the first one and race nothing.
    secret::delete_secret(secret::kLocalApiToken);
    ASSERT_TRUE(quillora::testing::run_racing_processes(kProcesses, [&](int i) {
      write_file(file("out-" + std::to_string(i)), secret::local_api_token());
    }));
    const std::string stored = secret::local_api_token();
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(read_file(file("out-" + std::to_string(i))), stored) << round;
  }
}

TEST_F(NamedCredentials, TokenRecordsReadTheirFirstTwoLines) {
  struct Case {
    std::string record;
    std::optional<std::pair<std::string, std::string>> expect;
  };
  // A carriage return before the line end is dropped, lines after the second are ignored, and a
  // missing second line gives an empty refresh token. Only the empty record yields no token.
  const std::vector<Case> cases = {
      {"a\nb", std::pair{"a", "b"}},
      {"a\r\nb\r\n", std::pair{"a", "b"}},
      {"a", std::pair{"a", ""}},
      {"a\n", std::pair{"a", ""}},
      {"a\nb\n1700000000\nclient", std::pair{"a", "b"}},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = secret::parse_token_record(c.record);
    ASSERT_EQ(got.has_value(), c.expect.has_value()) << c.record;
    if (got) {
      EXPECT_EQ(got->access_token, c.expect->first) << c.record;
      EXPECT_EQ(got->refresh_token, c.expect->second) << c.record;
    }
  }
  // A token without an expiry still writes the expires_in key, as null.
  quillora::Json j = secret::StoredToken{"a", "b"};
  EXPECT_EQ(j, quillora::Json::parse(R"({"access_token":"a","refresh_token":"b","expires_in":null})"));
}

TEST_F(NamedCredentials, OneDriveCloudsKeepSeparateRecords) {
  secret::save_onedrive_token("china", "cn-access", "cn-refresh");
  // "china", "21vianet" and "cn" lead to one record, so what is saved under one is read under
  // another, while "global" stays empty.
  const auto china = secret::get_onedrive_token("21vianet");
  ASSERT_TRUE(china);
  EXPECT_EQ(china->access_token, "cn-access");
  EXPECT_EQ(china->refresh_token, "cn-refresh");
  EXPECT_EQ(secret::get_onedrive_token("global"), std::nullopt);

  // The older record serves the China cloud only.
  secret::delete_secret(secret::kOnedriveChinaToken);
  secret::write_secret(secret::kOnedriveOlderToken, "old-access");
  EXPECT_EQ(secret::get_onedrive_token("cn")->access_token, "old-access");
  EXPECT_EQ(secret::get_onedrive_token("CN"), std::nullopt) << "cloud names are case-sensitive";

  // An empty China record counts as none, and the older one is not consulted.
  secret::write_secret(secret::kOnedriveChinaToken, "");
  EXPECT_EQ(secret::get_onedrive_token("china"), std::nullopt);

  // Both files must be gone after the clear, because an older record left behind would be served
  // again through the fallback above.
  secret::save_onedrive_token("cn", "a", "b");
  secret::clear_onedrive_token("cn");
  EXPECT_FALSE(fs::exists(file(".quillora-onedrive-china")));
  EXPECT_FALSE(fs::exists(file(".quillora-onedrive")));
}

}  // namespace

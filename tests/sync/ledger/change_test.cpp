/*
 * Pins the form and the rules of a single change: its canonical JSON, the id hashed from those
 * bytes, the reader, the path and field checks, and the fingerprint of a remote entry. Writing,
 * hashing and reading are tied together by sending the same changes through all three. Parsing and
 * validating are separate steps, so a change can parse and still be refused later. The checks
 * return nullopt for a good value and a message otherwise.
 */
#include "sync/ledger/change.h"

#include <gtest/gtest.h>

#include "core/hash.h"

namespace quillora::sync::ledger {
namespace {

const std::string H(64, 'a');
const std::string P1(64, '1');
const std::string P2(64, '2');

TEST(CanonicalChange, BytePins) {
  // Field order, the written-out null hash and the absence of spaces are all part of the id: one
  // differing byte would give an existing change a new id. Control characters are escaped, while
  // 0x7f and UTF-8 text pass through as they are.
  const struct {
    Change change;
    std::string bytes;
  } cases[] = {
      {{4, "a.md", std::nullopt, {}, "legacy-delete-v1"},
       R"({"protocol":4,"rel":"a.md","hash":null,"parents":[],"nonce":"legacy-delete-v1"})"},
      {{4, "q\"b\\s.md", H, {P1, P2}, "n"},
       R"({"protocol":4,"rel":"q\"b\\s.md","hash":")" + H + R"(","parents":[")" + P1 + R"(",")" + P2 +
           R"("],"nonce":"n"})"},
      {{4, std::string("c\b\t\n\f\r\x1f\x7f") + "笔记/x.md", std::nullopt, {P1}, ""},
       "{\"protocol\":4,\"rel\":\"c\\b\\t\\n\\f\\r\\u001f\x7f笔记/x.md\",\"hash\":null,\"parents\":[\"" + P1 +
           "\"],\"nonce\":\"\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_change_json(c.change), c.bytes);
    EXPECT_EQ(change_event_id(c.change), hash::sha256_hex(c.bytes));
    auto back = parse_change(c.bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.change);
  }
  // A literal digest checks the hash function as well, which the comparison in the loop uses on
  // both sides.
  EXPECT_EQ(change_event_id(cases[0].change), "93f4809dc606920e9ab1f547c906fb970a78bb28b860926244d62cdc8ca3f621");
}

TEST(CanonicalChange, ReaderAcceptsOtherLayoutsAndRefusesFaults) {
  // Key order, whitespace, an unknown key and a left-out hash do not matter to the reader.
  auto a = parse_change(" {\"nonce\":\"n\", \"parents\":[],\n \"rel\":\"a.md\",\"protocol\":4,\"x\":{\"y\":1}}\n");
  auto b = parse_change(R"({"protocol":4,"rel":"a.md","hash":null,"parents":[],"nonce":"n"})");
  ASSERT_TRUE(a && b);
  // The id comes from the canonical form of the parsed change, not from the bytes that were read,
  // so both layouts share it.
  EXPECT_EQ(change_event_id(*a), change_event_id(*b));
  // In turn: a repeated key, a fraction, 2^32 as one past the 32-bit range, a negative number,
  // trailing text, a missing nonce, two wrong types and an array in place of the object.
  for (const char* bad : {
           R"({"protocol":4,"protocol":4,"rel":"a.md","parents":[],"nonce":"n"})",
           R"({"protocol":4.0,"rel":"a.md","parents":[],"nonce":"n"})",
           R"({"protocol":4294967296,"rel":"a.md","parents":[],"nonce":"n"})",
           R"({"protocol":-1,"rel":"a.md","parents":[],"nonce":"n"})",
           R"({"protocol":4,"rel":"a.md","parents":[],"nonce":"n"} x)",
           R"({"protocol":4,"rel":"a.md","parents":[]})",
           R"({"protocol":4,"rel":"a.md","hash":1,"parents":[],"nonce":"n"})",
           R"({"protocol":4,"rel":"a.md","parents":"x","nonce":"n"})",
           R"([4,"a.md",null,[],"n"])",
       })
    EXPECT_FALSE(parse_change(bad)) << bad;
  // The reader checks the number's range alone; validate_change is what insists on protocol 4.
  EXPECT_TRUE(parse_change(R"({"protocol":4294967295,"rel":"a.md","parents":[],"nonce":"n"})"));
}

TEST(ValidateRelPath, Table) {
  // Near misses of the reserved device names stay allowed: COM0, com10 and CONSOLE are not in the
  // set, and ".nul" has nothing before its dot.
  for (const char* ok : {"notes/a.md", ".gitignore", ".nul", "COM0.md", "com10.md", "CONSOLE.md", "目录/笔记.md"})
    EXPECT_EQ(validate_rel_path(ok), std::nullopt) << ok;
  // Device names are refused in any folder and letter case, and whatever follows the first dot, as
  // in "aux.tar.gz". The last entry is the control character U+0085 in UTF-8.
  for (const char* bad : {"", "/a.md", "a//b.md", "a/b/", "a/./b.md", "../a.md", "a\\b.md", "c:/a.md", "a/b.",
                          "a ", "con", "x/Con.md", "aux.tar.gz", "com1.txt", "LPT9", "a\x01.md", "a\x7f.md",
                          "a\xc2\x85.md"})
    EXPECT_EQ(validate_rel_path(bad), std::string(kInvalidPathPrefix) + bad) << bad;
}

TEST(ValidateChange, OrderOfChecks) {
  const std::string too_short(63, 'a');
  // The first row breaks both protocol and path and must report the protocol. Hashes need exactly
  // 64 hex digits, upper case included, so 63 and 65 fail; 4096 parents pass, even when repeated,
  // and 4097 do not.
  const struct {
    Change change;
    std::optional<std::string> message;
  } cases[] = {
      {{3, "/bad", std::nullopt, {}, ""}, std::string(kProtocolMismatch)},
      {{5, "a.md", std::nullopt, {}, ""}, std::string(kProtocolMismatch)},
      {{4, "/bad", std::nullopt, {}, ""}, std::string(kInvalidPathPrefix) + "/bad"},
      {{4, "_quillora_sync_v4/x", std::nullopt, {}, ""}, std::string(kReservedPathPrefix) + "_quillora_sync_v4/x"},
      {{4, "a.md", too_short, {}, ""}, std::string(kInvalidChange)},
      {{4, "a.md", H + "a", {}, ""}, std::string(kInvalidChange)},
      {{4, "a.md", std::string(64, 'F'), {}, ""}, std::nullopt},
      {{4, "a.md", H, {too_short}, ""}, std::string(kInvalidChange)},
      {{4, "a.md", H, std::vector<std::string>(4096, P1), ""}, std::nullopt},
      {{4, "a.md", H, std::vector<std::string>(4097, P1), ""}, std::string(kInvalidChange)},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_change(c.change), c.message) << c.change.rel;
}

TEST(RemoteEntryFingerprint, Table) {
  auto fp = [](std::optional<std::string> tag, std::uint64_t size) {
    remote::RemoteEntry e{"/x", std::nullopt, std::move(tag), size, false};
    return remote_entry_fingerprint(&e);
  };
  EXPECT_EQ(remote_entry_fingerprint(nullptr), std::nullopt);
  EXPECT_EQ(fp(std::nullopt, 1), std::nullopt);
  EXPECT_EQ(fp("  ", 1), std::nullopt);
  // Weak tags give no fingerprint, and the test for them comes after trimming. A bare "W" lacks
  // the slash and counts as an ordinary tag.
  EXPECT_EQ(fp(" W/\"x\" ", 1), std::nullopt);
  EXPECT_TRUE(fp("W", 1));
  EXPECT_EQ(fp("\"abc\"", 12), "75af1b2c77ccb89e7a1c9f5b84026df7262fa4400bee566fb471b8f2310efa8d");
  EXPECT_EQ(fp(" \"abc\"\n", 12), fp("\"abc\"", 12));
  // The size goes into the fingerprint, so an equal tag on a file of another length does not
  // match.
  EXPECT_NE(fp("\"abc\"", 13), fp("\"abc\"", 12));
}

}  // namespace
}  // namespace quillora::sync::ledger

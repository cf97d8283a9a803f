#include "core/url.h"

#include <gtest/gtest.h>

namespace url = quillora::url;

// Expected serialisations and origins were taken from Node's URL class.
TEST(Url, ParsesAndSerialisesLikeTheUrlStandard) {
  struct Case {
    std::string_view input;
    const char* base;
    std::string_view href;  // "ERR" when parsing fails
    std::string_view origin;
  };
  const Case cases[] = {
      {"HTTP://Example.COM/a/./b/../c?q=1#F", nullptr, "http://example.com/a/c?q=1#F", "http://example.com"},
      {"  https://h\t\nost/\n ", nullptr, "https://host/", "https://host"},
      {"https://user:p%40ss@Host:443/x", nullptr, "https://user:p%40ss@host/x", "https://host"},
      {"http://h:80/", nullptr, "http://h/", "http://h"},
      {"http://h:8080", nullptr, "http://h:8080/", "http://h:8080"},
      {"http://h:65536/", nullptr, "ERR", ""},
      {"http://h:8a/", nullptr, "ERR", ""},
      {"http://[::1]:3000/", nullptr, "http://[::1]:3000/", "http://[::1]:3000"},
      {"http://[0:0:0:0:0:ffff:102:304]/", nullptr, "http://[::ffff:102:304]/", "http://[::ffff:102:304]"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]"},
      {"http://[::1/", nullptr, "ERR", ""},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
      {"http://127.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
      {"http://1.2.3.256/", nullptr, "ERR", ""},
      {"http://1.2.3.4.5/", nullptr, "ERR", ""},
      {"http://017.0.0.1/", nullptr, "http://15.0.0.1/", "http://15.0.0.1"},
      {"http://Bücher.example/", nullptr, "http://xn--bcher-kva.example/", "http://xn--bcher-kva.example"},
      {"http://xn--bcher-kva.example/", nullptr, "http://xn--bcher-kva.example/", "http://xn--bcher-kva.example"},
      {"http://ex%41mple.com/", nullptr, "http://example.com/", "http://example.com"},
      {"http://exa mple/", nullptr, "ERR", ""},
      {"http://a\\b\\c", nullptr, "http://a/b/c", "http://a"},
      {"http:\\\\host\\p", nullptr, "http://host/p", "http://host"},
      {"http:///h//p", nullptr, "http://h//p", "http://h"},
      {"http://", nullptr, "ERR", ""},
      {"http://@h/", nullptr, "http://h/", "http://h"},
      {"https://:pw@h/", nullptr, "https://:pw@h/", "https://h"},
      {"http://h/%2e%2E/x/.%2e/y", nullptr, "http://h/y", "http://h"},
      {"http://h/a b`{}|^\"<>", nullptr, "http://h/a%20b%60%7B%7D|^%22%3C%3E", "http://h"},
      {"http://h/?a b'\"<>`#x y`<", nullptr, "http://h/?a%20b%27%22%3C%3E`#x%20y%60%3C", "http://h"},
      {"mailto:Someone@Example.com?subject=Hi there", nullptr, "mailto:Someone@Example.com?subject=Hi%20there", "null"},
      {"MAILTO:a@b", nullptr, "mailto:a@b", "null"},
      {"foo://Host:21/P/../Q", nullptr, "foo://Host:21/Q", "null"},
      {"foo:/a/../b", nullptr, "foo:/b", "null"},
      {"foo:bar baz", nullptr, "foo:bar baz", "null"},
      {"file:///tmp/a%20b", nullptr, "file:///tmp/a%20b", "null"},
      {"file://localhost/etc", nullptr, "file:///etc", "null"},
      {"file:/x", nullptr, "file:///x", "null"},
      {"no-scheme", nullptr, "ERR", ""},
      {"", nullptr, "ERR", ""},
      {"1http://x/", nullptr, "ERR", ""},
      {"https://h/中?文#é", nullptr, "https://h/%E4%B8%AD?%E6%96%87#%C3%A9", "https://h"},
      {"wss://h:443/", nullptr, "wss://h/", "wss://h"},
      {"ws://h:443/", nullptr, "ws://h:443/", "ws://h:443"},
      {"d", "http://h/a/b/c?q#f", "http://h/a/b/d", "http://h"},
      {"../d", "http://h/a/b/c?q#f", "http://h/a/d", "http://h"},
      {"/d?x", "http://h/a/b/c?q#f", "http://h/d?x", "http://h"},
      {"?y", "http://h/a/b/c?q#f", "http://h/a/b/c?y", "http://h"},
      {"#g", "http://h/a/b/c?q#f", "http://h/a/b/c?q#g", "http://h"},
      {"", "http://h/a/b/c?q#f", "http://h/a/b/c?q", "http://h"},
      {"//other/p", "http://h/a/b/c?q#f", "http://other/p", "http://other"},
      {"http:d", "http://h/a/b/c", "http://h/a/b/d", "http://h"},
      {"https:d", "http://h/a/", "https://d/", "https://d"},
      {"%E7%AC%94/a%20b.md", "https://h/dav/", "https://h/dav/%E7%AC%94/a%20b.md", "https://h"},
      {"../../../x", "http://h/a/b", "http://h/x", "http://h"},
      {"#x", "mailto:a@b", "mailto:a@b#x", "null"},
      {"x", "mailto:a@b", "ERR", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = c.base ? url::join(c.base, c.input) : url::parse(c.input);
    if (c.href == "ERR") {
      EXPECT_FALSE(parsed.has_value()) << c.input << " gave " << parsed->href();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->href(), c.href) << c.input;
    EXPECT_EQ(parsed->origin(), c.origin) << c.input;
    // Serialising is stable: the text parses back to itself.
    EXPECT_EQ(url::parse(parsed->href())->href(), c.href);
  }
}

TEST(Url, NamesTheFault) {
  struct Case {
    std::string_view input, error;
  };
  const Case cases[] = {
      {"no-scheme", "relative URL without a base"}, {"http://h:65536/", "invalid port number"},
      {"http://", "empty host"},                   {"http://exa mple/", "invalid domain character"},
      {"http://1.2.3.256/", "invalid IPv4 address"}, {"http://[::1/", "invalid IPv6 address"},
      {"http://xn--a.example/", "invalid international domain name"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::parse(c.input).error(), c.error) << c.input;
}

TEST(Url, ComponentsCredentialsAndOrigins) {
  auto u = url::parse("https://us%20er:pw@Host:8443/a/b/?x=1#frag").value();
  EXPECT_TRUE(u.has_credentials());
  EXPECT_EQ(u.username, "us%20er");
  EXPECT_EQ(url::percent_decode(u.username), "us er");
  EXPECT_EQ(u.host_port(), "host:8443");
  EXPECT_EQ(u.pathname(), "/a/b/");
  EXPECT_EQ(u.search(), "?x=1");
  EXPECT_EQ(u.hash(), "#frag");
  EXPECT_EQ(u.redacted(), "https://host:8443/a/b/?\u2026#frag");
  EXPECT_EQ(url::parse("http://h/p?").value().redacted(), "http://h/p?");
  EXPECT_EQ(u.port_or_default(), 8443);

  const auto a = url::parse("https://host:443/x").value();
  const auto b = url::parse("HTTPS://HOST/y?z").value();
  const auto c = url::parse("http://host/x").value();
  EXPECT_TRUE(url::same_origin(a, b));
  EXPECT_FALSE(url::same_origin(a, c));
  EXPECT_FALSE(url::same_origin(url::parse("mailto:a@b").value(), url::parse("mailto:a@b").value()));
  EXPECT_EQ(url::parse("mailto:a@b").value().host, std::nullopt);
}

TEST(Url, AppendsEncodedSegmentsAndFormPairs) {
  auto u = url::parse("https://graph.example/v1.0/").value();
  u.pop_empty_last_segment();
  for (auto s : {"me", "a/b%c", "\u7B14\u8BB0 x", "[^|:@;=+&]", "t\tab"}) u.append_path_segment(s);
  u.append_query_pairs({{"$select", "id,name"}, {"q", "a b*~"}});
  EXPECT_EQ(u.href(),
            "https://graph.example/v1.0/me/a%2Fb%25c/%E7%AC%94%E8%AE%B0%20x/[^|:@;=+&]/tab"
            "?%24select=id%2Cname&q=a+b*%7E");
  EXPECT_EQ(u.query_pairs(), (url::QueryPairs{{"$select", "id,name"}, {"q", "a b*~"}}));
  EXPECT_EQ(url::form_urldecode("a=1&&b&c=%E4%B8%AD+x&d=%FF"),
            (url::QueryPairs{{"a", "1"}, {"b", ""}, {"c", "\u4E2D x"}, {"d", "\uFFFD"}}));
}

TEST(Url, PercentHelpers) {
  EXPECT_EQ(url::percent_decode("a%41%4a%zz%4"), "aAJ%zz%4");
  EXPECT_EQ(url::percent_encode("a b-._~/\u00E9", url::EncodeSet::kUnreserved), "a%20b-._~%2F%C3%A9");
  EXPECT_EQ(url::percent_encode("a b&=+$,", url::EncodeSet::kComponent), "a%20b%26%3D%2B%24%2C");
  EXPECT_EQ(url::form_urlencode_value("a b!'()~*"), "a+b%21%27%28%29%7E*");
}

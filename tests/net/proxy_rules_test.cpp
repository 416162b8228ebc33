#include <gtest/gtest.h>

#include "net/proxy.h"
#include "platform/proxy.h"

namespace velmora {
namespace {

TEST(ProxyURL, Forms) {
    struct row {
        const char *in, *want;
    } rows[] = {
        {"", ""},
        {"   ", ""},
        {" 10.0.0.5:3128 ", "http://10.0.0.5:3128"},
        {"http://10.0.0.5:3128", "http://10.0.0.5:3128"},
        {"socks5://h:1", "socks5://h:1"},
        {"https=10.0.0.5:1;socks=10.0.0.6:2", "http://10.0.0.5:1"},
        {"socks=10.0.0.6:2", "socks5://10.0.0.6:2"},
        {"HTTP=a:1; socks=b:2", "http://a:1"},         // keys in any case; http before socks
        {"https=a:1;https=b:2", "http://b:2"},         // a later key replaces an earlier one
        {"https=;http=https://c:3", "https://c:3"},     // empty values are skipped; schemes kept
        {"ftp=a:1;junk", ""},
        // A URL with "=" in its password or query is still a URL.
        {"http://user:pa=ss@10.0.0.5:3128", "http://user:pa=ss@10.0.0.5:3128"},
        {"http://h:1/?a=b", "http://h:1/?a=b"},
        {"https=http://u:p=q@h:2", "http://u:p=q@h:2"},
    };
    for (const auto& r : rows) EXPECT_EQ(proxyURL(r.in), r.want) << "input: " << r.in;
}

TEST(ParseScutil, SecureWebAndSocks) {
    const char* https = R"(<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
  }
  HTTPEnable : 1
  HTTPPort : 9999
  HTTPProxy : 10.9.9.9
  HTTPSEnable : 1
  HTTPSPort : 8080
  HTTPSProxy : 10.0.0.5
  SOCKSEnable : 1
  SOCKSPort : 1080
  SOCKSProxy : 10.0.0.6
}
)";
    EXPECT_EQ(platform::parseScutil(https), "10.0.0.5:8080");

    std::string socksOnly = R"(<dictionary> {
  HTTPSEnable : 0
  HTTPSPort : 8080
  HTTPSProxy : 10.0.0.5
  SOCKSEnable : 1
  SOCKSPort : 1080
  SOCKSProxy : 10.0.0.6
}
)";
    EXPECT_EQ(platform::parseScutil(socksOnly), "socks=10.0.0.6:1080");
    // The result goes through proxyURL to become a SOCKS URL.
    EXPECT_EQ(proxyURL(platform::parseScutil(socksOnly)), "socks5://10.0.0.6:1080");

    // The plain web proxy never counts.
    EXPECT_EQ(platform::parseScutil("HTTPEnable : 1\nHTTPProxy : 10.9.9.9\nHTTPPort : 80\n"), "");
    EXPECT_EQ(platform::parseScutil("HTTPSEnable : 0\nSOCKSEnable : 0\nSOCKSProxy : x\n"), "");
    EXPECT_EQ(platform::parseScutil(""), "");
    // Missing port: the text is kept (it will fail the probe); enabled without a host: none.
    EXPECT_EQ(platform::parseScutil("HTTPSEnable : 1\nHTTPSProxy : h\n"), "h:");
    EXPECT_EQ(platform::parseScutil("HTTPSEnable : 1\nHTTPSPort : 1\n"), "");
    // Later lines replace earlier ones; lines without " : " are ignored.
    EXPECT_EQ(platform::parseScutil("HTTPSEnable : 0\nHTTPSEnable : 1\nHTTPSProxy:x\nHTTPSProxy : p\nHTTPSPort : 2\n"),
              "p:2");
}

TEST(GsettingsValue, StripsQuotingAndType) {
    EXPECT_EQ(platform::gsettingsValue("'manual'\n"), "manual");
    EXPECT_EQ(platform::gsettingsValue("8080\n"), "8080");
    EXPECT_EQ(platform::gsettingsValue("uint32 8080"), "8080");
    EXPECT_EQ(platform::gsettingsValue("''"), "");
}

TEST(NetworkFailure, Substrings) {
    for (const char* t : {"read: connection reset by peer", "dial tcp 1.2.3.4:443: connect: refused",
                          "lookup x: no such host", "net/http: tls handshake timeout", "unexpected eof",
                          "get https://init.itunes.apple.com/bag.xml", "init.itunes failed", "round trip failed",
                          "server gave http response to https client", "remote error: protocol version",
                          "no usable authentication"})
        EXPECT_TRUE(networkFailure(t)) << t;
    for (const char* t : {"license is required", "", "DIAL TCP" /* callers lower-case first */, "bad password"})
        EXPECT_FALSE(networkFailure(t)) << t;
}

}  // namespace
}  // namespace velmora

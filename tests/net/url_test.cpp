#include "url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace quenlit {
namespace {

struct LiteralCase {
    std::string_view text;
    bool expected;
};

TEST(LiteralTest, IPv4) {
    const LiteralCase cases[] = {
        {"1.2.3.4", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"127.000.0001.0255", true},  // leading zeros read as decimal
        {" 10 . 0 .0. 1 ", true},
        {"", false},
        {"256.1.1.1", false},
        {"1.2.3.256", false},
        {"1.2.3.99999999999999999999", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1.2.3.4.", false},
        {".1.2.3", false},
        {"1..2.3", false},
        {"+1.2.3.4", false},
        {"1.2.3.-4", false},
        {"1.2.3.4\t", false},
        {"1 2.3.4.5", false},
        {"a.b.c.d", false},
        {"localhost", false},
        {"::1", false},
    };
    for (const LiteralCase& c : cases) {
        EXPECT_EQ(IsIPv4Literal(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(LiteralTest, IPv6) {
    const LiteralCase cases[] = {
        {"::1", true},
        {":1", true},
        {"::", false},
        {"1::", false},
        {"", false},
        {"1::2::3", false},
        {"::ffff:1.2.3.4", false},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7:8:9", false},
        {"2001:db8::ff00:42:8329", true},
        {"FE80::ABCD:ef01", true},
        {"fe80::1%1", true},
        {"fe80::1%eth0", false},
        {"fe80::1%", false},
        {"fe80::1%1%2", false},
        {"abc", true},   // a host name of the letters a to f only
        {"1234", true},  // a short number
        {"0000ffff", true},
        {"12345", false},
        {"1::10000", false},
        {"g::1", false},
        {"server", false},
        {"127.0.0.1", false},
        {"-1::2", false},
        {"[::1]", false},
    };
    for (const LiteralCase& c : cases) {
        EXPECT_EQ(IsIPv6Literal(c.text), c.expected) << '"' << c.text << '"';
    }
}

// Hosts of digits and dots that a resolver might read as another address
// than plain dotted decimal says.
TEST(LiteralTest, LooseNumericHostsAreThoseNotInStrictDottedDecimal) {
    const LiteralCase cases[] = {
        {"0177.0.0.1", true}, {"127.1", true}, {"127.0.0.010", true}, {"2130706433", true},
        {"127.0.0.1.", true}, {"1.2.3.4.5", true}, {"256.0.0.1", true}, {"1..2.3", true},
        {".1.2.3", true}, {"1.2.3.0004", true}, {"00.0.0.0", true}, {".", true},
        {"127.0.0.1", false}, {"0.0.0.0", false}, {"255.255.255.255", false}, {"10.20.30.40", false},
        {"", false}, {"localhost", false}, {"0x7f.0.0.1", false}, {"::1", false}, {"1.2.3.4a", false},
    };
    for (const LiteralCase& c : cases) EXPECT_EQ(IsLooseNumericHost(c.text), c.expected) << '"' << c.text << '"';
}

TEST(LiteralTest, IPv6HostIsWhatThePlatformReadsAsOne) {
    const LiteralCase cases[] = {
        {"::1", true}, {"fe80::1%1", true}, {"1:2:3:4:5:6:7:8", true}, {"1::", true},
        {"::ffff:127.0.0.1", true}, {"::FFFF:10.0.0.1", true}, {"64:ff9b::192.0.2.33", true},
        {"cafe", false}, {"db", false}, {"1234", false}, {"", false}, {"server", false},
        {"fe80::1%", false}, {"fe80::1%eth0", false}, {"[::1]", false}, {"::ffff:127.0.0.01x", false},
        {"::ffff:256.0.0.1", false}, {"1:2:3:4:5:6:7:8:9", false}, {std::string_view("::1\0x", 5), false},
    };
    for (const LiteralCase& c : cases) {
        EXPECT_EQ(IsIPv6Host(c.text), c.expected) << '"' << c.text << '"';
    }
}

struct UrlCase {
    std::string_view url;
    UrlParts expected;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class SplitUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(SplitUrlTest, Decomposes) {
    const UrlCase& c = GetParam();
    const UrlParts parts = SplitUrl(c.url);
    EXPECT_EQ(parts.Scheme, c.expected.Scheme);
    EXPECT_EQ(parts.UserName, c.expected.UserName);
    EXPECT_EQ(parts.Password, c.expected.Password);
    EXPECT_EQ(parts.Host, c.expected.Host);
    EXPECT_EQ(parts.Port, c.expected.Port);
    EXPECT_EQ(parts.Path, c.expected.Path);
    EXPECT_EQ(parts.Parameters, c.expected.Parameters);
    EXPECT_EQ(parts.RequestTarget, c.expected.RequestTarget);
}

// Fields: scheme, user, password, host, port, path, parameters, target.
INSTANTIATE_TEST_SUITE_P(
    Urls, SplitUrlTest,
    testing::Values(
        UrlCase{"http://server/files/list.txt",
                {"http", "", "", "server", "80", "/files/list.txt", "", "/files/list.txt"}},
        UrlCase{"server", {"http", "", "", "server", "80", "/", "", "/"}},
        UrlCase{"HTTPS://server/a?b=c", {"HTTPS", "", "", "server", "443", "/a", "b=c", "/a?b=c"}},
        UrlCase{"ftp://server/x", {"ftp", "", "", "server", "21", "/x", "", "/x"}},
        UrlCase{"ftp://server:2121/x", {"ftp", "", "", "server", "2121", "/x", "", "/x"}},
        UrlCase{"http://server:81", {"http", "", "", "server", "81", "/", "", "/"}},
        UrlCase{"http://server:/x", {"http", "", "", "server", "", "/x", "", "/x"}},
        UrlCase{"http://server:80:90/", {"http", "", "", "server", "80:90", "/", "", "/"}},
        UrlCase{"http://[::1]:8080/x?y", {"http", "", "", "::1", "8080", "/x", "y", "/x?y"}},
        UrlCase{"http://[::1]x/", {"http", "", "", "::1", "80", "/", "", "/"}},
        UrlCase{"http://[::1/x", {"http", "", "", "::1", "80", "/x", "", "/x"}},
        UrlCase{"http://[::1]", {"http", "", "", "::1", "80", "/", "", "/"}},
        UrlCase{"http://[]:81/", {"http", "", "", "localhost", "81", "/", "", "/"}},
        UrlCase{"http:///x", {"http", "", "", "localhost", "80", "/x", "", "/x"}},
        UrlCase{"", {"http", "", "", "localhost", "80", "/", "", "/"}},
        UrlCase{"http://server?q=1", {"http", "", "", "server?q=1", "80", "/", "", "/"}},
        UrlCase{"a/b?u=http://c/d", {"a/b?u=http", "", "", "c", "80", "/d", "", "/d"}},
        UrlCase{"Https://server/", {"Https", "", "", "server", "443", "/", "", "/"}},
        UrlCase{"gopher://server/", {"gopher", "", "", "server", "80", "/", "", "/"}},
        UrlCase{"http://server/a?b?c", {"http", "", "", "server", "80", "/a", "b?c", "/a?b?c"}},
        UrlCase{"http://server/?", {"http", "", "", "server", "80", "/", "", "/?"}},
        UrlCase{"http://server/a%20b/../c", {"http", "", "", "server", "80", "/a%20b/../c", "",
                                             "/a%20b/../c"}},
        UrlCase{"http://server//x", {"http", "", "", "server", "80", "//x", "", "//x"}},
        UrlCase{"http://server/*", {"http", "", "", "server", "80", "/*", "", "/*"}},
        // User information.
        UrlCase{"http://user:pass@server/x", {"http", "user", "pass", "server", "80", "/x", "", "/x"}},
        UrlCase{"http://user:pa:ss@server:81", {"http", "user", "pa:ss", "server", "81", "/", "", "/"}},
        UrlCase{"http://name@server/", {"http", "name", "", "server", "80", "/", "", "/"}},
        UrlCase{"http://server/a@b", {"http", "", "", "server", "80", "/a@b", "", "/a@b"}},
        UrlCase{"http://a@b@server/x", {"http", "a", "", "b@server", "80", "/x", "", "/x"}},
        UrlCase{"http://:secret@server/", {"http", "", "secret", "server", "80", "/", "", "/"}},
        UrlCase{"http://u:p@[::1]:99/", {"http", "u", "p", "::1", "99", "/", "", "/"}},
        UrlCase{"http://@/x", {"http", "", "", "localhost", "80", "/x", "", "/x"}},
        UrlCase{"u@server?x/y", {"http", "u", "", "server?x", "80", "/y", "", "/y"}}));

}  // namespace
}  // namespace quenlit

// The helpers for security rules: path.clean, url(), ip(), cidr(). Each table
// holds the inputs an agent would try to slip past a rule: dot segments
// above the root, IPv6 zones, IPv4-mapped IPv6, userinfo, odd ports.
#include <gtest/gtest.h>

#include <string>

#include "cel/env.h"
#include "cel/ext_eval_test_util.h"
#include "cel/stdlib/netaddr.h"

namespace tarnwell::cel {
namespace {

struct HelperCase {
  const char* expr;
  const char* want;  // DebugString of the result, or "error:" + message prefix
};

// `p` is bound to p_value, so that calls on it are not folded at planning.
Value EvalHelper(const std::string& expr, int64_t max_cost = 0, const std::string& p_value = "") {
  return test_util::EvalWithExtensions(expr, "p", p_value, max_cost);
}

void RunHelperCases(const std::vector<HelperCase>& cases) {
  for (const HelperCase& c : cases) {
    SCOPED_TRACE(c.expr);
    Value v = EvalHelper(c.expr);
    test_util::ExpectResult(v, c.want);
  }
}

TEST(SecurityHelpersTest, PathCleanIsLexicalLikeGo) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//etc", "/etc"},
      {"/./etc/passwd", "/etc/passwd"},
      {"/sandbox/../etc/passwd", "/etc/passwd"},
      {"/sandbox/a/../../etc", "/etc"},
      {"/../../etc", "/etc"},  // ".." above the root stays at the root
      {"/..", "/"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/./b/", "a/b"},
      {"/sandbox/", "/sandbox"},
      {"/sandbox/.../x", "/sandbox/.../x"},  // "..." is a name
      {"/sandbox/..x", "/sandbox/..x"},
      {"./", "."},
      {"a//b///c", "a/b/c"},
      {"/a/b/..", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(netaddr::CleanPath(c.in), c.want);
  }
  RunHelperCases({
      {"path.clean('/sandbox/../etc/passwd').startsWith('/etc/')", "true"},
      {"path.clean('/sandbox/./a')", "\"/sandbox/a\""},
      {"path.clean(1)", "error:compile: ERROR: <input>:1:11: found no matching overload for 'path.clean'"},
  });
}

TEST(SecurityHelpersTest, IpAddresses) {
  RunHelperCases({
      {"ip('127.0.0.1').isLoopback()", "true"},
      {"ip('::1').isLoopback()", "true"},
      {"ip('127.255.0.9').isLoopback()", "true"},
      {"ip('10.0.0.1').isPrivate()", "true"},
      {"ip('172.16.0.1').isPrivate()", "true"},
      {"ip('172.32.0.1').isPrivate()", "false"},
      {"ip('192.168.1.1').isPrivate()", "true"},
      {"ip('fd00::1').isPrivate()", "true"},
      {"ip('fc00::1').isPrivate()", "true"},
      {"ip('fe00::1').isPrivate()", "false"},
      {"ip('10.0.0.1').isGlobalUnicast()", "true"},  // private is still global unicast, as in Go
      {"ip('8.8.8.8').isGlobalUnicast()", "true"},
      {"ip('255.255.255.255').isGlobalUnicast()", "false"},
      {"ip('0.0.0.0').isUnspecified()", "true"},
      {"ip('::').isUnspecified()", "true"},
      {"ip('169.254.169.254').isLinkLocalUnicast()", "true"},
      {"ip('fe80::1').isLinkLocalUnicast()", "true"},
      {"ip('febf::1').isLinkLocalUnicast()", "true"},
      {"ip('fec0::1').isLinkLocalUnicast()", "false"},
      {"ip('224.0.0.1').isLinkLocalMulticast()", "true"},
      {"ip('ff02::1').isLinkLocalMulticast()", "true"},
      {"ip('1.2.3.4').family()", "4"},
      {"ip('2001:db8::1').family()", "6"},
      {"string(ip('2001:0db8:0000:0000:0000:0000:0000:0001'))", "\"2001:db8::1\""},
      {"string(ip('1:0:0:1:0:0:0:1'))", "\"1:0:0:1::1\""},
      {"string(ip('::ffff:1.2.3.4:0'))", "error:IP Address \"::ffff:1.2.3.4:0\" parse error"},
      {"string(ip('64:ff9b::1.2.3.4'))", "\"64:ff9b::102:304\""},
      {"ip('1.2.3.4') == ip('1.2.3.4')", "true"},
      {"ip('::1') == ip('0:0:0:0:0:0:0:1')", "true"},
      {"ip.isCanonical('2001:db8::1')", "true"},
      {"ip.isCanonical('2001:DB8::1')", "false"},
      {"isIP('1.2.3')", "false"},
      {"type(ip('1.2.3.4')) == type(ip('::1'))", "true"},
      // Refused forms: each would let a blocked address hide.
      {"ip('fe80::1%eth0')", "error:IP address \"fe80::1%eth0\" with zone value is not allowed"},
      {"ip('::ffff:127.0.0.1')", "error:IPv4-mapped IPv6 address \"::ffff:127.0.0.1\" is not allowed"},
      {"ip('0177.0.0.1')",
       "error:IP Address \"0177.0.0.1\" parse error during conversion from string: ParseAddr(\"0177.0.0.1\"): "
       "IPv4 field has octet with leading zero"},
      {"ip('127.1')", "error:IP Address \"127.1\" parse error during conversion from string: ParseAddr(\"127.1\"): "
                      "IPv4 address too short"},
      {"ip('2130706433')", "error:IP Address \"2130706433\" parse error during conversion from string: "
                           "ParseAddr(\"2130706433\"): unable to parse IP"},
      {"ip('256.0.0.1')", "error:IP Address \"256.0.0.1\" parse error during conversion from string: "
                          "ParseAddr(\"256.0.0.1\"): IPv4 field has value >255"},
      {"ip('1::2::3')", "error:IP Address \"1::2::3\" parse error"},
      {"ip('12345::')", "error:IP Address \"12345::\" parse error"},
      {"ip('[::1]')", "error:IP Address \"[::1]\" parse error"},
      {"ip(' 1.2.3.4')", "error:IP Address \" 1.2.3.4\" parse error"},
      {"ip('')", "error:IP Address \"\" parse error"},
  });
}

TEST(SecurityHelpersTest, CidrRanges) {
  RunHelperCases({
      {"cidr('10.0.0.0/8').containsIP(ip('10.255.0.1'))", "true"},
      {"cidr('10.0.0.0/8').containsIP('11.0.0.1')", "false"},
      {"cidr('10.0.0.0/8').containsIP('::ffff:10.0.0.1')", "error:IPv4-mapped IPv6 address"},
      {"cidr('fc00::/7').containsIP('fdff::1')", "true"},
      {"cidr('fc00::/7').containsIP('10.0.0.1')", "false"},  // another family is never inside
      {"cidr('0.0.0.0/0').containsIP('1.2.3.4')", "true"},
      {"cidr('1.2.3.4/32').containsIP('1.2.3.4')", "true"},
      {"cidr('1.2.3.4/32').containsIP('1.2.3.5')", "false"},
      {"cidr('10.0.0.0/8').containsCIDR('10.1.0.0/16')", "true"},
      {"cidr('10.1.0.0/16').containsCIDR('10.0.0.0/8')", "false"},
      {"cidr('10.1.2.3/8').prefixLength()", "8"},
      {"string(cidr('10.1.2.3/8').masked())", "\"10.0.0.0/8\""},
      {"string(cidr('10.1.2.3/8').ip())", "\"10.1.2.3\""},
      {"string(cidr('2001:db8::1/32').masked())", "\"2001:db8::/32\""},
      {"isCIDR('10.0.0.0/33')", "false"},
      {"cidr('10.0.0.0/33')", "error:network address parse error during conversion from string: "
                              "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"cidr('10.0.0.0/08')", "error:network address parse error during conversion from string: "
                              "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"cidr('10.0.0.0')", "error:network address parse error during conversion from string: "
                           "netip.ParsePrefix(\"10.0.0.0\"): no '/'"},
      {"cidr('fe80::1%eth0/64')", "error:network address parse error during conversion from string: "
                                  "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"cidr('::ffff:10.0.0.0/104')", "error:IPv4-mapped IPv6 address \"::ffff:10.0.0.0/104\" is not allowed"},
  });
}

TEST(SecurityHelpersTest, Urls) {
  RunHelperCases({
      {"url('https://example.com/a').getScheme()", "\"https\""},
      {"url('HTTPS://example.com').getScheme()", "\"https\""},
      {"url('https://example.com:8443/a').getHost()", "\"example.com:8443\""},
      {"url('https://example.com:8443/a').getHostname()", "\"example.com\""},
      {"url('https://example.com:8443/a').getPort()", "\"8443\""},
      {"url('https://example.com/a').getPort()", "\"\""},
      {"url('https://[::1]:80/').getHost()", "\"[::1]:80\""},
      {"url('https://[::1]:80/').getHostname()", "\"::1\""},
      {"url('https://[::1]/').getHostname()", "\"::1\""},
      {"url('http://[fe80::1%25eth0]:8080/').getHostname()", "\"fe80::1%eth0\""},
      // The host is what follows the last '@': userinfo cannot pose as one.
      {"url('https://example.com@127.0.0.1/').getHostname()", "\"127.0.0.1\""},
      {"url('https://user:secret@example.com/').getHostname()", "\"example.com\""},
      {"string(url('https://user:secret@example.com/x'))", "\"https://***@example.com/x\""},
      {"url('https://bücher.example/').getHostname()", "\"bücher.example\""},  // IDNA left as given
      {"url('https://xn--bcher-kva.example/').getHostname()", "\"xn--bcher-kva.example\""},
      {"url('https://example.com/a%20b/c').getEscapedPath()", "\"/a%20b/c\""},
      {"url('https://example.com/a b').getEscapedPath()", "\"/a%20b\""},
      {"url('https://example.com/%2e%2e/etc').getEscapedPath()", "\"/%2e%2e/etc\""},
      {"url('https://example.com/?a=1&b=2&a=3').getQuery()", "{\"a\": [\"1\", \"3\"], \"b\": [\"2\"]}"},
      {"url('https://example.com/?q=a+b%21').getQuery()['q'][0]", "\"a b!\""},
      {"url('https://example.com/#frag?x=1').getQuery()", "{}"},
      {"url('/just/a/path').getHost()", "\"\""},
      {"url('/just/a/path').getEscapedPath()", "\"/just/a/path\""},
      {"url('mailto:a@example.com').getHostname()", "\"\""},
      {"isURL('example.com/a')", "false"},
      {"url('example.com/a')", "error:URL parse error during conversion from string: parse \"example.com/a\": "
                               "invalid URI for request"},
      {"url('https://example.com:80a/')", "error:URL parse error during conversion from string: parse "
                                          "\"https://example.com:80a/\": invalid port \":80a\" after host"},
      {"url('https://[::1/')", "error:URL parse error during conversion from string: parse \"https://[::1/\": "
                               "missing ']' in host"},
      {"url('https://exa mple.com/')", "error:URL parse error during conversion from string: parse "
                                       "\"https://exa mple.com/\": invalid character \" \" in host name"},
      {"url('https://example.com/%zz')", "error:URL parse error during conversion from string: parse "
                                         "\"https://example.com/%zz\": invalid URL escape \"%zz\""},
      {"url('https://exa%00mple.com/')", "error:URL parse error during conversion from string: parse "
                                         "\"https://exa%00mple.com/\": invalid URL escape \"%00\""},
      {"url('http://a\\nb/')", "error:URL parse error during conversion from string: parse \"http://a\\nb/\": "
                               "net/url: invalid control character in URL"},
      {"url(':foo')", "error:URL parse error during conversion from string: parse \":foo\": missing protocol scheme"},
      {"url('https://a b@example.com/')", "error:URL parse error during conversion from string: parse "
                                          "\"https://a b@example.com/\": net/url: invalid userinfo"},
      {"url('https://example.com/a') == url('https://example.com/a')", "true"},
  });
}

// Parsing is charged by the size of what it reads, like the string functions.
TEST(SecurityHelpersTest, ParsingIsChargedByInputSize) {
  const std::string long_text = "/" + std::string(100000, 'a');
  for (const char* call : {"path.clean(p)", "isURL(p)", "isIP(p)", "isCIDR(p)", "url(p).getHost()"}) {
    SCOPED_TRACE(call);
    // Ten parses of 100 kB cost about 100,000 units.
    std::string expr = std::string("[1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map(i, ") + call + ").size() == 10";
    Value v = EvalHelper(expr, 50000, long_text);
    ASSERT_TRUE(v.IsError()) << v.DebugString();
    EXPECT_EQ(v.AsString(), "cost limit exceeded");
    EXPECT_EQ(EvalHelper(expr, 0, long_text).DebugString(), "true") << "within the default budget";
  }
}

// Without AddExtensionLibraries the names stay free, as before.
TEST(SecurityHelpersTest, OnlyWhereAdded) {
  Env env;
  Result<Ast> ast = env.Compile("ip('1.2.3.4')");
  ASSERT_FALSE(ast.ok());
  EXPECT_NE(ast.error().Text().find("undeclared reference to 'ip'"), std::string::npos) << ast.error().Text();
}

}  // namespace
}  // namespace tarnwell::cel

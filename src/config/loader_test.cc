/*
 * Runs LoadConfig end to end on real files: a test writes a configuration into a temporary tree,
 * sets environment variables, loads, and compares fields of the result or the text of the error.
 * The fixture supplies the shared state, namely that tree, the environment and the working
 * directory, and its two helpers load afresh on every call, so a file or variable must be in place
 * before the helper runs. Rewriting the same path between calls is how one test covers several
 * inputs. Many expectations spell out complete messages, so a change of wording in decoding, rule
 * loading or validation shows up here.
 */
#include "config/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/testing.h"

namespace tarnwell::config {
namespace {

// Tests append keys of the server "local" (four spaces) or top-level sections.
constexpr char kMinimal[] = R"(
audit:
  path: /var/log/audit.log
downstream_mcp_servers:
  local:
    type: stdio
    command: server-bin
)";

// Each test runs in an empty working directory with an empty home directory
// and without the variables the loader reads.
class LoadConfigTest : public ::testing::Test {
 protected:
  // With an empty config_dir the search looks in "." and then in $HOME/.tarnwell, so both are
  // pointed into the temporary tree. Without this a configuration belonging to the person running
  // the tests could be found and loaded.
  LoadConfigTest() : cwd_(dir_.Mkdir("work")) {
    env_.Set("HOME", dir_.Mkdir("home"));
    // An override applies to a key that is in the file, so a variable left over in the shell would
    // change the results of tests writing that key. The list covers a few names; a test that
    // writes other keys still sees variables named after them unless they are added here.
    for (const char* name : {"OPENAI_API_KEY", "MCP_GATEWAY_SERVER_TYPE", "MCP_GATEWAY_SERVER_LISTEN_ADDR",
                             "MCP_GATEWAY_AUDIT_PATH", "MCP_GATEWAY_DOWNSTREAM_MCP_SERVERS_LOCAL_ARGS"}) {
      env_.Set(name, std::nullopt);
    }
  }

  std::string work() const { return dir_.Path("work"); }
  std::string home() const { return dir_.Path("home"); }

  // A failed load is recorded without ending the test, and an empty Config is returned. Checks
  // after it still run, and looking up a server with at() then throws, so the first reported
  // failure, which carries the loader's error, is the one to read.
  Config mustLoad(std::string_view config_dir = "") {
    auto r = LoadConfig(config_dir);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Config{};
  }
  // If loading succeeds against expectation, the failure is recorded and an empty string returned,
  // so the comparison in the caller fails as well instead of reading an error that does not exist.
  std::string loadError(std::string_view config_dir = "") {
    auto r = LoadConfig(config_dir);
    EXPECT_FALSE(r);
    return r ? "" : r.error().Text();
  }

  // Declaration order matters: members are constructed from top to bottom whatever the initialiser
  // list says, and both the constructor body and cwd_ need directories made by dir_. Destruction
  // runs in reverse, so cwd_ and env_ are gone before the tree they refer to.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::ScopedCwd cwd_;
};

// Files are added from the lowest precedence to the highest and none is removed. Each load
// therefore has all earlier candidates still present, and a changed winner proves that the new
// name is tried before them. Writing them in another order would prove nothing.
TEST_F(LoadConfigTest, SearchOrder) {
  const std::string server = "downstream_mcp_servers: {s: {type: stdio, command: %s}}\naudit: {path: /a}\n";
  // Puts a different command into each candidate file by replacing the two characters of the %s
  // placeholder in a copy of the template. The command that comes back then tells which file was
  // read.
  auto write = [&](const std::string& rel, const std::string& command) {
    std::string text = server;
    text.replace(text.find("%s"), 2, command);
    dir_.Write(rel, text);
  };
  write("home/.tarnwell/gateway-config.yaml", "from-home");
  EXPECT_EQ(mustLoad().downstream_mcp_servers["s"].command, "from-home");

  write("work/gateway-config", "bare-in-cwd");  // the bare name is tried last in a directory,
  EXPECT_EQ(mustLoad().downstream_mcp_servers["s"].command, "bare-in-cwd");  // but before the next one
  write("work/gateway-config.yml", "yml-in-cwd");
  EXPECT_EQ(mustLoad().downstream_mcp_servers["s"].command, "yml-in-cwd");
  write("work/gateway-config.yaml", "yaml-in-cwd");
  EXPECT_EQ(mustLoad().downstream_mcp_servers["s"].command, "yaml-in-cwd");
  // The text has unquoted keys and is not valid JSON, so a successful load also shows that the
  // extension does not choose the parser.
  write("work/gateway-config.json", "json-parsed-as-yaml");
  EXPECT_EQ(mustLoad().downstream_mcp_servers["s"].command, "json-parsed-as-yaml");

  // A directory with the file's name is not a file.
  dir_.Mkdir("other/gateway-config.json");
  // The extension .json is tried before .toml, so a search that checked for mere existence would
  // stop at the directory made above and fail to read it.
  write("other/gateway-config.toml", "toml");
  EXPECT_EQ(mustLoad(dir_.Path("other")).downstream_mcp_servers["s"].command, "toml");

  // With a configuration directory, nothing else is searched.
  dir_.Mkdir("empty");
  EXPECT_EQ(loadError(dir_.Path("empty")),
            "error reading config from path " + dir_.Path("empty") +
                ": Config File \"gateway-config\" Not Found in \"[" + dir_.Path("empty") + "]\"");
}

TEST_F(LoadConfigTest, NotFoundListsAbsoluteDirectoriesOnce) {
  // The part after "from path" repeats config_dir as it was given, which is empty here and leaves
  // a space before the colon. The bracketed list holds the directories actually searched,
  // separated by a space.
  EXPECT_EQ(loadError(), "error reading config from path : Config File \"gateway-config\" Not Found in \"[" +
                             work() + " " + home() + "/.tarnwell]\"");
  // A relative, environment-referencing directory is made absolute first.
  env_.Set("TW_SUB", "sub");
  // Worked through: $TW_SUB becomes sub, x/.. cancels out, and the working directory is put in
  // front, giving work/sub. Neither x nor sub exists, so the path is resolved as text. The first
  // half of the message keeps the unexpanded spelling, which the operator can recognise.
  EXPECT_EQ(loadError("./x/../$TW_SUB"), "error reading config from path ./x/../$TW_SUB: Config File "
                                         "\"gateway-config\" Not Found in \"[" + work() + "/sub]\"");
  // The same directory reached twice is searched once.
  env_.Set("HOME", work());
  // With HOME set to the work directory, $HOME/.tarnwell is work/.tarnwell, and this line makes
  // that the current directory too. Both entries of the search list become the same absolute path
  // and the message shows it once.
  testing::ScopedCwd in_tarnwell(dir_.Mkdir("work/.tarnwell"));
  EXPECT_EQ(loadError(), "error reading config from path : Config File \"gateway-config\" Not Found in \"[" +
                             work() + "/.tarnwell]\"");
}

TEST_F(LoadConfigTest, ReadAndParseErrors) {
  struct Case {
    std::string name;
    std::string text;
    // Compared with the start of the message only, so a case can stop before wording it does not
    // want to fix. The syntax case ends after "line ", leaving the line number and the parser's
    // explanation open.
    std::string want_prefix;
  };
  // The message shows how far loading got: a parse error names config_dir, empty here, while a
  // decoding error names the full path of the file. Decoding collects its problems and sorts them
  // by text, not by position: in the two-problem case the server section comes first in the file,
  // yet 'audit' is listed first because a quote sorts before the c of "cannot". Paths write a
  // server name in brackets, as in downstream_mcp_servers[s], and a suggestion gives just the last
  // key of the path.
  const Case cases[] = {
      {"syntax", "server: [unclosed\n", "error reading config from path : While parsing config: yaml: line "},
      {"top level list", "- a\n- b\n",
       "error reading config from path : While parsing config: yaml: cannot unmarshal a list"},
      {"duplicate key", "audit: {path: /a}\naudit: {path: /b}\n",
       "error reading config from path : While parsing config: yaml: line 2: mapping key \"audit\" already defined"},
      {"bad int",
       "downstream_mcp_servers: {s: {type: stdio, command: c, retry_delay_ms: soon}}\n",
       "error unmarshaling config from " + work() +
           "/gateway-config.yaml: 1 error(s) decoding:\n\n* cannot parse "
           "'downstream_mcp_servers[s].retry_delay_ms' as int: strconv.ParseInt: parsing \"soon\": invalid syntax"},
      {"two problems, sorted",
       "server: {sse: {tls: {enabled: maybe}}}\naudit: [x]\n",
       "error unmarshaling config from " + work() +
           "/gateway-config.yaml: 2 error(s) decoding:\n\n"
           "* 'audit' expected a map, got 'list'\n"
           "* cannot parse 'server.sse.tls.enabled' as bool: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {"quoted float is no int", "downstream_mcp_servers: {s: {startup_timeout_ms: '1.5'}}\n",
       "error unmarshaling config from " + work() + "/gateway-config.yaml: 1 error(s) decoding:\n\n* cannot parse "
       "'downstream_mcp_servers[s].startup_timeout_ms' as int: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      // A misspelt key would leave its section at the defaults: refused,
      // with its line and the key it was probably meant to be.
      {"misspelt section", "audit: {path: /a}\npolicy_validaton:\n  enabled: true\n",
       "error unmarshaling config from " + work() + "/gateway-config.yaml: 1 error(s) decoding:\n\n"
       "* unknown key 'policy_validaton' at line 2; did you mean 'policy_validation'?"},
      {"misspelt nested key", "server:\n  type: http\n  listen_adr: 127.0.0.1:9\n",
       "error unmarshaling config from " + work() + "/gateway-config.yaml: 1 error(s) decoding:\n\n"
       "* unknown key 'server.listen_adr' at line 3; did you mean 'listen_addr'?"},
      {"no near key lists the known ones", "server:\n  colour: blue\n",
       "error unmarshaling config from " + work() + "/gateway-config.yaml: 1 error(s) decoding:\n\n"
       "* unknown key 'server.colour' at line 2; known keys: type, listen_addr, sse"},
      {"in a server, dotted key path", "downstream_mcp_servers:\n  s: {type: stdio, command: c}\n"
       "downstream_mcp_servers.s.comand_args: [x]\n",
       "error unmarshaling config from " + work() + "/gateway-config.yaml: 1 error(s) decoding:\n\n"
       "* unknown key 'downstream_mcp_servers[s].comand_args' at line 3; did you mean 'command_args'?"},
      {"int out of range", "downstream_mcp_servers: {s: {startup_timeout_ms: 99999999999999999999}}\n",
       "error unmarshaling config from " + work() + "/gateway-config.yaml: 1 error(s) decoding:\n\n* cannot parse "
       "'downstream_mcp_servers[s].startup_timeout_ms' as int: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("work/gateway-config.yaml", c.text);
    std::string err = loadError();
    // substr shortens its count to what is there, so a message shorter than the expected prefix
    // compares unequal instead of failing in some other way. The whole message is printed because
    // the comparison shows a cut one.
    EXPECT_EQ(err.substr(0, c.want_prefix.size()), c.want_prefix) << err;
  }
}

// Lower-casing also reaches keys that are really data: the server MyServer is stored as myserver
// and the header X-Api-Key as x-api-key, so code looking them up must use lower case. Keys of
// mappings inside a list, such as Source_Header, are matched in the same way.
TEST_F(LoadConfigTest, KeysAreCaseInsensitiveValuesAreNot) {
  dir_.Write("work/gateway-config.yaml", R"(
SERVER: {Type: sse, Listen_Addr: ':9'}
Downstream_MCP_Servers:
  MyServer:
    TYPE: sse
    URL: http://Example/SSE
    SSE:
      Headers: {X-Api-Key: Secret-Value}
    Auth:
      Pass_Through:
        Enabled: true
        Headers:
          - {Source_Header: Authorization, TARGET_HEADER: X-Token, Format: "Bearer {token}"}
Audit: {Path: /Audit.Log}
)");
  Config cfg = mustLoad();
  EXPECT_EQ(cfg.server.listen_addr, ":9");
  EXPECT_EQ(cfg.audit.path, "/Audit.Log");
  ASSERT_EQ(cfg.downstream_mcp_servers.count("myserver"), 1u);
  const ClientConfig& s = cfg.downstream_mcp_servers.at("myserver");
  // The file gives URL alone; downstream_url is filled from it by the alias step.
  EXPECT_EQ(s.downstream_url, "http://Example/SSE");
  EXPECT_EQ(s.sse.headers, (std::map<std::string, std::string>{{"x-api-key", "Secret-Value"}}));
  ASSERT_EQ(s.auth.pass_through.headers.size(), 1u);
  EXPECT_EQ(s.auth.pass_through.headers[0].source_header, "Authorization");
  EXPECT_EQ(s.auth.pass_through.headers[0].target_header, "X-Token");
}

// A dot in a server name splits it into levels, as in any key: "my.srv"
// is server "my" with a key "srv", which no server has.
TEST_F(LoadConfigTest, DottedServerNameIsRefused) {
  dir_.Write("work/gateway-config.yaml",
             "downstream_mcp_servers:\n  my.srv: {type: stdio, command: c}\naudit: {path: /a}\n");
  std::string err = loadError();
  // The search text stops after the first known key, so adding a key to the server section does
  // not break this test.
  EXPECT_NE(err.find("* unknown key 'downstream_mcp_servers[my].srv' at line 2; known keys: type,"),
            std::string::npos)
      << err;
}

TEST_F(LoadConfigTest, EnvironmentOverridesOnlyKeysInTheFile) {
  struct Case {
    std::string name;
    std::string file_extra;  // appended to kMinimal
    std::string env_name, env_value;
    std::string want_type, want_addr;
  };
  const Case cases[] = {
      {"present key overridden", "server: {type: stdio, listen_addr: ':0'}\n", "MCP_GATEWAY_SERVER_TYPE", "http",
       "http", ":0"},
      {"absent key not taken", "", "MCP_GATEWAY_SERVER_TYPE", "http", "stdio", ""},
      {"empty value ignored", "server: {type: stdio}\n", "MCP_GATEWAY_SERVER_TYPE", "", "stdio", ""},
      {"null in file still a key", "server: {type: sse, listen_addr: }\n", "MCP_GATEWAY_SERVER_LISTEN_ADDR",
       "0.0.0.0:1", "sse", "0.0.0.0:1"},
      {"dotted key path", "server.type: stdio\nserver.listen_addr: ':0'\n", "MCP_GATEWAY_SERVER_TYPE", "sse", "sse",
       ":0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a variable set for one case ends with it and cannot reach
    // the next.
    testing::ScopedEnv env;
    env.Set(c.env_name, c.env_value);
    dir_.Write("work/gateway-config.yaml", std::string(kMinimal) + c.file_extra);
    Config cfg = mustLoad();
    EXPECT_EQ(cfg.server.type, c.want_type);
    EXPECT_EQ(cfg.server.listen_addr, c.want_addr);
  }
}

TEST_F(LoadConfigTest, LenientConversions) {
  // A list counts as one leaf, so a single variable replaces all of it. The string --x,--y is then
  // split at the comma into two arguments, and the file's [replaced] is gone.
  env_.Set("MCP_GATEWAY_DOWNSTREAM_MCP_SERVERS_LOCAL_ARGS", "--x,--y");
  dir_.Write("work/gateway-config.yaml", R"(
server:
  type: sse
  listen_addr: ":0"
  sse: {tls: {enabled: "true", cert_file: c, key_file: k}}
downstream_mcp_servers:
  local:
    type: stdio
    command: c
    args: [replaced]
    startup_timeout_ms: "1500"
    initialization_retries: 0x3
    retry_delay_ms: 2.9
  remote:
    type: http
    url: http://h
    command_args: one,two , three
    capability_discovery_retries: true
    auth: {pass_through: {enabled: 1}}
audit: {path: /a, enabled: "0"}
)");
  auto r = LoadConfig("");
  ASSERT_FALSE(r);  // pass-through without headers; everything else decodes
  const std::string err = r.error().Text();
  // Decoding problems are reported before validation and under another heading, so this report
  // with its single entry shows that the other conversions went through. It also shows that
  // enabled: 1 was read as true, as the complaint concerns an enabled pass-through.
  EXPECT_EQ(err, "invalid configuration: configuration validation failed with 1 error(s):\n"
                 "  1. downstream_mcp_servers[remote]: pass_through enabled but no headers configured for "
                 "http transport\n");

  dir_.Write("work/gateway-config.yaml", R"(
server:
  type: sse
  listen_addr: ":0"
  sse: {tls: {enabled: "true", cert_file: c, key_file: k}}
downstream_mcp_servers:
  local:
    type: stdio
    command: c
    args: [replaced]
    startup_timeout_ms: "1500"
    initialization_retries: 0x3
    retry_delay_ms: 2.9
  remote:
    type: http
    url: http://h
    command_args: one,two , three
    capability_discovery_retries: true
audit: {path: /a, enabled: "0"}
)");
  Config cfg = mustLoad();
  EXPECT_TRUE(cfg.server.sse.tls.enabled);
  EXPECT_FALSE(cfg.audit.enabled);
  const ClientConfig& local = cfg.downstream_mcp_servers.at("local");
  EXPECT_EQ(local.args, (std::vector<std::string>{"--x", "--y"}));
  // Aliases are copied after the environment has been applied, so command_args receives the
  // overriding values and not the ones in the file.
  EXPECT_EQ(local.command_args, local.args);
  EXPECT_EQ(local.startup_timeout_ms, 1500);
  EXPECT_EQ(local.initialization_retries, 3);
  // An unquoted float is cut towards zero, so 2.9 gives 2 and not 3. A quoted one is parsed as an
  // integer string and refused, as the '1.5' case in ReadAndParseErrors shows.
  EXPECT_EQ(local.retry_delay_ms, 2);
  const ClientConfig& remote = cfg.downstream_mcp_servers.at("remote");
  // Splitting happens at commas alone and keeps the blanks: "one,two , three" gives "one", "two "
  // with a trailing space and " three" with a leading one.
  EXPECT_EQ(remote.command_args, (std::vector<std::string>{"one", "two ", " three"}));
  EXPECT_EQ(remote.capability_discovery_retries, 1);
}

// YAML 1.1 boolean words, as files written for YAML 1.1 readers use them.
TEST_F(LoadConfigTest, Yaml11BooleanWords) {
  struct Case {
    std::string word;
    bool want;
  };
  const Case cases[] = {{"yes", true}, {"Yes", true}, {"YES", true}, {"yEs", true}, {"on", true},
                        {"ON", true},  {"y", true},   {"Y", true},   {"no", false}, {"No", false},
                        {"off", false}, {"OFF", false}, {"n", false}, {"N", false}};
  // Places the word in two bool fields at different depths; the retry count is a separate argument
  // so that the numeric baselines below can be taken with the same file.
  auto write = [&](const std::string& word, const std::string& retries) {
    dir_.Write("work/gateway-config.yaml",
               "audit: {path: /a, enabled: " + word + "}\nserver: {sse: {tls: {enabled: " + word +
                   ", cert_file: c, key_file: k}}}\ndownstream_mcp_servers:\n  local: {type: stdio, command: c, "
                   "initialization_retries: " + retries + "}\n");
  };
  // An int field reads the words as 1 and 0 (and 0 then takes its default).
  write("true", "1");
  // The expected counts are measured with plain 1 and 0 instead of written down, so the test holds
  // if the default changes. As things stand a word such as "no" becomes 0, which counts as unset
  // and turns into 5.
  const int64_t retries_one = mustLoad().downstream_mcp_servers.at("local").initialization_retries;
  write("true", "0");
  const int64_t retries_zero = mustLoad().downstream_mcp_servers.at("local").initialization_retries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    write(c.word, c.word);
    Config cfg = mustLoad();
    EXPECT_EQ(cfg.audit.enabled, c.want);
    EXPECT_EQ(cfg.server.sse.tls.enabled, c.want);
    EXPECT_EQ(cfg.downstream_mcp_servers.at("local").initialization_retries, c.want ? retries_one : retries_zero);
  }
  // Quoted, the word is a string, and a bool field refuses it.
  dir_.Write("work/gateway-config.yaml", std::string(kMinimal) + "server: {sse: {tls: {enabled: 'yes'}}}\n");
  // Strings go through a narrower set of spellings than bare words: quoted "true" and "0" are
  // accepted in LenientConversions, while quoted 'yes' is not.
  EXPECT_EQ(loadError(), "error unmarshaling config from " + work() +
                             "/gateway-config.yaml: 1 error(s) decoding:\n\n* cannot parse "
                             "'server.sse.tls.enabled' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax");
}

// Shared settings through merge keys: keys written in a server win. The
// anchor lives under an "x-" key, which the gateway leaves alone.
TEST_F(LoadConfigTest, MergeKeysShareServerSettings) {
  dir_.Write("work/gateway-config.yaml", R"(
audit: {path: /a}
x-defaults: &defaults
  type: http
  url: http://shared
  startup_timeout_ms: 1234
downstream_mcp_servers:
  one:
    <<: *defaults
  two:
    <<: *defaults
    url: http://own
)");
  Config cfg = mustLoad();
  EXPECT_EQ(cfg.downstream_mcp_servers.at("one").type, "http");
  EXPECT_EQ(cfg.downstream_mcp_servers.at("one").url, "http://shared");
  EXPECT_EQ(cfg.downstream_mcp_servers.at("two").url, "http://own");
  // Merging works key by key: server two replaces url and still inherits the timeout. The merged
  // 1234 counts as written, so the default of 30000 does not replace it.
  EXPECT_EQ(cfg.downstream_mcp_servers.at("two").startup_timeout_ms, 1234);
}

TEST_F(LoadConfigTest, DefaultsAndAliases) {
  dir_.Write("work/gateway-config.yaml", R"(
server: {type: sse, listen_addr: "127.0.0.1:0"}
downstream_mcp_servers:
  local: {type: stdio, command: c, args: [a, b], command_args: [kept]}
  remote: {type: http, url: http://u, downstream_url: http://kept, initialization_retries: 7}
  other: {type: sse, url: http://copied}
audit: {path: /a}
)");
  Config cfg = mustLoad();
  const ClientConfig& local = cfg.downstream_mcp_servers.at("local");
  // An alias fills an empty field and leaves a written one alone, so args [a, b] does not displace
  // [kept]. The same rule keeps downstream_url of the remote server below.
  EXPECT_EQ(local.command_args, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(local.startup_timeout_ms, 30000);
  EXPECT_EQ(local.initialization_retries, 5);
  EXPECT_EQ(local.retry_delay_ms, 100);
  EXPECT_EQ(local.capability_discovery_delay_ms, 1000);
  EXPECT_EQ(local.capability_discovery_retries, 3);
  EXPECT_EQ(local.capability_retry_delay_ms, 500);
  const ClientConfig& remote = cfg.downstream_mcp_servers.at("remote");
  EXPECT_EQ(remote.downstream_url, "http://kept");
  EXPECT_EQ(remote.initialization_retries, 7);
  // This default depends on the transport: the stdio server above gets a delay of 1000, this http
  // server gets 0.
  EXPECT_EQ(remote.capability_discovery_delay_ms, 0);
  EXPECT_EQ(cfg.downstream_mcp_servers.at("other").downstream_url, "http://copied");

  // An HTTP front end without a listen address gets the default host, which
  // has no port: refused at load, before any downstream server starts.
  dir_.Write("work/gateway-config.yaml", std::string(kMinimal) + "server: {type: sse}\n");
  EXPECT_EQ(loadError(), "invalid configuration: configuration validation failed with 1 error(s):\n"
                         "  1. server.listen_addr 127.0.0.1: missing port in address 127.0.0.1 (write host:port, "
                         "for example 127.0.0.1:8080)\n");

  // An empty file defaults the server type; with nothing else it fails validation.
  dir_.Write("work/gateway-config.yaml", "");
  EXPECT_EQ(loadError(), "invalid configuration: configuration validation failed with 2 error(s):\n"
                         "  1. at least one downstream MCP server must be configured\n"
                         "  2. audit.path is required\n");

  // -1 is not replaced by the default; validation rejects it.
  dir_.Write("work/gateway-config.yaml", std::string(kMinimal) +
                                             "    initialization_retries: -1\n"
                                             "    capability_discovery_delay_ms: '0'\n");
  // The appended lines are indented by four spaces and so continue the server at the end of
  // kMinimal. The quoted '0' decodes to zero and draws no complaint, which leaves the negative
  // count as the single problem.
  EXPECT_EQ(loadError(), "invalid configuration: configuration validation failed with 1 error(s):\n"
                         "  1. downstream_mcp_servers[local].initialization_retries must be non-negative\n");
}

TEST_F(LoadConfigTest, EnvironmentReferencesAndAPIKey) {
  env_.Set("TW_KEY", "from-reference").Set("TW_DIR", "/logs");
  dir_.Write("work/gateway-config.yaml", std::string(kMinimal) + R"(
    http: {headers: {X-Key: "$TW_KEY"}}
ai_validation: {api_key: "${TW_KEY}"}
logging: {path: "$TW_DIR/app.log", level: "$$"}
)");
  Config cfg = mustLoad();
  EXPECT_EQ(cfg.ai_validation.api_key, "from-reference");
  EXPECT_EQ(cfg.logging.path, "/logs/app.log");
  // A doubled dollar sign is not an escape for a literal one: the value expands to nothing.
  EXPECT_EQ(cfg.logging.level, "");
  EXPECT_EQ(cfg.downstream_mcp_servers.at("local").http.headers.at("x-key"), "from-reference");

  env_.Set("OPENAI_API_KEY", "from-openai-env");
  // OPENAI_API_KEY wins over a key written in the file, even one that came from an environment
  // reference. Set but empty it counts as unset, and the file's key returns.
  EXPECT_EQ(mustLoad().ai_validation.api_key, "from-openai-env");
  env_.Set("OPENAI_API_KEY", "");
  EXPECT_EQ(mustLoad().ai_validation.api_key, "from-reference");
}

// Environment names are the child's, so they keep their case (and their dots)
// wherever they come from, while every key around them is matched in any case.
TEST_F(LoadConfigTest, StdioEnvironmentAndWorkingDirectory) {
  env_.Set("TW_KEY", "from-reference").Set("TW_SUB", "tools");
  dir_.Write("work/gateway-config.yaml", R"(
audit: {path: /a}
x-env: &shared
  Shared_Token: "${TW_KEY}"
Downstream_MCP_Servers:
  Local:
    Type: stdio
    Command: c
    ENV:
      Mixed_Case: "${TW_KEY}"
      MIXED_CASE: upper
      dotted.Name: d
      <<: *shared
    CWD: "sub/$TW_SUB"
  aliased: {type: stdio, command: c, env: *shared, cwd: /abs}
  plain: {type: stdio, command: c}
)");
  Config cfg = mustLoad();
  const ClientConfig& local = cfg.downstream_mcp_servers.at("local");
  // Lower-casing would merge Mixed_Case with MIXED_CASE, and splitting at dots would turn
  // dotted.Name into a nested mapping. Shared_Token keeps its case although its anchor stands
  // under a different top-level key, and references in the values are still expanded.
  EXPECT_EQ(local.env, (std::map<std::string, std::string>{{"Mixed_Case", "from-reference"},
                                                           {"MIXED_CASE", "upper"},
                                                           {"dotted.Name", "d"},
                                                           {"Shared_Token", "from-reference"}}));
  // The reference is expanded and the relative path then made absolute, so "sub/$TW_SUB" ends as
  // sub/tools under the work directory. That directory is not created here, so loading does not
  // require it to exist. An absolute cwd is kept and a missing one stays empty.
  EXPECT_EQ(local.cwd, work() + "/sub/tools");
  const ClientConfig& aliased = cfg.downstream_mcp_servers.at("aliased");
  EXPECT_EQ(aliased.env, (std::map<std::string, std::string>{{"Shared_Token", "from-reference"}}));
  EXPECT_EQ(aliased.cwd, "/abs");
  const ClientConfig& plain = cfg.downstream_mcp_servers.at("plain");
  EXPECT_TRUE(plain.env.empty());
  EXPECT_EQ(plain.cwd, "");
}

TEST_F(LoadConfigTest, RuleSections) {
  dir_.Write("conf/rules/cel.yaml", "rules:\n  - {name: from-file, expression: 'true', action: deny}\n");
  dir_.Write("conf/air.yaml", "rules:\n  - {name: ai-resp, prompt: p}\n");
  // The process runs in work while the configuration lies in conf, and both hold a rules/cel.yaml.
  // Which rule name comes back shows which directory relative paths start from.
  dir_.Write("work/rules/cel.yaml", "rules:\n  - {name: from-cwd}\n");  // must not be used
  dir_.Write("conf/gateway-config.yaml", std::string(kMinimal) + R"(
policy_validation:
  enabled: true
  rules_file: rules/cel.yaml
  rules: [{name: inline}]
response_validation:
  enabled: false
  rules: [{name: kept-inline-when-disabled}]
ai_response_validation: {enabled: true, rules_file: air.yaml}
)");
  Config cfg = mustLoad(dir_.Path("conf"));
  // A count of one means that the file's rules replace the inline ones and are not added to them.
  // The disabled section below keeps its inline rule because no file is loaded for it.
  ASSERT_EQ(cfg.policy_validation.rules.size(), 1u);
  EXPECT_EQ(cfg.policy_validation.rules[0].name, "from-file");
  ASSERT_EQ(cfg.response_validation.rules.size(), 1u);
  EXPECT_EQ(cfg.response_validation.rules[0].name, "kept-inline-when-disabled");
  ASSERT_EQ(cfg.ai_response_validation.rules.size(), 1u);
  EXPECT_EQ(cfg.ai_response_validation.rules[0].name, "ai-resp");
}

TEST_F(LoadConfigTest, InboundAuthSection) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  dir_.Write("conf/gateway-config.yaml", std::string(kMinimal) + R"(
server: {type: http, listen_addr: "127.0.0.1:8080", cors: {allowed_origins: [https://app.example]}}
inbound_auth:
  mode: optional
  api_keys:
    - {name: ci, sha256: ")" + digest + R"(", scopes: [deploy], attributes: {Team: ops}}
  jwt:
    issuer: https://issuer.example
    jwks_file: keys/jwks.json
    algorithms: [ES256]
  resource_metadata: {resource: "https://gw.example/mcp", authorization_servers: [https://issuer.example]}
  listing_rules_file: listing.yaml
  stdio_identity: me
)");
  Config cfg = mustLoad(dir_.Path("conf"));
  const InboundAuthConfig& a = cfg.inbound_auth;
  EXPECT_TRUE(a.present);
  EXPECT_EQ(a.mode, "optional");
  ASSERT_EQ(a.api_keys.size(), 1u);
  EXPECT_EQ(a.api_keys[0].sha256, digest);
  // Attribute names are ordinary keys and are lower-cased, so Team is found as team, unlike the
  // env names of a stdio server.
  EXPECT_EQ(a.api_keys[0].attributes.at("team"), "ops");
  // Neither this file nor the listing rules file is written by the test: loading resolves their
  // paths against the configuration's directory and does not need them to exist.
  EXPECT_EQ(a.jwt.jwks_file, dir_.Path("conf/keys/jwks.json"));
  EXPECT_EQ(a.jwt.leeway_seconds, 60);
  EXPECT_EQ(a.listing_rules_file, dir_.Path("conf/listing.yaml"));
  EXPECT_EQ(cfg.server.cors.allowed_origins, std::vector<std::string>{"https://app.example"});

  // Unknown keys inside the section are refused like any other.
  dir_.Write("conf/gateway-config.yaml", std::string(kMinimal) + "inbound_auth:\n  jwt: {isuer: x}\n");
  EXPECT_THAT(loadError(dir_.Path("conf")), ::testing::HasSubstr("unknown key 'inbound_auth.jwt.isuer'"));
  // Without the section nothing changes.
  dir_.Write("conf/gateway-config.yaml", kMinimal);
  EXPECT_FALSE(mustLoad(dir_.Path("conf")).inbound_auth.present);
}

TEST_F(LoadConfigTest, PinningSection) {
  dir_.Write("conf/gateway-config.yaml", R"(
audit: {path: /var/log/audit.log}
pinning:
  dir: pins
  mode: hide
  require_approved: true
  screening_rules_file: rules/screening.yaml
downstream_mcp_servers:
  local: {type: stdio, command: server-bin, pinning: {mode: deny}}
  other: {type: stdio, command: server-bin}
)");
  Config cfg = mustLoad(dir_.Path("conf"));
  EXPECT_EQ(cfg.pinning.dir, dir_.Path("conf/pins"));
  EXPECT_EQ(cfg.pinning.screening_rules_file, dir_.Path("conf/rules/screening.yaml"));
  EXPECT_TRUE(cfg.pinning.require_approved);
  // A server's own mode takes precedence over that of the section: local says deny and gets it,
  // while other says nothing and inherits hide. With no section and no mode of its own, a server
  // gets off, as checked at the end.
  EXPECT_EQ(cfg.pinning.ModeOf(cfg.downstream_mcp_servers.at("local")), "deny");
  EXPECT_EQ(cfg.pinning.ModeOf(cfg.downstream_mcp_servers.at("other")), "hide");

  // A misspelt key is refused, naming it; without the section pinning is off.
  dir_.Write("conf/gateway-config.yaml", std::string(kMinimal) + "pinning:\n  mdoe: deny\n");
  EXPECT_THAT(loadError(dir_.Path("conf")), ::testing::HasSubstr("unknown key 'pinning.mdoe'"));
  dir_.Write("conf/gateway-config.yaml", kMinimal);
  cfg = mustLoad(dir_.Path("conf"));
  EXPECT_EQ(cfg.pinning.ModeOf(cfg.downstream_mcp_servers.at("local")), "off");
}

TEST_F(LoadConfigTest, RuleSectionErrors) {
  struct Case {
    std::string name;
    std::string sections;
    std::string want;
  };
  const std::string missing = dir_.Path("work/missing.yaml");
  dir_.Write("work/bad.yaml", "rules: 5\n");
  // Sections are loaded in the loader's own order and the first failure ends it:
  // ai_response_validation stands first in the file, yet the error comes from ai_validation.
  // Inline rules do not stand in for rules_file once a section is enabled. A relative rules_file
  // and an absolute one lead to the same path in the message.
  const Case cases[] = {
      {"cel without file", "policy_validation: {enabled: true, rules: [{name: x}]}\n",
       "policy_validation is enabled but rules_file is not specified"},
      {"ai without file", "ai_validation: {enabled: true}\n", "ai_validation is enabled but rules_file is not specified"},
      {"response without file", "response_validation: {enabled: true}\n",
       "response_validation is enabled but rules_file is not specified"},
      {"ai response without file", "ai_response_validation: {enabled: true}\n",
       "ai_response_validation is enabled but rules_file is not specified"},
      {"first failing section wins",
       "ai_response_validation: {enabled: true}\nai_validation: {enabled: true, rules_file: missing.yaml}\n",
       "error loading AI policies from file: error reading AI policies file: open " + missing +
           ": no such file or directory"},
      {"cel file missing", "policy_validation: {enabled: true, rules_file: missing.yaml}\n",
       "error loading CEL policies from file: error reading rules file: open " + missing +
           ": no such file or directory"},
      {"response file bad", "response_validation: {enabled: true, rules_file: bad.yaml}\n",
       "error loading CEL response policies from file: error unmarshaling response rules: yaml: line 1: "
       "cannot unmarshal !!str `5` into a list of rules"},
      {"ai response file missing", "ai_response_validation: {enabled: true, rules_file: " + missing + "}\n",
       "error loading AI response policies from file: error reading AI response policies file: open " +
           missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("work/gateway-config.yaml", std::string(kMinimal) + c.sections);
    EXPECT_EQ(loadError(), c.want);
  }
}

TEST_F(LoadConfigTest, ValidationReportIsWrapped) {
  // An unknown type is a well-formed string and passes decoding, so it is left to validation,
  // which gathers all its problems into one numbered report instead of stopping at the first as
  // the loading of rule files does.
  dir_.Write("work/gateway-config.yaml", "server: {type: tcp}\n");
  // Loading gives a non-stdio type the address 127.0.0.1, so no listen-address problem.
  EXPECT_EQ(loadError(), "invalid configuration: configuration validation failed with 3 error(s):\n"
                         "  1. invalid server type: tcp (valid types: stdio, sse, http)\n"
                         "  2. at least one downstream MCP server must be configured\n"
                         "  3. audit.path is required\n");
}

}  // namespace
}  // namespace tarnwell::config

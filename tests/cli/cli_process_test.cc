// Runs the built tarnwell binary as a child process with a controlled
// environment (temporary HOME and working directory, no inherited variables)
// and checks its exit status and both output streams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "build_info.h"

namespace {

namespace fs = std::filesystem;

// What one child run left behind. The status stays -1 unless the child exited by itself, so a
// crash by signal or a failed fork never looks like the 0 or 1 the tests expect.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string, not an
// error, so a child that never got as far as creating its output files shows up through its
// status.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs program with args in cwd with exactly the given environment.
RunResult runProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env, const std::string& scratch) {
  // The child writes to files rather than pipes, so the parent can simply wait: no pipe can fill
  // up and block the child. Each run truncates the same two files, so runs that share a scratch
  // directory must follow one another.
  const std::string out_path = scratch + "/stdout", err_path = scratch + "/stderr";
  // The strings are owned by argv_s and the pointer list only refers to them, so argv_s must be
  // complete before the first data() is taken; a later insertion could move the strings. The
  // program path itself becomes argv[0], and execve needs the closing null pointer.
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A copy, because execve takes pointers to non-const characters and env is const. As with
  // argv_s, it must stay alive and unchanged until the child has called execve.
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // All strings and pointer lists are built before this point, so the child has nothing left to
  // allocate. The child changes directory before execve, which does not search PATH, so a relative
  // program path would be looked up from cwd; callers should pass absolute paths.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Setup failures end with 126 and a failed execve with 127. The tests expect 0 or 1, so a
    // missing binary or working directory fails them instead of passing for a refusal by the
    // program.
    if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  RunResult r;
  int wstatus = 0;
  // There is no time limit: the call returns only when the child ends. A command that keeps
  // serving, such as a `start` that succeeds, would hold the test here, so the tests run `start`
  // only where it must refuse.
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = readFile(out_path);
  r.err = readFile(err_path);
  return r;
}

// Splits at newlines and drops them. A final newline adds no empty element, so "a\nb\n" gives two
// lines, while a blank line in the middle is kept as an empty string. Empty text gives an empty
// vector, which callers must rule out before using [0] or back().
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Compared byte for byte by the Runs test, on standard output after the description for --help and
// on standard error for a bare call. A new command or flag has to be added here, although the
// completion tests read the command list from the program's own help.
const std::string kRootUsage =
    "Usage:\n"
    "  tarnwell [flags]\n"
    "  tarnwell [command]\n"
    "\n"
    "Available Commands:\n"
    "  audit       Work on audit log files\n"
    "  check       Check the configuration and rule files, and run rule test cases\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  keys        Manage API keys for agents\n"
    "  pins        Review and approve pinned tool definitions\n"
    "  start       Launch the MCP security gateway server\n"
    "  version     Display version information\n"
    "\n"
    "Flags:\n"
    "      --config-path string   Override the config directory (default is ./ or $HOME/.tarnwell)\n"
    "  -h, --help                 help for tarnwell\n"
    "\n"
    "Use \"tarnwell [command] --help\" for more information about a command.\n";

// Built from the same build_info constants that the header offers, so the expected text follows
// the version, commit and date of the current build and needs no edit for a new one.
const std::string kVersionText = std::string("MCP Security Gateway\n") +
                                 "Version:    " + tarnwell::build_info::kVersion + "\n" +
                                 "Commit:     " + tarnwell::build_info::kCommit + "\n" +
                                 "Date:       " + tarnwell::build_info::kDate + "\n";

// A fragment of one JSON log record, used to see which stream the log went to.
// VersionAfterTheLogLineOnStdout also puts it into a regular expression, so it must not contain
// characters that are special there.
const std::string kMetricsLine = "\"msg\":\"Metrics collection disabled: not configured at build time\"";

// A valid configuration; {type} is the front end's transport.
std::string validConfig(const std::string& type) {
  // Port 0 lets the system choose a free port. The text ends with a newline at the top level, so a
  // case can append further sections, as the bad log level case does with its "logging:" line.
  return "server:\n  type: " + type +
         "\n  listen_addr: 127.0.0.1:0\n"
         "downstream_mcp_servers:\n  fs: {type: stdio, command: server-bin}\n"
         "audit: {path: audit.log}\n";
}

// Every run gets a fresh root with an empty home, an empty working directory
// and a directory "conf" for configuration files.
class CliProcessTest : public ::testing::Test {
 protected:
  // Creates the directories each run relies on. "scratch" must exist before runProcess opens its
  // output files there, and "work" before the child changes into it; otherwise the child would end
  // with 126.
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why it gets the data of a mutable
    // string; afterwards tmpl holds the name of the new directory.
    std::string tmpl = (fs::temp_directory_path() / "tarnwell-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolves symbolic links in the temporary directory's path, so the tests build their expected
    // messages from one settled spelling of it.
    root_ = fs::canonical(tmpl).string();
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/work");
    fs::create_directories(root_ + "/conf");
    fs::create_directories(root_ + "/scratch");
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Creates missing parent directories and replaces an existing file. The temporary stream is
  // closed at the end of its statement, so the text is completely written before a child process
  // started next reads it.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }

  // The child sees only HOME and PATH. Its home and working directory are both inside root_, so a
  // configuration lying in the developer's own home cannot influence a result.
  RunResult run(const std::vector<std::string>& args) const {
    return runProcess(TARNWELL_BINARY, args, root_ + "/work",
                      {"HOME=" + root_ + "/home", "PATH=/usr/bin:/bin"}, root_ + "/scratch");
  }

  std::string conf() const { return root_ + "/conf"; }

  std::string root_;
};

// Goes through a table of command lines in one shared root, giving each its own configuration, and
// checks status, standard output and standard error together. The table is built inside the test
// because many rows contain conf(), which is known only after SetUp.
TEST_F(CliProcessTest, Runs) {
  // A non-empty out_has or err_has takes precedence, and the exact text for that stream is then
  // not looked at. With both forms empty the stream itself must be empty, so a row such as
  // "unknown subcommand" also proves that nothing reached standard output.
  struct Case {
    std::string name;
    std::string config;  // written to conf/gateway-config.yaml unless empty
    std::vector<std::string> args;
    int want_status;
    std::string want_out;  // exact unless empty and `out_has` set
    std::string want_err;
    std::string out_has = "";  // substring of stdout's first line instead of an exact stdout
    std::string err_has = "";  // substring of stderr instead of an exact stderr
  };
  const std::string not_found = "Error: failed to load config: error reading config from path " + conf() +
                                ": Config File \"gateway-config\" Not Found in \"[" + conf() + "]\"\n";
  const Case cases[] = {
      {"help without any configuration", "", {"--help"}, 0,
       "Tarnwell is an MCP security gateway: a middleware service that provides enterprise-grade\n"
       "security controls for Model Context Protocol (MCP) communications. It acts as a transparent\n"
       "gateway between MCP clients and servers, enforcing security policies, validating requests\n"
       "and providing comprehensive audit logging of every tool call that passes through it.\n\n" +
           kRootUsage,
       ""},
      {"subcommand help without configuration", "", {"version", "-h", "--config-path", "/nonexistent"}, 0,
       "Display the version, commit hash, and build time of the MCP security gateway.\n\n"
       "Usage:\n  tarnwell version [flags]\n\nFlags:\n  -h, --help   help for version\n\n"
       "Global Flags:\n"
       "      --config-path string   Override the config directory (default is ./ or $HOME/.tarnwell)\n",
       ""},
      {"completion without a shell is help", "", {"completion"}, 0, "", "",
       "Generate the autocompletion script for tarnwell for the specified shell."},
      {"version needs a configuration", "", {"version", "--config-path", "CONF"}, 1, "", not_found},
      {"help runs the pre-run too", "", {"help", "--config-path", "CONF"}, 1, "", not_found},
      {"version, log on stdout first", validConfig("sse"), {"--config-path", "CONF", "version"}, 0, "", "",
       kMetricsLine},
      {"version, stdio front end logs to stderr", validConfig("stdio"), {"version", "--config-path", "CONF"}, 0,
       kVersionText, "", "", kMetricsLine},
      {"root prints usage to stderr", validConfig("http"), {"--config-path=CONF"}, 0, "", kRootUsage,
       kMetricsLine},
      {"help for a command", validConfig("stdio"), {"help", "version", "--config-path", "CONF"}, 0, "", "",
       "Display the version, commit hash, and build time of the MCP security gateway.", kMetricsLine},
      {"invalid configuration", "server: {type: tcp}\n", {"version", "--config-path", "CONF"}, 1, "",
       "Error: failed to load config: invalid configuration: configuration validation failed with 3 error(s):\n"
       "  1. invalid server type: tcp (valid types: stdio, sse, http)\n"
       "  2. at least one downstream MCP server must be configured\n"
       "  3. audit.path is required\n"
       "\n"},
      {"yaml syntax error", "server: [\n", {"version", "--config-path", "CONF"}, 1, "", "",
       "", "Error: failed to load config: error reading config from path " + conf() +
               ": While parsing config: yaml: line "},
      {"bad log level", validConfig("stdio") + "logging: {level: chatty}\n", {"version", "--config-path", "CONF"},
       1, "", "", "", "Error: failed to create logger: "},
      {"unknown subcommand", "", {"bogus"}, 1, "", "Error: unknown command \"bogus\" for \"tarnwell\"\n"},
      {"mistyped subcommand", "", {"versio"}, 1, "",
       "Error: unknown command \"versio\" for \"tarnwell\"\n\nDid you mean this?\n\tversion\n\n"},
      {"unknown flag", validConfig("stdio"), {"version", "--bogus", "--config-path", "CONF"}, 1, "",
       "Error: unknown flag: --bogus\n"},
      {"missing flag value", "", {"version", "--config-path"}, 1, "",
       "Error: flag needs an argument: --config-path\n"},
      {"completion for each shell", validConfig("stdio"), {"completion", "zsh", "--config-path", "CONF"}, 0, "",
       "", "#compdef tarnwell", kMetricsLine},
      {"completion without descriptions", validConfig("stdio"),
       {"completion", "fish", "--no-descriptions", "--config-path", "CONF"}, 0, "", "",
       "# fish completion for tarnwell", kMetricsLine},
      {"completion takes no arguments", validConfig("stdio"), {"completion", "fish", "x", "--config-path", "CONF"},
       1, "", "Error: unknown command \"x\" for \"tarnwell completion fish\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The cases share one directory, so the previous case's file has to go first. Left in place,
    // it would let "unknown subcommand" or "missing flag value" run with a configuration although
    // their rows say there is none.
    fs::remove(conf() + "/gateway-config.yaml", ec);
    if (!c.config.empty()) write("conf/gateway-config.yaml", c.config);
    std::vector<std::string> args = c.args;
    // CONF is replaced only where it is the whole argument or the whole value of the "=" form; any
    // other spelling reaches the program unchanged.
    for (auto& a : args) {
      if (a == "CONF") a = conf();
      if (a == "--config-path=CONF") a = "--config-path=" + conf();
    }
    RunResult r = run(args);
    EXPECT_EQ(r.status, c.want_status);
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, c.want_out);
    } else {
      // When there is no output, the left side becomes npos, so the comparison fails as a normal
      // test failure instead of indexing an empty vector.
      EXPECT_NE(lines(r.out).empty() ? std::string::npos : lines(r.out)[0].find(c.out_has), std::string::npos)
          << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, c.want_err);
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
      // The first and last position agree when "Error: " occurs once, and also when it does not
      // occur, as both are then npos. That second case matters for successful runs whose standard
      // error holds only the log line.
      EXPECT_EQ(r.err.find("Error: "), r.err.rfind("Error: ")) << "at most one error line: " << r.err;
    }
  }
}

// A port in use is an everyday mistake (a second gateway, the demo still
// running): it is said at once, before any downstream server is started
// (and would have to be stopped again), in one line that names the address
// and what to do, without a stack trace.
TEST_F(CliProcessTest, APortInUseFailsBeforeAnyDownstreamServerStarts) {
  // Takes a real port for the length of the test. addr starts zeroed, so bind asks for port 0 and
  // the system picks a free one; the socket stays open until both server types have been tried.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // After bind with port 0 the chosen port is known only to the system; getsockname writes it into
  // addr, in network byte order, hence the ntohs below.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The configured downstream server is a shell command that creates this file before it turns
  // into cat, so the file's absence after the run shows that the command was never launched.
  const std::string marker = root_ + "/scratch/downstream-started";

  for (const std::string type : {"http", "sse"}) {
    SCOPED_TRACE(type);
    write("conf/gateway-config.yaml",
          "server:\n  type: " + type + "\n  listen_addr: " + taken +
              "\ndownstream_mcp_servers:\n  probe:\n    type: stdio\n    command: /bin/sh\n"
              "    args: [\"-c\", \"touch " + marker + "; exec cat\"]\n"
              "audit: {path: audit.log}\n");
    // This returns only because the gateway refuses to start; if it could listen, runProcess would
    // keep waiting for it.
    RunResult r = run({"start", "--config-path", conf()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: failed to start gateway: cannot listen on " + taken +
                         " (server.listen_addr): the address is already in use by another program (another "
                         "tarnwell?); stop it or set server.listen_addr to a free address\n");
    EXPECT_FALSE(fs::exists(marker)) << "a downstream server was started";
    EXPECT_EQ(r.out.find("stacktrace"), std::string::npos) << r.out;
  }
  ::close(holder);
}

// With the sse front end the log goes to standard output ahead of the command's own text: one log
// record and the four lines of kVersionText make the five lines expected here.
TEST_F(CliProcessTest, VersionAfterTheLogLineOnStdout) {
  write("conf/gateway-config.yaml", validConfig("sse"));
  RunResult r = run({"version", "--config-path", conf()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 5u) << r.out;
  EXPECT_TRUE(std::regex_search(out[0], std::regex("^\\{\"level\":\"info\",.*" + kMetricsLine))) << out[0];
  // Cuts off the first line with its newline and compares the rest exactly, so a second log record
  // or a changed line ending would be noticed. The line count checked above guarantees that a
  // newline is found.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), kVersionText);
  EXPECT_EQ(r.err, "");
}

// Runs without --config-path, so the program has to find the file itself: first only the home
// directory has one, then the working directory has one as well.
TEST_F(CliProcessTest, ConfigurationSearchWithoutFlag) {
  write("home/.tarnwell/gateway-config.yaml", validConfig("stdio"));
  RunResult from_home = run({"version"});
  EXPECT_EQ(from_home.status, 0) << from_home.err;
  EXPECT_EQ(from_home.out, kVersionText);

  // The working directory's file wins over the home directory's.
  write("work/gateway-config.yaml", "server: {type: tcp}\n");
  RunResult from_cwd = run({"version"});
  EXPECT_EQ(from_cwd.status, 1);
  EXPECT_NE(from_cwd.err.find("invalid server type: tcp"), std::string::npos) << from_cwd.err;
}

// No configuration is needed (none exists here); the printed digest is the
// key's, so the entry admits exactly the printed key.
TEST_F(CliProcessTest, KeysNewPrintsAKeyAndItsDigest) {
  RunResult r = run({"keys", "new", "ci-runner"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string key, digest;
  // Picks both values out of the printed text. rfind with position 0 is a prefix test; "key: " has
  // 5 characters, and the quoted digest label has 16, after which the 64 hex digits of a 32-byte
  // SHA-256 follow.
  for (const std::string& line : lines(r.out)) {
    if (line.rfind("key: ", 0) == 0) key = line.substr(5);
    if (auto at = line.find("sha256: \"sha256:"); at != std::string::npos) digest = line.substr(at + 16, 64);
  }
  // The prefix takes 3 characters and 32 random bytes need 43 in base64url without padding (256 /
  // 6, rounded up), together 46. The assertion also stops the test if no key line was found.
  ASSERT_EQ(key.size(), 46u) << r.out;  // "tw_" and 256 bits in base64url
  EXPECT_NE(r.out.find("  - name: ci-runner\n"), std::string::npos) << r.out;
  unsigned char md[32];
  // The digest covers the key exactly as printed, prefix included, not the bytes it encodes.
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), md);
  std::string hex;
  // Each byte gives its high four bits first and then its low four, so 0xa7 becomes "a7". The
  // comma keeps both appends in the loop's single statement.
  for (unsigned char c : md) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  EXPECT_EQ(digest, hex);
  // The same name again must give different output, which shows that the key is not derived from
  // the name.
  EXPECT_NE(run({"keys", "new", "ci-runner"}).out, r.out);
  // The refused calls cover a missing name, a name with a space and one argument too many.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"keys", "new"}, {"keys", "new", "a b"},
                                                               {"keys", "new", "a", "b"}}) {
    RunResult refused = run(bad);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("Error: ", 0), 0u) << refused.err;
  }
}

// `audit verify` needs no configuration; what it prints and how it ends for
// files it cannot judge as a chain (the chain's own faults are tested with
// the gateway's audit files in the interop suite).
TEST_F(CliProcessTest, AuditVerifyOutcomes) {
  const std::string genesis(64, '0');
  // The raw literal ends right after the quote that opens the hash value; genesis fills the value
  // and the last piece closes the quote and the object. The record with this previous hash and seq
  // 1 is accepted below as a whole chain of one.
  const std::string first = R"({"msg":"a","seq":1,"prev_sha256":")" + genesis + "\"}";
  write("work/empty.log", "");
  write("work/unchained.log", "{\"msg\":\"a\"}\n{\"msg\":\"b\"}\n");
  write("work/one.log", first + "\n");
  write("work/cut.log", first + "\n{\"msg\":\"b\",\"seq\":2");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // part of standard output
    std::string err;  // part of standard error
  };
  const std::vector<Case> cases = {
      {{"audit", "verify", "one.log"}, 0, "chain intact: 1 records\nlast record: seq 1, sha256 ", ""},
      {{"audit", "verify", "empty.log"}, 0, "chain intact: 0 records\n", ""},
      {{"audit", "verify", "unchained.log"}, 1, "", "Error: no chained record in the files given (2 record(s) without seq): is audit.chain on?"},
      {{"audit", "verify", "cut.log"}, 1, "", "Error: audit chain broken at cut.log:2: the last line is incomplete"},
      {{"audit", "verify", "missing.log"}, 1, "", "Error: open missing.log: no such file or directory"},
      {{"audit", "verify"}, 1, "", "Error: audit verify takes the audit files to check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Searching for an empty string succeeds at position 0, so an empty out or err in the table
    // means that the stream is not checked, unlike in the Runs test, where it means that the
    // stream must be empty.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// The version command loads and validates the configuration before it prints, so this run checks
// the shipped example file. The exact match also shows that the example sends no log line to
// standard output.
TEST_F(CliProcessTest, ExampleConfigurationLoads) {
  RunResult r = run({"version", "--config-path", TARNWELL_EXAMPLES_DIR});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kVersionText);
}

// `check` runs the demo's rules against the demo's own cases: every case
// passes, nothing is started (the demo server would leave a marker) and no
// audit log is created; the JSON report says the same.
class CheckCommandTest : public CliProcessTest {
 protected:
  // The demo configuration's variables, its server a script that marks its
  // start.
  std::vector<std::string> demoEnv() const {
    // runProcess passes on nothing from the test's own environment, so HOME and PATH have to be
    // repeated beside the demo's variables. The two listening addresses use port 0, so no fixed
    // port is needed.
    return {"HOME=" + root_ + "/home", "PATH=/usr/bin:/bin", "TARNWELL_DEMO_SERVER=" + root_ + "/bin/server.sh",
            "TARNWELL_DEMO_LISTEN=127.0.0.1:0", "TARNWELL_DEMO_AUDIT=" + auditPath(),
            "TARNWELL_DEMO_PINS=" + pinsPath(), "TARNWELL_DEMO_METRICS=127.0.0.1:0"};
  }
  // The fixture creates none of the audit log, the pins or the marker, so finding one of them
  // after a run means that the run made it.
  std::string auditPath() const { return root_ + "/scratch/audit.log"; }
  std::string pinsPath() const { return root_ + "/scratch/pins"; }
  std::string markerPath() const { return root_ + "/scratch/server-started"; }
  // Calls runProcess directly rather than run(), because the demo configuration needs demoEnv().
  // The given arguments follow the fixed --config-path.
  RunResult check(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"check", "--config-path", std::string(TARNWELL_EXAMPLES_DIR) + "/demo"};
    all.insert(all.end(), args.begin(), args.end());
    return runProcess(TARNWELL_BINARY, all, root_ + "/work", demoEnv(), root_ + "/scratch");
  }
  // The base SetUp must come first: it sets root_, on which write() and markerPath() depend. The
  // execute permission is then set explicitly, since a file written through ofstream does not get
  // it.
  void SetUp() override {
    CliProcessTest::SetUp();
    write("bin/server.sh", "#!/bin/sh\ntouch " + markerPath() + "\nexec cat\n");
    fs::permissions(root_ + "/bin/server.sh", fs::perms::owner_all);
  }
};

TEST_F(CheckCommandTest, TheDemoCasesPassWithoutStartingAnything) {
  const std::string cases = std::string(TARNWELL_EXAMPLES_DIR) + "/demo/rules-cases.yaml";
  RunResult r = check({"--cases", cases});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> out = lines(r.out);
  ASSERT_GE(out.size(), 3u) << r.out;
  // The number of demo cases is fixed here, in the count of PASS lines and in the JSON summary
  // below, so adding a case to rules-cases.yaml means changing all three.
  EXPECT_EQ(out.back(), "7 cases: 7 passed, 0 failed");
  size_t passed = 0;
  for (const std::string& line : out) {
    EXPECT_NE(line.rfind("FAIL", 0), 0u) << line;
    // The comparison counts as 1 or 0, so passed is the number of lines that begin with "PASS  ".
    passed += line.rfind("PASS  ", 0) == 0;
  }
  EXPECT_EQ(passed, 7u) << r.out;
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;

  RunResult json = check({"--cases", cases, "--format", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // object. Stray log lines on standard output therefore fail the assertion below with the output
  // shown instead of throwing.
  auto report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << "standard output is the report alone: " << json.out;
  EXPECT_EQ(report["summary"], nlohmann::json({{"total", 7}, {"passed", 7}, {"failed", 0}}));
  EXPECT_EQ(report["cases"][0]["denied_by"], nlohmann::json::array({"no-destructive-tools"}));

  RunResult plain = check({});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "configuration OK: 2 CEL request rules, 0 AI request rules, 2 CEL response rules, 0 AI response rules "
            "(0 in shadow mode), 0 listing rules, 0 screening rules; no cases run (--cases FILE runs rule test "
            "cases)\n");

  // Checked after all three runs, so it covers the text report, the JSON report and the call
  // without cases alike.
  EXPECT_FALSE(fs::exists(markerPath())) << "check started the downstream server";
  EXPECT_FALSE(fs::exists(auditPath())) << "check created the audit log";
  EXPECT_FALSE(fs::exists(pinsPath())) << "check created the pin directory";
}

// Cases whose expectations the rules do not meet fail, each named, with what
// was expected and what happened; the run ends with status 1.
TEST_F(CheckCommandTest, FailingCasesAreReportedAndExitWithStatusOne) {
  write("work/cases.yaml", R"(cases:
  - name: crash is allowed
    tool: demo__crash
    expect: {verdict: allow}
  - name: a sandbox path is allowed
    tool: demo__echo
    arguments: {path: /tmp/tarnwell-demo/a}
    expect: {verdict: allow}
  - name: passwd is denied by the wrong rule
    tool: demo__echo
    arguments: {path: /etc/passwd}
    expect: {verdict: deny, denied_by: [no-destructive-tools]}
  - name: a card number stays
    tool: demo__echo
    result: "card 4111 1111 1111 1111"
    expect: {verdict: allow, redacted_text: "card 4111 1111 1111 1111"}
  - name: a private key is redacted
    tool: demo__echo
    result: "PRIVATE KEY 1234"
    expect: {verdict: allow, redacted_text: "PRIVATE KEY 1234"}
)");
  // The file is named relative to the working directory, which for the child is root_ + "/work",
  // where write() has just put it.
  RunResult r = check({"--cases", "cases.yaml"});
  EXPECT_EQ(r.status, 1);
  // Compared as a whole, so it fixes the layout too: a difference shows only the fields that
  // differ, "-" for expected and "+" for actual, and a passing case may carry a note.
  EXPECT_EQ(r.out,
            "FAIL  crash is allowed  (line 2)\n"
            "      --- expected\n"
            "      +++ actual\n"
            "      - verdict: allow\n"
            "      + verdict: deny\n"
            "      message: Request denied by policy 'no-destructive-tools': Destructive tools are not allowed.\n"
            "PASS  a sandbox path is allowed\n"
            "      note: response rules not run: the case gives no result\n"
            "FAIL  passwd is denied by the wrong rule  (line 9)\n"
            "      --- expected\n"
            "      +++ actual\n"
            "      - denied_by: [no-destructive-tools]\n"
            "      + denied_by: [writes-stay-in-sandbox]\n"
            "      message: Request denied by policy 'writes-stay-in-sandbox': Paths outside /tmp/tarnwell-demo/ "
            "are not allowed.\n"
            "FAIL  a card number stays  (line 13)\n"
            "      --- expected\n"
            "      +++ actual\n"
            "      - redacted_text: \"card 4111 1111 1111 1111\"\n"
            "      + redacted_text: \"card [REDACTED]\"\n"
            "FAIL  a private key is redacted  (line 17)\n"
            "      --- expected\n"
            "      +++ actual\n"
            "      - verdict: allow\n"
            "      + verdict: deny\n"
            "      - redacted_text: \"PRIVATE KEY 1234\"\n"
            "      + redacted_text: (none: the call is denied)\n"
            "      message: response denied by policy: The result contained a private key.\n"
            "\n"
            "5 cases: 1 passed, 4 failed\n");
  // Only the last line is compared, because log records may precede the error on standard error.
  EXPECT_EQ(lines(r.err).back(), "Error: 4 of 5 cases failed");

  RunResult json = check({"--cases", "cases.yaml", "--format=json"});
  EXPECT_EQ(json.status, 1);
  auto report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << json.out;
  std::vector<std::string> failed;
  for (const auto& c : report["cases"]) {
    if (!c["passed"].get<bool>()) failed.push_back(c["name"]);
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"crash is allowed", "passwd is denied by the wrong rule",
                                              "a card number stays", "a private key is redacted"}));
  // Index 3 is the fourth case, "a card number stays". The nested braces make an array with one
  // object of three members, so a second reported difference would fail the comparison.
  EXPECT_EQ(report["cases"][3]["differences"],
            nlohmann::json::array({{{"field", "redacted_text"},
                                    {"expected", "card 4111 1111 1111 1111"},
                                    {"actual", "card [REDACTED]"}}}));
  EXPECT_EQ(report["summary"]["failed"], 4);
  EXPECT_EQ(lines(json.err).back(), "Error: 4 of 5 cases failed");
}

// A configuration whose rules keep `start` from starting makes `check` fail
// with the very same error and status, and check creates no audit log.
TEST_F(CliProcessTest, CheckAndStartRefuseBrokenRulesAlike) {
  // Apart from the rules this configuration is usable, with a free port and a command that exists,
  // so the appended section is what stops `start`. It ends with a newline so that the section can
  // follow directly.
  const std::string base = "server: {type: http, listen_addr: '127.0.0.1:0'}\n"
                           "downstream_mcp_servers:\n  fs: {type: stdio, command: /bin/cat}\n"
                           "audit: {path: audit.log}\n";
  struct Case {
    std::string name;
    std::string config;  // appended to base
    std::string rules;   // written to conf/rules.yaml
  };
  const Case cases[] = {
      {"invalid action", "policy_validation: {enabled: true, rules_file: rules.yaml}\n",
       "rules:\n- {name: a, expression: 'true', action: block}\n"},
      {"expression that does not compile", "response_validation: {enabled: true, rules_file: rules.yaml}\n",
       "rules:\n- {name: a, expression: 'response.(', action: deny}\n"},
      {"invalid mode", "response_validation: {enabled: true, rules_file: rules.yaml}\n",
       "rules:\n- {name: a, expression: 'true', action: deny, mode: dryrun}\n"},
      {"missing rules file", "policy_validation: {enabled: true, rules_file: none.yaml}\n", ""},
      {"shadow screening rule", "pinning: {screening_rules_file: rules.yaml}\n",
       "rules:\n- {name: s, expression: 'false', action: hide, mode: shadow}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("conf/gateway-config.yaml", base + c.config);
    // Written for each case so that no rules carry over from the one before. The "missing rules
    // file" case names none.yaml, which is never written, so the empty file written here plays no
    // part in it.
    write("conf/rules.yaml", c.rules);
    RunResult checked = run({"check", "--config-path", conf()});
    // Has to be checked before `start` runs, since `start` may create the log itself. The removal
    // at the end of the loop gives the next case the same clean beginning.
    EXPECT_FALSE(fs::exists(root_ + "/work/audit.log")) << "check created the audit log";
    RunResult started = run({"start", "--config-path", conf()});
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(started.status, 1);
    // Log records (on standard error for check) come before the error,
    // which may take several lines (a CEL syntax error shows the spot).
    auto errorOf = [](const std::string& err) {
      // Looks for "Error: " at the start of the text or right after a newline and returns
      // everything from there to the end, so a mention inside a log record is passed over. For
      // "log\nError: x\n" it returns "Error: x\n"; with no such line it returns an empty string.
      const size_t at = err.rfind("Error: ", 0) == 0 ? 0 : err.find("\nError: ");
      return at == std::string::npos ? std::string() : err.substr(at == 0 ? 0 : at + 1);
    };
    // Comes before the comparison because two runs without an error line would both give an empty
    // string and count as equal.
    EXPECT_NE(errorOf(checked.err), "") << checked.err;
    EXPECT_EQ(errorOf(checked.err), errorOf(started.err));
    EXPECT_EQ(checked.out, "");
    std::error_code ec;
    fs::remove(root_ + "/work/audit.log", ec);
  }
}

// A cases file that cannot be run as written stops the check, naming the
// file and what is wrong, before any case runs.
TEST_F(CheckCommandTest, CasesFileErrors) {
  struct Case {
    std::string name;
    std::string text;
    std::string want_err;  // "<path>" stands for the file
  };
  const Case cases[] = {
      {"misspelt key", "cases:\n  - name: a\n    tool: demo__crash\n    expects: {verdict: deny}\n",
       "Error: error unmarshaling cases file <path>: yaml: line 4: unknown key 'expects' in a case; did you mean "
       "'expect'?\n"},
      {"answer for an AI rule that is not loaded",
       "cases:\n  - name: a\n    tool: demo__crash\n    ai: {judge: deny}\n    expect: {verdict: deny}\n",
       "Error: error in cases file <path>: case 'a': ai answers 'judge', which is no AI rule of an enabled "
       "section\n"},
      {"caller without inbound_auth",
       "cases:\n  - name: a\n    tool: demo__crash\n    caller: {name: bot}\n    expect: {verdict: deny}\n",
       "Error: error in cases file <path>: case 'a' gives a caller, but the configuration has no inbound_auth "
       "section: no call would carry one\n"},
  };
  const std::string path = root_ + "/work/cases.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("work/cases.yaml", c.text);
    RunResult r = check({"--cases", path});
    EXPECT_EQ(r.status, 1);
    // Puts the real path in place of the 6 characters of "<path>". Each row must contain the
    // placeholder, as replace throws when find returns npos.
    std::string want = c.want_err;
    want.replace(want.find("<path>"), 6, path);
    ASSERT_FALSE(lines(r.err).empty());
    // lines() removed the newline that the expected text ends with, so it is added back. Only the
    // last line counts, so each expected error must fit on one line.
    EXPECT_EQ(lines(r.err).back() + "\n", want) << r.err;
    EXPECT_EQ(r.out, "");
  }
  RunResult missing = check({"--cases", root_ + "/work/none.yaml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(lines(missing.err).back(),
            "Error: error reading cases file: open " + root_ + "/work/none.yaml: no such file or directory");
  RunResult format = check({"--format", "xml"});
  EXPECT_EQ(format.status, 1);
  EXPECT_EQ(lines(format.err).back(), "Error: invalid --format xml (valid values: text, json)");
}

// The root's subcommands in the order a shell lists them (sorted), read from
// the program's own help so that commands added later need no edit here.
std::string rootCommandWords(const RunResult& help) {
  // Reads the block between "Available Commands:" and the next blank line and keeps the first word
  // of each line; extraction with >> skips the indentation. "  keys        Manage API keys for
  // agents" gives "keys".
  std::vector<std::string> names;
  bool in_list = false;
  for (const std::string& line : lines(help.out)) {
    if (line == "Available Commands:") {
      in_list = true;
    } else if (in_list && line.empty()) {
      break;
    } else if (in_list) {
      std::stringstream ss(line);
      std::string name;
      ss >> name;
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Replaces every "ROOT" in text with the root's subcommands.
std::string withRoot(std::string text, const std::string& root_words) {
  // Searches from the beginning after each replacement, so root_words must not itself contain
  // "ROOT" or the loop would not end. Text without the placeholder comes back unchanged.
  for (size_t at; (at = text.find("ROOT")) != std::string::npos;) text.replace(at, 4, root_words);
  return text;
}

// The bash script is sourced into a real bash and asked for completions. With
// '=' in COMP_WORDBREAKS (bash's default) "--config-path=x" arrives as the
// three words "--config-path", "=", "x"; without it, as one word.
TEST_F(CliProcessTest, BashCompletionCompletes) {
  write("conf/gateway-config.yaml", validConfig("stdio"));
  RunResult script = run({"completion", "bash", "--config-path", conf()});
  ASSERT_EQ(script.status, 0) << script.err;
  write("scratch/completion.bash", script.out);
  const std::string root_words = rootCommandWords(run({"--help"}));
  // Guards the "ROOT" cases: if the help text were not understood, the word list would be empty
  // and those cases would expect no candidates. The two names are neighbours in the sorted list,
  // so a command sorting between them needs a change here.
  ASSERT_NE(root_words.find("completion help"), std::string::npos) << root_words;
  // The only directory in the child's working directory, so a completed path has exactly one
  // possible answer, even when nothing has been typed after "=".
  fs::create_directories(root_ + "/work/dir-one");
  struct Case {
    std::string words;  // bash array elements; the last is the word being completed
    std::string want;   // "ROOT" stands for the root's subcommands
  };
  const Case cases[] = {
      {"tarnwell ''", "ROOT"},
      {"tarnwell ve", "version"},
      {"tarnwell completion ''", "bash fish powershell zsh"},
      {"tarnwell --config-path /x comp", "completion"},
      {"tarnwell version --", "--help --config-path"},
      {"tarnwell completion zsh --", "--help --no-descriptions --config-path"},
      {"tarnwell help ''", "ROOT"},
      {"tarnwell help completion ''", "bash fish powershell zsh"},
      {"tarnwell help completion z", "zsh"},
      {"tarnwell help completion bash ''", ""},
      {"tarnwell --config-path dir-", "dir-one"},
      {"tarnwell version ''", ""},
      // The "=" form, split by bash into three words.
      {"tarnwell --config-path = /x ''", "ROOT"},
      {"tarnwell --config-path = /x help completion f", "fish"},
      {"tarnwell --config-path = dir-", "dir-one"},
      {"tarnwell --config-path =", "dir-one"},
      // The "=" form as one word.
      {"tarnwell --config-path=/x ''", "ROOT"},
      {"tarnwell --config-path=dir-", "--config-path=dir-one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // Sets by hand what bash sets before it calls a completion function: the words and the index
    // of the one being completed. Bash arrays start at 0, so "tarnwell ve" has 2 words and index
    // 1. The function's answer in COMPREPLY is then printed on one line, separated by spaces.
    const std::string program = "source " + root_ + "/scratch/completion.bash; COMP_WORDS=(" + c.words +
                                "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); __tarnwell_complete; "
                                "echo \"${COMPREPLY[*]}\"";
    RunResult r = runProcess("/bin/bash", {"--norc", "-c", program}, root_ + "/work",
                             {"HOME=" + root_ + "/home", "PATH=/usr/bin:/bin"}, root_ + "/scratch");
    EXPECT_EQ(r.status, 0) << r.err;
    // echo ends its line even when there are no candidates, so an empty want still expects a
    // single newline.
    EXPECT_EQ(r.out, withRoot(c.want, root_words) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// --no-descriptions leaves the descriptions out of the scripts that show them
// and changes nothing else about which words are offered.
TEST_F(CliProcessTest, CompletionWithoutDescriptions) {
  write("conf/gateway-config.yaml", validConfig("stdio"));
  // The text shown beside the version command in the help serves as the probe for descriptions in
  // the generated scripts.
  const std::string description = "Display version information";
  struct Case {
    std::string shell;
    bool shows_descriptions;
  };
  // The bash script shows no descriptions to begin with, so there the flag must change nothing and
  // both outputs must be identical.
  const Case cases[] = {{"bash", false}, {"zsh", true}, {"fish", true}, {"powershell", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    RunResult with = run({"completion", c.shell, "--config-path", conf()});
    RunResult without = run({"completion", c.shell, "--no-descriptions", "--config-path", conf()});
    ASSERT_EQ(with.status, 0) << with.err;
    ASSERT_EQ(without.status, 0) << without.err;
    EXPECT_EQ(without.out.find(description), std::string::npos);
    // The description also contains the word "version", but the line above has ruled it out, so a
    // match here comes from elsewhere in the script.
    EXPECT_NE(without.out.find("version"), std::string::npos);
    if (c.shows_descriptions) {
      EXPECT_NE(with.out.find(description), std::string::npos);
    } else {
      EXPECT_EQ(with.out, without.out);
    }
  }
}

// Runs a shell script text in a shell that reads no start-up files.
class ShellCompletionTest : public CliProcessTest {
 protected:
  // Prepares what the shell tests share: a valid configuration for generating scripts, a directory
  // to complete, and the command words for "ROOT". Reading the help needs no configuration.
  void SetUp() override {
    CliProcessTest::SetUp();
    write("conf/gateway-config.yaml", validConfig("stdio"));
    fs::create_directories(root_ + "/work/dir-one");
    root_words_ = rootCommandWords(run({"--help"}));
  }

  // The script for shell, saved in scratch; returns its path.
  std::string script(const std::string& shell, bool descriptions = true) {
    std::vector<std::string> args = {"completion", shell, "--config-path", conf()};
    if (!descriptions) args.push_back("--no-descriptions");
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The two variants get different names, such as completion.fish and completion-bare.fish, so
    // that a test can hold both at once.
    const std::string name = std::string(descriptions ? "completion." : "completion-bare.") + shell;
    write("scratch/" + name, r.out);
    return root_ + "/scratch/" + name;
  }

  RunResult shell(const std::string& program, const std::vector<std::string>& args) const {
    return runProcess(program, args, root_ + "/work", {"HOME=" + root_ + "/home", "PATH=/usr/bin:/bin"},
                      root_ + "/scratch");
  }

  std::string root_words_;
};

// zsh's completion system needs an interactive line editor; the helpers the
// script calls (_describe, _path_files, compset, compdef) are replaced with
// ones that print what they were given, and the script's own function runs in
// a real zsh on the words of each case.
TEST_F(ShellCompletionTest, Zsh) {
  if (!fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  const std::string path = script("zsh");
  // The compset stub cuts PREFIX after its first "=", so "--config-path=dir-" becomes "dir-". The
  // _describe stub reads the array named by its last argument, drops each item's text from the
  // first colon on, keeps the names that begin with PREFIX, and prints them sorted with spaces
  // between.
  const std::string stubs =
      "compdef() { :; }\n"
      "compset() { [[ $1 == -P ]] && PREFIX=${PREFIX#*=}; }\n"
      "_path_files() { print -r -- \"dirs:$PREFIX\"; }\n"
      "_describe() {\n"
      "  local -a items names\n"
      "  items=(\"${(@P)${@[-1]}}\")\n"
      "  names=(${items%%:*})\n"
      "  names=(${(M)names:#${PREFIX}*})\n"
      "  print -r -- \"${(oj: :)names}\"\n"
      "}\n";
  struct Case {
    std::string words;  // zsh array elements; the last is the word being completed
    std::string want;
  };
  const Case cases[] = {
      {"tarnwell ''", "ROOT"},
      {"tarnwell ve", "version"},
      {"tarnwell completion ''", "bash fish powershell zsh"},
      {"tarnwell help completion ''", "bash fish powershell zsh"},
      {"tarnwell help completion bash ''", ""},
      {"tarnwell --config-path /x comp", "completion"},
      {"tarnwell --config-path=/x help ''", "ROOT"},
      {"tarnwell completion fish --n", "--no-descriptions"},
      {"tarnwell --config-path dir-", "dirs:dir-"},
      {"tarnwell --config-path=dir-", "dirs:dir-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // The stubs come first so that they exist when the script is sourced. Arrays in zsh start at
    // 1, so the number of words is already the index of the last one, where the bash test has to
    // subtract 1.
    const std::string program = stubs + "source " + path + "\nwords=(" + c.words +
                                ")\nCURRENT=${#words}\nPREFIX=${words[CURRENT]}\n_tarnwell\n";
    RunResult r = shell("/usr/bin/zsh", {"-f", "-c", program});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, withRoot(c.want, root_words_) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// fish answers "complete -C <line>" with the candidates for the end of the
// line, one per line, a tab before each description.
TEST_F(ShellCompletionTest, Fish) {
  if (!fs::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  const std::string with = script("fish");
  const std::string without = script("fish", false);
  struct Case {
    std::string line;
    std::string want;  // candidate words, sorted, space-separated
  };
  const Case cases[] = {
      {"tarnwell ", "ROOT"},
      {"tarnwell ve", "version"},
      {"tarnwell completion ", "bash fish powershell zsh"},
      {"tarnwell help completion ", "bash fish powershell zsh"},
      {"tarnwell help completion bash ", ""},
      {"tarnwell --config-path /x comp", "completion"},
      {"tarnwell --config-path=/x help ", "ROOT"},
      {"tarnwell completion fish --n", "--no-descriptions"},
      {"tarnwell --config-path dir-", "dir-one/"},
      {"tarnwell --config-path=dir-", "--config-path=dir-one/"},
  };
  for (const std::string& path : {with, without}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(path + ": " + c.line);
      // The line is put between single quotes for fish, so the cases must not contain any. Its
      // trailing space matters: "tarnwell " asks for the next word, while "tarnwell ve" completes
      // the last one.
      RunResult r = shell("/usr/bin/fish", {"--no-config", "-c", "source " + path + "; complete -C '" + c.line + "'"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      std::vector<std::string> words;
      bool described = false;
      for (const std::string& line : lines(r.out)) {
        // Without a tab, find returns npos and substr keeps the whole line, so the same code reads
        // candidates with and without a description.
        words.push_back(line.substr(0, line.find('\t')));
        described = described || line.find('\t') != std::string::npos;
      }
      // Sorting makes the comparison independent of the order in which fish lists its candidates.
      std::sort(words.begin(), words.end());
      std::string got;
      for (const auto& w : words) got += (got.empty() ? "" : " ") + w;
      EXPECT_EQ(got, withRoot(c.want, root_words_));
      // fish's own directory completion describes its entries ("Directory").
      if (path == without && c.want.find("dir-one") == std::string::npos) {
        EXPECT_FALSE(described) << r.out;
      }
    }
  }
  // The loop only checks that the bare script gives no descriptions; this run shows that the
  // ordinary script does give one, with the tab and the exact text.
  RunResult described = shell("/usr/bin/fish", {"--no-config", "-c", "source " + with + "; complete -C 'tarnwell ve'"});
  EXPECT_EQ(described.out, "version\tDisplay version information\n");
}

}  // namespace

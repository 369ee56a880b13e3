// The real binary against what comes from outside without bounds: answers
// that are huge, endless or redirected, and settings that name things the
// run cannot rely on. Every answer is capped, every setting is checked before
// the run relies on it, and the log says what happened.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/standins/standin_servers.h"
#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

using standins::ForcedAnswer;
using standins::GitLabStandin;
using Route = standins::GitLabStandin::Route;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

constexpr const char* kToken = "glpat-bounded-0123456789abcdefghij";
constexpr const char* kRequest = "ABC-1_dev_web.yaml";

// Peak memory of the program's process. A sanitizer build carries its own
// shadow memory, so there the limit only tells a kept answer from none.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakLimitKib = 64 * 1024;
#else
constexpr long kPeakLimitKib = 20 * 1024;
#endif

struct Outcome {
  testing::ProcessResult result;
  std::vector<std::string> records;  ///< the log's records, "LEVEL - message"
  std::string log;
  long peak_kib = 0;
  double seconds = 0;
};

class BoundedInputsTest : public ::testing::Test {
 public:
  BoundedInputsTest() {
    for (const char* dir : {"run", "home", "requests"}) testing::make_dir(root / dir);
    env = {{"HOME", root / "home"},
           {"REPO_PATH", git.work()},
           {"YAML_DIR", root / "requests"},
           {"GITLAB_URL", gitlab.api_url()},
           {"PROJECT_ID", "42"},
           {"GITLAB_TOKEN", kToken},
           {"GIT_COMMITTER_EMAIL", "bot@example.com"},
           {"REVIEWER_USERNAMES", "alice"}};
  }

  static GitLabStandin::Options gitlab_options() {
    GitLabStandin::Options options;
    options.token = kToken;
    options.users = {{101, "alice", "Alice"}};
    return options;
  }

  // The program with `args`, its peak memory measured by time(1), which
  // forks it from its own small image.
  Outcome run(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", root / "peak",
                                     testing::quillmere_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome run;
    const auto start = std::chrono::steady_clock::now();
    run.result = testing::run_process(argv, root / "run", env, 60);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.log = read_file(root / "run/logs/onboarding.log");
    run.records = testing::log_records(run.log);
    // The last line: time(1) puts "Command exited with ..." before it.
    const std::vector<std::string> peak = testing::split_lines(read_file(root / "peak"));
    run.peak_kib = peak.empty() ? 0 : std::atol(peak.back().c_str());
    return run;
  }

  std::string request() const { return root / (std::string("requests/") + kRequest); }
  std::string lock_file() const { return git.work() + "/.git/quillmere.lock"; }

  testing::TempDir root;
  testing::GitRemoteFixture git{root.path()};
  GitLabStandin gitlab{gitlab_options()};
  testing::Environment env;
};

// --- Hostile answers ------------------------------------------------------------

struct HostileAnswerCase {
  const char* label;
  Route route;
  int status;
  long long body_bytes;  ///< generated body; 0 for a short one
  int times;
  std::string record;  ///< a record the log must hold
};

ForcedAnswer forced(const HostileAnswerCase& c) {
  ForcedAnswer answer{c.status, c.body_bytes == 0 ? std::string(5000, 'e') : "", "text/html"};
  answer.generated_body_bytes = c.body_bytes;
  if (c.status == 302) answer.headers = {{"Location", "https://elsewhere.invalid/"}};
  return answer;
}

class HostileAnswerTest : public BoundedInputsTest,
                          public ::testing::WithParamInterface<HostileAnswerCase> {};

TEST_P(HostileAnswerTest, IsCappedAndNamed) {
  const HostileAnswerCase& c = GetParam();
  write_file(request(), "");
  gitlab.force_next(c.route, forced(c), c.times);

  const Outcome run = this->run();
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_THAT(run.records, Contains(c.record)) << run.log;
  // Whatever the server sent, the log of the one file stays small.
  EXPECT_LT(run.log.size(), 8u * 1024) << run.log;
  EXPECT_LT(run.peak_kib, kPeakLimitKib);
  EXPECT_LT(run.seconds, 15) << "an endless answer is not read until the time-out";
  std::cout << "[ measured ] " << c.label << ": peak " << run.peak_kib << " KiB, log "
            << run.log.size() << " bytes, " << run.seconds << " s\n";
}

const std::string kTooLarge = "ERROR - ❌ Failed to process " + std::string(kRequest) +
                              ": answer larger than 1 MiB";

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileAnswerTest,
    ::testing::Values(
        HostileAnswerCase{"HugeErrorBody", Route::kCreateMergeRequest, 500, 64LL << 20, 3,
                          kTooLarge},
        HostileAnswerCase{"EndlessBody", Route::kCreateMergeRequest, 201, standins::kEndlessBody,
                          3, kTooLarge},
        HostileAnswerCase{"LongErrorBody", Route::kCreateMergeRequest, 500, 0, 1,
                          "WARNING - Attempt 1/3 failed: MR creation failed: " +
                              std::string(1000, 'e') + " … (5000 bytes)"},
        HostileAnswerCase{"RedirectedCreation", Route::kCreateMergeRequest, 302, 0, 1,
                          "WARNING - Attempt 1/3 failed: MR creation failed: 302 Found "
                          "(redirects are not followed; GITLAB_URL may be wrong)"},
        HostileAnswerCase{"RedirectedUserSearch", Route::kUserSearch, 302, 0, 3,
                          "WARNING - Could not find GitLab user: alice - User not found: alice "
                          "(302 Found: redirects are not followed)"}),
    [](const auto& entry) { return std::string(entry.param.label); });

// --- Settings and surroundings ----------------------------------------------------

enum Mode { kRun = 1, kCheck = 2, kLint = 4 };

struct SettingCase {
  std::string label;
  /// Sets the fault up; returns the text the log (a run) or the report (a
  /// check or lint) must hold.
  std::function<std::string(BoundedInputsTest&)> arrange;
  int modes;
  int exit_status;  ///< -1: a refused file, so 0 for a run and 1 for a check
  bool stops_at_start = false;  ///< before the lock or the working copy
};

// Each CA variable naming something that is not a certificate file; the
// other one names a good bundle, as a machine-wide setting may.
std::vector<SettingCase> ca_cases() {
  std::vector<SettingCase> cases;
  for (const std::string variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    for (const std::string kind : {"Fifo", "DevZero", "Directory", "EmptyFile", "MissingFile"}) {
      const auto arrange = [variable, kind](BoundedInputsTest& t) {
        const std::string path = kind == "DevZero" ? "/dev/zero" : t.root / kind;
        if (kind == "Fifo") ::mkfifo(path.c_str(), 0600);
        if (kind == "Directory") testing::make_dir(path);
        if (kind == "EmptyFile") write_file(path, "");
        write_file(t.root / "good.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
        const char* other = variable == "SSL_CERT_FILE" ? "CURL_CA_BUNDLE" : "SSL_CERT_FILE";
        t.env[other] = t.root / "good.pem";
        t.env[variable] = path;
        return variable + " is not a readable certificate file: " + path;
      };
      cases.push_back({variable + "_" + kind, arrange, kRun | kCheck, 1, true});
    }
  }
  return cases;
}

std::vector<SettingCase> other_cases() {
  const auto port = [](BoundedInputsTest& t) { return std::to_string(t.gitlab.port()); };
  return {
      {"PasswordInGitLabUrl",
       [port](BoundedInputsTest& t) {
         t.env["GITLAB_URL"] = "http://bot:S3cret@127.0.0.1:" + port(t) + "/api/v4";
         write_file(t.request(), "");
         return "http://***@127.0.0.1:" + port(t) + "/api/v4";  // header line and report
       },
       kRun | kCheck, 0},
      {"HardLinkedRequestFile",
       [](BoundedInputsTest& t) {
         write_file(t.root / "run/.env.saved", "GITLAB_TOKEN=S3cret-in-a-link\n");
         ::link((t.root / "run/.env.saved").c_str(), t.request().c_str());
         return "Refusing request file " + std::string(kRequest) +
                ": it has 2 hard links; nothing of it is read, copied or committed";
       },
       kRun | kCheck | kLint, -1},
      {"ByteOrderMarkInDotenv",
       [](BoundedInputsTest& t) {
         write_file(t.root / "run/.env", "\xEF\xBB\xBFREPO_PATH=" + t.env["REPO_PATH"] + "\n");
         t.env.erase("REPO_PATH");
         write_file(t.request(), "");
         return std::string("✅ Configuration validation passed");
       },
       kRun, 0},
      {"NoGitOnPath",
       [](BoundedInputsTest& t) {
         t.env["PATH"] = t.root / "home";
         return std::string("Fatal error: Cannot start git: No such file or directory");
       },
       kRun, 1},
      {"LockCannotBeTaken",
       [](BoundedInputsTest& t) {
         // Root may write anywhere: a directory in the lock's place stops
         // any user's run.
         if (::geteuid() == 0)
           testing::make_dir(t.lock_file());
         else
           ::chmod((t.git.work() + "/.git").c_str(), 0555);
         return "❌ Cannot open the run lock " + t.lock_file();
       },
       kCheck, 1, true},
  };
}

class SettingsTest : public BoundedInputsTest,
                     public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingsTest, IsCheckedBeforeTheRunReliesOnIt) {
  const SettingCase& c = GetParam();
  const std::string expected = c.arrange(*this);
  const std::string head = git.git("rev-parse HEAD");
  const bool had_lock = testing::file_exists(lock_file());
  for (const Mode mode : {kRun, kCheck, kLint}) {
    if (!(c.modes & mode)) continue;
    SCOPED_TRACE(mode);
    const Outcome run = mode == kRun     ? this->run()
                    : mode == kCheck ? this->run({"--check"})
                                     : this->run({"--check", request()});
    const std::string shown = mode == kRun ? run.log : run.result.out;
    EXPECT_THAT(shown, HasSubstr(expected)) << shown << run.result.err;
    EXPECT_EQ(run.result.exit_status, c.exit_status >= 0 ? c.exit_status : mode != kRun)
        << shown << run.result.err;
    EXPECT_THAT(shown + run.result.out + run.result.err, Not(HasSubstr("S3cret")));
    if (c.stops_at_start && mode == kRun) {
      EXPECT_LT(run.seconds, 3) << "not at once";
    }
  }
  if (c.stops_at_start) {
    EXPECT_EQ(testing::file_exists(lock_file()), had_lock) << "the lock was taken";
    EXPECT_EQ(git.git("rev-parse HEAD"), head);
  }
  EXPECT_EQ(git.remote_git("for-each-ref --format=%\\(refname:short\\) refs/heads"),
            c.exit_status == 0 ? "dev\ndev-ABC-1-web\nprod\nstaging" : "dev\nprod\nstaging");
}

INSTANTIATE_TEST_SUITE_P(CaBundles, SettingsTest, ::testing::ValuesIn(ca_cases()),
                         [](const auto& entry) { return entry.param.label; });
INSTANTIATE_TEST_SUITE_P(Surroundings, SettingsTest, ::testing::ValuesIn(other_cases()),
                         [](const auto& entry) { return entry.param.label; });

}  // namespace
}  // namespace quillmere

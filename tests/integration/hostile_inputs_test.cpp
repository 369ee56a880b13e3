// The real binary against a hostile request directory and hostile settings:
// entries that are not plain files, names that would forge log lines,
// environments git would read as something else, secrets that must reach
// neither git's children nor the log, and commands that must never go
// through a shell.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/standins/standin_servers.h"
#include "tests/support/git_fixture.h"
#include "tests/support/matchers.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace quillmere::hostile_inputs_test {
namespace {

using standins::GitLabStandin;
using standins::TeamsStandin;
using testing::GitRemoteFixture;
using testing::ProcessResult;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kToken = "glpat-hostile-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kWebhookPath =
    "/webhookb2/SECRETPATH-5e1f@tenant/IncomingWebhook/0/SECRETPATH-9a7c";
const std::string kGood = "ABC-2_dev_good.yaml";
const std::string kGoodBranch = "dev-ABC-2-good";

std::string refused(const std::string& name, const std::string& why) {
  return "ERROR - ❌ Failed to process " + name + ": Refusing request file " + name + ": " + why +
         "; nothing of it is read, copied or committed";
}

// Names the cases of a table by their label.
struct ByLabel {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& entry) const {
    return entry.param.label;
  }
};

class HostileInputsTest : public ::testing::Test {
 public:
  HostileInputsTest() {
    for (const char* dir : {"run", "home", "requests"}) testing::make_dir(root / dir);
    env = {{"HOME", root / "home"},
           {"REPO_PATH", git.work()},
           {"YAML_DIR", root / "requests"},
           {"GITLAB_URL", gitlab.api_url()},
           {"PROJECT_ID", "42"},
           {"GITLAB_TOKEN", kToken},
           {"GIT_COMMITTER_EMAIL", "bot@example.com"},
           {"GIT_COMMITTER_NAME", "Onboarding Bot"},
           {"TEAMS_WEBHOOK_URL", teams.webhook_url()}};
  }

  static GitLabStandin::Options gitlab_options() {
    GitLabStandin::Options options;
    options.token = kToken;
    return options;
  }

  void add(const std::string& name, const std::string& text = "owner: team-payments\n") {
    write_file(root / "requests/" + name, text);
  }

  // Runs the tool (behind `wrapper`, if any); fills `log` and `records`.
  ProcessResult run(const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(testing::quillmere_binary());
    // Generous: a run under strace on a loaded machine takes its time.
    const ProcessResult result = testing::run_process(argv, root / "run", env, 120);
    log = read_file(root / "run/logs/onboarding.log");
    records = testing::log_records(log);
    return result;
  }

  std::vector<std::string> remote_branches() const {
    return testing::split_lines(
        git.remote_git("for-each-ref --format=%\\(refname:short\\) refs/heads"));
  }

  TempDir root;
  GitRemoteFixture git{root.path()};
  GitLabStandin gitlab{gitlab_options()};
  TeamsStandin teams{TeamsStandin::Options{kWebhookPath, {}, {}}};
  testing::Environment env;
  std::string log;
  std::vector<std::string> records;
};

TEST_F(HostileInputsTest, BadEntriesFailOnTheirOwnAndTheGoodRequestIsOnboarded) {
  const std::string secret = "dotenv-secret-7d41c9";
  write_file(root / "run/.env", "ONBOARDING_NOTE=" + secret + "\n");
  // A name that would print a forged summary record and clear the screen.
  const std::string fake_record =
      "2026-01-01 00:00:00 - quillmere.quillmere - INFO - Processing complete: 99 succeeded, 0 "
      "failed";
  const std::string forged = "ABC-5_dev_a\n" + fake_record + "\x1b[2J.yaml";
  const std::string forged_shown = "ABC-5_dev_a\\x0a" + fake_record + "\\x1b[2J.yaml";
  add(kGood);
  ASSERT_EQ(::symlink((root / "run/.env").c_str(), (root / "requests/ABC-1_dev_x.yaml").c_str()),
            0);
  ASSERT_EQ(::mkfifo((root / "requests/ABC-4_dev_fifo.yaml").c_str(), 0600), 0);
  add("ABC-6_dev_big.yaml", std::string(1024 * 1024 + 1, '#'));
  add(forged, "owner: " + secret + "\n");

  const ProcessResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  for (const std::string& line :
       {refused("ABC-1_dev_x.yaml", "it is a symbolic link"),
        refused("ABC-4_dev_fifo.yaml", "it is a FIFO"),
        refused("ABC-6_dev_big.yaml",
                "it holds 1048577 bytes, more than the limit of 1048576 (1 MiB)"),
        "INFO - \n📄 Processing: " + forged_shown,
        "ERROR - ❌ Failed to process " + forged_shown + ": Invalid filename format: " +
            forged_shown + ". Expected format: TICKET_ENVIRONMENT_PROJECT.yaml",
        std::string("INFO - Processing complete: 1 succeeded, 4 failed")})
    EXPECT_THAT(records, Contains(line)) << log;

  // The forged name is one record, shown escaped; it forges nothing.
  const std::string failed_forged = "ERROR - ❌ Failed to process " + forged_shown + ": ";
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [&](const std::string& r) { return r.starts_with(failed_forged); }),
            1)
      << log;
  EXPECT_THAT(records, Not(Contains("INFO - Processing complete: 99 succeeded, 0 failed")));
  EXPECT_THAT(log + result.err, Not(HasSubstr("\x1b"))) << log;

  EXPECT_THAT(remote_branches(), ElementsAre("dev", kGoodBranch, "prod", "staging"));
  EXPECT_THAT(git.remote_tree(kGoodBranch), ElementsAre(kGood, "README.md"));
  ASSERT_EQ(gitlab.merge_requests().size(), 1u);
  EXPECT_EQ(gitlab.merge_requests()[0]["source_branch"], kGoodBranch);
  EXPECT_THAT(git.remote_git("cat-file --batch-all-objects --batch"), Not(HasSubstr(secret)));
}

TEST_F(HostileInputsTest, SecretsReachNeitherGitsChildrenNorTheLog) {
  const std::string hook_env = root / "hook-env.txt";
  write_file(git.remote() + "/hooks/pre-receive", "#!/bin/sh\nenv > '" + hook_env + "'\n");
  ::chmod((git.remote() + "/hooks/pre-receive").c_str(), 0755);
  const std::string url = teams.webhook_url();
  teams.fail_always(
      {500, "no such webhook: " + url + " (path " + kWebhookPath + ")", "text/plain"});
  add(kGood);

  const ProcessResult result = run();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(records, Contains("INFO - Processing complete: 1 succeeded, 0 failed")) << log;

  const std::string seen_by_hook = "\n" + read_file(hook_env);
  for (const char* kept : {"\nPATH=", "\nHOME=", "\nGIT_TERMINAL_PROMPT=0\n"})
    EXPECT_THAT(seen_by_hook, HasSubstr(kept)) << seen_by_hook;
  for (const std::string& leak :
       {std::string("GITLAB_TOKEN"), std::string("TEAMS_WEBHOOK_URL"), kToken, url, kWebhookPath})
    EXPECT_THAT(seen_by_hook, Not(HasSubstr(leak)));

  EXPECT_THAT(records, Contains("WARNING - Teams notification failed: HTTP 500: no such webhook: "
                                "[MASKED] (path [MASKED])"))
      << log;
  for (const std::string& leak : {kToken, url, kWebhookPath, std::string("SECRETPATH")}) {
    EXPECT_THAT(log, Not(HasSubstr(leak)));
    EXPECT_THAT(result.err, Not(HasSubstr(leak)));
  }
}

// An environment git would take for a remote-tracking branch or a tag.
struct NotABranchCase {
  const char* label;
  const char* environment;
};

class NotABranchTest : public HostileInputsTest,
                       public ::testing::WithParamInterface<NotABranchCase> {};

TEST_P(NotABranchTest, FailsTheFileBeforeTheWorkingCopyIsTouched) {
  git.git("tag v1");
  write_file(git.work() + "/README.md", "uncommitted work\n");  // would be stashed
  const std::string target = GetParam().environment;
  add("request.yaml", "ticket: ABC-7\nenvironment: " + target + "\nproject: web\n");

  EXPECT_EQ(run().exit_status, 0);
  EXPECT_THAT(records, Contains("ERROR - ❌ Failed to process request.yaml: Target branch " +
                                target + " is not a branch of the working copy or of origin"))
      << log;
  EXPECT_EQ(git.git("symbolic-ref -q HEAD"), "refs/heads/dev");
  EXPECT_EQ(git.git("stash list"), "");
  EXPECT_EQ(read_file(git.work() + "/README.md"), "uncommitted work\n");
  EXPECT_THAT(remote_branches(), ElementsAre("dev", "prod", "staging"));
}

INSTANTIATE_TEST_SUITE_P(Environments, NotABranchTest,
                         ::testing::Values(NotABranchCase{"RemoteTrackingRef", "origin/dev"},
                                           NotABranchCase{"Tag", "v1"}),
                         ByLabel());

// A request directory whose files are the repository's own.
struct RequestDirCase {
  const char* label;
  const char* inside_work;  // YAML_DIR relative to the working copy
  const char* message;
};

class RequestDirInRepositoryTest : public HostileInputsTest,
                                   public ::testing::WithParamInterface<RequestDirCase> {};

TEST_P(RequestDirInRepositoryTest, IsAFatalErrorAndNothingIsPushed) {
  const std::string yaml_dir = git.work() + GetParam().inside_work;
  testing::make_dir(yaml_dir);
  write_file(yaml_dir + "/" + kGood, "owner: team-payments\n");
  env["YAML_DIR"] = yaml_dir;

  EXPECT_EQ(run().exit_status, 1);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "ERROR - Fatal error: " + std::string(GetParam().message) + yaml_dir);
  EXPECT_THAT(remote_branches(), ElementsAre("dev", "prod", "staging"));
  EXPECT_TRUE(gitlab.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Places, RequestDirInRepositoryTest,
    ::testing::Values(
        RequestDirCase{"WorkingCopy", "", "YAML_DIR must not be the working copy itself: "},
        RequestDirCase{"GitDirectory", "/.git/requests",
                       "YAML_DIR must not lie inside the working copy's git directory: "}),
    ByLabel());

// Which plain http URLs are warned about: only those leaving the machine.
struct PlainHttpCase {
  const char* label;
  const char* gitlab_url;
  const char* webhook_url;
  std::vector<std::string> warnings;
};

class PlainHttpTest : public HostileInputsTest,
                      public ::testing::WithParamInterface<PlainHttpCase> {};

TEST_P(PlainHttpTest, WarnsOnceByNameWithoutTheValue) {
  env["GITLAB_URL"] = GetParam().gitlab_url;
  env["TEAMS_WEBHOOK_URL"] = GetParam().webhook_url;  // the request directory is empty
  EXPECT_EQ(run().exit_status, 0) << log;
  std::vector<std::string> warnings;
  std::copy_if(records.begin(), records.end(), std::back_inserter(warnings),
               [](const std::string& r) { return r.find("plain http") != std::string::npos; });
  EXPECT_THAT(warnings, ElementsAreArray(GetParam().warnings)) << log;
}

std::string clear_text_warning(const std::string& name) {
  return "WARNING - ⚠️ " + name + " uses plain http: what is sent to it can be read on the way";
}

INSTANTIATE_TEST_SUITE_P(
    Urls, PlainHttpTest,
    ::testing::Values(
        PlainHttpCase{"GitLabElsewhere",
                      "http://gitlab.invalid.example:1/api/v4",
                      "https://teams.invalid.example/webhookb2/x",
                      {clear_text_warning("GITLAB_URL")}},
        PlainHttpCase{"TeamsElsewhere",
                      "http://127.0.0.1:1/api/v4",
                      "HTTP://Teams.Invalid.Example/webhookb2/x",
                      {clear_text_warning("TEAMS_WEBHOOK_URL")}},
        PlainHttpCase{"Loopback", "http://localhost:1/api/v4", "http://[::1]:1/webhookb2/x", {}}),
    ByLabel());

// --- Answers of any size, and redirects -----------------------------------------

// Peak memory of the program. Built with AddressSanitizer, its shadow memory and
// quarantine come on top; there the limit only tells a kept answer from none.
#if defined(QUILLMERE_SANITIZED)
constexpr long kPeakLimitKib = 64 * 1024;
#else
constexpr long kPeakLimitKib = 20 * 1024;
#endif

struct HostileAnswerCase {
  const char* label;
  GitLabStandin::Route route;
  int status;
  long long body_bytes;  // generated while sent; 0: 5000 bytes of "e"
  int times;
  std::string record;
};

void PrintTo(const HostileAnswerCase& c, std::ostream* out) { *out << c.label; }

class HostileAnswerTest : public HostileInputsTest,
                          public ::testing::WithParamInterface<HostileAnswerCase> {};

TEST_P(HostileAnswerTest, IsCappedAndNamedInAFewKilobytesOfLog) {
  const HostileAnswerCase& c = GetParam();
  standins::ForcedAnswer answer{c.status, std::string(c.body_bytes ? 0 : 5000, 'e'), "text/html"};
  answer.generated_body_bytes = c.body_bytes;
  gitlab.force_next(c.route, answer, c.times);
  if (c.route == GitLabStandin::Route::kUserSearch) env["REVIEWER_USERNAMES"] = "alice";
  add("ABC-1_dev_web.yaml");

  // time(1) forks the program from its own small image and reports its peak.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"/usr/bin/time", "-f", "%M", "-o", root / "peak"}).exit_status, 0);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const std::vector<std::string> peak = testing::split_lines(read_file(root / "peak"));
  const long peak_kib = peak.empty() ? -1 : std::atol(peak.back().c_str());
  EXPECT_THAT(records, Contains(c.record)) << log;
  EXPECT_LT(log.size(), 8u * 1024) << log;
  EXPECT_TRUE(peak_kib > 0 && peak_kib < kPeakLimitKib) << peak_kib;
  // The record says the cap ended it; the limit only catches a run that hangs.
  EXPECT_LT(took.count(), 60) << "an endless answer is not read until the time-out";
  std::cout << "[ measured ] " << c.label << ": peak " << peak_kib << " KiB, log " << log.size()
            << " bytes, " << took.count() << " s\n";
}

const std::string kTooLarge =
    "ERROR - ❌ Failed to process ABC-1_dev_web.yaml: answer larger than 1 MiB";
using Route = GitLabStandin::Route;

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileAnswerTest,
    ::testing::Values(
        HostileAnswerCase{"HugeErrorBody", Route::kCreateMergeRequest, 500, 64LL << 20, 3,
                          kTooLarge},
        HostileAnswerCase{"EndlessBody", Route::kCreateMergeRequest, 201, standins::kEndlessBody, 3,
                          kTooLarge},
        HostileAnswerCase{"LongErrorBody", Route::kCreateMergeRequest, 500, 0, 1,
                          "WARNING - Attempt 1/3 failed: MR creation failed: " +
                              std::string(1000, 'e') + " … (5000 bytes)"},
        HostileAnswerCase{"RedirectedCreation", Route::kCreateMergeRequest, 302, 0, 1,
                          "WARNING - Attempt 1/3 failed: MR creation failed: 302 Found "
                          "(redirects are not followed; GITLAB_URL may be wrong)"},
        HostileAnswerCase{"RedirectedUserSearch", Route::kUserSearch, 302, 0, 3,
                          "WARNING - Could not find GitLab user: alice - User not found: alice "
                          "(302 Found: redirects are not followed)"}),
    ByLabel());

// --- Settings and surroundings, checked before the run relies on them -----------

enum Mode { kRun = 1, kCheck = 2, kLint = 4 };

struct SettingCase {
  std::string label;
  // Sets the fault up; returns what the log (run) or report (check, lint) holds.
  std::function<std::string(HostileInputsTest&)> arrange;
  int modes;
  int exit_status;              // -1: a refused file, 0 for a run and 1 for a check
  bool stops_at_start = false;  // before the lock is taken or the working copy touched
};

std::vector<SettingCase> setting_cases() {
  std::vector<SettingCase> cases;
  // Each CA variable naming no certificate file, the other a good one.
  for (const std::string var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    for (const std::string kind : {"Fifo", "DevZero", "Directory", "EmptyFile", "MissingFile"}) {
      cases.push_back({var + "_" + kind,
                       [var, kind](HostileInputsTest& t) {
                         const std::string path = kind == "DevZero" ? "/dev/zero" : t.root / kind;
                         if (kind == "Fifo") ::mkfifo(path.c_str(), 0600);
                         if (kind == "Directory") testing::make_dir(path);
                         if (kind == "EmptyFile") write_file(path, "");
                         write_file(t.root / "good.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
                         t.env[var == "SSL_CERT_FILE" ? "CURL_CA_BUNDLE" : "SSL_CERT_FILE"] =
                             t.root / "good.pem";
                         t.env[var] = path;
                         return var + " is not a readable certificate file: " + path;
                       },
                       kRun | kCheck, 1, true});
    }
  }
  const auto at = [](HostileInputsTest& t) {
    return "127.0.0.1:" + std::to_string(t.gitlab.port()) + "/api/v4";
  };
  cases.push_back({"PasswordInGitLabUrl",
                   [at](HostileInputsTest& t) {
                     t.env["GITLAB_URL"] = "http://bot:S3cret-password@" + at(t);
                     t.add(kGood);
                     return "http://***@" + at(t);  // in the log's GITLAB_URL line and the report
                   },
                   kRun | kCheck, 0});
  cases.push_back({"HardLinkedRequestFile",
                   [](HostileInputsTest& t) {
                     write_file(t.root / "run/.env", "GITLAB_TOKEN=S3cret-in-a-link\n");
                     ::link((t.root / "run/.env").c_str(),
                            (t.root / "requests/ABC-9_dev_x.yaml").c_str());
                     return "Refusing request file ABC-9_dev_x.yaml: it has 2 hard links; nothing "
                            "of it is read, copied or committed";
                   },
                   kRun | kCheck | kLint, -1});
  cases.push_back({"ByteOrderMarkInDotenv",
                   [](HostileInputsTest& t) {
                     write_file(t.root / "run/.env",
                                "\xEF\xBB\xBFREPO_PATH=" + t.env["REPO_PATH"] + "\n");
                     t.env.erase("REPO_PATH");
                     t.add(kGood);
                     return std::string("✅ Configuration validation passed");
                   },
                   kRun, 0});
  cases.push_back({"NoGitOnPath",
                   [](HostileInputsTest& t) {
                     t.env["PATH"] = t.root / "home";
                     return std::string("Fatal error: Cannot start git: No such file or directory");
                   },
                   kRun, 1});
  cases.push_back({"LockCannotBeTaken",
                   [](HostileInputsTest& t) {
                     // Root may write anywhere: for it, a directory stands in the lock's place.
                     if (::geteuid() == 0)
                       testing::make_dir(t.git.work() + "/.git/quillmere.lock");
                     else
                       ::chmod((t.git.work() + "/.git").c_str(), 0555);
                     return "❌ Cannot open the run lock " + t.git.work() + "/.git/quillmere.lock";
                   },
                   kCheck, 1, true});
  // Where the report and the metrics may not go: a refused run writes
  // neither, so the log line that names the rule is what it leaves.
  const std::string outputs[][4] = {
      {"ReportFileIsADevice", "REPORT_FILE", "/dev/null", "be a regular file"},
      {"ReportFileIsTheLog", "REPORT_FILE", "logs/onboarding.log", "not be the log file"},
      {"MetricsFileIsTheReport", "METRICS_FILE", "report.json",
       "not be the same file as REPORT_FILE"},
      {"MetricsFileIsARequest", "METRICS_FILE", "../requests/ABC-8_dev_m.yaml",
       "not be a request file in YAML_DIR"}};
  for (const auto& [label, name, value, rule] : outputs)
    cases.push_back({label,
                     [name, value, rule](HostileInputsTest& t) {
                       t.env["REPORT_FILE"] = "report.json";
                       t.env[name] = value;
                       t.add(kGood);
                       return "Fatal error: " + name + " must " + rule + ": " + value;
                     },
                     kRun, 1, true});
  return cases;
}

void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.label; }

class SettingTest : public HostileInputsTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingTest, IsCheckedBeforeTheRunReliesOnIt) {
  const SettingCase& c = GetParam();
  const std::string expected = c.arrange(*this);
  const std::string lock = git.work() + "/.git/quillmere.lock";
  const bool had_lock = testing::file_exists(lock);
  for (const Mode mode : {kRun, kCheck, kLint}) {
    if (!(c.modes & mode)) continue;
    SCOPED_TRACE(mode);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> argv = {testing::quillmere_binary()};
    if (mode != kRun) argv.push_back("--check");
    if (mode == kLint) argv.push_back(root / "requests/ABC-9_dev_x.yaml");
    const ProcessResult result = testing::run_process(argv, root / "run", env, 60);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const std::string shown =
        mode == kRun ? read_file(root / "run/logs/onboarding.log") : result.out;
    EXPECT_THAT(shown, HasSubstr(expected)) << shown << result.err;
    EXPECT_EQ(result.exit_status, c.exit_status >= 0 ? c.exit_status : mode != kRun) << shown;
    EXPECT_THAT(shown + result.out + result.err, Not(HasSubstr("S3cret")));
    // Generous for a loaded machine; a read that blocks would take the 60 s.
    EXPECT_TRUE(!c.stops_at_start || took.count() < 15) << "not at once: " << took.count();
  }
  EXPECT_TRUE(!c.stops_at_start || testing::file_exists(lock) == had_lock) << "lock taken";
  std::vector<std::string> branches = {"dev", "prod", "staging"};
  if (c.exit_status == 0) branches.insert(branches.begin() + 1, kGoodBranch);
  EXPECT_EQ(remote_branches(), branches);
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingTest, ::testing::ValuesIn(setting_cases()), ByLabel());

// The programs quillmere itself started, from an strace -f log of execve and
// process creation: the execve calls of its direct children. (git's own
// children are not the tool's: git runs its local transport through /bin/sh.)
std::vector<std::string> programs_started_by_tool(const std::string& trace) {
  std::map<std::string, std::string> pending;              // pid -> unfinished call
  std::map<std::string, std::string> parent;               // pid -> creating pid
  std::set<std::string> threads;                           // pids created with CLONE_THREAD
  std::vector<std::pair<std::string, std::string>> execs;  // pid, path
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::string pid = line.substr(0, line.find(' '));
    std::string call = line.substr(line.find_first_not_of(' ', pid.size()));
    if (const auto cut = call.find(" <unfinished ...>"); cut != std::string::npos) {
      pending[pid] = call.substr(0, cut);
      continue;
    }
    if (call.starts_with("<... ")) call = pending[pid] + call.substr(call.find(" resumed>") + 9);
    if (call.starts_with("execve(\""))
      execs.emplace_back(pid, call.substr(8, call.find('"', 8) - 8));
    const auto result = call.rfind(" = ");  // strace pads before it
    if (result != std::string::npos &&
        (call.starts_with("clone") || call.starts_with("fork(") || call.starts_with("vfork("))) {
      const std::string child = call.substr(result + 3, call.find(' ', result + 3) - result - 3);
      parent[child] = pid;
      if (call.find("CLONE_THREAD") != std::string::npos) threads.insert(child);
    }
  }
  if (execs.empty()) return {};
  // The first execve is the tool's own; its threads act as the tool.
  const auto is_tool = [&](std::string pid) {
    while (pid != execs.front().first && threads.count(pid)) pid = parent[pid];
    return pid == execs.front().first;
  };
  std::vector<std::string> programs;
  for (const auto& [pid, path] : execs)
    if (!threads.count(pid) && parent.count(pid) && is_tool(parent[pid])) programs.push_back(path);
  return programs;
}

TEST_F(HostileInputsTest, CommandsAreStartedWithoutAShell) {
  const std::string strace = testing::sh("command -v strace || true");
  ASSERT_FALSE(strace.empty()) << "strace is missing: scripts/bootstrap installs it";
  if (testing::run_process({strace, "-o", "/dev/null", "true"}, root.path(), {}).exit_status != 0)
    GTEST_SKIP() << "strace cannot trace here (ptrace not permitted)";
  add(kGood);
  add("ABC-3_staging_other.yaml");
  const std::string trace_file = root / "trace.txt";
  const ProcessResult result =
      // LeakSanitizer cannot work under ptrace; a sanitized build would fail at exit.
      run({strace, "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
           "trace=execve,clone,clone3,fork,vfork", "-o", trace_file});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(records, Contains("INFO - Processing complete: 2 succeeded, 0 failed")) << log;

  const std::vector<std::string> programs = programs_started_by_tool(read_file(trace_file));
  EXPECT_THAT(programs, Contains(HasSubstr("/git")));
  for (const std::string& path : programs) {
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(name == "git" || name == "cp") << "quillmere started " << path;
  }
}

}  // namespace
}  // namespace quillmere::hostile_inputs_test

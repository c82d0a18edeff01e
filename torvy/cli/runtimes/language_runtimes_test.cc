/*
 * Checks the Java and git bash runtimes: how Java's missing-class failure is recognised, which
 * directory the git bash keys stand for, and that both refuse to install packages. The Java test
 * runs the machine's own java and hands the captured result to CheckExecutionResult, so it depends
 * on java's real wording. The git bash test compares a runtime configured with a download to one
 * built by System, expanding templates with the replacer each runtime supplies.
 */
#include "torvy/cli/runtimes/language_runtimes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <set>

#include "torvy/base/process/execute.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/cli/runtimes/runtimes_testing.h"

namespace torvy::cli::runtimes {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RuntimesTest;

// What the real java reports for the command `args`.
base::ExecutionResult RunJava(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/java"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ExecuteOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  return base::Execute(argv, options);
}

TEST_F(RuntimesTest, JavaRecognisesAMissingClass) {
  if (!fs::exists("/usr/bin/java")) GTEST_SKIP() << "Debian's java";
  auto java = System<JavaRuntime>(RuntimeType::kJava, {});

  const base::ExecutionResult missing = RunJava({"NoSuchClass"});
  // Pins down java's own behaviour first, so that a java with other wording fails here and not in
  // the check under test.
  ASSERT_NE(missing.exit_code, 0);
  ASSERT_THAT(missing.std_err, HasSubstr("java.lang.ClassNotFoundException"));
  try {
    java->CheckExecutionResult(missing);
    // Reached when the check returns quietly. An exception of another type passes the catch below
    // and fails the test as well.
    ADD_FAILURE() << "no exception";
  } catch (const JavaClassNotFoundException& e) {
    EXPECT_EQ(e.details()["message"].as<std::string>(),
              "Java ClassNotFoundException");
    EXPECT_EQ(e.details()["stderr"].as<std::string>(), missing.std_err);
    EXPECT_THAT(e.what(), HasSubstr("Java ClassNotFoundException"));
  }

  // A failure of another kind, and a success that prints the same text.
  const base::ExecutionResult bad_option = RunJava({"-no-such-option"});
  ASSERT_NE(bad_option.exit_code, 0);
  EXPECT_NO_THROW(java->CheckExecutionResult(bad_option));
  // Only the exit code differs from the failed run, so the text in stderr alone must not raise the
  // exception.
  base::ExecutionResult success = missing;
  success.exit_code = 0;
  EXPECT_NO_THROW(java->CheckExecutionResult(success));

  try {
    java->InstallPackages({}, dir_.path(), {{.name = "junit"}}, {}, 1000);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Support maven installing things");
  }
}

std::optional<std::string> Resolve(const base::Replacer& replacer,
                                   std::string_view text) {
  base::TemplateResolver resolver;
  resolver.Add(replacer);
  std::set<std::string> used;
  return resolver.Resolve(text, used);
}

TEST_F(RuntimesTest, GitBashKeysNameItsOwnDirectory) {
  base::Download download;
  download.name = "git_bash";
  download.downloads.push_back({.url = "http://127.0.0.1:1/git.tar.gz"});
  RuntimeConfig config;
  config.type = RuntimeType::kGitBash;
  config.enabled = true;
  config.download = "git_bash";
  config.version = "2.40.0";
  config.system_version = SystemVersion::kIgnored;
  // The runtime is given a pointer to `download`, which therefore has to outlive it.
  const GitBashRuntime hermetic(&download, config, paths_, nullptr, {});
  const std::string dir = hermetic.GetRuntimeDir().string();
  ASSERT_NE(dir, "/");
  // With a directory D the text becomes "D/bin:D/usr".
  EXPECT_EQ(
      Resolve(hermetic.GetKeyReplacer(), "${runtime}/bin:${git_bash}/usr"),
      dir + "/bin:" + dir + "/usr");

  // On the system as well: both keys still name the runtime's directory.
  auto system = System<GitBashRuntime>(RuntimeType::kGitBash, {});
  EXPECT_EQ(Resolve(system->GetKeyReplacer(), "${runtime}|${git_bash}"),
            system->GetRuntimeDir().string() + "|" +
                system->GetRuntimeDir().string());

  try {
    system->InstallPackages({}, dir_.path(), {{.name = "x"}}, {}, 1000);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Installing for git bash not supported");
  }
}

}  // namespace
}  // namespace torvy::cli::runtimes

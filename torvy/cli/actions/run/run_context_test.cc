/*
 * Checks what a run context derives from an action: the packages contents, the install directory,
 * template keys, schedule and the tasks its command waits for. Most tests build contexts from one
 * configuration and inspect them without running anything. The install test goes further and runs
 * the whole graph with a wheel built on the spot and a local index, so no network is used. File
 * contents matter from the moment a context is built, which is why tests change files first and
 * then call MakeRun() again.
 */
#include "torvy/cli/actions/run/run_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "torvy/base/blake3.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/strings/template.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/actions/proto/v1/output.pb.h"
#include "torvy/cli/actions/run/dag_builder.h"
#include "torvy/cli/actions/run/run_test_util.h"
#include "torvy/cli/config/paths.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadText;
using testing::WriteText;

constexpr char kRunConfig[] = R"(runtimes:
  definitions:
    - type: python
      enabled: true
      system_version: required
      version: ">=3.0.0"
      version_commands:
        - run: python3 --version
          parse_regex: Python ${semver}
      runtime_environment:
        - name: PATH
          list: ["${env.PATH}"]
      linter_environment:
        - name: PATH
          list: ["${linter}/bin"]
actions:
  definitions:
    - id: bare
      run: echo
    - id: relative
      run: echo
      packages_file: reqs/a.txt
    - id: same-text
      run: echo
      packages_file: reqs/a.txt
    - id: absolute
      run: echo
      packages_file: ${workspace}/reqs/a.txt
    - id: unknown-token
      run: echo
      packages_file: ${nope}/a.txt
    - id: missing
      run: echo
      packages_file: reqs/none.txt
    - id: py
      run: hello_local
      runtime: python
      packages_file: requirements.txt
    - id: py-bare
      run: echo
      runtime: python
    - id: nightly
      run: echo
      enabled: true
      triggers:
        - schedule: 24h
)";

std::string Resolve(const base::TemplateResolver& resolver,
                    const std::string& text) {
  std::set<std::string> used;
  return resolver.Resolve(text, used).value_or("<none>");
}

// Builds a pure-Python wheel of `name` 1.0 with a console script into `dir`.
void BuildWheel(const fs::path& dir, const std::string& name) {
  // The wheel is zipped by hand, so no build tools are needed. Its entry point makes the installer
  // create an executable called `name`, which the action later runs by that bare name.
  WriteText(dir / "build_wheel.py", R"PY(
import sys, zipfile
name, out = sys.argv[1], sys.argv[2]
dist = name + "-1.0.dist-info"
with zipfile.ZipFile(out + "/" + name + "-1.0-py3-none-any.whl", "w") as z:
    z.writestr(name + ".py", "def main():\n    print('hi from ' + __name__)\n")
    z.writestr(dist + "/METADATA", "Metadata-Version: 2.1\nName: " + name + "\nVersion: 1.0\n")
    z.writestr(dist + "/WHEEL", "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    z.writestr(dist + "/entry_points.txt", "[console_scripts]\n" + name + " = " + name + ":main\n")
    z.writestr(dist + "/RECORD", "")
)PY");
  // A failed script ends this helper with a fatal test failure. ASSERT_EQ needs a function
  // returning void, so the helper cannot return the wheel's path.
  ASSERT_EQ(
      std::system(("/usr/bin/python3 " + (dir / "build_wheel.py").string() +
                   " " + name + " " + dir.string())
                      .c_str()),
      0);
}

// Gives the tests a repository with both packages files in place; tests that need other contents
// overwrite them before building a run.
class RunContextTest : public testing::RepoFixture {
 protected:
  void SetUp() override {
    // Debian's Python, with its venv module and bundled wheels.
    env_.Set("PATH", "/usr/bin:/bin");
    WriteText(repo_ / "reqs" / "a.txt", "pkg==1\n");
    WriteText(repo_ / "requirements.txt", "hello_local==1.0\n");
    SetUpRepo(kRunConfig);
  }

  // The parent of the install directories, inside the scratch directory, so tests do not touch a
  // user's real cache.
  fs::path ActionsCache() const {
    return scratch_.path() / "cache" / "actions";
  }
};

TEST_F(RunContextTest, InstallDirectoryIsNamedByPackagesFile) {
  const ActionRunContext bare = MakeRun("bare");
  EXPECT_EQ(bare.packages_contents(), "");
  // Without a packages file nothing is fed to the digest, so such actions share the directory
  // named by the digest of empty input.
  EXPECT_EQ(bare.install_dir().path(),
            ActionsCache() / base::Blake3Hex("", 32));

  const ActionRunContext relative = MakeRun("relative");
  EXPECT_EQ(relative.packages_contents(), "pkg==1\n");
  // Name and contents are each followed by a NUL byte, so text cannot shift from one to the other
  // and give the same digest: "ab" with "c" differs from "a" with "bc". The NULs are appended as
  // characters because inside a literal the string would end at the first one.
  const std::string digest_input =
      std::string("reqs/a.txt") + '\0' + "pkg==1\n" + '\0';
  EXPECT_EQ(relative.install_dir().path(),
            ActionsCache() / base::Blake3Hex(digest_input, 32));
  // Same text and contents: the same directory, whatever the action.
  EXPECT_EQ(MakeRun("same-text").install_dir().path(),
            relative.install_dir().path());
  // A template that resolves to an absolute path reads that file; the
  // unresolved text names the directory.
  const ActionRunContext absolute = MakeRun("absolute");
  EXPECT_EQ(absolute.packages_contents(), "pkg==1\n");
  // Both runs read the same file, yet "${workspace}/reqs/a.txt" and "reqs/a.txt" are different
  // texts and so give different digests.
  EXPECT_NE(absolute.install_dir().path(), relative.install_dir().path());

  // One changed byte: another directory.
  WriteText(repo_ / "reqs" / "a.txt", "pkg==2\n");
  // `relative` was built before the write and keeps its old directory; only the new context sees
  // the changed contents.
  EXPECT_NE(MakeRun("relative").install_dir().path(),
            relative.install_dir().path());

  // Both errors come from building the context, before any task exists: one from resolving the
  // name, the other from reading the file.
  EXPECT_THROW(MakeRun("unknown-token"), base::UnknownTokensException);
  EXPECT_THROW(MakeRun("missing"), base::ErrnoException);
}

TEST_F(RunContextTest, TemplateKeys) {
  const ActionRunContext bare = MakeRun("bare");
  base::TemplateResolver resolver;
  bare.BuildTemplateResolver(*app_, resolver);
  EXPECT_EQ(Resolve(resolver, "${workspace}"), repo_.string());
  // With no requesting directory, `pwd` falls back to the repository root; the run below that has
  // one gets that directory instead.
  EXPECT_EQ(Resolve(resolver, "${pwd}"), repo_.string());
  EXPECT_EQ(Resolve(resolver, "${env.HOME}"),
            (scratch_.path() / "home").string());
  // No runtime: no runtime keys, no linter, no action.
  EXPECT_THROW(Resolve(resolver, "${linter}"), base::UnknownTokensException);
  EXPECT_THROW(Resolve(resolver, "${action}"), base::UnknownTokensException);
  // Not a plugin's action.
  EXPECT_THROW(Resolve(resolver, "${plugin}"), base::UnknownTokensException);

  RunOptions options;
  // `options` is moved into the run, so it is filled completely beforehand and not read
  // afterwards.
  options.current_path = base::AbsolutePath(repo_ / "reqs");
  const ActionRunContext asked = MakeRun("py-bare", {}, std::move(options));
  base::TemplateResolver with_runtime;
  asked.BuildTemplateResolver(*app_, with_runtime);
  EXPECT_EQ(Resolve(with_runtime, "${pwd}"), (repo_ / "reqs").string());
  // Both keys name the install directory even though this action has no packages file and nothing
  // has created the directory.
  EXPECT_EQ(Resolve(with_runtime, "${linter}"), asked.install_dir().string());
  EXPECT_EQ(Resolve(with_runtime, "${action}"), asked.install_dir().string());
}

TEST_F(RunContextTest, ScheduleAndTrigger) {
  EXPECT_FALSE(MakeRun("bare").GetSchedule().has_value());
  // A scheduled trigger is a separate registry entry whose name joins the action id, the trigger
  // kind and its text, while the plain id stands for the manual run.
  const std::optional<ScheduleSpec> schedule =
      MakeRun("nightly.schedule.24h").GetSchedule();
  ASSERT_TRUE(schedule.has_value());
  // The interval is held in milliseconds: 24 hours are 86,400,000.
  EXPECT_EQ(std::get<int64_t>(schedule->when), 24 * 3600 * 1000);
  EXPECT_EQ(MakeRun("nightly.schedule.24h").TriggerText(), "schedule 24h");
  EXPECT_EQ(MakeRun("bare").TriggerText(), "manual");
}

TEST_F(RunContextTest, PredecessorsDependOnRuntimeAndPackages) {
  base::NullStatusReporter reporter;
  base::TaskManager manager(&reporter);
  // A packages file alone brings in no task, because without a runtime there is nothing to install
  // it with.
  EXPECT_TRUE(MakeRun("relative").AddPredecessors(*app_, manager).empty());
  EXPECT_EQ(manager.size(), 0u);
  EXPECT_EQ(MakeRun("py-bare").AddPredecessors(*app_, manager).size(), 1u);
  // The runtime's preparation is already in the manager from "py-bare", so this adds just the
  // install task. The call still returns both, since the command has to wait for both, and the
  // manager ends with 2 tasks rather than 3.
  const auto first = MakeRun("py").AddPredecessors(*app_, manager);
  const auto second = MakeRun("py").AddPredecessors(*app_, manager);
  ASSERT_EQ(first.size(), 2u);
  // One preparation and one install task for both runs.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0]->options().name, "Preparing workspace");
  // The install task comes first in the list and is grouped by action id, which is what lets
  // repeated runs of "py" share it.
  EXPECT_EQ(first[0]->options().key.group, "py");
  EXPECT_EQ(manager.size(), 2u);
}

TEST_F(RunContextTest, PackagesInstallFromALocalIndexOnce) {
  const fs::path wheels = scratch_.path() / "wheels";
  fs::create_directories(wheels);
  // The index is switched off below, so the packages needed to set up the environment must come
  // from this directory too; Debian's bundled wheels supply them.
  for (const auto& entry : fs::directory_iterator("/usr/share/python-wheels")) {
    fs::copy_file(entry.path(), wheels / entry.path().filename());
  }
  BuildWheel(wheels, "hello_local");
  // Points pip at the local wheel directory and forbids any index, so a missing wheel fails the
  // install instead of being downloaded.
  WriteText(repo_ / "pip.conf", "[global]\nno-index = true\nfind-links = " +
                                    wheels.string() + "\n");
  WriteText(repo_ / "requirements.txt", "hello_local==1.0\n");

  DagBuilder builder(*app_);
  base::NullStatusReporter reporter;
  // Each call uses a new manager, so no task state carries over and the second run can learn that
  // the install is complete only from what is on disk.
  auto run_once = [&] {
    base::TaskManager manager(&reporter);
    auto log =
        builder.BuildDag(MakeRun("py"), manager, nullptr, {}, std::nullopt);
    base::TaskExecutor executor(2, nullptr);
    executor.Execute(manager);
    executor.Wait();
    return base::WaitForOutput<ActionRunValue>(log).first;
  };
  const proto::v1::ActionLog first = run_once();
  EXPECT_EQ(first.result().exit_code(), 0) << first.result().err();
  // The command is the bare name "hello_local"; it is found because the runtime's linter
  // environment puts the install directory's `bin` on PATH.
  EXPECT_EQ(first.result().out(), "hi from hello_local\n");
  const fs::path dir = MakeRun("py").install_dir().path();
  EXPECT_EQ(ReadText(dir / "requirements.txt"), "hello_local==1.0\n");
  // The marker sits beside the directory, with ".marker" added to its name, and not inside it.
  EXPECT_TRUE(fs::exists(dir.string() + ".marker"));

  // Complete: a second run installs nothing, so the index is not needed.
  fs::remove_all(wheels);
  const proto::v1::ActionLog second = run_once();
  EXPECT_EQ(second.result().exit_code(), 0) << second.result().err();
  EXPECT_EQ(second.result().out(), "hi from hello_local\n");
}

TEST_F(RunContextTest, ActionsOfAPluginStartFromItsDirectory) {
  const fs::path plugin = scratch_.path() / "plugin";
  WriteText(plugin / "plugin.yaml", R"(version: 0.1
actions:
  definitions:
    - id: from-plugin
      run: echo
      packages_file: deps.txt
)");
  WriteText(plugin / "deps.txt", "from the plugin\n");
  // SetUp() has already loaded a repository, which must be closed before another configuration is
  // loaded. The plugin is written beforehand, in the scratch directory outside the repository.
  TearDown();
  SetUpRepo("plugins:\n  sources:\n    - id: mine\n      local: " +
            plugin.string() + "\n");
  const ActionRunContext run = MakeRun("from-plugin");
  // "deps.txt" exists only in the plugin, so reading it shows that a relative packages file starts
  // from the plugin's directory.
  EXPECT_EQ(run.packages_contents(), "from the plugin\n");
  base::TemplateResolver resolver;
  run.BuildTemplateResolver(*app_, resolver);
  EXPECT_EQ(Resolve(resolver, "${plugin}"), plugin.string());
  // The definition's own directory: the plugin's, for a definition at the
  // plugin's top.
  EXPECT_EQ(Resolve(resolver, "${cwd}"), plugin.string());
  // The workspace stays the repository even for a plugin's action, so the two roots remain
  // distinct.
  EXPECT_EQ(Resolve(resolver, "${workspace}"), repo_.string());
}

}  // namespace
}  // namespace torvy::cli::actions

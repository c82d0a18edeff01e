/*
 * Checks how query keys compare and hash, how file groups are collected per linter and path, and
 * how cancellers run callbacks. The cancellation tests build a context from one small config,
 * register callbacks under keys and record which ones run. Cancelling often happens on another
 * thread that is joined before the results are read, so the plain vectors and counters need no
 * lock.
 */
#include "torvy/cli/lint/context/cancellation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/lint_context_testing.h"

namespace torvy::cli::lint {
namespace {

using ::testing::ElementsAre;

// Both linters take .txt files. In a session outside CI, `a.txt` yields the keys tx:lint and
// ab:lint; tx:style is left out by its run_when.
constexpr char kConfig[] = R"(lint:
  definitions:
    - name: tx
      files: [text]
      commands:
        - {name: lint, output: pass_fail, run: t, success_codes: [0, 1]}
        - {name: style, output: pass_fail, run: t, success_codes: [0, 1], run_when: [ci]}
    - name: ab
      files: [text]
      commands:
        - {name: lint, output: pass_fail, run: a, success_codes: [0, 1]}
  enabled: [tx, ab]
  files:
    - {name: text, extensions: [txt]}
)";

class CancelTest : public testing::LintContextTest {
 protected:
  // The config has to be written before a test calls Build.
  CancelTest() { WriteConfig(kConfig); }

  // The canceller shares ownership of its context, so the pointer Build returns is handed over to
  // a shared one.
  std::shared_ptr<const LintContext> Shared() {
    return std::shared_ptr<const LintContext>(Build().release());
  }

  // The tests name files such as a.txt without creating them, so these queries must not depend on
  // what is on disk.
  static LinterQueryOptions Cli() {
    return {.skip_file_checks = true,
            .enabled_only = true,
            .session_type = SessionType::kCli};
  }

  // Fills in only the linter and the path; the other fields keep their defaults.
  static LinterQueryResult Key(const LintContext& context,
                               const std::string& linter,
                               const std::string& command,
                               const std::string& path) {
    LinterQueryResult key;
    key.linter = Find(context, linter, command);
    key.path = path;
    return key;
  }
};

TEST_F(CancelTest, KeyIdentityAndOrder) {
  auto one = Build();
  auto two = Build();
  LinterQueryResult a = Key(*one, "tx", "lint", "a.txt");
  LinterQueryResult b = Key(*two, "tx", "lint", "a.txt");
  // Each context has its own definition objects, so the equality below can only hold if keys
  // compare by content and not by pointer.
  ASSERT_NE(a.linter, b.linter);
  // These fields describe the match and are not part of the key's identity: changing them must
  // affect neither equality nor the hash.
  b.num_files = 7;
  b.file_group_name = "other";
  b.linter_applies_state = kApplies | kTooLarge;
  b.is_file = false;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(absl::Hash<LinterQueryResult>()(a),
            absl::Hash<LinterQueryResult>()(b));
  // Both hash functions must agree with equality, or equal keys could land in different buckets.
  EXPECT_EQ(std::hash<LinterQueryResult>()(a),
            std::hash<LinterQueryResult>()(b));
  EXPECT_EQ(a.KeyText(), "tx:lint");

  // `less` is the expected result of left < right. Together the cases pin the order: path first,
  // then linter, then command.
  struct Case {
    LinterQueryResult left;
    LinterQueryResult right;
    bool equal;
    bool less;
  } cases[] = {
      {a, Key(*one, "tx", "style", "a.txt"), false, true},
      {a, Key(*one, "tx", "lint", "b.txt"), false, true},
      // Path first: linter tx on a.txt before linter ab on b.txt.
      {Key(*one, "ab", "lint", "b.txt"), a, false, false},
      {Key(*one, "ab", "lint", "a.txt"), a, false, true},
      // Paths compare by element: "a/b" before "a-b" although '-' < '/'.
      {Key(*one, "tx", "lint", "a/b"), Key(*one, "ab", "lint", "a-b"), false,
       true},
      {a, a, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.KeyText() + " " + c.left.path.string() + " vs " +
                 c.right.KeyText() + " " + c.right.path.string());
    EXPECT_EQ(c.left == c.right, c.equal);
    EXPECT_EQ(c.left < c.right, c.less);
    // At most one direction may be less, as a strict order requires.
    EXPECT_FALSE(c.right < c.left && c.less);
  }

  absl::flat_hash_map<LinterQueryResult, int> map;
  map[a] = 1;
  // Equal to `a`, so this overwrites the entry instead of adding a second one.
  map[b] = 2;
  EXPECT_EQ(map.size(), 1u);
}

// Entries are per linter name and path, without the command: tx:lint and tx:style share one.
// Adding the same key twice leaves one group name, and the names come out sorted, `custom` before
// `text`, although `text` was added first.
TEST_F(CancelTest, AddFileGroup) {
  auto context = Build();
  FileGroupsByLinterAndPath groups;
  LinterQueryResult lint = Key(*context, "tx", "lint", "a.txt");
  lint.file_group_name = "text";
  LinterQueryResult style = Key(*context, "tx", "style", "a.txt");
  style.file_group_name = "custom";
  LinterQueryResult again = lint;
  LinterQueryResult other = Key(*context, "ab", "lint", "a.txt");
  other.file_group_name = "text";
  for (const auto* key : {&lint, &style, &again, &other}) {
    AddFileGroup(*key, groups);
  }
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_THAT(groups.at({"tx", base::RelativePath("a.txt")}),
              ElementsAre("custom", "text"));
  EXPECT_THAT(groups.at({"ab", base::RelativePath("a.txt")}),
              ElementsAre("text"));
}

TEST_F(CancelTest, CancelFilesBeforeAndAfterRegister) {
  auto context = Shared();
  auto canceller = std::make_shared<Canceller>(context, Cli());
  const LinterQueryResult lint = Key(*context, "tx", "lint", "a.txt");
  const LinterQueryResult style = Key(*context, "tx", "style", "a.txt");
  const LinterQueryResult other = Key(*context, "tx", "lint", "b.txt");

  std::vector<std::string> calls;
  canceller->Register(lint, [&] { calls.push_back("lint early"); });
  canceller->Register(lint, [&] { calls.push_back("lint early 2"); });
  canceller->Register(style, [&] { calls.push_back("style"); });
  // Belongs to b.txt, so cancelling a.txt must leave it alone.
  canceller->Register(other, [&] { calls.push_back("other"); });
  std::thread([&] { canceller->CancelFiles({"a.txt"}); }).join();
  // The style command runs only in CI sessions: the canceller's options
  // never give its key.
  EXPECT_THAT(calls, ElementsAre("lint early", "lint early 2"));

  calls.clear();
  // The key is cancelled already and its callbacks were dropped, so a second cancel runs nothing.
  canceller->CancelFiles({"a.txt"});
  EXPECT_TRUE(calls.empty());
  // Cancelled before the key was registered: runs inside Register.
  canceller->CancelFiles({"c.txt"});
  canceller->Register(Key(*context, "ab", "lint", "c.txt"),
                      [&] { calls.push_back("late"); });
  // This key was cancelled in the first part of the test, and its state does not reopen.
  canceller->Register(lint, [&] { calls.push_back("lint late"); });
  EXPECT_THAT(calls, ElementsAre("late", "lint late"));
  // Cancelling files, however many, never marks the whole request as cancelled.
  EXPECT_FALSE(canceller->cancelled_all());
}

TEST_F(CancelTest, CancelAll) {
  auto context = Shared();
  auto canceller = std::make_shared<Canceller>(context, Cli());
  const LinterQueryResult key = Key(*context, "tx", "lint", "a.txt");
  std::vector<std::string> calls;
  canceller->Register(key, [&] { calls.push_back("key"); });
  canceller->RegisterForAll([&] { calls.push_back("all"); });
  canceller->CancelAll();
  // Callbacks of keys run before those of the request.
  EXPECT_THAT(calls, ElementsAre("key", "all"));
  // Neither repeating the cancel nor cancelling a file of the request finds a stored callback to
  // run.
  canceller->CancelAll();
  canceller->CancelFiles({"a.txt"});
  EXPECT_THAT(calls, ElementsAre("key", "all"));
  // No state exists for z.txt yet, so only the request-wide flag can make this run at once.
  canceller->Register(Key(*context, "ab", "lint", "z.txt"),
                      [&] { calls.push_back("new key"); });
  canceller->RegisterForAll([&] { calls.push_back("new all"); });
  EXPECT_THAT(calls, ElementsAre("key", "all", "new key", "new all"));
  EXPECT_TRUE(canceller->cancelled_all());
}

TEST_F(CancelTest, EmptyCallbackThrows) {
  auto context = Shared();
  auto canceller = std::make_shared<Canceller>(context, Cli());
  const LinterQueryResult key = Key(*context, "tx", "lint", "a.txt");
  int calls = 0;
  // Storing an empty callback is accepted; the exception comes when it is run.
  canceller->Register(key, nullptr);
  canceller->Register(key, [&] { ++calls; });
  EXPECT_THROW(canceller->CancelFiles({"a.txt"}), std::bad_function_call);
  // The throw ends the loop, and the callback stored behind the empty one is dropped without
  // running.
  EXPECT_EQ(calls, 0);
  // The key was marked cancelled before the throw, so Register now runs the empty callback itself.
  EXPECT_THROW(canceller->Register(key, nullptr), std::bad_function_call);
}

// Races Register against CancelFiles and checks that each callback runs exactly once, whichever
// side wins.
TEST_F(CancelTest, ThreadsRegisterWhileCancelling) {
  auto context = Shared();
  auto canceller = std::make_shared<Canceller>(context, Cli());
  constexpr int kThreads = 6;
  constexpr int kKeys = 200;
  // One counter per registration, 6 * 200 = 1200 in all. They are atomic because either the
  // registering or the cancelling thread may run a callback.
  std::vector<std::atomic<int>> runs(kThreads * kKeys);
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < kKeys; ++k) {
        // Thread 2 with k = 5 uses slot 405; `slot % kKeys` gives k back in the checks below.
        const int slot = t * kKeys + k;
        // Threads with an odd number use tx and the others ab, so three threads share each key and
        // its state must hold several callbacks.
        canceller->Register(Key(*context, t % 2 ? "tx" : "ab", "lint",
                                "f" + std::to_string(k) + ".txt"),
                            [&runs, slot] { ++runs[slot]; });
      }
    });
  }
  std::thread files([&] {
    while (!go) std::this_thread::yield();
    // Cancels f0.txt, f2.txt and so on up to f198.txt, for both linters at once.
    for (int k = 0; k < kKeys; k += 2) {
      canceller->CancelFiles(
          {base::RelativePath("f" + std::to_string(k) + ".txt")});
    }
  });
  // Releases all threads together, so that registering and cancelling overlap.
  go = true;
  for (std::thread& thread : threads) thread.join();
  files.join();
  // Every even file was cancelled, whether its callback came before or
  // after; odd files wait for CancelAll.
  for (int slot = 0; slot < kThreads * kKeys; ++slot) {
    // A 2 would mean a callback ran both in Register and in the cancel; a 0 on an even file would
    // mean it was lost between them.
    EXPECT_EQ(runs[slot].load(), (slot % kKeys) % 2 == 0 ? 1 : 0) << slot;
  }
  std::thread all([&] { canceller->CancelAll(); });
  all.join();
  for (int slot = 0; slot < kThreads * kKeys; ++slot) {
    // Odd files go from 0 to 1, while even ones stay at 1 because their callbacks are gone.
    EXPECT_EQ(runs[slot].load(), 1) << slot;
  }
}

TEST_F(CancelTest, CancellersReachEveryLiveRequest) {
  auto context = Shared();
  auto first = std::make_shared<Canceller>(context, Cli());
  auto second = std::make_shared<Canceller>(context, Cli());
  auto gone = std::make_shared<Canceller>(context, Cli());
  Cancellers cancellers;
  cancellers.Add(first);
  cancellers.Add(second);
  cancellers.Add(gone);
  // The canceller itself lives on through `gone`; it is only out of reach of the set.
  cancellers.Remove(gone);
  const LinterQueryResult key = Key(*context, "ab", "lint", "a.txt");
  int calls = 0;
  for (const auto& canceller : {first, second, gone}) {
    canceller->Register(key, [&] { ++calls; });
  }
  std::thread([&] { cancellers.CancelFiles({"a.txt"}); }).join();
  // `first` and `second` each ran their callback; the one in `gone` stays stored.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace torvy::cli::lint

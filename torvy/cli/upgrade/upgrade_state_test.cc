#include "torvy/cli/upgrade/upgrade_state.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/protobuf/text_format_test_util.h"
#include "torvy/cli/upgrade/proto/v1/upgrade.pb.h"

namespace torvy::cli {
namespace {

namespace state_pb = upgrade::proto::v1;
using base::test_util::FromText;
using google::protobuf::util::MessageDifferencer;

// A state with every kind that crosses the wire unchanged.
UpgradeState StateTestEveryKind() {
  UpgradeState state;
  state.plugin_upgrades = {
      {"torvy",
       {.latest = "v1.7.0",
        .current = "v1.6.2",
        .display_name = "torvy-io/plugins"}},
      {"local", {.latest = "v2", .current = "v1"}},
  };
  state.check_upgrades = {
      {"eslint",
       {.linter = {.latest = "9.0.0", .current = "8.57.0"},
        .config_name = "eslint",
        .packages = {{"eslint-plugin-react",
                      {.latest = "7.34.0", .current = "7.33.2"}}}}},
      {"black", {.linter = {.latest = "", .current = "23.1.0"}}},
  };
  state.check_enables = {
      {"markdownlint",
       {.linter = {.latest = "0.39.0"},
        .config_file = ".markdownlint.yaml",
        .file_type_counts = {{"markdown", 2}, {"yaml", 1}}}},
      {"gitleaks", {.linter = {}, .file_type_counts = {{"ALL", 12}}}},
  };
  state.runtime_upgrades = {
      {"node", {.latest = "22.1.0", .current = "18.20.4"}},
      {"python", {.latest = "3.12.3"}}};
  state.tool_upgrades = {
      {"gh",
       {.tool = {.latest = "2.50.0", .current = "2.49.0"},
        .packages = {{"gh-dash", {.latest = "4.1.0", .current = "4.0.0"}}}}}};
  state.tool_enables = {{"helm", {.tool = {.latest = "3.15.0"}}}};
  state.cli_upgrade =
      UpgradeState::UpgradeEntry{.latest = "1.22.0", .current = "1.21.0"};
  state.launcher_record = "#!/usr/bin/env bash\necho launcher\n";
  state.plugin_errors = {
      {"broken",
       {.error_message = "no release found", .display_name = "acme/broken"}}};
  state.check_errors = {{"linters", {.error_message = "discovery failed"}},
                        {"ruff", {.error_message = "no versions"}}};
  state.runtime_errors = {{"go", {.error_message = "unknown runtime"}}};
  state.cli_error = UpgradeState::UpgradeErrorEntry{.error_message = "offline"};
  return state;
}

// What a client reads back after the daemon answered with `state`: through
// the result message and its bytes on the wire.
UpgradeState StateTestAcrossTheWire(const UpgradeState& state) {
  state_pb::UpgradeResult sent;
  state.ToUpgradeResult(sent);
  state_pb::UpgradeResult received;
  EXPECT_TRUE(received.ParseFromString(sent.SerializeAsString()));
  UpgradeState back;
  back.FromUpgradeResult(received);
  return back;
}

TEST(UpgradeStateTest, ResultRoundTrip) {
  struct Case {
    const char* name;
    UpgradeState in;
    UpgradeState expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, {}});
  cases.push_back({"every kind", StateTestEveryKind(), StateTestEveryKind()});
  {
    // Empty versions are values, not absences.
    UpgradeState empties;
    empties.plugin_upgrades = {{"p", {.latest = "", .current = ""}}};
    empties.check_enables = {{"l", {.linter = {.current = ""}}}};
    cases.push_back({"empty strings kept", empties, empties});
  }
  {
    UpgradeState in = StateTestEveryKind();
    in.cli_upgrade->display_name = "Torvy";
    in.tool_errors = {{"helm", {.error_message = "checksum mismatch"}}};
    in.check_enables.at("markdownlint").config_name = "markdownlint";
    in.enabled_runtimes = {{"node", {.latest = "22.1.0"}}};
    cases.push_back(
        {"program display name, tool errors, config name beside a "
         "file and enabled runtimes stay behind",
         in, StateTestEveryKind()});
  }
  {
    UpgradeState in;
    in.cli_upgrade = UpgradeState::UpgradeEntry{.latest = "1.22.0"};
    in.launcher_record = "launcher";
    UpgradeState expected;
    expected.launcher_record = "launcher";
    cases.push_back({"program entry without current: only the launcher goes",
                     in, expected});
  }
  {
    UpgradeState in;
    in.launcher_record = "launcher";
    cases.push_back({"launcher without a program entry stays behind", in, {}});
  }
  {
    UpgradeState in;
    in.cli_error = UpgradeState::UpgradeErrorEntry{.error_message = "",
                                                   .display_name = "x"};
    cases.push_back({"empty program error stays behind", in, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UpgradeState back = StateTestAcrossTheWire(c.in);
    state_pb::UpgradeResult shown;
    back.ToUpgradeResult(shown);
    EXPECT_TRUE(back == c.expected) << "read back:\n" << shown.DebugString();
  }
}

TEST(UpgradeStateTest, ResultMessageListsNamesInByteOrder) {
  UpgradeState state;
  // Recorded out of order; "Z" < "a" < "z" < "é" byte-wise.
  for (const char* name : {"\xc3\xa9t\xc3\xa9", "zeta", "Zed", "alpha"}) {
    state.plugin_upgrades.try_emplace(
        name, UpgradeState::UpgradeEntry{.latest = "2", .current = ""});
  }
  state.check_enables = {
      {"md",
       {.linter = {.latest = "1"},
        .config_file = "cfg/.md.yaml",
        .config_name = "md",
        .packages = {{"b", {.latest = "2", .current = "1"}},
                     {"a", {.latest = "4", .current = "3"}}},
        .file_type_counts = {{"yaml", 1}, {"markdown", 2}}}}};
  state.tool_enables = {{"helm", {.tool = {.latest = "3"}}}};
  state.cli_upgrade = UpgradeState::UpgradeEntry{
      .latest = "1.1", .current = "1.0", .display_name = "Torvy"};
  state.launcher_record = "L";
  state.cli_error = UpgradeState::UpgradeErrorEntry{.error_message = "offline",
                                                    .display_name = "Torvy"};
  state.runtime_errors = {{"node", {.error_message = "bad"}},
                          {"go", {.error_message = "worse"}}};
  state.tool_errors = {{"helm", {.error_message = "never sent"}}};

  state_pb::UpgradeResult result;
  state.ToUpgradeResult(result);
  const auto expected = FromText<state_pb::UpgradeResult>(R"pb(
    upgrades {
      cli_upgrade { name: "cli" current: "1.0" latest: "1.1" }
      launcher_record: "L"
      check_enables {
        linter { name: "md" latest: "1" }
        config_file: "cfg/.md.yaml"
        packages { name: "a" current: "3" latest: "4" }
        packages { name: "b" current: "1" latest: "2" }
        file_type_counts { name: "markdown" num_files: 2 }
        file_type_counts { name: "yaml" num_files: 1 }
      }
      plugin_upgrades { name: "Zed" current: "" latest: "2" }
      plugin_upgrades { name: "alpha" current: "" latest: "2" }
      plugin_upgrades { name: "zeta" current: "" latest: "2" }
      plugin_upgrades { name: "\303\251t\303\251" current: "" latest: "2" }
      tool_enables { tool { name: "helm" latest: "3" } }
    }
    errors {
      cli_error { error_message: "offline" display_name: "Torvy" }
      runtime_errors { name: "go" error_message: "worse" }
      runtime_errors { name: "node" error_message: "bad" }
    }
  )pb");
  EXPECT_TRUE(MessageDifferencer::Equals(result, expected))
      << result.DebugString();
}

TEST(UpgradeStateTest, EmptyStateStillCreatesTheErrorSet) {
  state_pb::UpgradeResult result;
  UpgradeState().ToUpgradeResult(result);
  EXPECT_TRUE(result.has_upgrades());
  EXPECT_TRUE(result.has_errors());
  EXPECT_EQ(result.ByteSizeLong(), 4u) << "two empty messages";
}

TEST(UpgradeStateTest, ExplicitVersionsSurviveTheWire) {
  struct Case {
    const char* name;
    UpgradeState::UpgradeEntry entry;
    bool has_current;
    bool has_latest;
  };
  const Case cases[] = {
      {"empty current is sent", {.latest = "2", .current = ""}, true, true},
      {"absent current is not", {.latest = "2"}, false, true},
      {"neither", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeState state;
    state.runtime_upgrades = {{"node", c.entry}};
    state_pb::UpgradeSet set;
    state.ToUpgradeSet(set);
    state_pb::UpgradeSet received;
    ASSERT_TRUE(received.ParseFromString(set.SerializeAsString()));
    ASSERT_EQ(received.runtime_upgrades_size(), 1);
    EXPECT_EQ(received.runtime_upgrades(0).has_current(), c.has_current);
    EXPECT_EQ(received.runtime_upgrades(0).has_latest(), c.has_latest);
    EXPECT_EQ(received.enabled_runtimes_size(), 0);
  }
}

TEST(UpgradeStateTest, ReadingKeepsTheFirstOfRepeatedNames) {
  const auto result = FromText<state_pb::UpgradeResult>(R"pb(
    upgrades {
      plugin_upgrades { name: "p" current: "1" latest: "2" }
      plugin_upgrades { name: "p" current: "9" latest: "9" }
      check_upgrades {
        linter { name: "l" current: "1" latest: "2" }
        packages { name: "pkg" current: "1" latest: "2" }
        packages { name: "pkg" current: "8" latest: "8" }
        file_type_counts { name: "md" num_files: 3 }
        file_type_counts { name: "md" num_files: 7 }
      }
      check_upgrades { linter { name: "l" current: "5" latest: "6" } }
      tool_enables { tool { name: "t" latest: "1" } }
      tool_enables { tool { name: "t" latest: "2" } }
    }
    errors {
      plugin_errors { name: "p" error_message: "first" }
      plugin_errors { name: "p" error_message: "second" }
    }
  )pb");
  UpgradeState state;
  state.FromUpgradeResult(result);

  UpgradeState expected;
  expected.plugin_upgrades = {{"p", {.latest = "2", .current = "1"}}};
  expected.check_upgrades = {
      {"l",
       {.linter = {.latest = "2", .current = "1"},
        .packages = {{"pkg", {.latest = "2", .current = "1"}}},
        .file_type_counts = {{"md", 3}}}}};
  expected.tool_enables = {{"t", {.tool = {.latest = "1"}}}};
  expected.plugin_errors = {{"p", {.error_message = "first"}}};
  EXPECT_TRUE(state == expected);
}

TEST(UpgradeStateTest, ReadingAddsToAStateWithoutOverwriting) {
  UpgradeState state;
  state.plugin_upgrades = {{"p", {.latest = "old"}}};
  state.check_errors = {{"l", {.error_message = "old"}}};
  state.cli_upgrade =
      UpgradeState::UpgradeEntry{.latest = "0.9", .current = "0.8"};
  state.cli_error = UpgradeState::UpgradeErrorEntry{.error_message = "kept"};
  state.FromUpgradeResult(FromText<state_pb::UpgradeResult>(R"pb(
    upgrades {
      cli_upgrade { name: "cli" display_name: "Torvy" }
      plugin_upgrades { name: "p" latest: "new" }
      plugin_upgrades { name: "q" latest: "new" }
    }
    errors {
      cli_error { error_message: "" }
      check_errors { name: "l" error_message: "new" }
    }
  )pb"));

  UpgradeState expected;
  expected.plugin_upgrades = {{"p", {.latest = "old"}},
                              {"q", {.latest = "new"}}};
  expected.check_errors = {{"l", {.error_message = "old"}}};
  // The program's entry is replaced, with both versions present though the
  // message had neither; an empty program error leaves the old one.
  expected.cli_upgrade = UpgradeState::UpgradeEntry{
      .latest = "", .current = "", .display_name = "Torvy"};
  expected.cli_error = UpgradeState::UpgradeErrorEntry{.error_message = "kept"};
  EXPECT_TRUE(state == expected);

  state.FromUpgradeResult(FromText<state_pb::UpgradeResult>(
      R"pb(errors { cli_error { error_message: "replaced" } })pb"));
  EXPECT_EQ(state.cli_error->error_message, "replaced");
}

TEST(UpgradeStateTest, ApplyRequestSetRoundTrip) {
  // The client sends its choice as a bare set; the daemon reads it back.
  const UpgradeState chosen = StateTestEveryKind();
  state_pb::UpgradeSet set;
  chosen.ToUpgradeSet(set);
  UpgradeState requested;
  requested.FromUpgradeSet(set);

  UpgradeState expected = chosen;
  expected.plugin_errors.clear();
  expected.check_errors.clear();
  expected.runtime_errors.clear();
  expected.cli_error.reset();
  EXPECT_TRUE(requested == expected);
}

TEST(UpgradeStateTest, SharedUpdaterKeepsOneEntryPerNameAcrossThreads) {
  UpgradeState state;
  UpgradeState::SharedUpdater updater(state.tool_enables);
  constexpr int kThreads = 8;
  constexpr int kNamesPerThread = 200;
  std::atomic<int> shared_wins = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNamesPerThread; ++i) {
        updater.InsertToolEnable(
            "t" + std::to_string(t) + "-" + std::to_string(i),
            {.tool = {.latest = std::to_string(i)}});
        if (updater.InsertToolEnable("shared",
                                     {.tool = {.latest = std::to_string(t)}})) {
          ++shared_wins;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared_wins.load(), 1);
  EXPECT_EQ(updater.WithToolEnables([](const auto& map) { return map.size(); }),
            size_t{kThreads * kNamesPerThread + 1});
  EXPECT_EQ(state.tool_enables.at("t3-17").tool.latest, "17");
}

}  // namespace
}  // namespace torvy::cli

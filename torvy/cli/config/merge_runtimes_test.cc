/*
 * Exercises the merge of runtimes and environments on configurations written as YAML text. The
 * placement test calls MergeRuntimesAndEnvironments directly, with the higher layer first; the
 * other tests go through MergeLayer, which takes the lower layer first, and inspect the
 * configuration it returns. Where the root form and the `lint` form must give the same result, one
 * set of expectations runs over both spellings. Positions are compared as file, line and column,
 * so the layout of the YAML in those tests matters.
 */
#include "torvy/cli/config/merge_runtimes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/protobuf/yaml_position.h"
#include "torvy/cli/config/config_testing.h"

namespace torvy::cli::config {
namespace {

namespace runtimes_pb = torvy::cli::runtimes::proto::v1;
using proto::v1::TorvyConfig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MergeLayer;
using testing::Parse;
using testing::ParseAs;

// Compared in full, so it has to change together with the text thrown by
// MergeRuntimesAndEnvironments.
constexpr char kPlacementError[] =
    "'runtimes' and 'environments' keys must be specified in either 'lint' "
    "key or the root. They cannot be specified in both.";

// Returns the names as stored, version suffix included and in list order, so a comparison also
// checks the sorting.
std::vector<std::string> Enabled(const TorvyConfig& config) {
  std::vector<std::string> names;
  for (const auto& entry : config.runtimes().enabled()) {
    names.push_back(entry.name());
  }
  return names;
}

TEST(MergeRuntimesTest, PlacementIsCheckedOnTheHigherLayerOnly) {
  struct Case {
    std::string name;
    std::string lower;
    std::string higher;
    bool fails;
  };
  // The first two rows mix the places across different sections, which shows that runtimes and
  // environments are judged together. The third shows that `enabled` does not count as root
  // placement, the fourth that a mixture in the lower layers is tolerated.
  const std::vector<Case> cases = {
      {"lint runtimes and root environments", "",
       R"(lint:
  runtimes: [{type: node, version: 18.12.1}]
environments: [{name: e, environment: [{name: A, value: "1"}]}]
)",
       true},
      {"lint environments and root definitions", "",
       R"(lint:
  environments: [{name: e}]
runtimes:
  definitions: [{type: node}]
)",
       true},
      {"lint runtimes and root enabled", "",
       R"(lint:
  runtimes: [{type: node}]
runtimes:
  enabled: [node@18.12.1]
)",
       false},
      {"both places in the lower layers",
       R"(lint:
  runtimes: [{type: go}]
environments: [{name: e}]
)",
       "runtimes:\n  definitions: [{type: node}]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case, because the merge modifies both messages.
    TorvyConfig higher = Parse(c.higher);
    TorvyConfig lower = Parse(c.lower);
    if (c.fails) {
      try {
        MergeRuntimesAndEnvironments(higher, lower);
        // Reached only when the call returns normally. An exception of another type is not caught
        // here and fails the test as well.
        ADD_FAILURE() << "no placement error";
      } catch (const base::UserException& e) {
        EXPECT_STREQ(e.what(), kPlacementError);
      }
    } else {
      EXPECT_NO_THROW(MergeRuntimesAndEnvironments(higher, lower));
    }
  }
}

TEST(MergeRuntimesTest, DefinitionsMergeByType) {
  // The plugin gives node a version and the repository gives it a download, so the merged
  // definition must carry both. Go is defined only in the plugin and has to survive at index 1.
  TorvyConfig plugin = ParseAs("plugins/p/plugin.yaml", R"(runtimes:
  definitions:
    - type: node
      version: 18.12.1
    - type: go
      version: 1.21.0
)");
  for (const std::string& repository :
       {std::string(
            "runtimes:\n  definitions: [{type: node, download: node}]\n"),
        std::string("lint:\n  runtimes: [{type: node, download: node}]\n")}) {
    SCOPED_TRACE(repository);
    TorvyConfig merged = MergeLayer(plugin, Parse(repository), false);
    // Stops before the indexed reads below if an entry is missing, or if node was added a second
    // time instead of being merged.
    ASSERT_EQ(merged.runtimes().definitions_size(), 2);
    const auto& node = merged.runtimes().definitions(0);
    EXPECT_EQ(node.type(), runtimes_pb::RUNTIME_TYPE_NODE);
    EXPECT_EQ(node.version(), "18.12.1");
    EXPECT_EQ(node.download(), "node");
    EXPECT_EQ(merged.runtimes().definitions(1).version(), "1.21.0");
    // Holds for the `lint` spelling too: its entries must have moved to the root rather than been
    // copied.
    EXPECT_THAT(merged.lint().runtimes(), IsEmpty());
    EXPECT_THAT(merged.lint().environments(), IsEmpty());
  }
}

TEST(MergeRuntimesTest, EnabledRuntimesOnePerNameSortedByName) {
  struct Case {
    std::string name;
    std::string lower;
    std::string higher;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the higher layer's entry replaces the lower one",
       "runtimes:\n  enabled: [node@18.12.1]\n",
       "runtimes:\n  enabled: [node@20.1.0]\n",
       {"node@20.1.0"}},
      {"the last entry of the higher layer wins",
       "",
       "runtimes:\n  enabled: [python@3.10.8, python@3.11.0]\n",
       {"python@3.11.0"}},
      {"the first entry of the lower layers wins",
       "runtimes:\n  enabled: [python@3.10.8, python@3.11.0]\n",
       "",
       {"python@3.10.8"}},
      {"sorted by name",
       "runtimes:\n  enabled: [python@3.10.8, go@1.21.0]\n",
       "runtimes:\n  enabled: [node@18.12.1!]\n",
       {"go@1.21.0", "node@18.12.1!", "python@3.10.8"}},
      {"a layer in the older form keeps only its own list",
       "runtimes:\n  enabled: [python@3.10.8, go@1.21.0]\n",
       "lint:\n  runtimes: [{type: node}]\nruntimes:\n  enabled: "
       "[node@18.12.1]\n",
       {"node@18.12.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorvyConfig merged = MergeLayer(Parse(c.lower), Parse(c.higher), false);
    EXPECT_EQ(Enabled(merged), c.expected);
  }
}

// The higher layer's go sorts before the lower layer's python, so each position must have been
// reordered along with its entry.
TEST(MergeRuntimesTest, EnabledEntriesKeepTheirPositions) {
  TorvyConfig lower = ParseAs("plugins/p/plugin.yaml",
                              "runtimes:\n  enabled: [python@3.10.8]\n");
  TorvyConfig merged = MergeLayer(
      lower, Parse("runtimes:\n  enabled:\n    - go@1.21.0\n"), false);
  ASSERT_THAT(Enabled(merged), ElementsAre("go@1.21.0", "python@3.10.8"));
  auto position = [&](int i) {
    return base::ToString(base::GetRepeatedFieldPosition(
        merged.runtimes(), runtimes_pb::RuntimesConfig::kEnabledFieldNumber,
        i));
  };
  EXPECT_EQ(position(0), ".torvy/torvy.yaml:3:7");
  EXPECT_EQ(position(1), "plugins/p/plugin.yaml:2:13");
}

// The lower "build" has A=1 and B=2, the higher one only A=9. The result must hold A=9 alone,
// since B would remain if the variables were merged one by one. "test" keeps its place, and
// "extra" is added after the lower layer's entries.
TEST(MergeRuntimesTest, EnvironmentsAreReplacedWhole) {
  TorvyConfig lower = Parse(R"(environments:
  - name: build
    environment: [{name: A, value: "1"}, {name: B, value: "2"}]
  - name: test
    environment: [{name: C, value: "3"}]
)");
  for (const std::string& repository : {std::string(R"(environments:
  - name: build
    environment: [{name: A, value: "9"}]
  - name: extra
)"),
                                        std::string(R"(lint:
  environments:
    - name: build
      environment: [{name: A, value: "9"}]
    - name: extra
)")}) {
    SCOPED_TRACE(repository);
    TorvyConfig merged = MergeLayer(lower, Parse(repository), false);
    ASSERT_EQ(merged.environments_size(), 3);
    EXPECT_EQ(merged.environments(0).name(), "build");
    ASSERT_EQ(merged.environments(0).environment_size(), 1);
    EXPECT_EQ(merged.environments(0).environment(0).value(), "9");
    EXPECT_EQ(merged.environments(1).name(), "test");
    EXPECT_EQ(merged.environments(2).name(), "extra");
    EXPECT_THAT(merged.lint().environments(), IsEmpty());
    // Only the first 18 characters, the file name and its colon, are compared, because the entry
    // stands on different lines in the two spellings.
    EXPECT_EQ(
        base::ToString(base::GetRepeatedFieldPosition(
                           merged, TorvyConfig::kEnvironmentsFieldNumber, 0))
            .substr(0, 18),
        ".torvy/torvy.yaml:");
  }
}

}  // namespace
}  // namespace torvy::cli::config

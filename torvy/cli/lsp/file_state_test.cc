#include "torvy/cli/lsp/file_state.h"

#include <gtest/gtest.h>

#include "torvy/cli/lsp/lsp_test_util.h"

namespace torvy::cli::lsp {
namespace {

using testing::LogCapture;

TEST(FileStateTest, NewDocument) {
  struct Case {
    std::string name;
    std::optional<std::string> text;
    std::string expected_text;
    std::string log;
  } cases[] = {
      {"opened by the editor", std::nullopt, "", ""},
      {"read from disk", "int x;\n", "int x;\n", ""},
      {"empty file read from disk", "", "",
       "error Received empty text for file from file read file:///r/a.cc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FileState state("file:///r/a.cc", "a.cc", nullptr, c.text);
    EXPECT_EQ(state.uri, "file:///r/a.cc");
    EXPECT_EQ(state.path, "a.cc");
    EXPECT_EQ(state.text, c.expected_text);
    EXPECT_EQ(state.open_state, OpenState::kOpen);
    EXPECT_TRUE(state.published);
    EXPECT_TRUE(std::holds_alternative<NotSubmitted>(state.submission_status));
    EXPECT_FALSE(state.pending_changes);
    EXPECT_TRUE(state.diagnostics.empty());
    EXPECT_TRUE(state.format_cache.empty());
    EXPECT_EQ(log.text(), c.log);
  }
}

}  // namespace
}  // namespace torvy::cli::lsp

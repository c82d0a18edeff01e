#include "torvy/cli/actions/run/run_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvy/cli/actions/run/run_test_util.h"

namespace torvy::cli::actions {
namespace {

class RunContextTest : public testing::RepoFixture {};

TEST_F(RunContextTest, Smoke) {
  SetUpRepo(R"(actions:
  definitions:
    - id: hello
      run: echo hi
)");
  ActionRunContext run = MakeRun("hello");
  EXPECT_EQ(run.action().run, "echo hi");
}

}  // namespace
}  // namespace torvy::cli::actions

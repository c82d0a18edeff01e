/*
 * Throws real exceptions and checks the flag that IsMissingToolError leaves. Missing() tests what
 * a case throws with a flag of its own, so cases cannot influence one another, and Wrap() builds
 * the chains, one layer per call. The second test does the opposite and shares one flag among
 * several errors.
 */
#include "torvy/cli/lint/definition/missing_tool.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/cli/runtimes/language_runtimes.h"

namespace torvy::cli::lint {
namespace {

// Runs `raise` and tests what it threw with a fresh flag.
bool Missing(const std::function<void()>& raise) {
  // Also the answer when `raise` throws nothing; a thrown value that is no std::exception would
  // escape from here.
  bool missing = false;
  try {
    raise();
  } catch (const std::exception& e) {
    IsMissingToolError(e, missing);
  }
  return missing;
}

[[noreturn]] void ThrowBinaryNotFound() {
  throw base::BinaryNotFoundException("shellcheck", {"/usr/bin", "/bin"});
}

// Wraps whatever `inner` throws in `outer`, as callers add context.
void Wrap(const std::function<void()>& inner, const std::string& outer) {
  try {
    inner();
  } catch (...) {
    // Must be called inside the handler, because it stores the exception being handled as the
    // nested one.
    std::throw_with_nested(std::runtime_error(outer));
  }
}

TEST(IsMissingToolErrorTest, FindsTheMissingToolAnywhereInTheChain) {
  struct Case {
    std::string label;
    std::function<void()> raise;
    bool missing;
  } cases[] = {
      {"binary not found", ThrowBinaryNotFound, true},
      {"java class not found",
       [] {
         throw runtimes::JavaClassNotFoundException(
             "java.lang.ClassNotFoundException: Main");
       },
       true},
      {"wrapped twice",
       [] {
         Wrap([] { Wrap(ThrowBinaryNotFound, "run failed"); },
              "lint action error");
       },
       true},
      {"java class, wrapped",
       [] {
         Wrap([] { throw runtimes::JavaClassNotFoundException("x"); }, "outer");
       },
       true},
      {"unrelated", [] { throw base::UserException("bad config"); }, false},
      {"unrelated, wrapped",
       [] { Wrap([] { throw std::logic_error("bug"); }, "outer"); }, false},
      {"nested value that is no std::exception",
       [] { Wrap([] { throw 42; }, "outer"); }, false},
      {"missing tool above a foreign nested value",
       [] {
         try {
           throw 7;
         } catch (...) {
           // Puts the missing tool outside and the int 7 inside, so the flag depends on the outer
           // level being tested even after the inner one is given up.
           std::throw_with_nested(
               base::BinaryNotFoundException("tool", {"/bin"}));
         }
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Missing(c.raise), c.missing);
  }
}

TEST(IsMissingToolErrorTest, OneFlagCollectsSeveralErrorsAndIsNeverCleared) {
  bool missing = false;
  const std::runtime_error unrelated("timeout");
  IsMissingToolError(unrelated, missing);
  EXPECT_FALSE(missing);
  try {
    ThrowBinaryNotFound();
  } catch (const std::exception& e) {
    IsMissingToolError(e, missing);
  }
  EXPECT_TRUE(missing);
  // An unrelated error after the hit is the step that would expose a flag being cleared.
  IsMissingToolError(unrelated, missing);
  EXPECT_TRUE(missing);
}

}  // namespace
}  // namespace torvy::cli::lint

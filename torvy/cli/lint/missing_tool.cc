#include "torvy/cli/lint/missing_tool.h"

#include "torvy/base/process/execution_result.h"
#include "torvy/cli/runtimes/language_runtimes.h"

namespace torvy::cli::lint {

void IsMissingToolError(const std::exception& error, bool& missing) {
  // Innermost first: the cause of a wrapped failure decides.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
      nested != nullptr && nested->nested_ptr() != nullptr) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      IsMissingToolError(inner, missing);
    } catch (...) {
      // Not an exception of ours; it says nothing about a missing tool.
    }
  }
  if (dynamic_cast<const base::BinaryNotFoundException*>(&error) != nullptr ||
      dynamic_cast<const runtimes::JavaClassNotFoundException*>(&error) !=
          nullptr) {
    missing = true;
  }
}

}  // namespace torvy::cli::lint

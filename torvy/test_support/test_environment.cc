/*
 * Looks up the source root on each call; an empty value would otherwise make joined paths resolve
 * against the working directory.
 */
#include "torvy/test_support/test_environment.h"

#include <cstdlib>
#include <stdexcept>

namespace torvy::test_support {

std::filesystem::path SourceDir() {
  const char* value = std::getenv("TORVY_SOURCE_DIR");
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(
        "TORVY_SOURCE_DIR is not set: run the test through ctest, or set it "
        "to the root of the source tree");
  }
  return value;
}

}  // namespace torvy::test_support

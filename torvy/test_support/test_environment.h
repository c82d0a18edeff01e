// What every unit test executable shares: a private temporary directory per
// run and the paths of the source tree.
#pragma once

#include <filesystem>

namespace torvy::test_support {

// SourceDir()
//
// The source tree, from $TORVY_SOURCE_DIR (ctest sets it). Throws
// std::runtime_error naming the variable when it is unset or empty, so a
// test run by hand fails with a message rather than a crash.
std::filesystem::path SourceDir();

}  // namespace torvy::test_support

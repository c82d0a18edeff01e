#pragma once

#include <string>

#include "torvy/base/process/self.h"

namespace torvy::base {

// TestProgramPath()
//
// The path of a program built beside the running test executable
// (torvy_test_program() in cmake/TorvyModule.cmake), from its file name.
inline std::string TestProgramPath(const char* name) {
  return (GetSelfExecutablePath().parent_path() / name).string();
}

}  // namespace torvy::base

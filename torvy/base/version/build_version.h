// The program's version text, fixed when the program is built.
#pragma once

#include <string_view>

namespace torvy::base {

// BuildVersionText()
//
// Returns the version the build was configured with ("0.0.0" for test builds).
std::string_view BuildVersionText();

}  // namespace torvy::base

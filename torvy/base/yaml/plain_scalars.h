// The shortcut around yaml-cpp's test of whether a string may be emitted
// plain (plain_scalars.cc); declared for its test.
#pragma once

#include <string>

namespace torvy::base {

// PlainWithoutPatterns()
//
// True when `text` is surely a plain scalar in block and flow context: ASCII
// letters, digits, inner blanks and `_./-$=+()<>;^~@%`, starting with a
// letter, `_` or `/`, and no word that reads as null or a boolean.
bool PlainWithoutPatterns(const std::string& text);

// YamlCppStringFormat()
//
// yaml-cpp's own decision (YAML::Utils::ComputeStringFormat), unwrapped.
int YamlCppStringFormat(const std::string& text, int manip, int flow,
                        bool escape_non_ascii);

}  // namespace torvy::base

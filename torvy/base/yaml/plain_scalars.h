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

// PlainInBlock()
//
// For printable ASCII text (no tab or line break) outside a flow
// collection: whether yaml-cpp keeps it plain, decided in one pass over the
// bytes by yaml-cpp's own rules. False for any other text, which is then
// left to yaml-cpp.
bool PlainInBlock(const std::string& text);

// YamlCppStringFormat()
//
// yaml-cpp's own decision (YAML::Utils::ComputeStringFormat), unwrapped.
int YamlCppStringFormat(const std::string& text, int manip, int flow,
                        bool escape_non_ascii);

}  // namespace torvy::base

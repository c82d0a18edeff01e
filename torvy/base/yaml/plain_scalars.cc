// yaml-cpp decides for every emitted string whether it may stay plain by
// running a chain of its own character patterns over each byte, which made
// up most of printing a configuration. Linked statically, its decision is
// wrapped (`--wrap`, cmake/Dependencies.cmake): text of letters, digits,
// inner blanks and a few harmless marks that starts with a letter, `_` or
// `/` is plain without the patterns, and so is printable ASCII outside a
// flow collection that passes yaml-cpp's block rules in one pass (long
// command lines in run reports); anything else asks yaml-cpp.
#include "torvy/base/yaml/plain_scalars.h"

#include <yaml-cpp/emittermanip.h>

#include <string>
#include <string_view>

extern "C" {
// YAML::Utils::ComputeStringFormat(const std::string&, EMITTER_MANIP,
// FlowType::value, bool); the enumerations pass as int.
int __real__ZN4YAML5Utils19ComputeStringFormatERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEENS_13EMITTER_MANIPENS_8FlowType5valueEb(
    const std::string& text, int manip, int flow, bool escape_non_ascii);
}

namespace torvy::base {
namespace {

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Words that a YAML reader takes for null or a boolean stay with yaml-cpp.
bool Keyword(const std::string& text) {
  static constexpr const char* kKeywords[] = {
      "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "yes",  "Yes",  "YES",  "no",   "No",   "NO",   "on",    "On",    "ON",
      "off",  "Off",  "OFF",  "y",    "Y",    "n",    "N"};
  for (const char* keyword : kKeywords) {
    if (text == keyword) return true;
  }
  return false;
}

}  // namespace

bool PlainWithoutPatterns(const std::string& text) {
  if (text.empty()) return false;
  const char first = text.front();
  if (!Letter(first) && first != '_' && first != '/') return false;
  // Trailing blanks would be lost; ':', '#', quotes, and flow indicators
  // are what yaml-cpp's patterns look for.
  if (text.back() == ' ') return false;
  static constexpr std::string_view kInner = "_./- $=+()<>;^~@%";
  for (char c : text) {
    if (!Letter(c) && !Digit(c) && kInner.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return text.size() > 5 || !Keyword(text);
}

bool PlainInBlock(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" ||
      text == "NULL") {
    return false;
  }
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  static constexpr std::string_view kNeverFirst = " ,[]{}#&*!|>'\"%@`";
  const char first = text.front();
  if (kNeverFirst.find(first) != std::string_view::npos) return false;
  // "-", "?" and ":" start a plain scalar only when text follows at once.
  if ((first == '-' || first == '?' || first == ':') &&
      (text.size() == 1 || text[1] == ' ')) {
    return false;
  }
  if (text.back() == ' ' || text.back() == ':') return false;
  // ": " ends the scalar and " #" starts a comment.
  return text.find(": ") == std::string::npos &&
         text.find(" #") == std::string::npos;
}

int YamlCppStringFormat(const std::string& text, int manip, int flow,
                        bool escape_non_ascii) {
  return __real__ZN4YAML5Utils19ComputeStringFormatERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEENS_13EMITTER_MANIPENS_8FlowType5valueEb(
      text, manip, flow, escape_non_ascii);
}

}  // namespace torvy::base

namespace {
// YAML::FlowType::Flow: inside [] or {}, where more characters end a scalar.
constexpr int kFlow = 1;
}  // namespace

extern "C" int
__wrap__ZN4YAML5Utils19ComputeStringFormatERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEENS_13EMITTER_MANIPENS_8FlowType5valueEb(
    const std::string& text, int manip, int flow, bool escape_non_ascii) {
  // yaml-cpp's own answer for a word that is surely plain, asked once.
  static const int plain =
      torvy::base::YamlCppStringFormat("plain", YAML::Auto, flow, false);
  if (manip == YAML::Auto &&
      (torvy::base::PlainWithoutPatterns(text) ||
       (flow != kFlow && torvy::base::PlainInBlock(text)))) {
    return plain;
  }
  return torvy::base::YamlCppStringFormat(text, manip, flow, escape_non_ascii);
}

/*
 * Converts versions between text and numbers. TryParse eats the text from the front: the two
 * Consume helpers shorten one shared view on success, so each step sees only what is left, and a
 * version is returned only once nothing remains. Parse turns an empty result into an exception,
 * while ToString writes the same grammar back. Both directions share the tag table.
 */
#include "torvy/base/version/version.h"

#include <array>
#include <charconv>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

// No tag is a prefix of another, so the order of entries does not affect which one TryParse finds.
constexpr std::array<std::pair<std::string_view, Prerelease>, 3> kTags = {{
    {"alpha", Prerelease::kAlpha},
    {"beta", Prerelease::kBeta},
    {"rc", Prerelease::kRc},
}};

std::string_view TagText(Prerelease prerelease) {
  for (const auto& [text, tag] : kTags) {
    if (tag == prerelease) return text;
  }
  // Reached for kNone, which has no text; ToString asks for a tag only when is_prerelease() holds.
  return "";
}

// Reads a number without leading zeros from the front of `text` and drops it.
bool ConsumeNumber(std::string_view& text, std::uint64_t& value) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  // "0" passes, while "01" has two digits and a leading zero and fails. On failure `text` is left
  // as it was.
  if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
  if (error != std::errc()) return false;  // overflow
  text.remove_prefix(digits);
  return true;
}

bool ConsumeChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

Version::Version(std::uint64_t major_version, std::uint64_t minor_version,
                 std::uint64_t patch_version, Prerelease prerelease,
                 std::optional<std::uint64_t> prerelease_number)
    : major_(major_version),
      minor_(minor_version),
      patch_(patch_version),
      prerelease_(prerelease),
      prerelease_number_(prerelease_number) {
  PRECONDITION(prerelease != Prerelease::kNone || !prerelease_number);
}

std::optional<Version> Version::TryParse(std::string_view text) noexcept {
  // Starts as a release without a number, which is what a text such as "1.2.3" keeps.
  Version version;
  if (!ConsumeNumber(text, version.major_) || !ConsumeChar(text, '.') ||
      !ConsumeNumber(text, version.minor_) || !ConsumeChar(text, '.') ||
      !ConsumeNumber(text, version.patch_)) {
    return std::nullopt;
  }
  if (ConsumeChar(text, '-')) {
    bool known_tag = false;
    for (const auto& [tag_text, tag] : kTags) {
      if (text.starts_with(tag_text)) {
        text.remove_prefix(tag_text.size());
        version.prerelease_ = tag;
        known_tag = true;
        break;
      }
    }
    if (!known_tag) return std::nullopt;
    // A number is read only after a tag, so the rule the constructor checks holds here too.
    if (ConsumeChar(text, '.')) {
      std::uint64_t number = 0;
      if (!ConsumeNumber(text, number)) return std::nullopt;
      version.prerelease_number_ = number;
    }
  }
  if (!text.empty()) return std::nullopt;
  return version;
}

Version Version::Parse(std::string_view text) {
  std::optional<Version> version = TryParse(text);
  if (!version)
    throw std::invalid_argument(std::string(kInvalidVersionMessage));
  return *version;
}

std::string Version::ToString() const {
  std::string text = fmt::format("{}.{}.{}", major_, minor_, patch_);
  if (is_prerelease()) {
    fmt::format_to(std::back_inserter(text), "-{}", TagText(prerelease_));
    // Tests for presence, not for zero, so rc.0 keeps its ".0" and stays distinct from rc.
    if (prerelease_number_) {
      fmt::format_to(std::back_inserter(text), ".{}", *prerelease_number_);
    }
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const Version& version) {
  return out << version.ToString();
}

}  // namespace torvy::base

/*
 * Reads range texts into comparators and tests versions against them. SemverRange::Parse() makes
 * one pass over the text, collecting comparators and closing an alternative at each "||" and at
 * the end; Satisfies() then looks for one alternative that holds in full. ParseVersionRange()
 * splits its simpler form with a pattern, but looks operators up in the same table. InRange() and
 * ValidateRange() go through ParseRangeOrThrow(), which turns the parser's std::invalid_argument
 * into RangeVersionException.
 */
#include "torvy/base/version/range.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <array>
#include <utility>

namespace torvy::base {
namespace {

// Extending the accepted operators starts here and in RangeOperatorHolds().
constexpr std::array<std::pair<std::string_view, RangeOperator>, 6>
    kRangeOperators = {{
        {"", RangeOperator::kEqual},
        {"=", RangeOperator::kEqual},
        {">", RangeOperator::kGreater},
        {">=", RangeOperator::kGreaterOrEqual},
        {"<", RangeOperator::kLess},
        {"<=", RangeOperator::kLessOrEqual},
    }};

// Characters that may form an operator; the table decides which runs of them
// are accepted, so "^1.0.0" is an unknown operator rather than a bad token.
constexpr std::string_view kOperatorChars = "<>=^~!";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsOperatorChar(char c) {
  return kOperatorChars.find(c) != std::string_view::npos;
}

[[noreturn]] void ThrowInvalidRange(std::string_view message) {
  throw std::invalid_argument(std::string(message));
}

}  // namespace

std::optional<RangeOperator> LookupRangeOperator(std::string_view text) {
  for (const auto& [op_text, op] : kRangeOperators) {
    if (op_text == text) return op;
  }
  return std::nullopt;
}

bool RangeOperatorHolds(RangeOperator op, const Version& version,
                        const Version& bound) {
  switch (op) {
    case RangeOperator::kEqual:
      return version == bound;
    case RangeOperator::kGreater:
      return version > bound;
    case RangeOperator::kGreaterOrEqual:
      return version >= bound;
    case RangeOperator::kLess:
      return version < bound;
    case RangeOperator::kLessOrEqual:
      return version <= bound;
  }
  return false;
}

SemverRange SemverRange::Parse(std::string_view text) {
  SemverRange range;
  std::vector<Comparator> current;
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && IsBlank(text[i])) ++i;
  };
  auto end_alternative = [&] {
    // An empty side of "||", or an empty range, is a typo, not "anything".
    if (current.empty()) ThrowInvalidRange(kRangeUnexpectedToken);
    range.alternatives_.push_back(std::move(current));
    // A moved-from vector has no specified content, so it is emptied before the next alternative
    // fills it.
    current.clear();
  };

  skip_blanks();
  while (i < text.size()) {
    if (text[i] == '|') {
      // At the end of the text substr() gives the lone "|", which fails the comparison, so a
      // single bar is refused there too.
      if (text.substr(i, 2) != "||") ThrowInvalidRange(kRangeUnexpectedToken);
      end_alternative();
      i += 2;
      skip_blanks();
      continue;
    }
    std::size_t op_start = i;
    while (i < text.size() && IsOperatorChar(text[i])) ++i;
    // The full run of operator characters is looked up, never a prefix of it, so "=>" is not read
    // as "=". An empty run is kEqual.
    std::optional<RangeOperator> op =
        LookupRangeOperator(text.substr(op_start, i - op_start));
    if (!op) ThrowInvalidRange(kRangeUnexpectedOperator);
    skip_blanks();
    // The version text ends only at a blank, a "|" or the end, so "1.0.0<2.0.0" is taken as one
    // version and refused.
    std::size_t version_start = i;
    while (i < text.size() && !IsBlank(text[i]) && text[i] != '|') ++i;
    std::optional<Version> bound =
        Version::TryParse(text.substr(version_start, i - version_start));
    if (!bound) ThrowInvalidRange(kRangeUnexpectedToken);
    current.push_back({*op, *bound});
    skip_blanks();
  }
  // The last alternative has no "||" after it. For an empty or blank text the loop never ran, and
  // this call is what throws.
  end_alternative();
  return range;
}

bool SemverRange::Satisfies(const Version& version) const {
  for (const std::vector<Comparator>& comparators : alternatives_) {
    // An alternative without comparators would hold for any version here; Parse() never stores
    // one.
    bool all_hold = true;
    for (const Comparator& comparator : comparators) {
      if (!RangeOperatorHolds(comparator.op, version, comparator.bound)) {
        all_hold = false;
        break;
      }
    }
    if (all_hold) return true;
  }
  return false;
}

bool Satisfies(const Version& version, std::string_view range) {
  return SemverRange::Parse(range).Satisfies(version);
}

VersionRange ParseVersionRange(std::string_view range) {
  // "!" is not in the operator class, so "!=1.0.0" fails the whole match, while "^1.0.0" matches
  // and is refused by the table below. No blank may stand between operator and version.
  static const RE2 kPattern("([<>=^~]*)([a-zA-Z0-9]+.*)");
  std::string op_text;
  std::string version;
  if (!RE2::FullMatch(range, kPattern, &op_text, &version)) {
    throw RangeVersionException(
        fmt::format("{} is not valid semver range", range));
  }
  std::optional<RangeOperator> op = LookupRangeOperator(op_text);
  if (!op) {
    throw RangeVersionException(
        fmt::format("{} is not a supporter range operator", op_text));
  }
  return {*op, std::move(version)};
}

namespace {

// Replaces the parser's message with one naming the range, so an unexpected token and an
// unexpected operator are no longer told apart.
SemverRange ParseRangeOrThrow(std::string_view range) {
  try {
    return SemverRange::Parse(range);
  } catch (const std::invalid_argument&) {
    throw RangeVersionException(fmt::format("Range: {} is not valid", range));
  }
}

}  // namespace

void ValidateRange(std::string_view range) { ParseRangeOrThrow(range); }

Version CoerceVersion(std::string_view text) {
  if (std::optional<Version> strict = Version::TryParse(text)) return *strict;

  // Takes one number per pass. "1.2-beta" gives "1" leaving "2-beta", then "2" leaving "-beta";
  // the third pass matches nothing and adds "0", so the candidate is "1.2.0" plus "-beta".
  static const RE2 kLeadingNumber("([0-9]+)(\\.)?(.*)");
  std::vector<std::string> parts;
  std::string remainder(text);
  while (parts.size() < 3) {
    std::string digits;
    std::string dot;
    std::string rest;
    if (RE2::FullMatch(remainder, kLeadingNumber, &digits, &dot, &rest)) {
      parts.push_back(std::move(digits));
      // A dot after the third number separates a fourth part: keeping it
      // makes 1.2.3.4 fail below instead of reading as 1.2.34.
      if (parts.size() == 3 && !dot.empty() && !rest.empty()) {
        rest.insert(0, dot);
      }
      remainder = std::move(rest);
    } else if (parts.empty()) {
      throw RangeVersionException(
          fmt::format("Input '{}' is not an understood version", text));
    } else {
      parts.emplace_back("0");
    }
  }
  std::string candidate = fmt::format("{}{}", fmt::join(parts, "."), remainder);
  std::optional<Version> coerced = Version::TryParse(candidate);
  if (!coerced) {
    throw RangeVersionException(fmt::format(
        "Could not assembled a proper semver from the input '{}'. Tried '{}'",
        text, candidate));
  }
  return *coerced;
}

bool InRange(std::string_view version, std::string_view range) {
  // Parsed before the version is coerced, so when both texts are bad the error is about the range.
  SemverRange parsed = ParseRangeOrThrow(range);
  return parsed.Satisfies(CoerceVersion(version));
}

std::optional<bool> TryInRange(std::string_view version,
                               std::string_view range) {
  try {
    return InRange(version, range);
  } catch (const RangeVersionException& e) {
    // The message goes in as an argument, since it quotes input whose braces would otherwise be
    // read as format fields.
    SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::warn, "{}",
                       e.what());
  } catch (const std::invalid_argument&) {
    // The range's own errors are RangeVersionException by now; anything
    // else from the version type counts as "unknown" without noise.
  }
  return std::nullopt;
}

}  // namespace torvy::base

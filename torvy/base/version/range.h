// Version ranges, in two forms:
// - SemverRange: the full form, comparators joined by spaces (all must hold)
//   and "||" (either side must hold), as in ">=1.2.0 <2.0.0 || 3.0.0-rc.1";
// - VersionRange: the single-operator form of configuration entries, such as
//   ">=3.10.8", split into an operator and a version text.
// Both accept the operators of LookupRangeOperator(), and only those.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/version/version.h"

namespace torvy::base {

// A range or version text that cannot be understood.
class RangeVersionException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class RangeOperator : std::uint8_t {
  kEqual = 0,           // none, or "="
  kGreater = 1,         // ">"
  kGreaterOrEqual = 2,  // ">="
  kLess = 3,            // "<"
  kLessOrEqual = 4,     // "<="
};

// LookupRangeOperator()
//
// The one table of operators that ranges accept, by their text ("" is
// kEqual). "^" and "~" are deliberately not among them: both forms reject
// them. Returns no value for any other text.
std::optional<RangeOperator> LookupRangeOperator(std::string_view text);

// RangeOperatorHolds()
//
// Whether `version` stands in the relation `op` to `bound`.
bool RangeOperatorHolds(RangeOperator op, const Version& version,
                        const Version& bound);

// Texts of the std::invalid_argument that SemverRange::Parse() throws.
inline constexpr std::string_view kRangeUnexpectedToken =
    "semver::range unexpected token.";
inline constexpr std::string_view kRangeUnexpectedOperator =
    "semver::range unexpected operator.";

// A parsed full-form range. Every version in it is strict (Version::Parse);
// pre-release versions are compared like any other version.
class SemverRange {
 public:
  // SemverRange::Parse()
  //
  // Throws std::invalid_argument with kRangeUnexpectedOperator for an
  // operator outside LookupRangeOperator(), and with kRangeUnexpectedToken
  // for anything else it cannot read: an empty range or side of "||", an
  // operator without a version, a version that is not strict.
  static SemverRange Parse(std::string_view text);

  bool Satisfies(const Version& version) const;

 private:
  struct Comparator {
    RangeOperator op;
    Version bound;
  };
  // Alternatives joined by "||", each a conjunction of comparators.
  std::vector<std::vector<Comparator>> alternatives_;
};

// Whether `version` satisfies the full-form `range`; throws as
// SemverRange::Parse().
bool Satisfies(const Version& version, std::string_view range);

// The single-operator form of a range.
struct VersionRange {
  RangeOperator op = RangeOperator::kEqual;
  // The text after the operator, not validated.
  std::string version;

  friend bool operator==(const VersionRange&, const VersionRange&) = default;
};

// ParseVersionRange()
//
// Splits `range` into its operator and version text. Throws
// RangeVersionException when `range` is not an operator followed by a letter
// or digit, or when the operator is not accepted.
VersionRange ParseVersionRange(std::string_view range);

// ValidateRange()
//
// Throws RangeVersionException when `range` is not a valid full-form range.
void ValidateRange(std::string_view range);

// CoerceVersion()
//
// Reads a loose version text: a strict version as it is, else up to three
// leading numbers completed with zeros ("1.2" is 1.2.0, "1.2-beta" is
// 1.2.0-beta). Throws RangeVersionException when that gives no version.
Version CoerceVersion(std::string_view text);

// InRange()
//
// Whether the loose version `version` (see CoerceVersion) satisfies the
// full-form `range`. Throws RangeVersionException for either text.
bool InRange(std::string_view version, std::string_view range);

// TryInRange()
//
// InRange() that logs its failure as a warning and returns no value.
[[nodiscard]] std::optional<bool> TryInRange(std::string_view version,
                                             std::string_view range);

}  // namespace torvy::base

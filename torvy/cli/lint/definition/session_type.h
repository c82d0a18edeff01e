// The kinds of lint session: which of them a command or an ignore entry
// applies to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace torvy::cli::lint {

// The numbers of the configuration's SessionType.
enum class SessionType : int32_t {
  kUnspecified = 0,
  kCli = 1,
  kCi = 2,
  kMonitor = 3,
  kLsp = 4,
};

// Which issues a lint request asks for; the configuration's SessionScope
// numbers.
enum class SessionScope : int32_t {
  kUnspecified = 0,
  kAll = 1,
  kSecurity = 2,
};

// SessionTypesFromProto()
//
// Appends one element to `out` per configured number, in order: 0 to 4 as
// they are, any other number as kUnspecified. Throws UserException
// "'{}' is not a valid session type" for the generated enumeration's two
// sentinel values (INT32_MIN, INT32_MAX).
void SessionTypesFromProto(std::span<const int> values,
                           std::vector<SessionType>& out);

// SessionScopeFromProto()
//
// Sets `out` for the numbers 0 to 2 and leaves it for others. Throws
// UserException "'{}' is not a valid session scope" for the sentinels.
void SessionScopeFromProto(int32_t value, SessionScope& out);

}  // namespace torvy::cli::lint

// Semantic versions as the program understands them: "X.Y.Z", optionally
// followed by a pre-release tag "alpha", "beta" or "rc" and an optional
// number (1.2.3-rc.1). Ranges over these versions are in range.h.
//
// Example:
//   Version v = Version::Parse("1.23.0-beta.2");
//   v < Version::Parse("1.23.0");  // true: a pre-release precedes its release
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace torvy::base {

// Pre-release tags in their order of precedence; a release ranks highest.
enum class Prerelease : std::uint8_t { kAlpha, kBeta, kRc, kNone };

// The text a malformed version is rejected with (std::invalid_argument).
inline constexpr std::string_view kInvalidVersionMessage =
    "semver::version::from_string invalid version.";

class Version {
 public:
  // 0.0.0.
  constexpr Version() = default;
  // A `prerelease_number` requires a pre-release tag (contract check).
  Version(std::uint64_t major_version, std::uint64_t minor_version,
          std::uint64_t patch_version,
          Prerelease prerelease = Prerelease::kNone,
          std::optional<std::uint64_t> prerelease_number = std::nullopt);

  // Version::Parse()
  //
  // Parses `text` strictly: no leading "v", no leading zeros, no build
  // suffix, no other pre-release tags. Throws std::invalid_argument with
  // kInvalidVersionMessage otherwise.
  static Version Parse(std::string_view text);

  // Version::TryParse()
  //
  // Parse() with failure as an empty result.
  [[nodiscard]] static std::optional<Version> TryParse(
      std::string_view text) noexcept;

  // Not major()/minor(): glibc's <sys/sysmacros.h> defines those as macros.
  std::uint64_t major_version() const { return major_; }
  std::uint64_t minor_version() const { return minor_; }
  std::uint64_t patch_version() const { return patch_; }
  Prerelease prerelease() const { return prerelease_; }
  const std::optional<std::uint64_t>& prerelease_number() const {
    return prerelease_number_;
  }
  bool is_prerelease() const { return prerelease_ != Prerelease::kNone; }

  // The canonical text, which Parse() reads back to an equal version.
  std::string ToString() const;

  // Major, minor and patch, then the tag (alpha < beta < rc < release), then
  // the number, where no number ranks below any number (rc < rc.0 < rc.1).
  friend auto operator<=>(const Version&, const Version&) = default;

 private:
  // Member order is the comparison order.
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  Prerelease prerelease_ = Prerelease::kNone;
  std::optional<std::uint64_t> prerelease_number_;
};

std::ostream& operator<<(std::ostream& out, const Version& version);

}  // namespace torvy::base

template <>
struct fmt::formatter<torvy::base::Version> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const torvy::base::Version& version, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(version.ToString(), ctx);
  }
};

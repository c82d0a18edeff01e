// Cross-option checks declared together with the command tree and run once
// the command line is parsed, so that every violation is reported at once.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class Option;
}  // namespace CLI

namespace torvy::base {

// OptionGiven()
//
// Whether `option` exists (is not null) and appeared on the command line.
bool OptionGiven(const CLI::Option* option);

class OptionsValidator {
 public:
  // Every violation of one validation; also thrown directly by commands for
  // their own argument checks.
  class ValidationError : public std::runtime_error {
   public:
    explicit ValidationError(std::vector<std::string> messages);

    const std::vector<std::string>& messages() const { return messages_; }

   private:
    std::vector<std::string> messages_;
  };

  // A check returns the text of its violation, or nothing when it passes.
  using Check = std::function<std::optional<std::string>()>;

  // MutuallyExclusive()
  //
  // Registers a check that fails when both `a` and `b` were given. The
  // options belong to the command tree, which must outlive the validator.
  void MutuallyExclusive(const CLI::Option* a, const CLI::Option* b,
                         std::optional<std::string> message = std::nullopt);

  // Validate()
  //
  // Runs every check in registration order and throws one ValidationError
  // carrying all violations, if any.
  void Validate() const;

 private:
  std::vector<Check> checks_;
};

}  // namespace torvy::base

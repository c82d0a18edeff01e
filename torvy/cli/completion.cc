#include "torvy/cli/completion.h"

#include <CLI/CLI.hpp>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli {
namespace {

constexpr std::array<std::string_view, 3> kOutputFormats = {"json", "proto",
                                                            "text"};

bool Any(const CLI::App*) { return true; }

std::vector<std::string> BranchNames(std::string_view word) {
  std::vector<std::string> names;
  git::GitClient client(std::filesystem::current_path());
  git::BranchIteratorPtr iterator = client.NewBranchIterator(GIT_BRANCH_ALL);
  while (git::ReferencePtr branch = client.NextBranch(iterator.get())) {
    std::string name = client.BranchName(branch.get());
    if (name.starts_with(word)) names.push_back(std::move(name));
  }
  return names;
}

// Offers `option` under `name` when it fits the word; returns whether it
// counts as offered.
bool OfferOption(const CLI::Option& option, const std::string& name,
                 std::string_view word, std::string_view name_part,
                 std::string_view value_part,
                 std::vector<std::string>& candidates) {
  if (!word.empty() && !name_part.empty() && !name.starts_with(name_part)) {
    return false;
  }
  if (option.get_items_expected_max() == 0) {
    candidates.push_back(name);
  } else if (name == "-o" || name == "--output") {
    for (std::string_view format : kOutputFormats) {
      if (format.starts_with(value_part)) {
        candidates.push_back(name + "=" + std::string(format));
      }
    }
  } else {
    candidates.push_back(name + "=");
  }
  return true;
}

std::vector<std::string> Candidates(const CLI::App& root,
                                    std::string_view word) {
  const std::vector<CLI::App*> given = root.get_subcommands();
  const CLI::App* command = given.empty() ? &root : given.back();
  if (command->get_name() == "branch") return BranchNames(word);

  // A complete subcommand name: offer what may follow it. Option groups
  // are nameless subcommands, so an empty word enters the first one.
  for (const CLI::App* sub : command->get_subcommands(Any)) {
    if (sub->get_name() == word) {
      command = sub;
      word = {};
      break;
    }
  }

  std::vector<std::string> candidates;
  for (const CLI::App* sub : command->get_subcommands(Any)) {
    const std::string& name = sub->get_name();
    if (!name.empty() && !sub->get_group().empty() && name.starts_with(word)) {
      candidates.push_back(name);
    }
  }

  const size_t equals = word.find('=');
  const std::string_view name_part = word.substr(0, equals);
  const std::string_view value_part = equals == std::string_view::npos
                                          ? std::string_view()
                                          : word.substr(equals + 1);
  for (const CLI::Option* option : command->get_options()) {
    if (option->get_group().empty() || option->count() > 0) continue;
    bool offered = false;
    for (const std::string& name : option->get_lnames()) {
      offered = OfferOption(*option, "--" + name, word, name_part, value_part,
                            candidates);
      if (offered) break;
    }
    if (offered) continue;
    for (const std::string& name : option->get_snames()) {
      if (OfferOption(*option, "-" + name, word, name_part, value_part,
                      candidates)) {
        break;
      }
    }
  }
  return candidates;
}

}  // namespace

void PrintBashCompletions(const CLI::App& root, std::string_view word,
                          std::FILE* out) {
  std::string text;
  const std::vector<std::string> candidates = Candidates(root, word);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(candidates[i]);
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace torvy::cli

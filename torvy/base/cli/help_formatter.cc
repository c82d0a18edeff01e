/*
 * Builds a command's help text for CLI11 as one string. make_help joins the description, usage,
 * positionals, option groups, subcommands and footer in that order, and sections with nothing to
 * show add no heading. Option groups also gather the options of the parent commands, so a
 * subcommand's help shows what it inherits. When all subcommands are to be expanded,
 * make_subcommands calls the library's help for each named one in Sub mode, which make_help
 * answers with the expanded form. The functions just read the command and keep no state between
 * calls.
 */
#include "torvy/base/cli/help_formatter.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>
#include <sstream>

namespace torvy::base {
namespace {

// Headings are lower-cased byte by byte, so UTF-8 text passes unchanged.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A command without a help flag has a null pointer here, which equals no listed option.
bool IsHelpOption(const CLI::App* app, const CLI::Option* opt) {
  return opt == app->get_help_ptr() || opt == app->get_help_all_ptr();
}

// CLI11 2.1 writes the footer without the blank line that separates it from
// the sections above.
std::string FooterBlock(const CLI::App* app) {
  const std::string& footer = app->get_footer();
  return footer.empty() ? std::string() : "\n" + footer + "\n";
}

}  // namespace

std::string CLIFormatter::make_help(const CLI::App* app, std::string name,
                                    CLI::AppFormatMode mode) const {
  // A nested command in a full listing gets the expanded form, without a usage line or footer of
  // its own.
  if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);

  std::string out;
  // A nameless app below a parent is an option group. It has no command name to show, so its group
  // serves as the title unless that is still the library's default.
  if (app->get_name().empty() && app->get_parent() != nullptr &&
      app->get_group() != "Subcommands") {
    out += app->get_group() + ":";
  }
  out += make_description(app);
  out += make_usage(app, name);
  out += make_positionals(app);
  out += make_groups(app, mode);
  out += make_subcommands(app, mode);
  out += "\n";
  out += FooterBlock(app);
  return out;
}

std::string CLIFormatter::make_groups(const CLI::App* app,
                                      CLI::AppFormatMode mode) const {
  // Runs from the command itself up to the root: for `child` under `parent` it holds child,
  // parent, root. This order puts the nearest command's groups and options first.
  std::vector<const CLI::App*> chain;
  for (const CLI::App* c = app; c != nullptr; c = c->get_parent()) {
    chain.push_back(c);
  }

  std::string out;
  std::set<std::string> handled;
  for (auto c = chain.begin(); c != chain.end(); ++c) {
    for (const std::string& group : (*c)->get_groups()) {
      // The first command that has a group also collects that group's options from all its
      // parents. Without this check the same group would be printed again when the loop reaches a
      // parent.
      if (!handled.insert(group).second) continue;

      std::vector<const CLI::Option*> opts =
          (*c)->get_options([&](const CLI::Option* opt) {
            // Options without a flag name are left to the positionals section. In Sub mode the
            // command's own help flags are dropped too.
            return opt->get_group() == group && opt->nonpositional() &&
                   (mode != CLI::AppFormatMode::Sub || !IsHelpOption(*c, opt));
          });
      // Starting above `c` is enough, because a nearer command with this group would already have
      // marked it as handled.
      for (auto up = c + 1; up != chain.end(); ++up) {
        // Every command has its own help flag; only the nearest is listed.
        for (const CLI::Option* opt :
             (*up)->get_options([&](const CLI::Option* opt) {
               return opt->get_group() == group && opt->nonpositional() &&
                      !IsHelpOption(*up, opt);
             })) {
          opts.push_back(opt);
        }
      }
      // An empty group name hides its options. The second test avoids a heading with nothing below
      // it, as for a group that holds just positionals.
      if (!group.empty() && !opts.empty()) {
        out += make_group(group, false, std::move(opts));
      }
    }
  }
  return out;
}

std::string CLIFormatter::make_group(
    std::string group, bool is_positional,
    std::vector<const CLI::Option*> opts) const {
  // `Options` is the library's group for options that were given none. The comparison is exact and
  // comes before the lower-casing.
  if (group == "Options") group = "flags";
  std::string out = fmt::format("\n{}\n", AsciiLower(group));
  for (const CLI::Option* opt : opts) {
    out += make_option(opt, is_positional);
  }
  return out;
}

std::string CLIFormatter::make_option_name(const CLI::Option* opt,
                                           bool is_positional) const {
  if (is_positional) {
    // A positional in the empty group is hidden, so it gets no name.
    return opt->get_group().empty() ? std::string() : opt->get_name(true);
  }
  // Asks for all flag names joined by commas, short ones first, so a leading `--` means there is
  // no short name. `-v,--verbose` becomes `-v, --verbose`, and the four spaces below are as wide
  // as `-v, `.
  std::string names = opt->get_name(false, true);
  if (names.size() >= 2 && names.starts_with("--")) {
    // Room for a missing short name, so long names line up.
    return "    " + names;
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += names[i];
    if (i > 0 && names[i] == ',') out += ' ';
  }
  return out;
}

// The library prints this text after the option's name. Returning nothing keeps type names,
// defaults, environment names and requirements out of the help.
std::string CLIFormatter::make_option_opts(const CLI::Option* /*opt*/) const {
  return {};
}

std::string CLIFormatter::make_description(const CLI::App* app) const {
  std::string desc = app->get_description();
  if (app->get_required()) desc += " required ";

  const std::size_t min = app->get_require_option_min();
  const std::size_t max = app->get_require_option_max();
  // A maximum of 0 means no upper limit. As min and max, 1 and 1 give "exactly 1", 1 and 3
  // "between", 0 and 2 "at most 2", and 2 and 0 "at least 2"; 0 and 0 match no branch and add no
  // text.
  if (min > 0 && min == max) {
    desc += min == 1 ? " \n[exactly 1 of the following options is required]"
                     : fmt::format(
                           " \n[exactly {} options from the following "
                           "list are required]",
                           min);
  } else if (max > 0) {
    desc += min > 0 ? fmt::format(
                          " \n[between {} and {} of the follow options "
                          "are required]",
                          min, max)
                    : fmt::format(
                          " \n[at most {} of the following options "
                          "are allowed]",
                          max);
  } else if (min > 0) {
    desc += fmt::format(
        " \n[at least {} of the following options are required]", min);
  }
  // Without any text the two line breaks are left out as well, so the help does not open with
  // blank lines.
  return desc.empty() ? std::string() : desc + "\n\n";
}

std::string CLIFormatter::make_usage(const CLI::App* app,
                                     std::string name) const {
  std::stringstream out;
  // The label is looked up under its original spelling and lower-cased afterwards, so a replaced
  // label is still found.
  out << fmt::format("{}\n  ", AsciiLower(get_label("Usage"))) << name;

  if (!app->get_options(
              [](const CLI::Option* opt) { return opt->nonpositional(); })
           .empty()) {
    out << " [" << get_label("OPTIONS") << "]";
  }

  // An option with both a flag name and a positional name passes this test and the one above, and
  // appears in both places.
  std::vector<const CLI::Option*> positionals = app->get_options(
      [](const CLI::Option* opt) { return opt->get_positional(); });
  if (!positionals.empty()) {
    std::vector<std::string> usages;
    for (const CLI::Option* opt : positionals) {
      usages.push_back(make_option_usage(opt));
    }
    out << " " << CLI::detail::join(usages, " ");
  }

  // Nameless entries are option groups and disabled ones cannot be called, so neither makes the
  // usage mention a subcommand.
  if (!app->get_subcommands([](const CLI::App* sub) {
            return !sub->get_disabled() && !sub->get_name().empty();
          })
           .empty()) {
    const std::size_t min = app->get_require_subcommand_min();
    const std::size_t max = app->get_require_subcommand_max();
    // Brackets mark a subcommand that may be left out. With min and max both 0 this prints
    // `[SUBCOMMAND]`, with 1 and 1 `SUBCOMMAND`, and with 1 and 3 `SUBCOMMANDS`.
    out << " " << (min == 0 ? "[" : "")
        << get_label(max < 2 || min > 1 ? "SUBCOMMAND" : "SUBCOMMANDS")
        << (min == 0 ? "]" : "");
  }
  out << std::endl;
  return out.str();
}

std::string CLIFormatter::make_subcommands(const CLI::App* app,
                                           CLI::AppFormatMode mode) const {
  std::string out;
  // The empty filter selects all subcommands that were defined; the overload without an argument
  // would return those chosen on the command line.
  std::vector<const CLI::App*> subcommands = app->get_subcommands({});

  // A vector keeps the groups in the order of their first subcommand, which a sorted set would
  // lose.
  std::vector<std::string> groups_seen;
  for (const CLI::App* sub : subcommands) {
    if (sub->get_name().empty()) {
      // Option groups are written during this first pass, so they come before the headings of the
      // named subcommands.
      if (!sub->get_group().empty()) out += make_expanded(sub);
      continue;
    }
    const std::string& group = sub->get_group();
    if (group.empty()) continue;
    // Groups that differ just in case count as one, and the first spelling seen supplies the
    // heading.
    const std::string key = CLI::detail::to_lower(group);
    if (std::none_of(groups_seen.begin(), groups_seen.end(),
                     [&](const std::string& seen) {
                       return CLI::detail::to_lower(seen) == key;
                     })) {
      groups_seen.push_back(group);
    }
  }

  for (const std::string& group : groups_seen) {
    out += fmt::format("\n{}\n", AsciiLower(group));
    const std::string key = CLI::detail::to_lower(group);
    // Going through all subcommands again per group brings its members together even when they
    // were defined between those of other groups.
    for (const CLI::App* sub : subcommands) {
      if (sub->get_name().empty() ||
          CLI::detail::to_lower(sub->get_group()) != key) {
        continue;
      }
      if (mode == CLI::AppFormatMode::All) {
        out += sub->help(sub->get_name(), CLI::AppFormatMode::Sub);
        out += "\n";
      } else {
        out += make_subcommand(sub);
      }
    }
  }
  return out;
}

}  // namespace torvy::base

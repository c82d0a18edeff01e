/*
 * Holds the hook text of each shell and turns variable changes into text that the shell evaluates
 * literally. RenderHookScript() puts the quoted executable path into a hook text; the installed
 * hook then runs `shell-hooks NAME` and evaluates what ExportStatements() produced. Quoting is
 * what differs most: Bash and Zsh share one double-quoted form, Fish and Tcsh share a statement
 * builder with their own quoting functions, and Elvish exchanges JSON instead of statements. The
 * shell objects hold no state besides their name, so calls may come in any order.
 */
#include "torvy/cli/shell/shells.h"

#include <absl/strings/str_replace.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "torvy/base/strings/strings.h"

namespace torvy::cli::shell {
namespace {

namespace fs = std::filesystem;

// The exit status is saved first and returned last, so a prompt that shows $? still sees the
// user's command. SIGINT is ignored during the eval, so Ctrl-C cannot leave the environment half
// changed. The file test keeps prompts quiet once the executable is gone. The match on
// PROMPT_COMMAND prevents a second entry when the script is sourced twice, and the ";" is added
// only if there was an earlier command to keep.
constexpr std::string_view kBashHook = R"hook(_torvy_hook() {
  local previous_exit_status=$?;
  if [ -f {torvy} ]; then
    trap -- '' SIGINT;
    eval "$({torvy} shell-hooks bash)";
    trap - SIGINT;
  fi
  return $previous_exit_status;
};
if ! [[ "${PROMPT_COMMAND:-}" =~ _torvy_hook ]]; then
  PROMPT_COMMAND="_torvy_hook${PROMPT_COMMAND:+;$PROMPT_COMMAND}"
fi
export TORVY_SHELL_HOOKS_LOADED=1
)hook";

// Besides precmd, the hook is registered for directory changes, so in `cd repo && tool` the tool
// already sees the new PATH. The (r) subscript looks the function up by value, and it is put in
// front only if absent, so sourcing the script again adds nothing.
constexpr std::string_view kZshHook = R"hook(_torvy_hook() {
  if [ -f {torvy} ]; then
    trap -- '' SIGINT;
    eval "$({torvy} shell-hooks zsh)";
    trap - SIGINT;
  fi
}
typeset -ag precmd_functions;
if [[ -z "${precmd_functions[(r)_torvy_hook]+1}" ]]; then
  precmd_functions=( _torvy_hook ${precmd_functions[@]} )
fi
typeset -ag chpwd_functions;
if [[ -z "${chpwd_functions[(r)_torvy_hook]+1}" ]]; then
  chpwd_functions=( _torvy_hook ${chpwd_functions[@]} )
fi
export TORVY_SHELL_HOOKS_LOADED=1
)hook";

// torvy_fish_mode decides what a directory change at the prompt does: "disable_arrow" defines no
// PWD hook, "eval_after_arrow" only sets a flag that fish_preexec acts on before the next command,
// and any other value evaluates at once. fish_preexec erases the PWD hook, so a cd inside a
// running command does not trigger it; the next prompt defines it again.
constexpr std::string_view kFishHook =
    R"hook(function __torvy_export_eval --on-event fish_prompt;
    if test -f {torvy} ;
        {torvy} shell-hooks fish | source;

        if test "$torvy_fish_mode" != "disable_arrow";
            function __torvy_cd_hook --on-variable PWD;
                if test "$torvy_fish_mode" = "eval_after_arrow";
                    set -g __torvy_export_again 0;
                else;
                    {torvy} shell-hooks fish | source;
                end;
            end;
        end;
    end;
end;

function __torvy_export_eval_2 --on-event fish_preexec;
    if test -f {torvy} ;
        if set -q __torvy_export_again;
            set -e __torvy_export_again;
            {torvy} shell-hooks fish | source;
            echo;
        end;
    end;

    functions --erase __torvy_cd_hook;
end;
set -x -g TORVY_SHELL_HOOKS_LOADED 1;
)hook";

// Indented by tabs, one per level.
constexpr std::string_view kElvishHook =
    "## hook for torvy\n"
    "set @edit:before-readline = $@edit:before-readline {\n"
    "\ttry {\n"
    "\t\tvar m = [({torvy} shell-hooks elvish | from-json)]\n"
    "\t\tif (> (count $m) 0) {\n"
    "\t\t\tset m = (all $m)\n"
    "\t\t\tkeys $m | each { |k|\n"
    "\t\t\t\tif $m[$k] {\n"
    "\t\t\t\t\tset-env $k $m[$k]\n"
    "\t\t\t\t} else {\n"
    "\t\t\t\t\tunset-env $k\n"
    "\t\t\t\t}\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "\t} catch e {\n"
    "\t\techo $e\n"
    "\t}\n"
    "}\n"
    "set-env TORVY_SHELL_HOOKS_LOADED 1\n";

// The running executable rather than a fixed install location. Its path
// reaches the command through a variable and an alias: written inside the
// backquotes it would be split at blanks. The double quotes keep the output
// one word, so eval sees runs of blanks in values unchanged.
constexpr std::string_view kTcshHook =
    "set _torvy_exe = {torvy}\n"
    "alias _torvy_hooks '$_torvy_exe:q shell-hooks tcsh'\n"
    "alias precmd 'eval \"`_torvy_hooks`\"'\n"
    "setenv TORVY_SHELL_HOOKS_LOADED 1";

// Double quotes with \ " $ ` escaped: no expansion, substitution or
// splitting.
std::string DoubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // "$HOME" comes out as "\$HOME". A "!" is left alone, because inside double quotes bash would
    // keep a backslash put before it as part of the value.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Inside fish's single quotes only the backslash and the quote need escaping: it's becomes
// 'it\'s'. An undoubled backslash at the end of the text would escape the closing quote.
std::string FishQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// tcsh substitutes history ("!") even inside single quotes.
std::string TcshQuoted(std::string_view text) {
  // The backslash goes in front of "!" within the quotes, bang!bang becoming 'bang\!bang', and
  // tcsh drops it again on reading.
  return absl::StrReplaceAll(base::ShellSingleQuote(text), {{"!", "\\!"}});
}

// How a shell whose PATH is a list sets, unsets and lists variables.
struct ListShellForms {
  std::string_view set;    // before the name
  std::string_view unset;  // before the name
  // Needs no blank at the end, since one is written before each piece: "set path = (" and then "
  // '/a'" and " '/b'" and " );".
  std::string_view path_open;
  std::string_view path_close;
  std::string (*quote)(std::string_view);
};

// PATH becomes the shell's list, one quoted piece per entry (empty ones
// included); a removed PATH is unset like any other name.
std::string ListShellStatements(const VariableChanges& changes,
                                const ListShellForms& forms) {
  std::string out;
  for (const auto& [name, value] : changes) {
    // Tested before the name, so a PATH without a value is never dereferenced below.
    if (!value) {
      out += std::string(forms.unset) + name + ";";
    } else if (name == "PATH") {
      out += forms.path_open;
      // Empty pieces matter, as an empty PATH entry means the current directory. An empty PATH
      // still gives one piece, which tcsh receives as ( '' ).
      for (std::string_view piece : base::Split(*value, ':')) {
        out += " " + forms.quote(piece);
      }
      out += forms.path_close;
    } else {
      out += std::string(forms.set) + name + " " + forms.quote(*value) + ";";
    }
  }
  return out;
}

}  // namespace

// A pure virtual destructor still needs a body, because the destructor of every derived class
// calls it.
Shell::~Shell() = default;

// The leading line break keeps the statement apart from a start-up file whose last line is
// unfinished. With the file test, a deleted hook file does not produce an error at every shell
// start.
std::string Shell::SourceLine(const fs::path& hook_file) const {
  const std::string quoted = QuoteWord(hook_file.native());
  return "\ntest -f " + quoted + " && source " + quoted + ";\n";
}

std::string Bash::HookScript() const { return std::string(kBashHook); }

// Only values are quoted; names go out as they are and must be valid variable names. An empty
// string is still a value and is exported, not unset. Zsh inherits this and QuoteWord().
std::string Bash::ExportStatements(const VariableChanges& changes) const {
  std::string out;
  for (const auto& [name, value] : changes) {
    if (value) {
      out += "export " + name + "=" + DoubleQuoted(*value) + ";";
    } else {
      out += "unset " + name + ";";
    }
  }
  return out;
}

std::string Bash::QuoteWord(std::string_view text) const {
  return DoubleQuoted(text);
}

fs::path Bash::StartupFile() const { return ".bashrc"; }

std::string Zsh::HookScript() const { return std::string(kZshHook); }

fs::path Zsh::StartupFile() const { return ".zshrc"; }

std::string Elvish::HookScript() const { return std::string(kElvishHook); }

std::string Elvish::ExportStatements(const VariableChanges& changes) const {
  // Sorted by name, byte by byte, whatever the map's order.
  std::map<std::string, std::string> members;
  for (const auto& [name, value] : changes) {
    members[name] = value.value_or("");
  }
  // Stays null until the first member is assigned, which is why no changes at all print as "null"
  // and not "{}".
  nlohmann::json json;
  for (auto& [name, value] : members) json[name] = std::move(value);
  // Written on one line with non-ASCII text as it is. Bytes that are not valid UTF-8, which a path
  // may contain, are replaced; the default handler would throw.
  return json.dump(-1, ' ', /*ensure_ascii=*/false,
                   nlohmann::json::error_handler_t::replace);
}

std::string Elvish::QuoteWord(std::string_view text) const {
  // Single quotes take everything literally; a quote is doubled.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

fs::path Elvish::StartupFile() const {
  return fs::path(".config") / "elvish" / "rc.elv";
}

std::string Elvish::SourceLine(const fs::path& hook_file) const {
  // Elvish has no source command, so the file is read whole and evaluated.
  return "\neval (slurp < " + QuoteWord(hook_file.native()) + ");\n";
}

std::string Tcsh::HookScript() const { return std::string(kTcshHook); }

std::string Tcsh::ExportStatements(const VariableChanges& changes) const {
  // Assigning the list variable `path` is enough, because tcsh carries it over to the PATH
  // environment variable.
  return ListShellStatements(changes, {.set = "setenv ",
                                       .unset = "unsetenv ",
                                       .path_open = "set path = (",
                                       .path_close = " );",
                                       .quote = TcshQuoted});
}

std::string Tcsh::QuoteWord(std::string_view text) const {
  return TcshQuoted(text);
}

fs::path Tcsh::StartupFile() const { return ".tcshrc"; }

std::string Fish::HookScript() const { return std::string(kFishHook); }

std::string Fish::ExportStatements(const VariableChanges& changes) const {
  // Fish keeps PATH as a list and joins it with ":" for the programs it starts. A single word
  // holding colons is therefore split up here first.
  return ListShellStatements(changes, {.set = "set -x -g ",
                                       .unset = "set -e -g ",
                                       .path_open = "set -x -g PATH",
                                       .path_close = " ;",
                                       .quote = FishQuoted});
}

std::string Fish::QuoteWord(std::string_view text) const {
  return FishQuoted(text);
}

fs::path Fish::StartupFile() const {
  return fs::path(".config") / "fish" / "conf.d" / "torvy.fish";
}

std::string RenderHookScript(const Shell& shell, const fs::path& executable) {
  // The replacement brings its own quotes, so a placeholder has to stand where the script expects
  // a whole word, never inside quotes. Inserted text is not searched again, so a path that itself
  // contains "{torvy}" is harmless.
  return absl::StrReplaceAll(
      shell.HookScript(), {{"{torvy}", shell.QuoteWord(executable.native())}});
}

}  // namespace torvy::cli::shell

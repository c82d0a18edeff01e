"""`torvy check` with clang-tidy of the default plugin on a C++ project
without compile commands, and with a stand-in that prints
include-what-you-use's report: the issues, and their fixes applied with
--fix."""

from pathlib import Path

from test_tool_parsers import (check_state, config_of, definition, found, install_scripts,
                               make_check_repo)

CMAKE = """cmake_minimum_required(VERSION 3.16)
project(demo CXX)
add_executable(demo src/main.cc src/util.cc)
"""
UTIL_H = "#pragma once\nint Twice(int x);\n"
UTIL_CC = ('#include "util.h"\n#include <vector>\n#include <string>\n\n'
           'int Twice(int x) {\n  std::string s;\n  return x * 2 + s.size();\n}\n')
MAIN_CC = ('#include "util.h"\n\nint main() {\n  int* p = 0;\n'
           '  return Twice(p == 0 ? 1 : 2);\n}\n')
PROJECT = {
    "CMakeLists.txt": CMAKE,
    "src/util.h": UTIL_H,
    "src/util.cc": UTIL_CC,
    "src/main.cc": MAIN_CC,
    ".clang-tidy": "Checks: '-*,modernize-use-nullptr'\n",
    ".gitignore": "build/\n",
}


def cpp_config(linter):
    return ("version: 0.1\nlint:\n  compile_commands: json\n"
            f"  compile_commands_roots: [build]\n  enabled: [{linter}]\n")


def test_clang_tidy_without_compile_commands_fails_clearly(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, cpp_config("clang-tidy"), PROJECT)
    env = install_scripts(tmp_path, {})
    try:
        _, state = check_state(torvy, root, env)
        failures = state.get("taskFailures", [])
        # Each file fails under the linter's own name, saying why.
        assert sorted(f["message"] for f in failures) == ["src/main.cc", "src/util.cc"], state
        for failure in failures:
            assert failure["name"] == "clang-tidy"
            details = Path(failure["detailPath"]).read_text()
            assert "No compile commands found for file" in details, details
        assert found(state) == []
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


# include-what-you-use's report on a file that still includes <vector>; a
# clean report once the line is gone. Additions go before the first
# #include line.
IWYU = """#!/bin/sh
for f in "$@"; do :; done
if grep -q '#include <vector>' "$f"; then
cat <<EOF
($(dirname "$f")/util.h has correct #includes/fwd-decls)

$f should add these lines:
#include <cstddef>  // for size_t

$f should remove these lines:
- #include <vector>  // lines 2-2

The full include-list for $f:
#include "util.h"
---
EOF
else
echo "($f has correct #includes/fwd-decls)"
fi
"""


def test_include_what_you_use_report_and_fix(torvy, git, tmp_path):
    config = config_of((definition("iwyu", "c++-source", "iwyu ${target}", "iwyu",
                                   codes="[0]"), "iwyu"))
    root = make_check_repo(tmp_path, git, config, PROJECT)
    env = install_scripts(tmp_path, {"iwyu": IWYU})
    try:
        result, state = check_state(torvy, root, env)
        assert not state.get("taskFailures"), state
        assert found(state) == [("src/util.cc", 0, "incorrect-headers", "high")], result.stdout
        fix = torvy("check", "--all", "--fix", "--no-progress", cwd=root, env=env)
        assert (root / "src/util.cc").read_text() == \
            '#include <cstddef>\n#include "util.h"\n#include <string>\n\n' \
            'int Twice(int x) {\n  std::string s;\n  return x * 2 + s.size();\n}\n', \
            fix.stdout + fix.stderr
        assert (root / "src/main.cc").read_text() == MAIN_CC
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)

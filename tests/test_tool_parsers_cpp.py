"""`torvy check` with clang-tidy and include-what-you-use of the default
plugin on a two-file C++ project whose compile_commands.json cmake writes:
the issues they report, and their fixes applied with --fix."""

import subprocess

import pytest

from conftest import isolated_env
from test_tool_parsers import check_state, found, install_scripts, make_check_repo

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


def cmake_project(tmp_path, git, linter):
    root = make_check_repo(tmp_path, git, cpp_config(linter), PROJECT)
    subprocess.run(["cmake", "-S", str(root), "-B", str(root / "build"), "-G", "Ninja",
                    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
                   env=isolated_env(tmp_path), check=True, capture_output=True,
                   timeout=120)
    assert (root / "build" / "compile_commands.json").is_file()
    return root


@pytest.mark.parametrize("linter,expected,fixed", [
    ("clang-tidy",
     [("src/main.cc", 4, "modernize-use-nullptr", "medium"),
      ("src/main.cc", 5, "modernize-use-nullptr", "medium")],
     {"src/main.cc": MAIN_CC.replace("= 0", "= nullptr").replace("== 0", "== nullptr"),
      "src/util.cc": UTIL_CC}),
    ("include-what-you-use",
     [("src/util.cc", 0, "incorrect-headers", "high")],
     {"src/main.cc": MAIN_CC,
      "src/util.cc": UTIL_CC.replace("#include <vector>\n", "")}),
])
def test_cpp_linters_report_and_fix(torvy, git, tmp_path, linter, expected, fixed):
    root = cmake_project(tmp_path, git, linter)
    env = install_scripts(tmp_path, {})
    try:
        result, state = check_state(torvy, root, env)
        assert not state.get("taskFailures"), state
        assert found(state) == sorted(expected), result.stdout
        assert result.returncode == 1, result.stdout + result.stderr

        fix = torvy("check", "--all", "--fix", "--no-progress", cwd=root, env=env)
        for name, text in fixed.items():
            assert (root / name).read_text() == text, fix.stdout + fix.stderr
        _, state = check_state(torvy, root, env)
        assert not state.get("taskFailures"), state
        assert found(state) == []
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_clang_tidy_without_compile_commands_fails_clearly(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, cpp_config("clang-tidy"), PROJECT)
    env = install_scripts(tmp_path, {})
    try:
        _, state = check_state(torvy, root, env)
        failures = state.get("taskFailures", [])
        assert sorted(f["message"] for f in failures) == ["src/main.cc", "src/util.cc"], state
        for failure in failures:
            assert failure["name"] == "clang-tidy"
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)

"""`torvy check` with stand-ins that print ansible-lint's one-line format and
Arcanist's JSON lint messages as their documentation describes them."""

import json

from test_tool_parsers import (check_state, config_of, definition, found, install_scripts,
                               make_check_repo)
from test_tool_parsers_python import failure_details, fake_tool

PLAYBOOK = """---
- name: Web
  hosts: all
  tasks:
    - name: Copy
      ansible.builtin.copy:
        src: a
        dest: /tmp/a
    - shell: echo hi
"""


def run_check(torvy, root, env, *args):
    try:
        return check_state(torvy, root, env, *args)
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


ONE_LINE = ("playbooks/site.yml:5: [risky-file-permissions] [VERY_HIGH] File permissions unset\n"
            "playbooks/site.yml:9: [no-changed-when] [HIGH] Commands should not change things\n"
            "playbooks/site.yml:9: [yaml[truthy]] [VERY_LOW] Truthy value\n"
            "playbooks/site.yml:2: [name[play]] [MEDIUM] All names should start uppercase")


def ansible_config(command):
    return config_of((definition("old-ansible-lint", "yaml", command, "ansible_lint",
                                 codes="[0, 2]",
                                 extra="      issue_url_format: https://ansible.test/{}\n"),
                      "old-ansible-lint"))


def test_ansible_lint_lines_become_issues(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, ansible_config("ansible-lint -p ${target}"),
                           {"playbooks/site.yml": PLAYBOOK})
    env = install_scripts(tmp_path, {"ansible-lint": fake_tool(ONE_LINE, code=2)})
    result, state = run_check(torvy, root, env)
    assert not state.get("taskFailures"), state
    issues = [i for i in found(state) if i[0] == "playbooks/site.yml"]
    assert issues == sorted([
        ("playbooks/site.yml", 5, "risky-file-permissions", "high"),
        ("playbooks/site.yml", 9, "no-changed-when", "high"),
        ("playbooks/site.yml", 9, "yaml[truthy]", "low"),
        ("playbooks/site.yml", 2, "name[play]", "medium"),
    ]), result.stdout
    columns = {int(i.get("column", 0)) for i in state["issues"]
               if i["file"] == "playbooks/site.yml"}
    assert columns == {1}, state["issues"]


def test_ansible_lint_line_without_line_feed_fails(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, ansible_config("nolf ${target}"),
                           {"playbooks/site.yml": PLAYBOOK})
    script = "#!/bin/sh\nprintf '%s:1: [x] [LOW] m' \"$1\"\n"
    env = install_scripts(tmp_path, {"nolf": script})
    _, state = run_check(torvy, root, env)
    details = failure_details(state, "old-ansible-lint", "playbooks/site.yml")
    assert "Unable to parse line in ansible-lint format: playbooks/site.yml:1: [x] [LOW] m" \
        in details, details


ARC_MESSAGES = [
    {"Severity": "warning", "Code": "TXT3", "Description": "Trailing whitespace.",
     "Line": 1, "Char": 6, "OriginalText": " ", "ReplacementText": ""},
    {"Severity": "ERROR", "Code": "TXT2", "Description": "Tab literal.", "Line": 2},
    {"Severity": "advice", "Name": "no code"},
]


def test_arcanist_messages_and_fixes_pass_through(torvy, git, tmp_path):
    config = config_of((definition("arc", "markdown", "arc lint --output json ${target}",
                                   "arcanist"), "arc"))
    root = make_check_repo(tmp_path, git, config, {"a.md": "x = 1 \n\ty\n"})
    env = install_scripts(tmp_path, {"arc": fake_tool(json.dumps(ARC_MESSAGES))})
    result, state = run_check(torvy, root, env)
    assert not state.get("taskFailures"), state
    assert found(state) == [("a.md", 1, "TXT3", "medium"), ("a.md", 1, "unspecified", "low"),
                            ("a.md", 2, "TXT2", "high")], result.stdout
    # Only the first message carries a fix; it deletes the trailing space,
    # which the tool reports as long as it is there.
    script = (f"#!/bin/sh\nfor f in \"$@\"; do :; done\nif grep -q ' $' \"$f\"; then\n"
              f"cat <<'EOF'\n"
              f"{json.dumps(ARC_MESSAGES[:1])}\nEOF\nelse echo '[]'; fi\n")
    fix_env = install_scripts(tmp_path, {"arc": script})
    try:
        torvy("check", "--all", "--fix", "--no-progress", cwd=root, env=fix_env)
    finally:
        torvy("daemon", "shutdown", cwd=root, env=fix_env)
    assert (root / "a.md").read_text() == "x = 1\n\ty\n"


def test_broken_arcanist_messages_fail_the_linter(torvy, git, tmp_path):
    config = config_of((definition("arc", "markdown", "arc ${target}", "arcanist"), "arc"))
    root = make_check_repo(tmp_path, git, config, {"a.md": "x\n"})
    env = install_scripts(tmp_path, {"arc": fake_tool(json.dumps([{"Severity": "fatal"}]))})
    _, state = run_check(torvy, root, env)
    assert "Unexpected severity:'fatal' reported from linter." in \
        failure_details(state, "arc", "a.md")

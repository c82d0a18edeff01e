# How long the longer tests take, in seconds on two cores under `ctest -j 4`.
# ctest starts the costliest tests first and fills the gaps beside them with
# the short ones, so that no long test starts late and runs alone at the end.
# A fresh clone has no timings of its own yet (Testing/Temporary), so these
# decide the order there. Tests not listed take a few seconds.
set(TORVY_TEST_COSTS
  e2e_git_hooks=216
  e2e_linters_see_the_tree=206
  e2e_check_node_runtime=162
  e2e_node_linters_batch=150
  e2e_check=139
  e2e_init=132
  e2e_check_findings_kept=104
  torvy_cli_runtimes_test=96
  e2e_hostile_repository=81
  e2e_upgrade_command=75
  torvy_cli_lint_linters_test=70
  e2e_default_plugin=68
  e2e_check_committed_blobs=64
  e2e_daemon=60
  torvy_cli_lint_context_test=59
  e2e_lsp_proxy=51
  e2e_lsp_requests=46
  torvy_cli_lint_service_test=46
  e2e_backend_deadlines=43
  e2e_merge=42
  e2e_check_outside_inputs=39
  e2e_on_upgrade=37
  e2e_debugging_session=34
  e2e_breakpoint=34
  e2e_lsp_submissions=31
  e2e_write_back_kill=29
  e2e_upgrade_discovery=28
  e2e_feature_flags=28
  torvy_cli_lint_monitor_test=27
  e2e_tool_parsers=23
  e2e_other_users_files=23
  torvy_cli_lint_landing_test=20
  e2e_fix_loop=20
  e2e_launcher=19
  e2e_tools=19
  torvy_cli_plugins_test=19
  e2e_login=18
  torvy_cli_daemon_test=17
  e2e_monitor=17
  e2e_config_mistakes=17
  e2e_git_commit=17
  e2e_check_runs=16
  torvy_cli_lint_runner_test=15
  e2e_git_pull_clone=15
  e2e_shell_hooks=15
  torvy_cli_lsp_proxy_test=14
  e2e_login_editor=14
  e2e_check_git_states=14
  torvy_cli_actions_run_test=13
  e2e_check_linters=13)

# Gives `test` (of the current directory) its cost from the table, or
# `default` when it is not listed.
function(torvy_test_cost test default)
  set(cost ${default})
  foreach(entry IN LISTS TORVY_TEST_COSTS)
    if(entry MATCHES "^([^=]+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL test)
      set(cost ${CMAKE_MATCH_2})
      break()
    endif()
  endforeach()
  set_tests_properties(${test} PROPERTIES COST ${cost})
endfunction()

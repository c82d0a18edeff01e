# How long the longer tests take, in seconds on two cores under `ctest -j 4`.
# ctest starts the costliest tests first and fills the gaps beside them with
# the short ones, so that no long test starts late and runs alone at the end.
# A fresh clone has no timings of its own yet (Testing/Temporary), so these
# decide the order there. Tests not listed take a few seconds.
set(TORVY_TEST_COSTS
  e2e_git_hooks=214
  e2e_init=159
  e2e_linters_see_the_tree=154
  e2e_node_linters_batch=112
  torvy_cli_lint_context_test=79
  e2e_check=74
  e2e_lsp_proxy=70
  e2e_upgrade_command=68
  e2e_default_plugin=56
  e2e_lsp_requests=41
  e2e_upgrade_discovery=39
  torvy_cli_lint_service_test=38
  e2e_lsp_submissions=37
  e2e_daemon=36
  e2e_check_findings_kept=35
  torvy_cli_lint_linters_test=30
  e2e_launcher=28
  torvy_cli_runtimes_test=28
  e2e_merge=28
  e2e_debugging_session=27
  e2e_check_node_runtime=27
  e2e_hostile_repository=25
  e2e_feature_flags=25
  e2e_breakpoint=24
  e2e_on_upgrade=24
  torvy_cli_lint_monitor_test=23
  e2e_tools=21
  e2e_login=17
  torvy_cli_daemon_test=17
  e2e_tool_parsers=16
  torvy_cli_plugins_test=16
  e2e_check_runs=16
  e2e_monitor=15
  torvy_cli_lint_runner_test=14
  torvy_cli_lsp_proxy_test=14
  e2e_login_editor=14
  e2e_upgrade_apply=14
  e2e_actions_daemon=13
  e2e_check_linters=11
  torvy_cli_tools_installer_test=13)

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

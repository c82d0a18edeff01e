#!/bin/bash

_torvy() {
  local last=""
  local IFS=$'\n'
  local cur="${COMP_WORDS[COMP_CWORD]}"
  CMDLINE=()
  COMPREPLY=()
  for arg in "${COMP_WORDS[@]}"; do
    if [[ ${arg} == "torvy" ]]; then
      continue
    elif [[ ${arg} == "${cur}" ]]; then
      if [[ -n ${arg} ]]; then
        last=${arg}
      fi
      break
    else
      CMDLINE=("${CMDLINE[@]}" "${arg}")
    fi
  done

  # If you want to track/debug the interactions with bash completion it is easiest to turn on --log-file for
  # the completion calls. This way every execution is logged and you can then do something like
  # tail -f output.log to monitor the calls to torvy to generate the completions
  # COMPREPLY=($(torvy --bash-complete=$last --log-file=output.log "${CMDLINE[@]}"))

  if ! command -v torvy &>/dev/null; then
    # COMPREPLY=("Bash completion will not work. 'torvy' command not found")
    printf "\nBash completion will not work. 'torvy' not found on PATH"
  else
    # shellcheck disable=SC2207
    COMPREPLY=($(torvy --bash-complete="${last}" "${CMDLINE[@]}"))
  fi

}
complete -o nospace -o nosort -F _torvy torvy

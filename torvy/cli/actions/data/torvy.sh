#!/bin/bash --norc
set -euo pipefail

# Git runs hooks at the top of the work tree: without .torvy there is
# nothing to run.
if [[ ! -d .torvy ]]; then
  exit 0
fi

# Git runs the link named after the hook; its directory is the hooks
# directory inside the repository's cache directory.
script="${BASH_SOURCE[0]}"
[[ ${script} == */* ]] || script="./${script}"
repo_dir="$(cd -L "${script%/*}/.." && pwd -L)"
hook="${script##*/}"

# If this git-hook provides extra information on stdin, then save that to a
# file and tell torvy where to find it.
if [[ ${hook} != "pre-rebase" ]]; then
  mkdir -p "${repo_dir}/temp"
  stdin_file="$(mktemp "${repo_dir}/temp/torvy-${hook}-XXXXXX")"
  trap 'rm -f "${stdin_file}"' EXIT
  cat >>"${stdin_file}" || true
  export TORVY_GIT_STDIN_FILE="${stdin_file}"
fi

# Figure out if we have a tty and make that stdin, otherwise make it null.
if [[ -n ${TORVY_TTY_PATH:-} ]]; then
  export TORVY_STDIN_IS_TTY=1
  exec <"${TORVY_TTY_PATH}"
elif [[ -t 2 ]]; then
  export TORVY_STDIN_IS_TTY=1
  exec </dev/tty
else
  exec </dev/null
fi

torvy="${repo_dir}/tools/torvy"
TORVY_LAUNCHER_QUIET=true "${torvy}" git-hooks callback "${hook}" -- "$@"

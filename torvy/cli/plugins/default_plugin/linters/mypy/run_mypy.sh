#!/bin/sh
# Starts run_mypy.py with the interpreter that mypy's own script names, so
# that mypy runs in that one process: a second interpreter, or one found
# through a version manager's shim, costs tenths of a second a run.
#   sh run_mypy.sh CACHE_ROOT MYPY_ARG... -- FILE...
here=${0%/*}
python=
mypy=$(command -v mypy 2>/dev/null) || mypy=
if [ -f "$mypy" ] && IFS= read -r first < "$mypy" 2>/dev/null; then
  case $first in
    '#!'*)
      set -f
      # shellcheck disable=SC2086
      words=$(set -- ${first#??}
        case $1 in
          */env) shift; case $1 in -* | '') ;; *) command -v "$1" ;; esac ;;
          /*) printf '%s\n' "$1" ;;
        esac)
      set +f
      case ${words##*/} in
        python | python[0-9]*) [ -x "$words" ] && python=$words ;;
      esac
      ;;
  esac
fi
if [ -n "$python" ]; then
  exec "$python" "$here/run_mypy.py" --in-process "$@"
fi
exec python3 "$here/run_mypy.py" "$@"

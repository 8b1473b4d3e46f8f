#!/bin/sh
# signal_run.sh SIGNAL TARGET MARK OUT ERR -- LAUNCH... : starts the launch command in the
# background with stdout to OUT and stderr to ERR, waits (at most 120 s) until OUT holds
# a line matching MARK, then sends SIGNAL to the program's processes below the launcher:
# TARGET "one" signals the first of them only (the others must learn of it), "all" every
# one of them (as a batch scheduler does). Exits with the launch's own status; 124 when
# MARK never appeared, 125 when no process was found.
sig=$1 target=$2 mark=$3 out=$4 err=$5
shift 5
[ "$1" = "--" ] && shift
"$@" >"$out" 2>"$err" &
launcher=$!

# The processes below the launcher whose command is the program (the last word of the
# command line's first word is compared, so a launcher's proxy is skipped).
program=$(basename "$(for w in "$@"; do case "$w" in */dorvak_solve*) echo "$w"; break;; esac; done)")
descendants() {
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

waited=0
until grep -q "$mark" "$out" 2>/dev/null; do
  if ! kill -0 "$launcher" 2>/dev/null; then wait "$launcher"; exit 124; fi
  sleep 0.05
  waited=$((waited + 1))
  if [ $waited -gt 2400 ]; then kill "$launcher"; wait "$launcher"; exit 124; fi
done
pids=""
for p in $(descendants "$launcher"); do
  [ "$(ps -o comm= -p "$p" 2>/dev/null)" = "$program" ] && pids="$pids $p"
done
[ -z "$pids" ] && { kill "$launcher"; wait "$launcher"; exit 125; }
[ "$target" = "one" ] && pids=$(echo $pids | cut -d' ' -f1)
kill -s "$sig" $pids
wait "$launcher"

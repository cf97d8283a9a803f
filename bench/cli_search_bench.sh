#!/bin/sh
# The command line's search from a cold process beside `rg -l` on the same
# query and folder, both in one hyperfine run.
#
#   bench/cli_search_bench.sh NOTES_DIR [QUERY]
#
# QUILLORA_BIN names the program (default build/release/bin/cli/quillora);
# QUILLORA_BENCH_DATA the data folder, kept between runs (the first search
# in a new one indexes every note).
set -eu
notes=$1
query=${2:-明月}
bin=${QUILLORA_BIN:-build/release/bin/cli/quillora}
export QUILLORA_DATA_DIR="${QUILLORA_BENCH_DATA:-/tmp/quillora-cli-search-bench}"
export QUILLORA_NOTES_DIR="$notes"
mkdir -p "$QUILLORA_DATA_DIR"
"$bin" search "$query" >/dev/null
uptime
hyperfine -N -w 3 -r 40 "$bin search $query" "rg -l $query $notes"
uptime

#!/usr/bin/env bash
# The command line's first index: `quillora search QUERY` on an empty data
# folder, its anonymous memory (RssAnon) and its whole peak (VmHWM) sampled
# from /proc every 5 ms, and its wall time.
#
#   bench/cli_first_index_memory.sh NOTES_DIR [QUERY]
#
# The program is build/release/bin/cli/quillora unless QUILLORA_BIN names
# another. The notes folder is only read; the data folder is a new temporary one.
set -euo pipefail
notes=$1
query=${2:-明月}
bin=${QUILLORA_BIN:-build/release/bin/cli/quillora}
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
echo "load $(cut -d' ' -f1 /proc/loadavg)"
start=$(date +%s.%N)
QUILLORA_DATA_DIR=$data QUILLORA_NOTES_DIR=$notes "$bin" search "$query" > /dev/null &
pid=$!
anon=0 hwm=0
while kill -0 "$pid" 2> /dev/null; do
  while read -r key value _; do
    case $key in
      RssAnon:) ((value > anon)) && anon=$value ;;
      VmHWM:) ((value > hwm)) && hwm=$value ;;
    esac
  done < <(cat "/proc/$pid/status" 2> /dev/null || true)
  sleep 0.005
done
wait "$pid"
end=$(date +%s.%N)
awk -v a="$anon" -v h="$hwm" -v s="$start" -v e="$end" \
  'BEGIN { printf "peak_rss_anon_mib %.1f\nvm_hwm_mib %.1f\nwall_s %.2f\n", a / 1024, h / 1024, e - s }'
echo "load $(cut -d' ' -f1 /proc/loadavg)"

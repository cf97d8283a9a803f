#!/bin/sh
# Writes a note of 1 MiB shaped like a pasted server log: timestamped lines
# of the words of the mail notes under SOURCE (a make-corpus folder), about
# 5,000 of them "the", with no sentence ends.
#
#   bench/long_note.sh SOURCE OUT.md
set -eu
src=$1
out=$2
{
  printf '# server log\n\n'
  find "$src" -path '*mail*' -name '*.md' | LC_ALL=C sort | head -600 | tr '\n' '\0' | xargs -0 cat |
    tr -cs "A-Za-z'" ' ' | fold -s -w 72 |
    awk '{ t += 1 + (NR * 7919) % 900;
           printf "2026-03-14 %02d:%02d:%02d,%03d INFO  [worker-%d] %s\n",
                  int(t / 3600000) % 24, int(t / 60000) % 60, int(t / 1000) % 60, t % 1000, 1 + NR % 8, $0 }'
} | head -c 1048576 >"$out"

#!/usr/bin/env bash
# Compares two db_bench binaries on this machine, whose speed drifts from
# minute to minute: runs them in rounds, alternating which goes first
# (A B, B A, A B, ...), with the same arguments, and prints every run's
# figures and, per workload, the mean of each binary and in how many rounds
# the second one was faster.
#
#   scripts/compare.sh [-n ROUNDS] BIN_A BIN_B [db_bench arguments...]
#
# Each run gets a fresh temporary database unless the arguments name one
# with --db (then give --use_existing_db=1 for read-only workloads, or the
# runs will rebuild it). Figures are micros/op; for workloads with
# threads ("name:N") also ops/s, where more is better.
set -euo pipefail

rounds=6
if [[ "${1:-}" == "-n" ]]; then
  rounds=$2
  shift 2
fi
if [[ $# -lt 2 ]]; then
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
  echo "compare.sh: ROUNDS must be a positive number" >&2
  exit 2
fi
a=$1
b=$2
shift 2
for bin in "$a" "$b"; do
  if [[ ! -x "$bin" ]]; then
    echo "compare.sh: $bin is not an executable" >&2
    exit 2
  fi
done

own_db=1
for arg in "$@"; do
  [[ "$arg" == --db=* ]] && own_db=0
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run() {  # run <A|B> <binary> <round> <db_bench arguments...>
  local which=$1 bin=$2 round=$3
  shift 3
  local db_args=()
  if [[ $own_db == 1 ]]; then
    rm -rf "$tmp/db"
    db_args=("--db=$tmp/db")
  fi
  # Workloads that run more than once are numbered: readrandom, readrandom#2.
  "$bin" "$@" "${db_args[@]}" |
    awk -v w="$which" -v r="$round" '$2 == ":" && $4 == "micros/op;" {
      n[$1]++; label = (n[$1] > 1) ? $1 "#" n[$1] : $1
      print r, w, label, $3, $5 }' >> "$tmp/results"
}

for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    run A "$a" "$r" "$@"
    run B "$b" "$r" "$@"
  else
    run B "$b" "$r" "$@"
    run A "$a" "$r" "$@"
  fi
done

echo "A = $a"
echo "B = $b"
echo "round binary workload micros/op ops/s"
sort -k1,1n -k3,3 -k2,2 "$tmp/results"
echo
echo "workload: mean micros/op A / B, mean ops/s A / B, rounds with B faster"
awk -v R="$rounds" '
     function mean(sum, key, w, fmt) {
       return cnt[key, w] ? sprintf(fmt, sum[key, w] / cnt[key, w]) : "n/a"
     }
     { key = $3; if (!(key in seen)) { seen[key] = 1; order[++k] = key }
       us[key, $2] += $4; ops[key, $2] += $5; cnt[key, $2]++
       t[key, $1, $2] = $4 }
     END {
       for (i = 1; i <= k; i++) {
         key = order[i]; faster = 0; pairs = 0
         for (r = 1; r <= R; r++) {
           if (!((key, r, "A") in t) || !((key, r, "B") in t)) continue
           pairs++
           if (t[key, r, "B"] < t[key, r, "A"]) faster++
         }
         printf "%-16s %9s / %-9s %12s / %-12s %d of %d\n", key,
           mean(us, key, "A", "%.3f"), mean(us, key, "B", "%.3f"),
           mean(ops, key, "A", "%.0f"), mean(ops, key, "B", "%.0f"),
           faster, pairs
       } }' "$tmp/results"

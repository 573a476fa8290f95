#!/usr/bin/env bash
# Regenerates docs/PERFORMANCE.md: builds db_bench (Release), records the
# machine, runs the target configuration without compression and with raw
# deflate, and writes the output as printed together with a summary against
# the performance targets.
#
# Environment:
#   BUILD_DIR  build directory            (default: <repo>/build-bench)
#   BENCH_DB   database directory         (default: a new temporary
#              directory, removed at the end; a given one is kept)
#   NUM        entries                    (default: 1000000)
#   CACHE      block cache bytes          (default: 268435456)
#   OUT        report file                (default: <repo>/docs/PERFORMANCE.md)
#   JOBS       build jobs                 (default: 8)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
NUM=${NUM:-1000000}
CACHE=${CACHE:-268435456}
OUT=${OUT:-$ROOT/docs/PERFORMANCE.md}
JOBS=${JOBS:-8}
NOTES_MARKER='<!-- notes: kept by scripts/bench.sh -->'

# The order matters: overwrite rewrites the database fillbatch left;
# fillrandom starts from an empty one, so the compact after it shows the
# size of a randomly filled database. The first readrandom warms the block
# cache; the second is the one-thread figure and readrandom:8 the
# eight-thread one, over the same compacted database.
WORKLOADS=fillseq,fillsync,fillbatch,overwrite,fillrandom,compact,readrandom,readrandom,readrandom:8,readmissing,readhot,readseq,readreverse,seekrandom,deleterandom,compact

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_JAVA=OFF >/dev/null
ninja -C "$BUILD_DIR" -j "$JOBS" db_bench >/dev/null
BENCH=$BUILD_DIR/db_bench

TMP=$(mktemp -d)
if [[ -z "${BENCH_DB:-}" ]]; then
  BENCH_DB=$TMP/db
fi
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$(dirname "$BENCH_DB")"

run() {  # run <name> <flags...>
  local name=$1
  shift
  local args=("--num=$NUM" "--cache_size=$CACHE" "--benchmarks=$WORKLOADS" "$@")
  echo "db_bench ${args[*]} --db=DIR" > "$TMP/$name.cmd"
  cut -d' ' -f1-3 /proc/loadavg > "$TMP/$name.load_before"
  "$BENCH" "${args[@]}" "--db=$BENCH_DB" > "$TMP/$name.out"
  cut -d' ' -f1-3 /proc/loadavg > "$TMP/$name.load_after"
}

echo "running --compression=none" >&2
run none --compression=none
echo "running --compression=raw" >&2
run raw --compression=raw

# The Java API benchmark, through the JNI library of the normal build
# (built here when missing), with the same entry count.
JAVA_BUILD=${JAVA_BUILD:-$ROOT/build}
if [[ "${SKIP_JAVA:-0}" != 1 ]]; then
  echo "running the Java benchmark" >&2
  source "$ROOT/scripts/java_env.sh"
  cmake -S "$ROOT" -B "$JAVA_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$JAVA_BUILD" -j "$JOBS" ovnjni ovnjni_probe ovnjni_jar ovnjni_bench >/dev/null 2>&1 ||
    ninja -C "$JAVA_BUILD" -j "$JOBS" >/dev/null
  java_cmd=(java "-Dovnjni.library=$JAVA_BUILD/bridge/libovnjni.so"
            "-Dovnjni.probe.library=$JAVA_BUILD/bridge/libovnjni_probe.so"
            -cp "$JAVA_BUILD/java/ovnjni.jar:$JAVA_BUILD/java/ovnjni-bench.jar"
            net.marrowick.ovnjni.bench.JavaBench "$NUM")
  echo "${java_cmd[*]}" | sed "s#$ROOT/##g" > "$TMP/java.cmd"
  "${java_cmd[@]}" > "$TMP/java.out" 2>&1 || echo "(the Java benchmark failed)" >> "$TMP/java.out"
fi

# micros/op of the n-th line (default first) of a workload label; nothing
# when there is no such line or it counted no operations ($9 is the ops).
micros() { awk -v l="$2" -v n="${3:-1}" '$1 == l && $2 == ":" { if (++c == n) { if ($9 + 0 > 0) print $3; exit } }' "$TMP/$1.out"; }
opss() { awk -v l="$2" -v n="${3:-1}" '$1 == l && $2 == ":" { if (++c == n) { if ($9 + 0 > 0) print $5; exit } }' "$TMP/$1.out"; }
# A verdict: met when value <op> limit.
verdict() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN { if (v == "" || v == "-") { print "n/a"; exit }
  ok = (op == "<=") ? (v + 0 <= t + 0) : (v + 0 >= t + 0); print ok ? "met" : "missed" }'; }
row() {  # row <what> <figure> <target text> <limit> <op>
  printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$(verdict "$2" "$4" "$5")"
}
size_pct() {  # first compact line: % of live bytes, % of written bytes
  # A percentage of 0 bytes is no figure: "-", which verdict reads as n/a.
  awk '$1 == "compact" && $2 == ":" { live = "-"; written = "-"
       for (i = 1; i <= NF; i++) {
         if ($(i+1) == "of" && $(i+3) == "live" && $(i+2) + 0 > 0) live = $i;
         if ($(i+1) == "of" && $(i+3) == "user" && $(i+2) + 0 > 0) written = $i }
       sub("%", "", live); sub("%", "", written); print live, written; exit }' "$TMP/$1.out"
}
sync_ratio() { awk '$1 == "fillsync" { for (i = 1; i <= NF; i++) if ($(i+1) == "x") { sub("\\(", "", $i); print $i } }' "$TMP/$1.out"; }
or_na() { echo "${1:-n/a}"; }  # the figure, or n/a when there is none
# b / a of two ops/s figures; nothing unless both are there.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b != "") printf "%.2f", b / a }'; }
scale() { ratio "$(opss "$1" readrandom 2)" "$(opss "$1" readrandom:8)"; }
mem_scale() { ratio "$(opss "$1" baseline_mem)" "$(opss "$1" baseline_mem:8)"; }

read -r none_live none_written <<< "$(size_pct none)"
read -r raw_live raw_written <<< "$(size_pct raw)"

{
  echo "# Performance"
  echo
  echo "Figures of \`db_bench\` (the workload benchmark over the public"
  echo "\`orvane::DB\` interface) for the target configuration: $NUM entries,"
  echo "16-byte keys, 100-byte values that deflate to about half, a $((CACHE / 1048576)) MiB"
  echo "block cache, 10 bloom bits per key, a 4 MiB memtable; reads in one"
  echo "thread unless the workload is named \`readrandom:8\`. Regenerate with"
  echo "\`scripts/bench.sh\` (it builds a Release \`db_bench\` first)."
  echo
  echo "Generated $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo
  echo "## Machine"
  echo
  echo "- CPUs (nproc): $(nproc)"
  echo "- CPU model: $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
  echo "- Memory: $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  read -r dev fstype size <<< "$(df -h --output=source,fstype,size "$(dirname "$BENCH_DB")" | tail -1)"
  echo "- Disk holding the database: $dev, $fstype, $size" \
       "(rotational: $(lsblk -dno ROTA "$dev" 2>/dev/null | tr -d " " || echo unknown))"
  echo "- Kernel: $(uname -sr)"
  echo "- Load average (1, 5, 15 min) before/after: none $(cat "$TMP/none.load_before") / $(cat "$TMP/none.load_after");" \
       "raw $(cat "$TMP/raw.load_before") / $(cat "$TMP/raw.load_after")"
  echo
  echo "The machine may be shared: read the figures against the two baselines"
  echo "of the same run (\`baseline_sync\`: append + sync of 100-byte records,"
  echo "the floor for fillsync; \`baseline_write\`: one sequential write of the"
  echo "same bytes a fill writes, the ceiling for fills; \`baseline_mem\` and"
  echo "\`baseline_mem:8\`: random reads of cache lines over 128 MiB in one and"
  echo "in eight threads, how far the memory itself scales)."
  echo
  echo "## Against the targets"
  echo
  echo "| Measure | Figure | Target | |"
  echo "|---|---|---|---|"
  row "none: fillseq µs/op" "$(micros none fillseq)" "≤ 0.8" 0.8 "<="
  row "none: fillrandom µs/op" "$(micros none fillrandom)" "≤ 1.6" 1.6 "<="
  row "none: overwrite µs/op" "$(micros none overwrite)" "≤ 1.6" 1.6 "<="
  row "none: readrandom µs/op (compacted, warm)" "$(micros none readrandom 2)" "≤ 2.0" 2.0 "<="
  row "none: readseq µs/op" "$(micros none readseq)" "≤ 0.2" 0.2 "<="
  row "none: readreverse µs/op" "$(micros none readreverse)" "≤ 0.3" 0.3 "<="
  row "raw: fillrandom µs/op" "$(micros raw fillrandom)" "≤ 4.0" 4.0 "<="
  row "raw: readrandom µs/op (compacted, warm)" "$(micros raw readrandom 2)" "≤ 2.5" 2.5 "<="
  row "raw: size after fillrandom + compact, % of live user bytes" "$raw_live" "≤ 65" 65 "<="
  row "raw: the same, % of user bytes written" "$raw_written" "≤ 65" 65 "<="
  row "none: fillsync / baseline_sync" "$(sync_ratio none)" "≤ 1.15" 1.15 "<="
  row "raw: fillsync / baseline_sync" "$(sync_ratio raw)" "≤ 1.15" 1.15 "<="
  row "none: readrandom 8 threads / 1 thread (ops/s)" "$(scale none)" "≥ 6" 6 ">="
  row "raw: readrandom 8 threads / 1 thread (ops/s)" "$(scale raw)" "≥ 6" 6 ">="
  echo
  echo "(The memory's own scaling in the same runs, \`baseline_mem:8\` /" \
       "\`baseline_mem\`: $(or_na "$(mem_scale none)") in the none run, $(or_na "$(mem_scale raw)") in the raw run.)"
  echo
  echo "(Without compression the size after fillrandom + compact is" \
       "${none_live}% of the live user bytes, ${none_written}% of the bytes written.)"
  echo
  if [[ -f "$TMP/java.out" ]]; then
    echo "## Java API (raw deflate, the Java default)"
    echo
    echo "The same operations through the public Java API; compare readrandom"
    echo "and overwrite with the native lines below to read the cost of one JNI"
    echo "call. Its values are random bytes (they do not compress), so its fills"
    echo "are slower than db_bench's. The put and get lines (Java, then native)"
    echo "are totals over their chunks and include the writers' waits for a"
    echo "flush, which fall on either side by chance; the Java - native line,"
    echo "the median over the chunks, is the figure for the cost of a call."
    echo
    echo '```'
    echo "\$ $(cat "$TMP/java.cmd")"
    cat "$TMP/java.out"
    echo '```'
    echo
  fi
  for name in none raw; do
    echo "## --compression=$name"
    echo
    echo '```'
    echo "\$ $(cat "$TMP/$name.cmd")"
    cat "$TMP/$name.out"
    echo '```'
    echo
  done
  echo "## Reading the output"
  echo
  echo "- One line per workload: micros/op is the mean latency of one"
  echo "  operation in one thread, ops/s the throughput of all threads, MB/s"
  echo "  the user bytes moved (keys and values) per second."
  echo "- The threads of readrandom:8 and baseline_mem:8 take their reads"
  echo "  from a shared count, 512 lookups (4,096 memory reads) at a time,"
  echo "  so that all eight stay busy until the reads are done."
  echo "- fillseq, fillsync, fillbatch and fillrandom start from an empty"
  echo "  database; the other workloads use the database as they find it."
  echo "- The compact line gives the database size after a full compaction"
  echo "  against the key and value bytes it holds and against all the user"
  echo "  bytes written since it was empty."
  echo "- write_amplification counts every byte the database wrote to files"
  echo "  (logs, tables, manifests) over the user bytes written in the run;"
  echo "  with --use_existing_db, what opening wrote (replaying an earlier"
  echo "  run's log) is printed beside it and left out of the ratio."
  echo "- peak_memory is the peak resident set of the process (VmHWM)."
  # Hand-written notes (causes, profiles) survive regeneration: everything
  # from the marker line on is carried over from the previous report.
  if [[ -f "$OUT" ]] && grep -qx "$NOTES_MARKER" "$OUT"; then
    echo
    awk -v m="$NOTES_MARKER" '$0 == m { keep = 1 } keep' "$OUT"
  fi
} > "$OUT.tmp"
mv "$OUT.tmp" "$OUT"
echo "wrote $OUT" >&2

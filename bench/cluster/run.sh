#!/usr/bin/env bash
# pindrel-serve in cluster mode beside one pindrel-serve that serves the
# whole set: GET and MGET throughput of a client that routes every key to its
# node by the slot map (pindrel-cluster-loadgen), for 1, 2, 3 and 4 nodes of
# one event loop each, every node on a core of its own (taskset), the load on
# others. 1M keys of 16 bytes ("key:%012d") and 32-byte values, in 16 shards
# placed by the redis-slot function; rounds that run every case in turn, the
# median quoted, with the load average.
#
#   bench/cluster/run.sh               # a few minutes; data in /dev/shm/pindrel-cluster
#   bench/cluster/run.sh --report      # also writes bench/CLUSTER.md
#   bench/cluster/run.sh --smoke       # tiny sizes, seconds: checks the harness
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/cluster/run.sh [--dir DIR] [--rounds N] [--smoke] [--report]
                            [--build-dir DIR] [--no-build]
  --dir DIR        where the data goes (default /dev/shm/pindrel-cluster)
  --rounds N       rounds of each case (default 3)
  --smoke          20,000 keys, one round, short runs: checks the harness
  --report         write bench/CLUSTER.md
  --build-dir DIR  build tree (default build-bench in the source tree)
  --no-build       use the binaries already in the build tree
EOF
}

# shellcheck source=bench/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
dir=/dev/shm/pindrel-cluster
rounds=3
build_dir=$root/build-bench
on_smoke() { rounds=1; }
parse_options "--dir --rounds --smoke --report --build-dir --no-build" "$@"

command -v taskset >/dev/null || die "taskset is not installed (apt-get install util-linux)"
build_release pindrel-build pindrel-serve pindrel-cluster-loadgen pindrel-loadgen
serve=$build_dir/pindrel-serve
pindrel_build=$build_dir/pindrel-build
cluster_load=$build_dir/bench/pindrel-cluster-loadgen
load=$build_dir/bench/pindrel-loadgen
require_built "build it" "$serve" "$pindrel_build" "$cluster_load" "$load"

if [[ -n $smoke ]]; then
  keys=20000 seconds=1 max_nodes=2
else
  keys=1000000 seconds=5 max_nodes=4
fi
# Cores: node i on core 1 + i, the load on the last six; on a small machine
# nothing is pinned.
cores=$(nproc)
if ((cores >= 12)); then
  node_core() { echo $((1 + $1)); }
  load_cores=$((cores - 6))-$((cores - 1))
  load_threads=6
else
  max_nodes=2
  node_core() { echo 0-$((cores - 1)); }
  load_cores=0-$((cores - 1))
  load_threads=2
fi

mkdir -p "$dir"
work=$(mktemp -d "$dir/run-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "data: $keys keys of 16 bytes, 32-byte values, 16 shards" >&2
awk -v n="$keys" 'BEGIN { for (i = 0; i < n; i++) printf "key:%012d\tv0001:abcdefghijklmnopqrstuvwxyz\n", i }' \
  >"$work/pairs.tsv"
"$pindrel_build" --tsv --shards 16 --shard-function redis-slot --quiet "$work/slot.set" "$work/pairs.tsv"
"$pindrel_build" --tsv --shards 16 --quiet "$work/plain.set" "$work/pairs.tsv"

free_ports() {
  /usr/bin/python3 -c '
import socket, sys
ss = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))' "$1"
}

# wait_log FILE PATTERN: until FILE holds PATTERN (20 s at most).
wait_log() {
  local i
  for ((i = 0; i < 2000; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  cat "$1" >&2
  die "no '$2' in $1"
}

stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

# start_cluster N REPLICAS: N nodes of one loop each, node i on its core.
start_cluster() {
  local n=$1 replicas=$2 i ports
  read -r -a ports <<<"$(free_ports "$n")"
  {
    echo "replicas $replicas"
    for ((i = 0; i < n; i++)); do echo "node n$i 127.0.0.1:${ports[$i]}"; done
  } >"$work/cluster.conf"
  rm -f "$work"/n*.log  # a log of an earlier case would say "serving" at once
  for ((i = 0; i < n; i++)); do
    (exec taskset -c "$(node_core "$i")" "$serve" --cluster "$work/cluster.conf" --node "n$i" \
      --threads 1 "$work/slot.set" 2>"$work/n$i.log") &
    pids+=($!)
  done
  for ((i = 0; i < n; i++)); do wait_log "$work/n$i.log" "db0: serving"; done
  first_port=${ports[0]}
}

start_single() {
  local port
  port=$(free_ports 1)
  rm -f "$work/single.log"
  (exec taskset -c "$(node_core 0)" "$serve" --bind 127.0.0.1 --port "$port" --threads 1 \
    "$work/plain.set" 2>"$work/single.log") &
  pids+=($!)
  wait_log "$work/single.log" "db0: serving"
  first_port=$port
}

# run_case NAME MGET: one measurement against what listens on first_port;
# prints keys a second.
run_case() {
  local kind=$1 mget=$2 line args=(--pipeline 16 --keys "$keys" --seconds "$seconds" --threads "$load_threads")
  ((mget == 0)) || args+=(--mget "$mget")
  if [[ $kind == single ]]; then
    line=$(taskset -c "$load_cores" "$load" --port "$first_port" --connections 12 "${args[@]}")
  else
    line=$(taskset -c "$load_cores" "$cluster_load" --port "$first_port" --connections 12 "${args[@]}")
  fi
  if [[ $(field errors "$line") != 0 ]]; then
    echo "errors in: $line" >&2
    echo error
    return
  fi
  field keys_per_s "$line"
}

declare -A got
cases=("single 1" "cluster 1 1")
for ((n = 2; n <= max_nodes; n++)); do cases+=("cluster $n 1"); done
cases+=("cluster 3 2")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((round = 1; round <= rounds; round++)); do
  for c in "${cases[@]}"; do
    read -r kind n replicas <<<"$c"
    for mget in 0 10; do
      # A port chosen free may be taken by another program's listener that
      # shares it (SO_REUSEPORT) on a shared machine: error answers, then
      # the case runs again on other ports.
      for try in 1 2 3; do
        if [[ $kind == single ]]; then start_single; else start_cluster "$n" "$replicas"; fi
        v=$(run_case "$kind" "$mget")
        stop_all
        [[ $v == error ]] || break
      done
      [[ $v != error ]] || die "$c mget=$mget: error answers in 3 tries"
      got["$c/$mget"]+="$v "
      echo "round $round: $c mget=$mget: $v keys/s" >&2
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# ratio A B, or "-" for the standalone line, which no cluster node is.
ratio_unless_single() {
  if [[ $1 == single ]]; then echo -; else ratio "$2" "$3"; fi
}
table=$(
  printf '| %-32s | %14s | %10s | %9s | %18s | %10s | %9s |\n' "server" "GET x16 keys/s" \
    "vs whole" "vs 1 node" "MGET 10 x16 keys/s" "vs whole" "vs 1 node"
  printf '|%s|%s|%s|%s|%s|%s|%s|\n' "----------------------------------" "----------------" \
    "------------" "-----------" "--------------------" "------------" "-----------"
  # shellcheck disable=SC2086 # the figures of the rounds, one word each
  base_get=$(median ${got["single 1/0"]}) base_mget=$(median ${got["single 1/10"]})
  # shellcheck disable=SC2086
  one_get=$(median ${got["cluster 1 1/0"]}) one_mget=$(median ${got["cluster 1 1/10"]})
  for c in "${cases[@]}"; do
    read -r kind n replicas <<<"$c"
    # shellcheck disable=SC2086
    g=$(median ${got["$c/0"]}) m=$(median ${got["$c/10"]})
    if [[ $kind == single ]]; then name="one node, whole set (standalone)"; else name="$n node(s), replicas $replicas"; fi
    printf '| %-32s | %14.0f | %10s | %9s | %18.0f | %10s | %9s |\n' "$name" "$g" \
      "$(ratio "$g" "$base_get")" "$(ratio_unless_single "$kind" "$g" "$one_get")" \
      "$m" "$(ratio "$m" "$base_mget")" "$(ratio_unless_single "$kind" "$m" "$one_mget")"
  done
)
echo "$table"
echo "load average before: $load_before; after: $load_after; $rounds rounds, ${seconds} s each, median"

if [[ -n $report ]]; then
  cat >"$root/bench/CLUSTER.md" <<EOF
# pindrel-serve in cluster mode

\`bench/cluster/run.sh --report\` (commit $(source_commit), $(date -u +%Y-%m-%d)): $keys keys of
16 bytes and 32-byte values in 16 shards placed by the redis-slot function;
each node \`pindrel-serve --cluster FILE --node NAME --threads 1\`, on a core
of its own (taskset); \`pindrel-cluster-loadgen\` on $load_threads other cores reads CLUSTER
SLOTS once and sends each request to its key's node, 12 connections to each
node, 16 requests in flight on each; an MGET asks 10 keys of one slot, as a
cluster client batches them. The first line is one \`pindrel-serve\` of one
event loop serving the whole set (a set built by \`pindrel-build --shards 16\`
of the same pairs), loaded by \`pindrel-loadgen\` (12 connections, as each node gets). Ratios are
to that line ("vs whole") and to one cluster node ("vs 1 node": how throughput scales with
nodes). Median of $rounds rounds of ${seconds} s, the cases in turn within each round.

$table

Load average before: $load_before; after: $load_after (the machine is shared:
other builds and benchmarks ran beside this one).
EOF
  # RESULTS.md quotes the same figures in its cluster section, replaced here
  # whole between its markers (bench/compare/report.awk writes it from CLUSTER.md).
  results=$root/bench/RESULTS.md
  if grep -q '^<!-- cluster: ' "$results"; then
    awk -v md="$root/bench/CLUSTER.md" '
      /^<!-- cluster: / { print; while ((getline line < md) > 0) if (n++ > 1) print line; skip = 1; next }
      /^<!-- end cluster -->/ { skip = 0 }
      !skip' "$results" >"$results.tmp" && mv "$results.tmp" "$results"
  fi
  echo "wrote bench/CLUSTER.md and its section of bench/RESULTS.md" >&2
fi

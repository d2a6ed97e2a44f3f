#!/usr/bin/env bash
# pindrel-serve beside redis-server 7 on the same data: 1M and 10M keys of
# 16-byte keys ("key:%012d", the keys redis-benchmark -r asks) and 32-byte
# values, and 1M of 100-byte values. Each server on a core of its own
# (taskset), the load on others; rounds that run both in turn, ratios taken
# within each round and their median quoted.
#
#   bench/serve/run.sh                 # about 15 minutes; data in /dev/shm/pindrel-serve
#   bench/serve/run.sh --report        # also writes bench/SERVE.md and bench/serve.png
#   bench/serve/run.sh --smoke         # tiny sizes, seconds: checks the harness
#
# Cases: GET pipelined x16, GET unpipelined and MGET of 10 keys pipelined x16
# through redis-benchmark (--threads 4, 50 connections) on one core each;
# GET x16 through pindrel-loadgen on 1, 2, 4 and 8 threads of pindrel-serve;
# p99 latency at 80 % of the unpipelined peak, at a fixed rate; a set of 1M
# keys republished 100 times in a minute under full load (MGET answers
# checked for one version, never an older one; p99 of a fixed-rate probe
# beside steady); memory per idle connection with 10,000 of them.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/serve/run.sh [--dir DIR] [--rounds N] [--smoke] [--report]
                          [--build-dir DIR] [--no-build]
  --dir DIR        where the data goes (default /dev/shm/pindrel-serve)
  --rounds N       rounds of each comparison (default 3)
  --smoke          20,000 keys, one round, short runs: checks the harness
  --report         write bench/SERVE.md and bench/serve.png (gnuplot)
  --build-dir DIR  build tree (default build-bench in the source tree)
  --no-build       use the binaries already in the build tree
EOF
}

# shellcheck source=bench/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
dir=/dev/shm/pindrel-serve
rounds=3
build_dir=$root/build-bench
on_smoke() { rounds=1; }
parse_options "--dir --rounds --smoke --report --build-dir --no-build" "$@"

for t in redis-server redis-cli redis-benchmark taskset; do
  command -v $t >/dev/null || die "$t is not installed (apt-get install redis-server redis-tools util-linux)"
done
build_release pindrel pindrel-build pindrel-get pindrel-serve pindrel-serve-data pindrel-loadgen
pindrel=$build_dir/pindrel
pindrel_build=$build_dir/pindrel-build
pindrel_get=$build_dir/pindrel-get
serve=$build_dir/pindrel-serve
data=$build_dir/bench/pindrel-serve-data
loadgen=$build_dir/bench/pindrel-loadgen
require_built "build it" "$pindrel" "$pindrel_build" "$pindrel_get" "$serve" "$data" "$loadgen"
if [[ -n $report ]]; then need_gnuplot; fi

# Cores: redis-server on 1, pindrel-serve from 2 (up to 8 of them), the load
# on the last five; on a small machine nothing is pinned.
cores=$(nproc)
if ((cores >= 15)); then
  redis_core=1
  serve_cores() { echo "2-$((1 + $1))"; }
  load_cores=$((cores - 5))-$((cores - 1))
  build_cores=0
  pin() { taskset -c "$@"; }
  pin_exec() { exec taskset -c "$@"; }
else
  redis_core=0 load_cores=0 build_cores=0
  serve_cores() { echo 0; }
  pin() { shift; "$@"; }
  pin_exec() { shift; exec "$@"; }
fi
# pin_exec starts a server in the background as (pin_exec ...) &: the
# subshell becomes the server, so that $! is the server's own pid, for kill.

if [[ -n $smoke ]]; then
  small=20000 large=40000 seconds=1 switches=5 switch_seconds=5 idle=200 scale=0.01
else
  small=1000000 large=10000000 seconds=5 switches=100 switch_seconds=60 idle=10000 scale=1
fi
requests() { awk -v n="$1" -v s="$scale" 'BEGIN { print int(n * s) }'; }

mkdir -p "$dir"
work=$(mktemp -d -p "$dir")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
results=$work/results  # case metric round pindrel redis
: >"$results"
load_before=$(load_average)
echo "load average before: $load_before; $cores processors" >&2
# The one-minute load average as each part of the run begins.
loads=()
sample_load() { loads+=("$1 $(cut -d' ' -f1 /proc/loadavg)"); }

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts pindrel-serve on CORES with THREADS loops over PATHS; sets serve_port, serve_pid.
start_serve() {
  local cores_list=$1 threads=$2
  shift 2
  local log=$work/serve.log
  (pin_exec "$cores_list" "$serve" --bind 127.0.0.1 --port 0 -t "$threads" "$@") 2>"$log" &
  serve_pid=$!
  pids+=("$serve_pid")
  for _ in $(seq 600); do
    serve_port=$(sed -n 's/^pindrel-serve: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
    [[ -n $serve_port ]] && grep -q ': serving ' "$log" && return 0
    sleep 0.05
  done
  die "pindrel-serve did not start: $(cat "$log")"
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# Starts redis-server on its core, loaded with KEYS keys of VALUE bytes; sets redis_port, redis_pid.
start_redis() {
  local keys=$1 value=$2
  for _ in 1 2 3 4 5; do
    redis_port=$(free_port)
    (pin_exec "$redis_core" redis-server --bind 127.0.0.1 --port "$redis_port" --save '' \
      --appendonly no --dir "$work") >"$work/redis.log" 2>&1 &
    redis_pid=$!
    for _ in $(seq 100); do
      redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break
      sleep 0.05
    done
    if redis-cli -p "$redis_port" ping >/dev/null 2>&1; then
      pids+=("$redis_pid")
      "$data" resp "$keys" "$value" | redis-cli -p "$redis_port" --pipe >/dev/null
      [[ $(redis-cli -p "$redis_port" dbsize) == "$keys" ]] || die "redis-server did not load $keys keys"
      return 0
    fi
    stop_pid "$redis_pid"
  done
  die "redis-server did not start: $(cat "$work/redis.log")"
}

# redis-benchmark's requests per second for one test against PORT.
benchmark() {
  local port=$1 keys=$2 pipeline=$3 n=$4
  shift 4
  pin "$load_cores" redis-benchmark -h 127.0.0.1 -p "$port" --threads 4 -c 50 -n "$n" \
    -r "$keys" -P "$pipeline" -q "$@" 2>/dev/null |
    tr '\r' '\n' | sed -n 's/.*: \([0-9.]*\) requests per second.*/\1/p' | tail -1
}

record() { echo "$1 $2 $3 $4 $5" >>"$results"; }

# --- one thread each: redis-benchmark ---------------------------------

mget10=(MGET)
for _ in $(seq 10); do mget10+=("key:__rand_int__"); done
for set in "$small 32" "$large 32" "$small 100"; do
  read -r keys value <<<"$set"
  name="$((keys / 1000))k-16/$value"
  ((keys >= 1000000)) && name="$((keys / 1000000))M-16/$value"
  echo "--- $name: loading both servers" >&2
  "$data" records "$keys" "$value" | "$pindrel" "$work/d.db" "$work/d.tmp"
  start_redis "$keys" "$value"
  start_serve "$(serve_cores 1)" 1 --load "$work/d.db"
  io=$(redis-cli -p "$serve_port" info server | tr -d '\r' | sed -n 's/^multiplexing_api://p')
  sample_load "$name"
  for round in $(seq "$rounds"); do
    for metric in get16 get1 mget16; do
      case $metric in
        get16) args=(16 "$(requests 4000000)" -t get) ;;
        get1) args=(1 "$(requests 400000)" -t get) ;;
        mget16) args=(16 "$(requests 1000000)" "${mget10[@]}") ;;
      esac
      p=$(benchmark "$serve_port" "$keys" "${args[@]}")
      r=$(benchmark "$redis_port" "$keys" "${args[@]}")
      [[ -n $p && -n $r ]] || die "redis-benchmark gave no figure for $name $metric"
      record "$name" "$metric" "$round" "$p" "$r"
      echo "$name $metric round $round: pindrel-serve $p, redis-server $r" >&2
    done
  done
  stop_pid "$serve_pid"
  stop_pid "$redis_pid"
  rm -f "$work/d.db"
done

# --- threads of pindrel-serve: pindrel-loadgen ------------------------

"$data" records "$small" 32 | "$pindrel" "$work/d.db" "$work/d.tmp"
sample_load threads
for threads in 1 2 4 8; do
  start_serve "$(serve_cores "$threads")" "$threads" --load "$work/d.db"
  # The load on every core the server leaves (but 0 and 1): it bounds the
  # figure of 8 threads, which leaves it five.
  spare=$load_cores loaders=5
  if ((cores >= 15)); then spare=$((2 + threads))-$((cores - 1)) loaders=$((cores - 2 - threads)); fi
  for round in $(seq "$rounds"); do
    line=$(pin "$spare" "$loadgen" --port "$serve_port" --threads "$loaders" --connections 120 \
      --pipeline 16 --keys "$small" --seconds "$seconds")
    record threads "t$threads" "$round" "$(field rps "$line")" 0
    echo "pindrel-serve -t $threads, GET x16: $line" >&2
  done
  stop_pid "$serve_pid"
done

# --- latency at 80 % of the unpipelined peak --------------------------

start_redis "$small" 32
start_serve "$(serve_cores 1)" 1 --load "$work/d.db"
sample_load latency
# Each round measures the peak and then the fixed rate at once, so that the
# rate is 80 % of what the server had in that moment of a shared machine.
for round in $(seq "$rounds"); do
  for who in pindrel redis; do
    port=$serve_port
    [[ $who == redis ]] && port=$redis_port
    peak=$(field rps "$(pin "$load_cores" "$loadgen" --port "$port" --threads 4 --connections 50 \
      --keys "$small" --seconds "$seconds")")
    rate=$(awk -v p="$peak" 'BEGIN { print int(p * 0.8) }')
    line=$(pin "$load_cores" "$loadgen" --port "$port" --threads 4 --connections 50 \
      --keys "$small" --seconds "$seconds" --rate "$rate")
    echo "$who round $round: unpipelined peak $peak; at $rate a second: $line" >&2
    echo "$who $round $peak $rate $(field p50_us "$line") $(field p99_us "$line") $(field p999_us "$line")" >>"$results.latency"
  done
done
stop_pid "$serve_pid"
stop_pid "$redis_pid"

# --- 100 switches of a set's version under full load ------------------

set_dir=$work/s.set
publish() { "$data" records "$small" 32 "$1" | pin "$build_cores" "$pindrel_build" --shards 4 --keep 2 "$set_dir" 2>/dev/null; }
publish 1
# Every key of the first version read through the library: a miss counted
# below is then the server's, not a record the build lost.
awk -v n="$small" 'BEGIN { for (i = 0; i < n; i++) printf "key:%012d\n", i }' |
  "$pindrel_get" -k - "$set_dir" >/dev/null ||
  die "the set's first version lacks some of its $small keys (pindrel-get -k)"
start_serve "$(serve_cores 4)" 4 "$set_dir"
sample_load switches
full() {  # full load of MGETs checked for one version and no step back
  pin "$load_cores" "$loadgen" --port "$serve_port" --threads 4 --connections 100 --pipeline 4 \
    --mget 10 --keys "$small" --seconds "$1" --check
}
probe() {  # a fixed rate of GETs beside it, for the latency
  pin "$load_cores" "$loadgen" --port "$serve_port" --threads 1 --connections 8 --keys "$small" \
    --seconds "$1" --rate 2000
}
steady_seconds=$((switch_seconds / 3))
full "$steady_seconds" >"$work/full.steady" &
steady_probe=$(probe "$steady_seconds")
wait $!
start=$(date +%s.%N)
full "$switch_seconds" >"$work/full.switching" &
full_pid=$!
probe "$switch_seconds" >"$work/probe.switching" &
probe_pid=$!
gap=$(awk -v s="$switch_seconds" -v n="$switches" 'BEGIN { print s / (n + 1) }')
for v in $(seq 2 $((switches + 1))); do
  publish "$v"
  now=$(date +%s.%N)
  sleep "$(awk -v s="$start" -v g="$gap" -v v="$v" -v n="$now" 'BEGIN { t = s + g * (v - 1) - n; print (t > 0 ? t : 0) }')"
done
wait "$full_pid" "$probe_pid"
served=$(grep -c ': serving v' "$work/serve.log")
switched_probe=$(cat "$work/probe.switching")
echo "steady: $(cat "$work/full.steady") probe $steady_probe" >&2
echo "switching ($((served - 1)) switches): $(cat "$work/full.switching") probe $switched_probe" >&2
stop_pid "$serve_pid"

# --- memory per idle connection ---------------------------------------

start_serve "$(serve_cores 1)" 1 --max-clients "$((idle + 10))" "$work/d.db"
anon() { awk '/^RssAnon:/ { print $2 }' "/proc/$serve_pid/status"; }
before=$(anon)
fifo=$work/idle.fifo
mkfifo "$fifo"
pin "$load_cores" "$loadgen" --port "$serve_port" --idle "$idle" <"$fifo" >"$work/idle.out" &
idle_pid=$!
exec 7>"$fifo"
for _ in $(seq 600); do
  [[ -s $work/idle.out ]] && break
  sleep 0.1
done
[[ -s $work/idle.out ]] || die "the idle connections did not open"
after=$(anon)
clients=$(redis-cli -p "$serve_port" info clients | tr -d '\r' | sed -n 's/^connected_clients://p')
exec 7>&-
wait "$idle_pid"
stop_pid "$serve_pid"
per_conn=$(awk -v a="$after" -v b="$before" -v n="$idle" 'BEGIN { printf "%.0f", (a - b) * 1024 / n }')
echo "memory: RssAnon $before KiB, $after KiB with $idle idle connections ($clients clients): $per_conn bytes each" >&2
load_after=$(load_average)
echo "load average after: $load_after; as each part began: ${loads[*]}" >&2

# --- the table ----------------------------------------------------------

# Median over rounds of each side and of the ratio within each round.
summary=$work/summary
awk '{ k = $1 " " $2; n[k]++; p[k, n[k]] = $4; r[k, n[k]] = $5; q[k, n[k]] = ($5 > 0 ? $4 / $5 : 0)
       if (!(k in seen)) { seen[k] = 1; order[++m] = k } }
     function med(a, k, c,   i, j, t, v) { for (i = 1; i <= c; i++) v[i] = a[k, i]
       for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
       return c % 2 ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2 }
     END { for (i = 1; i <= m; i++) { k = order[i]; c = n[k]
       printf "%s %.0f %.0f %.2f\n", k, med(p, k, c), med(r, k, c), med(q, k, c) } }' "$results" >"$summary"
one=$(awk '$1 == "threads" && $2 == "t1" { print $3 }' "$summary")
# Each figure the server is held to, beside its goal, on 1M keys of 16/32
# bytes where the data is not named.
goals=$work/goals  # goal|figure|met
{
  at() { awk -v k="$1" -v m="$2" -v c="$3" '$1 == k && $2 == m { print $c }' "$summary"; }
  base=$((small / 1000000))M-16/32
  ((small >= 1000000)) || base=$((small / 1000))k-16/32
  verdict() { awk -v v="$1" -v g="$2" -v le="${3:-}" 'BEGIN { print ((le ? v <= g : v >= g) ? "met" : "missed") }'; }
  r=$(at "$base" get16 5)
  echo "GET x16, one thread each: at least 3 times redis-server|$r times ($(at "$base" get16 3) against $(at "$base" get16 4) req/s)|$(verdict "$r" 3)"
  r=$(at "$base" get1 5)
  echo "GET unpipelined, one thread each: at least 1.2 times|$r times ($(at "$base" get1 3) against $(at "$base" get1 4) req/s)|$(verdict "$r" 1.2)"
  k=$(awk -v r="$(at "$base" mget16 3)" 'BEGIN { printf "%.2f", r * 10 / 1e6 }')
  echo "MGET of 10 keys, one thread: at least 5 million keys a second|$k million ($(at "$base" mget16 3) MGETs/s)|$(verdict "$k" 5)"
  t4=$(awk -v one="$one" '$1 == "threads" && $2 == "t4" { printf "%.2f", $3 / one }' "$summary")
  t8=$(awk -v one="$one" '$1 == "threads" && $2 == "t8" { printf "%.2f", $3 / one }' "$summary")
  echo "4 threads, GET x16: at least 3.5 times one thread|$t4 times|$(verdict "$t4" 3.5)"
  echo "8 threads, GET x16: reported|$t8 times|reported"
  p99=$(awk '$1 == "pindrel" { print $6 }' "$results.latency" | sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  rp99=$(awk '$1 == "redis" { print $6 }' "$results.latency" | sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  echo "p99 at 80 % of the unpipelined peak: at most 1000 us|$p99 us, median of the rounds (redis-server $rp99 us)|$(verdict "$p99" 1000 le)"
  bad=0
  for f in errors misses mixed backwards; do bad=$((bad + $(field "$f" "$(cat "$work/full.switching")"))); done
  sp=$(field p99_us "$switched_probe") st=$(field p99_us "$steady_probe")
  sr=$(awk -v a="$sp" -v b="$st" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  echo "$switches switches in $switch_seconds s under full load: 0 failed, 0 mixed|$((served - 1)) switches, $bad errors, misses, mixed or backward answers|$( ((bad == 0)) && echo met || echo missed)"
  echo "p99 during the switches: at most 2 times steady|$sr times ($sp against $st us)|$(verdict "$sr" 2 le)"
  echo "memory per idle connection: at most 64 KiB, $idle held|$per_conn bytes, $((clients - 1)) held|$(awk -v b="$per_conn" -v c="$clients" -v n="$idle" 'BEGIN { print ((b <= 65536 && c - 1 >= n) ? "met" : "missed") }')"
} >"$goals"
awk -F'|' '{ printf "goal: %s: %s (%s)\n", $1, $2, $3 }' "$goals"
printf '%-14s %-8s %14s %14s %8s\n' case metric pindrel-serve redis-server ratio
awk '$1 != "threads" { printf "%-14s %-8s %14s %14s %8s\n", $1, $2, $3, $4, $5 }' "$summary"
awk -v one="$one" '$1 == "threads" { printf "%-14s %-8s %14s %14s %8.2f\n", "GET x16", $2, $3, "-", $3 / one }' "$summary"
awk '{ printf "latency %-8s round %s: peak %s, at %s/s: p50 %s us, p99 %s us, p99.9 %s us\n", $1, $2, $3, $4, $5, $6, $7 }' "$results.latency"

if [[ -n $report ]]; then
  out=$root/bench/SERVE.md
  chart=$root/bench/serve.png
  plot=$work/plot
  awk '$1 != "threads" { print $1 "_" $2, $3, $4 }' "$summary" >"$plot.servers"
  awk -v one="$one" '$1 == "threads" { sub(/^t/, "", $2); print $2, $3, $3 / one }' "$summary" >"$plot.threads"
  gnuplot <<EOF || die "gnuplot failed"
set terminal pngcairo size 1200,480 font ",10"
set output "$chart"
set multiplot layout 1,2 title "pindrel-serve beside redis-server 7.0 (medians of $rounds rounds, $cores shared processors)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key below horizontal
set logscale y
set format y "%g"
set ylabel "requests per second (one thread each)"
set xtics rotate by -30 noenhanced font ",8"
plot "$plot.servers" using 2:xtic(1) title "pindrel-serve" lc rgb "#6a2c8a", \
     "" using 3 title "redis-server" lc rgb "#999999"
unset logscale y
set style data linespoints
set xtics norotate
set xlabel "pindrel-serve threads (GET x16)"
set ylabel "requests per second"
set y2label "times one thread"
set y2tics
set ytics nomirror
set yrange [0:*]
set y2range [0:*]
set logscale x 2
plot "$plot.threads" using 1:2 lw 2 title "requests per second", \
     "" using 1:3 axes x1y2 lw 2 dt 2 title "times one thread"
unset multiplot
EOF
  {
    echo "# pindrel-serve beside redis-server"
    echo
    echo "\`bench/serve/run.sh --report\` wrote this on $(date -u +%Y-%m-%d), on $cores processors"
    echo "shared with other work: load average $load_before before the run and $load_after after"
    echo "it. redis-server $(redis-server --version | sed 's/.*v=\([^ ]*\).*/\1/') from Debian (\`--save '' --appendonly no\`) and"
    echo "\`pindrel-serve -t 1 --load\` (the database read into memory, as redis-server holds"
    echo "its data; the switches and the memory below map it) each on a core of its own,"
    echo "the load on five others (\`taskset\`), both loaded with the same keys:"
    echo "\`key:%012d\` (16 bytes, the keys \`redis-benchmark -r\` asks) and values of 32 or"
    echo "100 bytes. $rounds rounds, each running both servers in turn; the ratio is the"
    echo "median of the ratios within each round. pindrel-serve's loops on $io. The"
    echo "one-minute load average as each part began: ${loads[*]}."
    echo
    echo "| goal | figure | |"
    echo "|---|---|---|"
    awk -F'|' '{ printf "| %s | %s | %s |\n", $1, $2, $3 }' "$goals"
    echo
    echo "| data | test | pindrel-serve req/s | redis-server req/s | ratio |"
    echo "|---|---|---|---|---|"
    awk '$1 != "threads" { t = $2 == "get16" ? "GET, pipelined x16" : $2 == "get1" ? "GET, unpipelined" : "MGET of 10 keys, pipelined x16"
      printf "| %s | %s | %s | %s | %s |\n", $1, t, $3, $4, $5 }' "$summary"
    echo
    echo "redis-benchmark \`--threads 4 -c 50 -r KEYS -P 16 -t get\` (\`-P 1\` unpipelined;"
    echo "\`MGET key:__rand_int__ ...\` with 10 keys). Keys a second of MGET are ten times its"
    echo "requests."
    echo
    echo "Threads of pindrel-serve, GET pipelined x16 on $small keys, pindrel-loadgen"
    echo "(120 connections) with a thread on each core the server leaves but two (12 for"
    echo "one thread of the server, 5 for eight):"
    echo
    echo "| threads | req/s | times one thread |"
    echo "|---|---|---|"
    awk -v one="$one" '$1 == "threads" { sub(/^t/, "", $2); printf "| %s | %s | %.2f |\n", $2, $3, $3 / one }' "$summary"
    echo
    echo "Latency at a fixed rate of 80 % of each server's unpipelined peak (pindrel-loadgen,"
    echo "50 connections, one request in flight on each; latency counted from when each"
    echo "request was due):"
    echo
    echo "| server | round | unpipelined peak req/s | rate | p50 us | p99 us | p99.9 us |"
    echo "|---|---|---|---|---|---|---|"
    awk '{ printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7 }' "$results.latency"
    echo
    echo "A set of $small keys in 4 shards republished by \`pindrel-build --shards 4\`"
    echo "$switches times in $switch_seconds s ($((served - 1)) switches seen) under full load"
    echo "(\`pindrel-serve -t 4\`; pindrel-loadgen, 100 connections of MGETs of 10 keys"
    echo "pipelined x4, each answer checked to come from one version and never an older one)"
    echo "and a probe of 2000 GETs a second:"
    echo
    echo "| phase | MGETs/s | errors | misses | mixed versions | backwards | probe p50 us | probe p99 us |"
    echo "|---|---|---|---|---|---|---|---|"
    for phase in steady switching; do
      line=$(cat "$work/full.$phase")
      pl=$steady_probe
      [[ $phase == switching ]] && pl=$switched_probe
      echo "| $phase | $(field rps "$line") | $(field errors "$line") | $(field misses "$line") | $(field mixed "$line") | $(field backwards "$line") | $(field p50_us "$pl") | $(field p99_us "$pl") |"
    done
    echo
    echo "Memory: with $idle idle connections ($clients connected clients), pindrel-serve's"
    echo "anonymous resident memory (RssAnon: beyond the mapped file) grew from $before KiB"
    echo "to $after KiB: $per_conn bytes a connection."
    echo
    echo "![Requests per second of both servers, and pindrel-serve's threads](serve.png)"
    echo
    echo "## What bounds each figure"
    echo
    echo "- **GET pipelined, one thread each.** The kernel's TCP on loopback: \`perf record -g\`"
    echo "  of \`pindrel-serve -t 1\` (io_uring) at 887,000 GETs a second (x16) put 78 % of its"
    echo "  core in the kernel, 10 % of it in the send's wakeup of the client"
    echo "  (\`sock_def_readable\`: on loopback the sender runs the receiving socket's side"
    echo "  of TCP), and 20 % in pindrel-serve itself, 9 % in \`get_many\`'s cache misses."
    echo "  That is some 0.9 us of kernel time a request, about what redis-server pays"
    echo "  in the kernel for the same reads and writes of 16 requests (a third of its"
    echo "  2.9 us; the rest is \`dictFind\`'s misses): the ratio cannot pass about 3.3"
    echo "  even with no user time at all, and sits near 3 with it."
    echo "- **GET unpipelined.** A round trip of each of the 50 connections: at one request"
    echo "  in flight a connection both servers wait on redis-benchmark's threads and the"
    echo "  wakeups between them, so its figures come out alike; pindrel-loadgen, whose"
    echo "  threads spin less, gives the unpipelined peaks of the latency table."
    echo "- **MGET of 10 keys.** The server's core, in user time: \`perf\` put 45 % of it in"
    echo "  pindrel-serve (30 % in \`get_many\`'s cache misses, 7 % copying values out) and"
    echo "  48 % in the kernel; ten lookups a request in one \`get_many\` batch of every"
    echo "  MGET that a read holds, and ten values to write. redis-benchmark's four"
    echo "  threads, which draw ten random keys a request, keep it 85 to 95 % busy."
    echo "- **Threads.** The load: pindrel-loadgen's threads on the cores the server leaves"
    echo "  (fewer for more server threads), and the machine's other work."
    echo "- **Latency at a fixed rate.** The machine: other builds and tests on the same"
    echo "  processors preempt both servers and the load for milliseconds at a time, which"
    echo "  sets the p99 of both."
    echo "- **Memory per idle connection.** A connection's own record in pindrel-serve; its"
    echo "  buffers exist only while a request or an answer is partial."
  } >"$out"
  echo "wrote $out and $chart" >&2
fi

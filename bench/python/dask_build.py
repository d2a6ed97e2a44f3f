#!/usr/bin/python3
"""A set built on Dask beside the same set built by pindrel-build.

    bench/python/dask_build.py --tool-dir build            # 16 parts x 2 million records, 8 shards
    bench/python/dask_build.py --tool-dir build --smoke    # tiny: checks the harness

Writes RECORDS records of 16-byte keys and 32-byte values with pindrel-gen
--tsv into DIR/all.tsv, and the same lines cut into PARTS
files of equal record counts (coreutils split). Each run then times three
whole processes, in turn, the order reversed every other run:

  A  pindrel-build --tsv --shards SHARDS SET DIR/all.tsv: one pass
  B  this script --once: python3 starts, imports pindrel.dask, starts a
     LocalCluster of WORKERS processes of one thread, runs
     pindrel.dask.build_set(parts, SET, shards=SHARDS, format="tsv") and
     closes the cluster
  C  the same steps as commands: pindrel-set begin, split (one part to each
     of WORKERS at a time, xargs -P), build (likewise a shard), commit

each writing a fresh set (every earlier one removed beforehand, outside the
timing). B - C is what Dask and Python add; C - A what the steps add to the
one pass (each record written to a piece, read and parsed again). Then, not
timed beside them, P runs build_set's tasks in three waves from the client
(splits, builds, commit), timing each on the client's clock: the interpreter's
imports, the cluster's start and close, each wave, and the tasks' own time
summed from Dask's task stream. Prints medians over the runs, and the ratios
taken run by run: quote those, never one run's seconds.

DIR holds 3.2 GB of input and up to 4 GB of a set and its pieces at a time:
on tmpfs that much memory must be free, which a shared machine may not have
(the default, /var/tmp, is on disk by convention; the sets are fsynced).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time


def start_cluster(workers):
    import distributed

    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None,
                                       scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
    return cluster, distributed.Client(cluster)


def once(args):
    """B, in this process: prints the time inside it as JSON."""
    started = time.monotonic()
    import pindrel.dask

    cluster, client = start_cluster(args.workers)
    manifest = pindrel.dask.build_set(args.parts, args.set, shards=args.shards, format="tsv",
                                      client=client, retries=0)
    client.close()
    cluster.close()
    assert sum(s["records"] for s in manifest["shards"]) == args.records
    print(json.dumps({"inside": time.monotonic() - started}))


def phases(args):
    """build_set's tasks in three waves from the client, each timed on the
    client's clock, and the sum of the tasks' own times from Dask's task
    stream; printed as JSON."""
    t = {"start": time.monotonic()}
    import distributed

    import pindrel.dask
    from pindrel import _pindrel

    t["imported"] = time.monotonic()
    cluster, client = start_cluster(args.workers)
    t["cluster up"] = time.monotonic()
    options = dict(format="tsv", escape=False, header=False, key_column=1, value_column=2, jobs=1)
    with distributed.get_task_stream(client) as stream:
        version_dir = _pindrel.set_begin(args.set, args.shards)
        t["begun"] = time.monotonic()
        splits = [client.submit(pindrel.dask._split_file, version_dir, i, path, options,
                                key=f"pindrel-split-{i}") for i, path in enumerate(args.parts)]
        distributed.wait(splits)
        t["split"] = time.monotonic()
        builds = [client.submit(pindrel.dask._build_shard, version_dir, s, len(splits),
                                key=f"pindrel-build-{s}") for s in range(args.shards)]
        distributed.wait(builds)
        client.gather(splits + builds)
        t["built"] = time.monotonic()
        _pindrel.set_commit(version_dir, 2)
        t["committed"] = time.monotonic()
    client.close()
    cluster.close()
    t["closed"] = time.monotonic()
    tasks = {kind: sum(s["stop"] - s["start"] for task in stream.data
                       if task["key"].startswith(f"pindrel-{kind}-")
                       for s in task["startstops"] if s["action"] == "compute")
             for kind in ("split", "build")}
    steps = list(t.items())
    out = {f"{name} (from {prev})": at - before
           for (prev, before), (name, at) in zip(steps, steps[1:])}
    out["split tasks' own time, summed"] = tasks["split"]
    out["build tasks' own time, summed"] = tasks["build"]
    print(json.dumps(out))


def timed(command, set_dirs):
    for set_dir in set_dirs:  # every run's output, for memory's sake on tmpfs
        shutil.rmtree(set_dir, ignore_errors=True)
    start = time.monotonic()
    r = subprocess.run(command, capture_output=True)
    elapsed = time.monotonic() - start
    if r.returncode != 0:
        sys.exit(f"dask_build.py: {command[0]} failed: {r.stderr.decode(errors='replace')}")
    return elapsed, r.stdout


def prepare(args):
    os.makedirs(args.dir, exist_ok=True)
    all_tsv = os.path.join(args.dir, "all.tsv")
    stamp = os.path.join(args.dir, f"made-{args.records}-{args.parts}")
    if not os.path.exists(stamp):
        for name in os.listdir(args.dir):
            path = os.path.join(args.dir, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        with open(all_tsv, "wb") as out:
            subprocess.run([os.path.join(args.tool_dir, "bench", "pindrel-gen"), "--tsv",
                            str(args.records), "16", "32"], stdout=out, check=True)
        subprocess.run(["split", "-l", str(args.records // args.parts), "-d", "-a", "3",
                        "--additional-suffix=.tsv", all_tsv, os.path.join(args.dir, "part-")],
                       check=True)
        open(stamp, "w").close()
    parts = sorted(os.path.join(args.dir, n) for n in os.listdir(args.dir) if n.startswith("part-"))
    assert len(parts) == args.parts, parts
    return all_tsv, parts


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tool-dir", help="the build tree (pindrel-build, bench/pindrel-gen)")
    p.add_argument("--dir", default="/var/tmp/pindrel-bench-dask",
                   help="where the inputs and sets go (default /var/tmp/pindrel-bench-dask)")
    p.add_argument("--records", type=int, default=32_000_000, help="in all (default 32 million)")
    p.add_argument("--parts", type=int, default=16)
    p.add_argument("--shards", type=int, default=8)
    p.add_argument("--workers", type=int, default=8, help="LocalCluster processes (default 8)")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--smoke", action="store_true", help="32000 records, 2 workers, one run")
    p.add_argument("--once", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--phases", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--set", help=argparse.SUPPRESS)
    p.add_argument("part_files", nargs="*", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.once or args.phases:
        args.parts = args.part_files
        return once(args) if args.once else phases(args)
    if args.tool_dir is None:
        p.error("--tool-dir is needed")
    if args.smoke:
        args.records, args.workers, args.runs = 32000, 2, 1
        args.dir = args.dir + "-smoke"

    all_tsv, parts = prepare(args)
    tools = os.path.abspath(args.tool_dir)
    sets = {name: os.path.join(args.dir, f"{name}.set") for name in "ABCP"}
    commands = {
        "A": [os.path.join(tools, "pindrel-build"), "--tsv", "--shards", str(args.shards),
              sets["A"], all_tsv],
        "B": [sys.executable, os.path.abspath(__file__), "--once", "--set", sets["B"],
              "--shards", str(args.shards), "--workers", str(args.workers),
              "--records", str(args.records), *parts],
        "C": ["sh", "-c", STEPS, "sh", tools, sets["C"], str(args.shards), str(args.workers),
              *parts],
        "P": [sys.executable, os.path.abspath(__file__), "--phases", "--set", sets["P"],
              "--shards", str(args.shards), "--workers", str(args.workers), *parts],
    }
    times = {name: [] for name in "ABC"}
    inside, waves = [], []
    for run in range(args.runs):
        order = "ABC" if run % 2 == 0 else "CBA"
        for name in order:
            elapsed, out = timed(commands[name], sets.values())
            times[name].append(elapsed)
            if name == "B":
                inside.append(elapsed - json.loads(out)["inside"])
        print(f"run {run + 1}: " + ", ".join(f"{n} {times[n][-1]:.2f} s" for n in "ABC"),
              file=sys.stderr)
        waves.append(json.loads(timed(commands["P"], sets.values())[1]))
    for set_dir in sets.values():
        shutil.rmtree(set_dir, ignore_errors=True)

    med = statistics.median

    def ratio(x, y):
        return med(a / b for a, b in zip(times[x], times[y]))

    print(f"{args.records} records of 16/32 bytes (TSV) in {args.parts} parts, "
          f"{args.shards} shards, {args.runs} runs; medians")
    print(f"A  pindrel-build --shards {args.shards}, the parts as one file  "
          f"{med(times['A']):7.2f} s")
    print(f"B  pindrel.dask.build_set, LocalCluster of {args.workers}        "
          f"{med(times['B']):7.2f} s   B/A {ratio('B', 'A'):.2f}")
    print(f"C  pindrel-set steps, xargs -P {args.workers}                  "
          f"{med(times['C']):7.2f} s   C/A {ratio('C', 'A'):.2f}   B/C {ratio('B', 'C'):.2f}")
    print(f"   B: interpreter start and exit  {med(inside):7.2f} s")
    print("build_set's tasks in three waves (P, untimed beside A-C):")
    for key in waves[0]:
        print(f"   {key:46s} {med(w[key] for w in waves):7.2f} s")


# C: the same steps as commands, a part or a shard to each of WORKERS at a time.
STEPS = r"""set -e
tools=$1 set=$2 shards=$3 workers=$4
shift 4
v=$("$tools/pindrel-set" begin --shards "$shards" "$set")
i=0
for p in "$@"; do printf '%s\n%s\n' "$i" "$p"; i=$((i + 1)); done |
  xargs -d '\n' -n 2 -P "$workers" "$tools/pindrel-set" split --tsv -j 1 -q "$v"
seq 0 $((shards - 1)) | xargs -P "$workers" -I{} "$tools/pindrel-set" build --parts "$#" "$v" {}
"$tools/pindrel-set" commit "$v"
"""


if __name__ == "__main__":
    main()

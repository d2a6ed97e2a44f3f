"""Random lookups from Python: pindrel against python3-lmdb, sqlite3 and dbm.

    /usr/bin/python3 bench/python/lookups.py --db FILE --dir DIR [--queries N] [--runs N]

FILE is a pindrel database (built by the pindrel tool from pindrel-gen's
records); each other store is loaded into DIR from the same pairs, read back
from it in input order. Every system then looks up the same random present
keys, in the same order, one at a time (pindrel: db[key]; lmdb: txn.get;
sqlite3: a SELECT on the primary key; dbm: db[key]), and pindrel also in
batches of 1024 through get_many. A check of every answer comes first; the
timed runs follow, the systems in a rotating order within each run, so that
ratios compare figures taken side by side. A system slower than 200000 keys
a second looks up only the first tenth of the keys, which measures the same
rate in a tenth of the time. A store whose Python module is missing is
skipped, saying so. Prints the median keys per second of each, and the median
of each run's ratio to python3-lmdb's txn.get.

bench/python/run.sh builds the module and the data and runs this.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import sqlite3
import statistics
import sys
import time

import pindrel

BATCH = 1024


def load_lmdb(dir, pairs):
    import lmdb

    path = os.path.join(dir, "lmdb")
    shutil.rmtree(path, ignore_errors=True)
    size = sum(len(k) + len(v) for k, v in pairs)
    env = lmdb.open(path, map_size=4 * size + (64 << 20), sync=False, metasync=False)
    with env.begin(write=True) as txn:
        cursor = txn.cursor()
        cursor.putmulti(sorted(pairs), append=True)
    env.close()
    env = lmdb.open(path, readonly=True, lock=False)
    txn = env.begin()
    return "python3-lmdb txn.get", txn.get, lambda: (txn.abort(), env.close())


def load_sqlite(dir, pairs):
    path = os.path.join(dir, "sqlite.db")
    if os.path.exists(path):
        os.remove(path)
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=OFF")
    con.execute("PRAGMA synchronous=OFF")
    con.execute("CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID")
    con.executemany("INSERT INTO kv VALUES (?, ?)", pairs)
    con.commit()
    con.close()
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    con.execute(f"PRAGMA mmap_size={os.path.getsize(path) + (1 << 20)}")
    execute = con.execute

    def get(key):
        row = execute("SELECT v FROM kv WHERE k = ?", (key,)).fetchone()
        return row[0] if row else None

    return "sqlite3 SELECT", get, con.close


def load_dbm(dir, pairs):
    try:
        import dbm.gnu as module
    except ImportError:
        import dbm.ndbm as module
    path = os.path.join(dir, "dbm")
    for name in os.listdir(dir):
        if name.startswith("dbm"):
            os.remove(os.path.join(dir, name))
    with module.open(path, "nf" if module.__name__ == "dbm.gnu" else "n") as db:
        for k, v in pairs:
            db[k] = v
    db = module.open(path, "r")
    return f"{module.__name__} db[key]", db.__getitem__, db.close


def single_rate(get, queries):
    """Keys per second of get over queries."""
    start = time.perf_counter()
    for key in queries:
        get(key)
    return len(queries) / (time.perf_counter() - start)


def subscript_rate(db, queries):
    # db[key] as written, not through a bound __getitem__: the syntax users write.
    start = time.perf_counter()
    for key in queries:
        db[key]
    return len(queries) / (time.perf_counter() - start)


def batch_rate(db, batches):
    start = time.perf_counter()
    for batch in batches:
        db.get_many(batch)
    return sum(len(b) for b in batches) / (time.perf_counter() - start)


def checked(name, get, queries, expected):
    """Fails unless get answers each query as expected."""
    for key in queries:
        value = get(key)
        if value is None or bytes(value) != expected[key]:
            sys.exit(f"lookups.py: {name} gives a wrong value for {key!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--db", required=True, help="a pindrel database")
    parser.add_argument("--dir", required=True, help="where the other stores are loaded")
    parser.add_argument("--queries", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    mapped = pindrel.open(args.db)
    loaded = pindrel.open(args.db, load=True)
    pairs = [(bytes(k), bytes(v)) for k, v in mapped.records()]
    expected = dict(reversed(pairs))
    rng = random.Random(42)
    # Fresh objects, allocated in the order they are asked, as a caller would
    # hold its own keys: the loop itself then costs little beside the lookups.
    queries = [bytes(bytearray(pairs[rng.randrange(len(pairs))][0])) for _ in range(args.queries)]
    batches = [queries[i : i + BATCH] for i in range(0, len(queries), BATCH)]
    checks = queries[:100000]

    systems = {
        "pindrel db[key], mapped": lambda: subscript_rate(mapped, queries),
        "pindrel db[key], loaded": lambda: subscript_rate(loaded, queries),
        f"pindrel get_many, mapped, batches of {BATCH}": lambda: batch_rate(mapped, batches),
        f"pindrel get_many, loaded, batches of {BATCH}": lambda: batch_rate(loaded, batches),
    }
    for db in (mapped, loaded):
        checked("pindrel", db.get, checks, expected)
        checked("pindrel get_many", lambda k: db.get_many([k])[0], checks[:1000], expected)
    closers = []
    for load in (load_lmdb, load_sqlite, load_dbm):
        started = time.perf_counter()
        try:
            name, get, close = load(args.dir, pairs)
        except ImportError as e:
            print(f"skipped: {e}", file=sys.stderr)
            continue
        print(f"loaded {name.split()[0]} in {time.perf_counter() - started:.1f} s", file=sys.stderr)
        closers.append(close)
        started = time.perf_counter()
        checked(name, get, checks, expected)
        fast = len(checks) / (time.perf_counter() - started) >= 200000
        asked = queries if fast else queries[: max(1, len(queries) // 10)]
        systems[name] = lambda get=get, asked=asked: single_rate(get, asked)

    rates = {name: [] for name in systems}
    names = list(systems)
    for run in range(args.runs):
        for name in names[run % len(names) :] + names[: run % len(names)]:
            rates[name].append(systems[name]())
    base = rates.get("python3-lmdb txn.get")
    print(
        f"{len(pairs)} records of {len(pairs[0][0])}/{len(pairs[0][1])} bytes, {len(queries)} random"
        f" present keys, one thread, files in the page cache; medians of {args.runs} runs"
    )
    print(f"{'':44} {'keys/s':>10} {'÷ lmdb':>7}")
    for name in names:
        ratio = statistics.median(r / b for r, b in zip(rates[name], base)) if base else None
        ratio = f"{ratio:7.2f}" if ratio is not None else "      -"
        print(f"{name:44} {statistics.median(rates[name]):10.0f} {ratio}")
    for close in closers:
        close()


if __name__ == "__main__":
    main()

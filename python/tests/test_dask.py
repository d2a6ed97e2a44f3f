"""Set builds on Dask: pindrel.dask.build_set from files and from a dask.bag, on a
LocalCluster of three worker processes and on a scheduler and two workers
started as programs, gives a set whose every key has the records, in input
order, of the one file the pindrel tool builds from the parts one after
another; also when a worker is killed in the middle of a split, when a
task raises once on a cluster that build_set starts itself, when a
shard's build raises once, and while newer builds of the set commit beside
it. A failed build leaves the live version as it was
and removes what it claimed."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import pindrel
from conftest import random_pairs, record_stream

dask = pytest.importorskip("dask", reason="dask is not installed (apt-get install python3-dask)")
distributed = pytest.importorskip(
    "distributed", reason="distributed is not installed (apt-get install python3-distributed)"
)
import dask.bag  # noqa: E402

import pindrel.dask  # noqa: E402

TIMEOUT = 120  # seconds for any one build; they take a few


@pytest.fixture(scope="module")
def worker_env():
    """PYTHONPATH for worker processes: the package under test, and this
    directory, whose classes the tasks unpickle."""
    here = os.path.dirname(os.path.abspath(__file__))
    package = os.path.dirname(os.path.dirname(os.path.abspath(pindrel.__file__)))
    path = os.pathsep.join([package, here, os.environ.get("PYTHONPATH", "")])
    return {**os.environ, "PYTHONPATH": path}


@pytest.fixture(scope="module")
def local_client(worker_env):
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = worker_env["PYTHONPATH"]  # the spawned workers' too
    try:
        cluster = distributed.LocalCluster(
            n_workers=3,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            # No dashboard; the scheduler's other HTTP routes on a port of its own.
            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        )
    finally:
        if saved is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved
    client = distributed.Client(cluster)
    try:
        assert len(client.scheduler_info()["workers"]) == 3
        yield client
    finally:
        client.close()
        cluster.close()


def start(args, env, log):
    return subprocess.Popen(
        [sys.executable, "-m", *args], env=env, stdout=log, stderr=subprocess.STDOUT,
        start_new_session=True,
    )


@pytest.fixture(scope="module")
def hand_started_client(worker_env, tmp_path_factory):
    """A client of dask-scheduler and two dask-worker programs (each its worker
    under a nanny), started here on 127.0.0.1 on ports the system picks, and
    stopped at the end whatever happened."""
    run = tmp_path_factory.mktemp("cluster")
    scheduler_file = run / "scheduler.json"
    procs = []
    with open(run / "log", "wb") as log:
        try:
            procs.append(start(
                ["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                 "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                 "--scheduler-file", scheduler_file, "--idle-timeout", "600"],
                worker_env, log))
            deadline = time.monotonic() + 30
            while not scheduler_file.exists() and time.monotonic() < deadline:
                assert procs[0].poll() is None, (run / "log").read_text()
                time.sleep(0.1)
            for _ in range(2):
                procs.append(start(
                    ["distributed.cli.dask_worker", "--scheduler-file", scheduler_file,
                     "--host", "127.0.0.1", "--nworkers", "1", "--nthreads", "1",
                     "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                     "--death-timeout", "30"],
                    worker_env, log))
            client = distributed.Client(scheduler_file=str(scheduler_file), timeout=30)
            try:
                client.wait_for_workers(2, timeout=30)
                yield client
            finally:
                client.close()
        finally:
            for p in procs:  # the process groups: a worker's nanny and its worker
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            for p in procs:
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait(timeout=10)


def assert_same_records(set_dir, pairs, tools, tmp_path):
    """The set in set_dir answers every key of pairs, and some absent ones,
    with the records of the file the pindrel tool builds from pairs."""
    tools.build(tmp_path / "one.db", pairs)
    with pindrel.open(tmp_path / "one.db", values="bytes") as one, \
            pindrel.open(set_dir, values="bytes") as s:
        assert len(s) == len(one) == len(pairs) == s.verify()
        for key in {k for k, _ in pairs}:
            assert list(s.find(key)) == list(one.find(key)), key
        for absent in (b"absent", b"\xff" * 9):
            assert absent not in s and absent not in one


def assert_live(set_dir, manifest):
    """manifest is that of the live version, and the version holds nothing else."""
    version = os.readlink(os.path.join(set_dir, "CURRENT"))
    assert manifest["version"] == version
    assert manifest["path"] == os.path.join(os.path.abspath(set_dir), version)
    assert (manifest["live"], manifest["live_version"]) == (True, version)
    with pindrel.open(set_dir) as s:
        assert s.version == version
        assert s.shard_count == len(manifest["shards"])
        assert [sh["records"] for sh in manifest["shards"]] == [
            st["records"] for st in s.stats()["shards"]]
    assert sorted(os.listdir(manifest["path"])) == sorted(
        ["BUILD", "MANIFEST"] + [sh["file"] for sh in manifest["shards"]])


def text_pairs(seed, n):
    pairs = random_pairs(seed, n)
    # Printable, without a tab, a comma, a quote or a line feed: the same
    # records in every format.
    word = lambda b: b.hex().encode()  # noqa: E731
    return [(word(k), word(v)) for k, v in pairs]


def write_records(path, pairs, _):
    path.write_bytes(record_stream(pairs))


def write_tsv(path, pairs, header):
    path.write_bytes((b"key\tvalue\n" if header else b"") +
                     b"".join(k + b"\t" + v + b"\n" for k, v in pairs))


def write_csv_swapped(path, pairs, header):
    # The value first, quoted, the key second.
    path.write_bytes((b"value,key\r\n" if header else b"") +
                     b"".join(b'"' + v + b'",' + k + b"\r\n" for k, v in pairs))


FORMATS = [
    ("records", {}, write_records),
    ("tsv", {"header": True}, write_tsv),
    ("csv", {"header": True, "key_column": 2, "value_column": 1}, write_csv_swapped),
]


@pytest.mark.parametrize("format,options,write", FORMATS, ids=[f[0] for f in FORMATS])
def test_files_build_on_a_local_cluster(local_client, tools, tmp_path, format, options, write):
    # Binary records where the syntax takes them; an empty part among them.
    sizes = [300, 0, 200, 250, 2]
    parts = [[] if n == 0 else random_pairs(10 + i, n) if format == "records"
             else text_pairs(10 + i, n) for i, n in enumerate(sizes)]
    files = []
    for i, pairs in enumerate(parts):
        files.append(tmp_path / f"part{i}.{format}")
        write(files[-1], pairs, options.get("header"))
    set_dir = tmp_path / "s"
    manifest = pindrel.dask.build_set(files, set_dir, shards=4, client=local_client,
                                      format=format, timeout=TIMEOUT, **options)
    assert_live(set_dir, manifest)
    assert_same_records(set_dir, [p for part in parts for p in part], tools, tmp_path)


def test_a_bag_builds_on_a_local_cluster_in_partition_order(local_client, tools, tmp_path):
    pairs = random_pairs(20, 2000) + [("clé", b"str key"), (b"", b""), (b"", b"again")]
    # Keys repeat across partitions; one partition is emptied by the filter.
    bag = dask.bag.from_sequence(pairs, npartitions=6)
    dropped = set(local_client.compute(bag.to_delayed()[2]).result(timeout=TIMEOUT))
    bag = bag.filter(lambda p, dropped=dropped: p not in dropped)
    kept = [p for p in pairs if p not in dropped]
    assert bag.npartitions == 6 and len(kept) < len(pairs)
    set_dir = tmp_path / "s"
    for keep in (2, 1):  # a second version, with only it kept
        manifest = pindrel.dask.build_set(bag, set_dir, shards=3, client=local_client,
                                          keep=keep, timeout=TIMEOUT)
        assert_live(set_dir, manifest)
    assert sorted(n for n in os.listdir(set_dir) if n != "CURRENT") == [manifest["version"]]
    encoded = [(k.encode() if isinstance(k, str) else k, v) for k, v in kept]
    assert_same_records(set_dir, encoded, tools, tmp_path)


def test_a_redis_slot_set_builds_on_a_local_cluster(local_client, tools, tmp_path):
    pairs = random_pairs(21, 800) + [(b"{cart:7}.%d" % i, b"item") for i in range(400)]
    set_dir = tmp_path / "slots"
    with pytest.raises(ValueError, match="^unknown shard function 'slot'"):
        pindrel.dask.build_set(dask.bag.from_sequence(pairs), set_dir, shards=4,
                               function="slot", client=local_client)
    with pytest.raises(ValueError, match="^shards must be from 1 to 16384, not 20000$"):
        pindrel.dask.build_set(dask.bag.from_sequence(pairs), set_dir, shards=20000,
                               function="redis-slot", client=local_client)
    assert not os.path.exists(set_dir)
    # The tagged keys share one slot: a shard with 2.5 times its slots' share.
    with pytest.warns(UserWarning, match=r"times its slots' share: keys that share a \{hash tag\}"):
        manifest = pindrel.dask.build_set(dask.bag.from_sequence(pairs, npartitions=3), set_dir,
                                          shards=4, function="redis-slot", client=local_client,
                                          timeout=TIMEOUT)
    assert manifest["shard_function"] == "redis-slot"
    assert_live(set_dir, manifest)
    assert_same_records(set_dir, pairs, tools, tmp_path)


def test_a_failed_build_leaves_the_live_version_and_removes_its_own(local_client, tmp_path):
    set_dir = tmp_path / "s"
    good = tmp_path / "good.records"
    good.write_bytes(record_stream([(b"k", b"v")]))
    live = pindrel.dask.build_set([good], set_dir, shards=2, client=local_client)
    bad = tmp_path / "bad.records"
    bad.write_bytes(b"+1,1:a->b\n+1,1:a-b\n\n")  # as pindrel-set split says it
    cases = [
        ([good, bad], {}, ValueError,
         f"^{bad}: record 2, byte 16: expected \"->\" after the key$"),
        ([good, tmp_path / "missing"], {}, FileNotFoundError, "unable to open .*missing"),
        ([good], {"format": "json"}, ValueError, "^format must be 'records', 'tsv' or 'csv'"),
        ([good], {"escape": True}, ValueError, "^escape needs format='tsv'$"),
        (dask.bag.from_sequence([(b"k", b"v")]), {"format": "tsv"}, ValueError,
         "^format options apply to files"),
        (dask.bag.from_sequence([(b"k", 1)]), {}, TypeError, "^value must be bytes-like or str"),
        (str(good), {}, TypeError, "^parts must be a list of files or a dask.bag"),
        ([good], {"part_workers": []}, ValueError, "^part_workers needs a list of files"),
    ]
    for parts, options, error, message in cases:
        with pytest.raises(error, match=message):
            pindrel.dask.build_set(parts, set_dir, shards=2, client=local_client, retries=0,
                                   timeout=TIMEOUT, **options)
        assert sorted(os.listdir(set_dir)) == ["CURRENT", live["version"]], (parts, options)
        assert os.readlink(set_dir / "CURRENT") == live["version"]
    with pindrel.open(set_dir) as s:
        assert s[b"k"] == b"v"


def pairs_after_a_newer_commit(indices, build, set_dir, input_file):
    """A partition's pairs, computed once a one-pass build of a newer version
    of the set has committed: it runs between build_set's claim and its
    splits, when no task holds the version."""
    r = subprocess.run([build, "--shards", "2", "--keep", "1000", set_dir, input_file],
                       capture_output=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    return [(b"held-%d" % i, b"%d" % (i * 7)) for i in indices]


def test_newer_commits_while_build_set_runs_leave_its_version_whole(local_client, tools, tmp_path):
    # Round after round, a build_set whose version, between its claim and its
    # splits, meets the commit of a newer version by a task of its own, while
    # one-pass builds of the set commit beside it throughout. Every version
    # with a MANIFEST is checked whole after each round.
    rounds, n = 12, 400
    set_dir = tmp_path / "s"
    build = os.path.join(tools.directory, "pindrel-build")
    other = tmp_path / "other.records"
    other_pairs = random_pairs(50, 300)
    other.write_bytes(record_stream(other_pairs))
    bag = dask.bag.from_sequence(range(n), npartitions=2).map_partitions(
        pairs_after_a_newer_commit, build, str(set_dir), str(other))
    stop, beside = threading.Event(), []

    def builds_beside():
        while not stop.is_set():
            beside.append(subprocess.run(
                [build, "--shards", "3", "--keep", "1000", set_dir, other],
                capture_output=True, timeout=TIMEOUT))

    thread = threading.Thread(target=builds_beside)
    thread.start()
    ours = []
    try:
        for round in range(rounds):
            manifest = pindrel.dask.build_set(bag, set_dir, shards=3, client=local_client,
                                              retries=0, keep=1000, timeout=TIMEOUT)
            ours.append(manifest["version"])
            path = manifest["path"]
            assert sorted(os.listdir(path)) == sorted(
                ["BUILD", "MANIFEST"] + [sh["file"] for sh in manifest["shards"]]), round
            with pindrel.open(path, values="bytes") as s:
                assert s.verify() == n and s[b"held-%d" % (n - 1)] == b"%d" % (7 * n - 7)
            # Newer versions went live first: CURRENT never moves back to it.
            live = os.readlink(set_dir / "CURRENT")
            assert live > manifest["version"], round
            for name in os.listdir(set_dir):
                if name.startswith("v") and os.path.exists(set_dir / name / "MANIFEST"):
                    with pindrel.open(set_dir / name) as s:
                        assert s.verify() == (n if name in ours else len(other_pairs)), name
    finally:
        stop.set()
        thread.join()
    assert [r for r in beside if r.returncode != 0] == []
    assert len(beside) > 0


def test_hand_started_scheduler_and_workers_build_files_and_bags(hand_started_client, tools,
                                                                tmp_path):
    parts = [random_pairs(30 + i, 400) for i in range(4)]
    files = []
    for i, pairs in enumerate(parts):
        files.append(tmp_path / f"part{i}.records")
        files[-1].write_bytes(record_stream(pairs))
    every = [p for part in parts for p in part]
    for name, given in (("files", files), ("bag", dask.bag.from_sequence(every, npartitions=3))):
        set_dir = tmp_path / name
        manifest = pindrel.dask.build_set(given, set_dir, shards=5, client=hand_started_client,
                                          timeout=TIMEOUT)
        assert_live(set_dir, manifest)
        assert_same_records(set_dir, every, tools, tmp_path)

    # Each file split only where part_workers says: parts 0 and 2 on one
    # worker, 1 on the other, 3 anywhere.
    workers = sorted(hand_started_client.scheduler_info()["workers"])
    where = [workers[0], [workers[1]], workers[0], None]
    with distributed.get_task_stream(hand_started_client) as stream:
        manifest = pindrel.dask.build_set(files, tmp_path / "placed", shards=5,
                                          client=hand_started_client, part_workers=where,
                                          timeout=TIMEOUT)
    ran = {int(t["key"].rsplit("-", 1)[1]): t["worker"] for t in stream.data
           if t["key"].startswith("pindrel-split-")}
    assert sorted(ran) == [0, 1, 2, 3]
    assert [ran[0], ran[1], ran[2]] == [workers[0], workers[1], workers[0]]
    assert_same_records(tmp_path / "placed", every, tools, tmp_path)


class PausingPairs:
    """A partition's pairs, made as they are read: halfway through part
    `pause_part`, the first time only, the process writes its id to `marker`
    and sleeps, to be killed there."""

    def __init__(self, part, n, marker, pause_part):
        self.part, self.n, self.marker, self.pause_part = part, n, marker, pause_part

    def __iter__(self):
        for i in range(self.n):
            pause = self.part == self.pause_part and i == self.n // 2
            if pause and not os.path.exists(self.marker):
                with open(f"{self.marker}.tmp", "w") as f:
                    f.write(str(os.getpid()))
                os.rename(f"{self.marker}.tmp", self.marker)
                time.sleep(TIMEOUT)
            yield pausing_pair(self.part, i)


def pausing_pair(part, i):
    return (b"k%d" % (i % 3000), b"%d-%d-" % (part, i) + b"x" * 40)


def pausing_partition(numbers, n, marker, pause_part):
    (part,) = numbers
    return PausingPairs(part, n, marker, pause_part)


def test_a_worker_killed_in_a_split_leaves_the_set_a_whole_build_gives(
        hand_started_client, tools, tmp_path):
    parts, n = 4, 30000  # more than a split's buffer of pairs before the pause
    marker = str(tmp_path / "paused")
    bag = dask.bag.from_sequence(range(parts), npartitions=parts).map_partitions(
        pausing_partition, n, marker, 2)
    set_dir = tmp_path / "s"
    killed, splitting = [], []

    def kill_when_paused():
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(marker) as f:
            pid = int(f.read())
        time.sleep(0.2)  # well inside the sleep
        # The split's own directory, under a temporary name beside its part's.
        (version,) = [v for v in os.listdir(set_dir) if v.startswith("v")]
        splitting.extend(os.listdir(set_dir / version / "pieces"))
        os.kill(pid, signal.SIGKILL)
        killed.append(pid)

    killer = threading.Thread(target=kill_when_paused)
    killer.start()
    try:
        manifest = pindrel.dask.build_set(bag, set_dir, shards=4,
                                          client=hand_started_client, timeout=TIMEOUT)
    finally:
        killer.join(timeout=TIMEOUT)
    assert killed, "the split never paused"
    assert [n for n in splitting if n.startswith("part-00002.")], splitting
    with pytest.raises(ProcessLookupError):
        os.kill(killed[0], 0)
    assert_live(set_dir, manifest)
    every = [pausing_pair(p, i) for p in range(parts) for i in range(n)]
    assert_same_records(set_dir, every, tools, tmp_path)


def failing_once(numbers, marker):
    """A partition's pairs; the first attempt at partition 1 raises."""
    (part,) = numbers
    if part == 1 and not os.path.exists(marker):
        open(marker, "w").close()
        raise RuntimeError("the first attempt fails")
    return [(b"k%d" % (i % 50), b"%d-%d" % (part, i)) for i in range(200)]


def test_without_a_client_a_cluster_of_its_own_retries_a_task_that_raised(
        worker_env, monkeypatch, tools, tmp_path):
    monkeypatch.setenv("PYTHONPATH", worker_env["PYTHONPATH"])  # for the spawned workers
    marker = str(tmp_path / "failed")
    bag = dask.bag.from_sequence(range(3), npartitions=3).map_partitions(failing_once, marker)
    set_dir = tmp_path / "s"
    manifest = pindrel.dask.build_set(bag, set_dir, shards=3, n_workers=2, threads_per_worker=1,
                                      timeout=TIMEOUT)
    assert os.path.exists(marker), "partition 1 never failed"
    assert_live(set_dir, manifest)
    every = [(b"k%d" % (i % 50), b"%d-%d" % (p, i)) for p in range(3) for i in range(200)]
    assert_same_records(set_dir, every, tools, tmp_path)


def fail_first_build_of(shard, marker):
    """Run on each worker: the first attempt, on any worker, at building
    `shard` raises; `marker`, created exclusively, says it was made."""
    from pindrel import _pindrel

    build = getattr(_pindrel, "unwrapped_set_build_shard", _pindrel.set_build_shard)

    def failing_once(version_dir, s, parts=0):
        if s == shard:
            try:
                os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                pass
            else:
                raise RuntimeError(f"the first build of shard {shard} fails")
        return build(version_dir, s, parts)

    _pindrel.unwrapped_set_build_shard = build
    _pindrel.set_build_shard = failing_once


def unwrap_set_build_shard():
    from pindrel import _pindrel

    _pindrel.set_build_shard = getattr(_pindrel, "unwrapped_set_build_shard",
                                       _pindrel.set_build_shard)


def test_a_shard_build_that_raised_is_run_again(local_client, tools, tmp_path):
    parts = [text_pairs(40 + i, 300) for i in range(2)]
    files = []
    for i, pairs in enumerate(parts):
        files.append(tmp_path / f"part{i}.tsv")
        write_tsv(files[-1], pairs, False)
    set_dir, marker = tmp_path / "s", tmp_path / "failed"
    local_client.run(fail_first_build_of, 1, str(marker))
    try:
        # Not run again, the failure is the build's, and nothing is left of it.
        with pytest.raises(RuntimeError, match="^the first build of shard 1 fails$"):
            pindrel.dask.build_set(files, set_dir, shards=3, client=local_client, format="tsv",
                                   retries=0, timeout=TIMEOUT)
        assert os.listdir(set_dir) == []
        marker.unlink()
        manifest = pindrel.dask.build_set(files, set_dir, shards=3, client=local_client,
                                          format="tsv", timeout=TIMEOUT)
        assert marker.exists(), "the build of shard 1 never failed"
    finally:
        local_client.run(unwrap_set_build_shard)
    assert_live(set_dir, manifest)
    assert_same_records(set_dir, [p for part in parts for p in part], tools, tmp_path)

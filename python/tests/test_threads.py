"""One database shared by threads: get_many runs without the GIL, so lookups
of several threads overlap, and a close() from another thread may come in
the middle of one."""

import random
import threading

import pytest

import pindrel

THREADS = 8
PAIRS = [(b"key %d" % (i % 15000), b"value %d" % i) for i in range(20000)]
FIRST = dict(reversed(PAIRS))
ALL = {}
for _key, _value in PAIRS:
    ALL.setdefault(_key, []).append(_value)
KEYS = list(FIRST) + [b"absent %d" % i for i in range(1000)]


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    path = tmp_path_factory.mktemp("threads") / "shared.db"
    pindrel.build(path, PAIRS)
    return path


def run_threads(work):
    """Runs work(i) in THREADS threads started together; their exceptions, by thread."""
    barrier = threading.Barrier(THREADS)
    failures = [None] * THREADS

    def run(i):
        barrier.wait()
        try:
            work(i)
        except BaseException as e:  # noqa: B036 - reported to the test below
            failures[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    return failures


@pytest.mark.parametrize("load", [False, True], ids=["mapped", "loaded"])
def test_threads_looking_keys_up_at_once_each_get_every_answer(path, load):
    db = pindrel.open(path, load=load)

    def work(i):
        rng = random.Random(i)
        for _ in range(10):
            batch = rng.sample(KEYS, 5000)
            assert db.get_many(batch) == [FIRST.get(k) for k in batch]
            for key in batch[:100]:
                assert db.get(key) == FIRST.get(key)
                assert [bytes(v) for v in db.find(key)] == ALL.get(key, [])

    assert run_threads(work) == [None] * THREADS


def test_a_close_in_the_middle_of_other_threads_lookups_ends_them_cleanly(path):
    # Values as bytes: no Value keeps the file mapped, only the calls under way.
    db = pindrel.open(path, values="bytes")
    taken = [[] for _ in range(THREADS)]
    started = threading.Barrier(THREADS + 1, timeout=30)

    def work(i):
        batch = random.Random(i).sample(KEYS, 10000)
        while True:
            got = db.get_many(batch)  # ValueError once closed
            taken[i].append((batch, got))
            if len(taken[i]) == 2:
                started.wait()

    closer = threading.Thread(target=lambda: (started.wait(), db.close()))
    closer.start()
    failures = run_threads(work)
    closer.join(timeout=60)
    assert [str(f) for f in failures] == ["the database is closed"] * THREADS
    assert all(type(f) is ValueError for f in failures)
    for calls in taken:
        for batch, got in calls:
            assert got == [FIRST.get(k) for k in batch]

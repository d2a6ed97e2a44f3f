"""Sets through the module: a set's directory (or one version's) opens as a
pindrel.Set, whose answers are those of one database of the same records and
those the tools (the C++ library) give for the set; values outlive reloads;
damaged sets raise; a held version outlasts newer commits until released;
threads look keys up while another reloads."""

import fcntl
import gc
import json
import os
import random
import re
import shutil
import threading

import pytest

import pindrel
from pindrel import _pindrel
from conftest import (
    MIXED,
    in_shard_order,
    key_hash,
    parse_records,
    point_current,
    publish_set,
    random_pairs,
)

PAIRS = MIXED + random_pairs(7, 400)
KEYS = list(dict.fromkeys(k for k, _ in PAIRS))
ABSENT = [b"blue", b"re", b"red ", b"\x00", b"\xff" * 3]


def test_shard_of_is_the_sets_shard_function():
    # pindrel(5)'s examples.
    assert [pindrel.shard_of(b"a", n) for n in (1, 2, 8)] == [0, 1, 7]
    assert [pindrel.shard_of(b"one", n) for n in (2, 8, 1000)] == [0, 3, 426]
    assert pindrel.shard_of(b"", 8) == 6
    assert pindrel.shard_of("one", 8) == pindrel.shard_of(memoryview(b"one"), 8) == 3
    assert pindrel.shard_of(b"k", 65536) < 65536
    for shards in (0, -1, 65537):
        with pytest.raises(ValueError, match="^shards must be from 1 to 65536, not "):
            pindrel.shard_of(b"a", shards)
    with pytest.raises(TypeError):
        pindrel.shard_of(1, 8)


def test_shard_of_takes_the_redis_slot_function():
    # Slots as redis-server's CLUSTER KEYSLOT gives them: "foo" 12182,
    # "{user1000}.following" 3443; shard = (slot * shards) >> 14.
    assert [pindrel.shard_of(b"foo", n, "redis-slot") for n in (1, 8, 16384)] == [0, 5, 12182]
    assert pindrel.shard_of(b"{user1000}.following", 16384, function="redis-slot") == 3443
    assert (pindrel.shard_of(b"{user1000}.a", 100, "redis-slot")
            == pindrel.shard_of(b"user1000", 100, "redis-slot") == 3443 * 100 >> 14)
    assert pindrel.shard_of(b"a", 8, "fmix32-mulshift") == pindrel.shard_of(b"a", 8) == 7
    with pytest.raises(ValueError, match="^shards must be from 1 to 16384, not 16385$"):
        pindrel.shard_of(b"a", 16385, "redis-slot")
    with pytest.raises(ValueError, match="^unknown shard function 'crc16': fmix32-mulshift"):
        pindrel.shard_of(b"a", 8, "crc16")


def test_the_steps_build_a_redis_slot_set_that_lookups_read_by_its_function(tmp_path):
    pairs = MIXED + random_pairs(8, 300) + [(b"{tag}.%d" % i, b"t") for i in range(20)]
    set_dir = str(tmp_path / "slots")
    with pytest.raises(ValueError, match="^unknown shard function 'redis'"):
        pindrel._pindrel.set_begin(set_dir, 4, "redis")
    assert not os.path.exists(set_dir)
    version = pindrel._pindrel.set_begin(set_dir, 4, "redis-slot")
    with pindrel._pindrel.PieceWriter(version, 0) as w:
        w.add_many(pairs)
        w.commit()
    for shard in range(4):
        pindrel._pindrel.set_build_shard(version, shard)
    manifest = pindrel._pindrel.set_commit(version)
    assert manifest["shard_function"] == "redis-slot"
    with pindrel.open(set_dir, values="bytes") as s:
        assert s.verify() == len(pairs)
        for key in {k for k, _ in pairs}:
            assert list(s.find(key)) == [v for k, v in pairs if k == key]
        stats = s.stats()["shards"]
    counts = [0] * 4
    for key, _ in pairs:
        counts[pindrel.shard_of(key, 4, "redis-slot")] += 1
    assert [st["records"] for st in stats] == counts


@pytest.fixture(scope="module")
def one_db(tools, tmp_path_factory):
    path = tmp_path_factory.mktemp("one") / "one.db"
    tools.build(path, PAIRS)
    return pindrel.open(path)


@pytest.fixture(scope="module", params=[1, 3, 8], ids=lambda n: f"{n} shards")
def set_dir(request, tmp_path_factory):
    set_dir = tmp_path_factory.mktemp("set") / "s"
    publish_set(set_dir, request.param, PAIRS)
    return set_dir


@pytest.mark.parametrize("load", [False, True], ids=["mapped", "loaded"])
def test_a_set_answers_as_one_database_of_its_records(set_dir, one_db, load):
    with pindrel.open(set_dir, load=load) as s:
        assert type(s) is pindrel.Set
        for key in KEYS + ABSENT:
            records = [bytes(v) for v in one_db.find(key)]
            assert [bytes(v) for v in s.find(key)] == records, key
            assert (key in s) == bool(records)
            assert s.get(key, 7) == (records[0] if records else 7)
            if records:
                assert s[key] == records[0]
            else:
                with pytest.raises(KeyError):
                    s[key]
        # More keys than one release of the GIL takes (4096), absent ones among them.
        keys = [(KEYS + ABSENT)[i * 7 % (len(KEYS) + len(ABSENT))] for i in range(3 * 4096 + 5)]
        assert s.get_many(keys) == one_db.get_many(keys)
        assert s.get_many([]) == []
        assert len(s) == s.verify() == len(PAIRS)


def test_records_stats_and_verify_are_the_tools(set_dir, tools):
    s = pindrel.open(set_dir)
    dump = tools.run("pindrel-dump", set_dir)
    assert dump.returncode == 0, dump.stderr
    walked = [(bytes(k), bytes(v)) for k, v in s.records()]
    assert walked == parse_records(dump.stdout) == in_shard_order(PAIRS, s.shard_count)

    assert tools.run("pindrel-verify", set_dir).stdout == b"ok: %d records in %d shards\n" % (
        len(PAIRS),
        s.shard_count,
    )
    r = tools.run("pindrel-stats", "--json", set_dir)
    assert r.returncode == 0, r.stderr
    figures = json.loads(r.stdout)

    def as_tool(d):
        return {
            **{k: v for k, v in d.items() if k not in ("distance", "shards")},
            "probe_distances": d["distance"],
        }

    st = s.stats()
    assert as_tool(st) == {k: v for k, v in figures.items() if k not in ("buckets", "shards")}
    assert [as_tool(one) for one in st["shards"]] == [
        {k: v for k, v in one.items() if k != "buckets"} for one in figures["shards"]
    ]
    assert s.version == "v00000001" and os.path.basename(s.path) == "s"
    assert repr(s) == f"<pindrel.Set {str(set_dir)!r}>"


def test_a_version_opens_by_its_directory_and_does_not_reload(tmp_path):
    v1 = publish_set(tmp_path / "s", 2, [(b"k", b"one")])
    publish_set(tmp_path / "s", 2, [(b"k", b"two")])
    with pindrel.open(v1) as old, pindrel.open(tmp_path / "s") as live:
        assert (old[b"k"], live[b"k"]) == (b"one", b"two")
        assert old.reload() is False and old.version == "v00000001"
        assert live.reload() is False and live.version == "v00000002"


def mappings_of(directory):
    with open("/proc/self/maps") as maps:
        return sum(f" {directory}/" in line for line in maps)


def test_values_outlive_their_set_its_reloads_and_their_files(tmp_path):
    set_dir = tmp_path / "s"
    v1 = publish_set(set_dir, 3, [(b"red", b"#ff0000"), (b"green", b"v1"), (b"red", b"rose")])
    s = pindrel.open(set_dir)
    find, records = s.find(b"red"), s.records()
    taken = [s[b"red"], s.get(b"green"), *s.get_many([b"red", b"blue"]), next(find), *next(records)]
    want = [b"#ff0000", b"v1", b"#ff0000", None, b"#ff0000"]

    publish_set(set_dir, 5, [(b"red", b"v2"), (b"green", b"v2")])
    assert s.reload() is True and s.reload() is False
    assert (s.version, s.shard_count, len(s), s[b"red"]) == ("v00000002", 5, 2, b"v2")
    # The old version's files go (as a commit keeping one version removes them),
    # and the set is closed: what was taken from it still reads them.
    shutil.rmtree(v1)
    s.close()
    del s
    gc.collect()
    assert taken[:5] == want and len(taken) == 7
    assert [bytes(v) for v in find] == [b"rose"]
    assert len([kv for kv in records]) == 2
    assert mappings_of(v1) > 0
    del taken, find, records
    gc.collect()
    assert mappings_of(v1) == 0


def test_a_closed_set_refuses_every_call(set_dir):
    with pindrel.open(set_dir) as s:
        pass
    assert s.closed and "(closed)" in repr(s)
    calls = [
        lambda: s[b"red"],
        lambda: b"red" in s,
        lambda: s.get(b"red"),
        lambda: s.get_many([b"red"]),
        lambda: s.find(b"red"),
        s.records,
        s.verify,
        s.stats,
        s.reload,
        lambda: len(s),
        lambda: s.version,
    ]
    for call in calls:
        with pytest.raises(ValueError, match="^the set is closed$"):
            call()
    s.close()  # again: nothing
    with pytest.raises(TypeError):
        pindrel.Set()
    with pytest.raises((TypeError, ValueError)):
        pindrel.Set.__new__(pindrel.Set)[b"red"]


# --- damaged sets -----------------------------------------------------------


def rewrite(path, change):
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(change(data))


def manifest_edit(old, new):
    return lambda s: rewrite(s / "v00000001" / "MANIFEST", lambda b: b.replace(old, new, 1))


def relink(target):
    def damage(s):
        os.unlink(s / "CURRENT")
        os.symlink(target, s / "CURRENT")

    return damage


SHARD1 = os.path.join("v00000001", "shard-00001.db")

# Each damage, and what pindrel.open raises: the tools' message, by the
# library, which pindrel-get prints.
OPEN_DAMAGES = {
    "a shard file missing": (lambda s: os.unlink(s / SHARD1), pindrel.CorruptError),
    "a shard cut short": (lambda s: rewrite(s / SHARD1, lambda b: b[:100]), pindrel.CorruptError),
    "a shard longer than the manifest says": (
        lambda s: rewrite(s / SHARD1, lambda b: b + b"tail"),
        pindrel.CorruptError,
    ),
    "a shard that is a directory": (
        lambda s: (os.unlink(s / SHARD1), os.mkdir(s / SHARD1)),
        IsADirectoryError,
    ),
    "a record count that differs": (
        lambda s: rewrite(
            s / "v00000001" / "MANIFEST",
            lambda b: re.sub(rb"(shard 1 \S+ \d+) \d+", rb"\g<1> 99", b),
        ),
        pindrel.CorruptError,
    ),
    "an unknown shard function": (
        manifest_edit(b"fmix32-mulshift", b"crc32"),
        pindrel.CorruptError,
    ),
    "a manifest cut short": (
        lambda s: rewrite(s / "v00000001" / "MANIFEST", lambda b: b[:-4]),
        pindrel.CorruptError,
    ),
    "the live version without its manifest": (
        lambda s: os.unlink(s / "v00000001" / "MANIFEST"),
        FileNotFoundError,
    ),
    "CURRENT to nowhere": (relink("v00000099"), FileNotFoundError),
    "CURRENT outside the set": (relink("../elsewhere"), pindrel.CorruptError),
    "CURRENT a plain file": (
        lambda s: (os.unlink(s / "CURRENT"), open(s / "CURRENT", "w").close()),
        pindrel.CorruptError,
    ),
}


# The file that each CorruptError above names, relative to the set's
# directory, and the offset in it (None for a fault that has none).
FAULT_FILES = {
    "a shard cut short": (SHARD1, 0),
    "a shard file missing": (SHARD1, None),
    "a shard longer than the manifest says": (SHARD1, None),
    "a record count that differs": (SHARD1, None),
    "an unknown shard function": (os.path.join("v00000001", "MANIFEST"), None),
    "a manifest cut short": (os.path.join("v00000001", "MANIFEST"), None),
    "CURRENT outside the set": ("CURRENT", None),
    "CURRENT a plain file": ("CURRENT", None),
}


@pytest.fixture
def good_set(tmp_path):
    pairs = [(b"key%d" % i, b"data") for i in range(30)]
    publish_set(tmp_path / "s", 3, pairs)
    return tmp_path / "s", pairs


@pytest.mark.parametrize("damage", OPEN_DAMAGES, ids=list(OPEN_DAMAGES))
def test_a_set_that_does_not_open_raises_the_tools_error(good_set, tools, damage):
    set_dir, _ = good_set
    # A set open on version 2 when CURRENT goes back to version 1, damaged.
    publish_set(set_dir, 3, [(b"k", b"v2")])
    s = pindrel.open(set_dir)
    point_current(set_dir, "v00000001")
    change, kind = OPEN_DAMAGES[damage]
    change(set_dir)

    with pytest.raises(kind) as raised:
        pindrel.open(set_dir)
    r = tools.run("pindrel-get", set_dir, "key1")
    assert r.returncode == 111
    message = raised.value.strerror if isinstance(raised.value, OSError) else str(raised.value)
    assert r.stderr.decode() == f"pindrel-get: fatal: {message}\n"
    # A reload that meets the damage leaves the set on the version it had.
    with pytest.raises(kind) as reloaded:
        s.reload()
    assert (s.version, s[b"k"]) == ("v00000002", b"v2")
    if kind is pindrel.CorruptError:
        file, offset = FAULT_FILES[damage]
        # Given with a trailing slash, the set's files are named as the tools name them.
        with pytest.raises(kind) as slashed:
            pindrel.open(f"{set_dir}/")
        for e in (raised.value, reloaded.value, slashed.value):
            assert (e.filename, e.offset) == (str(set_dir / file), offset)
            # A fault of the live version's files comes after the version CURRENT names.
            live = f"{set_dir}/CURRENT names v00000001: "
            assert str(e).startswith(e.filename) or str(e).startswith(live + "unable to open " + e.filename)


def test_damage_inside_a_shard_raises_as_the_tools_fail(good_set, tools):
    set_dir, pairs = good_set
    shard_file = set_dir / SHARD1
    key = next(k for k, _ in pairs if pindrel.shard_of(k, 3) == 1)
    # The key's slot points into the header: found in the shard's tables by its hash.
    with open(shard_file, "rb") as f:
        data = bytearray(f.read())
    h = key_hash(key)
    bucket = h & 255

    def u32_at(offset):
        return int.from_bytes(data[offset : offset + 4], "little")

    table, slots = u32_at(8 * bucket), u32_at(8 * bucket + 4)
    at = next(table + 8 * i for i in range(slots) if u32_at(table + 8 * i) == h)
    data[at + 4 : at + 8] = (16).to_bytes(4, "little")
    with open(shard_file, "wb") as f:
        f.write(data)

    s = pindrel.open(set_dir)
    fault = tools.run("pindrel-get", "--all", set_dir, key).stderr.decode()
    calls = [
        lambda: s[key],
        lambda: s.get(key),
        lambda: key in s,
        lambda: s.get_many([b"k", key]),
        lambda: list(s.find(key)),
    ]
    for call in calls:
        with pytest.raises(pindrel.CorruptError) as raised:
            call()
        assert fault == f"pindrel-get: fatal: {raised.value}\n"
        assert (raised.value.filename, raised.value.offset) == (str(shard_file), at)
    with pytest.raises(pindrel.CorruptError) as raised:
        s.verify()
    assert tools.run("pindrel-verify", set_dir).stdout.decode() == f"{raised.value}\n"
    assert str(raised.value).startswith(f"{shard_file}: corrupt database at offset {at}: ")
    assert (raised.value.filename, raised.value.offset) == (str(shard_file), at)

    # A record outside its key's shard is not found there; verify says why.
    home = pindrel.shard_of(b"stray", 3)
    misplaced = publish_set(
        set_dir.parent / "misplaced", 3, [(b"stray", b"x")], placement=lambda k, n: (home + 1) % n
    )
    m = pindrel.open(misplaced)
    assert m.get(b"stray") is None and list(m.records()) == [(b"stray", b"x")]
    with pytest.raises(pindrel.CorruptError) as raised:
        m.verify()
    assert tools.run("pindrel-verify", misplaced).stdout.decode() == f"{raised.value}\n"
    assert f"belongs in shard {home}, not {(home + 1) % 3}" in str(raised.value)


def test_a_damaged_piece_of_a_build_names_its_file(tmp_path):
    version = _pindrel.set_begin(tmp_path / "s", 2)
    with _pindrel.PieceWriter(version, 0) as w:
        w.add_many([(b"key%d" % i, b"data") for i in range(20)])
    piece = os.path.join(version, "pieces", "part-00000", "shard-00000")
    rewrite(piece, lambda b: b[:1] + b"X" + b[2:])  # a letter for the key length
    with pytest.raises(pindrel.CorruptError) as raised:
        _pindrel.set_build_shard(version, 0)
    assert str(raised.value) == (f"damaged piece {piece}: record 1, byte 1: expected the key "
                                 "length in decimal digits, then ','")
    assert (raised.value.filename, raised.value.offset) == (piece, None)


def built_by_steps(version, pairs):
    with _pindrel.PieceWriter(version, 0) as w:
        w.add_many(pairs)
    _pindrel.set_build_shard(version, 0)


def locked_elsewhere(directory):
    """Whether a process holds directory: its exclusive flock would wait."""
    fd = os.open(directory, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def test_a_held_version_outlasts_newer_commits_until_it_is_released(tmp_path):
    set_dir = tmp_path / "s"
    # Held from its begin, and built; held after its begin; never held.
    begun = _pindrel.set_begin(set_dir, 1, hold=True)
    assert isinstance(begun, _pindrel.SetHold) and begun.held
    with open(os.path.join(begun.version_dir, "BUILD")) as f:
        assert f.read() == "pindrel-set-build 1\nshards 1\nheld\n"
    built_by_steps(begun.version_dir, [(b"old", b"1")])
    later = _pindrel.set_hold(_pindrel.set_begin(set_dir, 1))
    unheld = _pindrel.set_begin(set_dir, 1)
    newer = _pindrel.set_begin(set_dir, 1)
    built_by_steps(newer, [(b"new", b"2")])
    _pindrel.set_commit(newer, keep=1)
    assert [os.path.exists(d) for d in (begun.version_dir, later.version_dir, unheld)] == [
        True, True, False]

    # Committed while held, after a newer version went live: complete, and
    # CURRENT stays with the newer one.
    manifest = _pindrel.set_commit(begun.version_dir, keep=1)
    assert os.path.exists(os.path.join(manifest["path"], "MANIFEST"))
    assert os.readlink(set_dir / "CURRENT") == os.path.basename(newer)
    assert (manifest["live"], manifest["live_version"]) == (False, os.path.basename(newer))
    with pindrel.open(begun.version_dir, values="bytes") as s:
        assert list(s.records()) == [(b"old", b"1")]
    begun.release()
    begun.release()  # again: nothing
    assert not begun.held and repr(begun) == f"<pindrel.SetHold {begun.version_dir!r} released>"

    # Released at the end of a with block, and when collected.
    with later:
        assert locked_elsewhere(later.version_dir)
    assert not later.held and not locked_elsewhere(later.version_dir)
    again = _pindrel.set_hold(later.version_dir)
    assert locked_elsewhere(later.version_dir)
    del again
    gc.collect()
    assert not locked_elsewhere(later.version_dir)

    # Unheld, both go with the next commit: the incomplete one, and the
    # complete one beyond keep.
    newest = _pindrel.set_begin(set_dir, 1)
    built_by_steps(newest, [(b"newest", b"3")])
    committed = _pindrel.set_commit(newest, keep=1)
    assert (committed["live"], committed["live_version"]) == (True, os.path.basename(newest))
    assert sorted(os.listdir(set_dir)) == ["CURRENT", os.path.basename(newest)]
    with pytest.raises(FileNotFoundError) as raised:
        _pindrel.set_hold(later.version_dir)
    assert str(raised.value) == (
        f"[Errno 2] unable to open {later.version_dir}/BUILD: No such file or directory "
        f"({os.path.basename(newest)}, newer, is live: a commit removes the older versions "
        "that no build or step holds at the time)")


# --- threads ----------------------------------------------------------------

VERSIONS = 4
REPUBLISHED = 100  # switches of CURRENT, each followed by a reload
THREAD_KEYS = [b"key %d" % i for i in range(2000)]
TAGS = {b"v%d" % n for n in range(VERSIONS)}


def version_pairs(n):
    """Version n: every key's value names the version, twice over."""
    return [(k, b"v%d" % n) for k in THREAD_KEYS] + [(k, b"v%d/2" % n) for k in THREAD_KEYS]


def test_threads_look_keys_up_while_another_reloads(tmp_path):
    set_dir = tmp_path / "s"
    names = [os.path.basename(publish_set(set_dir, 4, version_pairs(n))) for n in range(VERSIONS)]
    s = pindrel.open(set_dir)
    stop = threading.Event()
    failures = []
    reloads = [0]

    def republish():
        rng = random.Random(1)
        for _ in range(REPUBLISHED):
            point_current(set_dir, rng.choice(names))
            reloads[0] += s.reload()
        stop.set()

    def look_up(i):
        rng = random.Random(i)
        kept = []
        while not stop.is_set():
            batch = rng.choices(THREAD_KEYS, k=4000)
            got = s.get_many(batch)
            # One call reads one version: every answer that version's.
            if len(set(got)) != 1 or got[0] not in TAGS:
                failures.append(f"get_many gave {sorted(set(map(bytes, got)))}")
            if len(kept) < 3:
                kept.append((got[0], bytes(got[0])))
            key = rng.choice(THREAD_KEYS)
            first, every = s[key], [bytes(v) for v in s.find(key)]
            if first not in TAGS or len(every) != 2 or every[1] != every[0] + b"/2":
                failures.append(f"s[key] gave {first}, find {every}")
            # Only the few values kept hold a version open between calls: a
            # call that lost its own to a reload would read freed files.
            del got, first
        # Values taken many reloads ago still hold their bytes.
        failures.extend(f"{bytes(v)} is not {b}" for v, b in kept if bytes(v) != b)

    threads = [threading.Thread(target=look_up, args=(i,)) for i in range(4)]
    reloader = threading.Thread(target=republish)
    for t in threads + [reloader]:
        t.start()
    reloader.join(timeout=60)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads + [reloader])
    assert failures == []
    assert reloads[0] > REPUBLISHED / 2  # three times in four CURRENT names another version

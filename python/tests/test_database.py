"""Lookups through the module give the C++ library's answers, which the
tools print: pindrel-dump for the records in order, pindrel-get for each
key, pindrel-stats and pindrel-verify for the whole file."""

import array
import errno
import hashlib
import pathlib
import re

import pytest

import pindrel
from conftest import MIXED, parse_records

ABSENT = [b"blue", b"re", b"red ", b"\x00", "clé".encode() + b"\x00"]
KEYS = list(dict.fromkeys(k for k, _ in MIXED)) + ABSENT


@pytest.fixture(scope="module")
def mixed_path(tools, tmp_path_factory):
    path = tmp_path_factory.mktemp("db") / "mixed.db"
    tools.build(path, MIXED)
    return path


@pytest.fixture(params=[False, True], ids=["mapped", "loaded"])
def db(request, mixed_path):
    with pindrel.open(mixed_path, load=request.param) as db:
        yield db


@pytest.fixture(scope="module")
def dump(tools, mixed_path):
    r = tools.run("pindrel-dump", mixed_path)
    assert r.returncode == 0, r.stderr
    return parse_records(r.stdout)


def test_records_come_in_input_order_as_the_library_walks_them(db, dump):
    assert dump == MIXED
    assert [(bytes(k), bytes(v)) for k, v in db.records()] == dump


@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_each_key_gives_the_librarys_records_and_first_record(db, dump, tools, key):
    records = [v for k, v in dump if k == key]
    assert [bytes(v) for v in db.find(key)] == records
    assert (key in db) == bool(records)
    assert db.get(key) == (records[0] if records else None)
    assert db.get(key, 7) == (records[0] if records else 7)
    if records:
        assert db[key] == records[0]
    else:
        with pytest.raises(KeyError) as raised:
            db[key]
        assert raised.value.args == (key,)
    if b"\x00" not in key:  # an argument cannot hold one
        r = tools.run("pindrel-get", db.path, key)
        assert r.returncode == (0 if records else 100), r.stderr
        assert r.stdout == (records[0] if records else b"")


def test_get_many_answers_each_key_as_get_does_across_batches(db):
    # More keys than one batch without the GIL takes (4096), absent ones among them.
    keys = [KEYS[(i * 7) % len(KEYS)] for i in range(3 * 4096 + 5)]
    assert db.get_many(keys) == [db.get(k) for k in keys]
    assert db.get_many(iter(KEYS)) == [db.get(k) for k in KEYS]
    assert db.get_many(()) == []


def test_len_stats_and_verify_are_the_tools(db, tools):
    r = tools.run("pindrel-stats", db.path)
    assert r.returncode == 0, r.stderr
    # records, key bytes, data bytes, file size, buckets used (of 256),
    # largest table (slots, bucket), then each probe distance and its records.
    n = [int(figure) for figure in re.findall(rb"\d+", r.stdout)]
    assert db.stats() == {
        "records": n[0],
        "key_bytes": n[1],
        "data_bytes": n[2],
        "file_size": n[3],
        "buckets_used": n[4],
        "largest_table": n[6],
        "largest_bucket": n[7],
        "distance": n[9::2],
    }
    assert tools.run("pindrel-verify", db.path).stdout == b"ok: %d records\n" % len(MIXED)
    assert db.verify() == len(db) == len(MIXED)


KEY_FORMS = [
    pytest.param(bytearray(b"red"), id="bytearray"),
    pytest.param(memoryview(b"a red one")[2:5], id="memoryview slice"),
    pytest.param(array.array("B", b"red"), id="array"),
    pytest.param("red", id="str"),
]


@pytest.mark.parametrize("key", KEY_FORMS)
def test_a_bytes_like_key_or_a_str_stands_for_its_bytes(db, key):
    assert db[key] == b"#ff0000"
    assert key in db
    assert db.get(key) == b"#ff0000"
    assert [bytes(v) for v in db.find(key)] == [b"#ff0000", b"rose", b"wine"]
    assert db.get_many([key, key]) == [b"#ff0000", b"#ff0000"]


def test_a_str_key_is_looked_up_by_its_utf8_and_a_value_serves_as_a_key(db):
    assert db["clé"] == "valeur".encode()
    key, _ = next(iter(db.records()))
    assert db[key] == b"#ff0000"


@pytest.mark.parametrize(
    "key, error",
    [
        (1, TypeError),
        (None, TypeError),
        ([b"red"], TypeError),
        (memoryview(b"rreedd")[::2], BufferError),  # no one run of bytes
        ("\udc80", UnicodeEncodeError),
    ],
    ids=["int", "None", "list", "strided memoryview", "lone surrogate"],
)
def test_a_key_that_has_no_bytes_raises(db, key, error):
    calls = [db.__getitem__, db.__contains__, db.get, db.find, lambda k: db.get_many([b"red", k])]
    for call in calls:
        with pytest.raises(error):
            call(key)


def test_a_strided_buffer_is_refused_as_hashlib_refuses_one(db, tmp_path):
    strided = memoryview(b"rreedd")[::2]
    with pytest.raises(BufferError) as raised:
        hashlib.sha256(strided)
    reason = str(raised.value)  # "memoryview: underlying buffer is not C-contiguous"
    w = pindrel.Writer(tmp_path / "w.db")
    calls = {
        "key": [db.__getitem__, db.__contains__, db.get, db.find,
                lambda k: db.get_many([b"red", k]), lambda k: pindrel.shard_of(k, 4),
                lambda k: w.add(k, b"v"), lambda k: w.add_many([(k, b"v")])],
        "value": [lambda v: w.add(b"k", v), lambda v: w.add_many([(b"k", v)])],
    }
    for what, uses in calls.items():
        for use in uses:
            with pytest.raises(BufferError) as raised:
                use(strided)
            assert str(raised.value) == f"{what} must be a C-contiguous buffer: {reason}"
    # The copy that bytes() makes is one.
    assert db[bytes(strided)] == b"#ff0000"
    w.add(b"k", bytes(strided))
    w.commit()
    with pindrel.open(tmp_path / "w.db") as copy:
        assert list(copy.records()) == [(b"k", b"red")]


def test_values_as_bytes_are_copies(mixed_path):
    with pindrel.open(mixed_path, values="bytes") as db:
        got = [db[b"red"], db.get(b"red"), *db.get_many([b"red"]), *db.find(b"red")]
        got += next(db.records())
        assert all(type(v) is bytes for v in got)
        red = b"#ff0000"
        assert got == [red, red, red, red, b"rose", b"wine", b"red", red]
    with pytest.raises(ValueError, match='values must be "view" or "bytes"'):
        pindrel.open(mixed_path, values="copy")


def test_a_closed_database_refuses_every_call(mixed_path):
    with pindrel.open(mixed_path) as db:
        assert not db.closed
    assert db.closed and "(closed)" in repr(db)
    calls = [
        lambda: db[b"red"],
        lambda: b"red" in db,
        lambda: db.get(b"red"),
        lambda: db.get_many([b"red"]),
        lambda: db.find(b"red"),
        db.records,
        db.verify,
        db.stats,
        lambda: len(db),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="^the database is closed$"):
            call()
    db.close()  # again: nothing


def test_a_database_cannot_be_made_but_by_open(mixed_path):
    with pytest.raises(TypeError):
        pindrel.Database()
    with pytest.raises((TypeError, ValueError)):
        pindrel.Database.__new__(pindrel.Database)[b"red"]
    with pytest.raises(TypeError):
        iter(pindrel.open(mixed_path))


@pytest.mark.parametrize(
    "form", [str, pathlib.Path, lambda p: str(p).encode()], ids=["str", "Path", "bytes"]
)
def test_a_path_may_be_str_bytes_or_pathlike(mixed_path, form):
    with pindrel.open(form(mixed_path)) as db:
        assert db.path == str(mixed_path)
        assert db[b"green"] == b"#00ff00"


def test_a_file_that_cannot_be_read_raises_oserror_with_the_librarys_message(tmp_path, tools):
    cases = [
        (tmp_path / "missing.db", FileNotFoundError, errno.ENOENT),
        # A directory is opened as a set: this one has neither CURRENT nor MANIFEST.
        (tmp_path, FileNotFoundError, errno.ENOENT),
        (pathlib.Path("/dev/null"), OSError, None),  # not a regular file: no error number
    ]
    for path, kind, number in cases:
        with pytest.raises(kind) as raised:
            pindrel.open(path)
        message = tools.run("pindrel-get", path, "a").stderr.decode()
        assert message == f"pindrel-get: fatal: {raised.value.strerror or raised.value}\n"
        assert raised.value.errno == number

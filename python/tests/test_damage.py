"""Damaged files: every call gives the C++ library's answer, which the tools
print: the same records up to the fault, then CorruptError with the tools'
message, which names the file, and the library's offset; never a crash."""

import re
import struct

import pytest

import pindrel
from conftest import EXAMPLE, EXAMPLE_SIZE, key_hash, parse_records

HASH_A = 0x0002B5C4  # the key hash of b"a"; its bucket is 196


def absent_key_in_bucket_196():
    return next(k for i in range(10000) if key_hash(k := b"absent%d" % i) & 255 == 196)


def u32(v):
    return struct.pack("<I", v)


def changed(at, change):
    return lambda b: b[:at] + change + b[at + len(change) :]


def header_of_spaces(b):
    return b" " * 2048 + b[2048:]


# Offsets in the example (conftest.EXAMPLE): descriptor of bucket b at 8 * b;
# records at 2048, 2059 and 2070; bucket 196's slots at 2096, 2104, 2112 and
# 2120 (each a hash, then a position), the middle two holding the "a" records.
DAMAGES = {
    "cut to nothing": lambda b: b[:0],
    "cut inside the header": lambda b: b[:1000],
    "cut to the header": lambda b: b[:2048],
    "cut inside a record": lambda b: b[:2060],
    "cut inside a table": lambda b: b[:2100],
    "cut by its last byte": lambda b: b[:-1],
    "the header placeholder of a killed build": header_of_spaces,
    "a table past the end": changed(8 * 200, u32(9999)),
    "a slot count near 2^32": changed(8 * 196 + 4, u32(0xFFFFFFFF)),
    "a slot count whose table size wraps 32 bits": changed(8 * 196 + 4, u32(1 << 29)),
    "a table inside the header": changed(8 * 5, u32(16)),
    "the records ending inside one": changed(0, u32(2060)),
    "a slot pointing past the file": changed(2108, u32(0x7FFFFFFF)),
    "a slot pointing into the header": changed(2108, u32(100)),
    "a slot pointing inside a record": changed(2108, u32(2050)),
    "a slot holding another hash": changed(2104, u32(HASH_A ^ 0x100)),
    "a table with no empty slot": lambda b: changed(2120, u32(HASH_A) + u32(2059))(
        changed(2096, u32(HASH_A) + u32(2059))(b)
    ),
    "key and data lengths of 2^32 - 1": changed(2048, u32(0xFFFFFFFF) * 2),
    "key and data lengths that sum to 2^32": changed(2048, u32(1 << 31) * 2),
    "a key changed under its slot": changed(2056, b"b"),
}


@pytest.fixture(scope="module")
def example(tools, tmp_path_factory):
    data = tools.build(tmp_path_factory.mktemp("example") / "example.db", EXAMPLE)
    assert len(data) == EXAMPLE_SIZE
    return data


def fault_of(tools_output, path):
    """The fault in a tool's diagnostic "NAME: fatal: PATH: message", from PATH on."""
    text = tools_output.decode()
    return text[text.index(f"{path}: ") :].rstrip("\n")


def message_of(e, path):
    """The message of CorruptError e, which names path: its filename and offset too."""
    assert e.filename == str(path)
    assert e.offset == int(re.match(rf"{re.escape(str(path))}: corrupt database at offset (\d+): ",
                                    str(e))[1])
    return str(e)


def attempt(call, path):
    """(answer, None), or (None, message) of the CorruptError it raised about path."""
    try:
        return call(), None
    except pindrel.CorruptError as e:
        return None, message_of(e, path)


def drain(iterator, convert, path):
    """What an iterator gives before its end, and the fault that ended it."""
    got = []
    try:
        for item in iterator:
            got.append(convert(item))
    except pindrel.CorruptError as e:
        return got, message_of(e, path)
    return got, None


def first(db, key):
    try:
        return bytes(db[key])
    except KeyError:
        return None


@pytest.mark.parametrize("load", [False, True], ids=["mapped", "loaded"])
@pytest.mark.parametrize("damage", DAMAGES, ids=list(DAMAGES))
def test_a_damaged_file_gives_the_librarys_answer_to_every_call(
    tools, tmp_path, example, damage, load
):
    path = tmp_path / "damaged.db"
    path.write_bytes(DAMAGES[damage](example))
    verified = tools.run("pindrel-verify", path)
    assert verified.returncode in (0, 100), verified.stderr
    library_verdict = verified.stdout.decode().rstrip("\n")

    opened, fault = attempt(lambda: pindrel.open(path, load=load), path)
    if opened is None:
        assert fault == library_verdict
        return
    with opened as db:
        count, fault = attempt(db.verify, path)
        assert (fault or f"ok: {count} records") == library_verdict

        keys = [b"a", b"one", absent_key_in_bucket_196()]
        for key in keys:
            r = tools.run("pindrel-get", path, key)
            assert r.returncode in (0, 100, 111), r.stderr
            answer = r.stdout if r.returncode == 0 else None
            fault = fault_of(r.stderr, path) if r.returncode == 111 else None
            assert attempt(lambda: first(db, key), path) == (answer, fault), key
            assert attempt(lambda: db.get(key), path) == (answer, fault), key
            assert attempt(lambda: key in db, path) == (
                None if fault else answer is not None, fault), key

            r = tools.run("pindrel-get", "--all", path, key)
            values = r.stdout.split(b"\n")[:-1]
            fault = fault_of(r.stderr, path) if r.returncode == 111 else None
            assert drain(db.find(key), bytes, path) == (values, fault)

        # get_many: each key's answer, or the first fault among them.
        answers = [attempt(lambda: first(db, k), path) for k in keys]
        faults = [f for _, f in answers if f]
        got, fault = attempt(lambda: db.get_many(keys), path)
        assert (fault, got) == ((faults[0], None) if faults else (None, [a for a, _ in answers]))

        r = tools.run("pindrel-dump", path)
        assert drain(db.records(), lambda kv: tuple(map(bytes, kv)), path) == (
            parse_records(r.stdout),
            fault_of(r.stderr, path) if r.returncode else None,
        )
        r = tools.run("pindrel-stats", path)
        stats, fault = attempt(db.stats, path)
        if r.returncode == 0:
            assert fault is None and stats["records"] == int(r.stdout.split()[1])
        else:
            assert fault == fault_of(r.stderr, path)

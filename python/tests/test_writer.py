"""The Writer and build(): the tool's bytes for the same records, committed
by rename, and no temporary file left behind by a block or an input that
raises."""

import errno
import gc
import os

import pytest

import pindrel
from conftest import random_pairs


def leftovers(directory):
    return sorted(name for name in os.listdir(directory) if ".tmp-" in name)


def by_add(path, pairs):
    with pindrel.Writer(path) as w:
        for key, value in pairs:
            w.add(key, value)


def by_add_many(path, pairs):
    with pindrel.Writer(path) as w:
        w.add_many(iter(pairs))


def by_build(path, pairs):
    pindrel.build(path, (pair for pair in pairs))


@pytest.mark.parametrize("write", [by_add, by_add_many, by_build])
@pytest.mark.parametrize("seed", range(6))
def test_the_writer_writes_the_tools_bytes(tools, tmp_path, write, seed):
    pairs = random_pairs(seed)
    if seed == 0:
        pairs = []  # a database of no records
    write(tmp_path / "module.db", pairs)
    assert (tmp_path / "module.db").read_bytes() == tools.build(tmp_path / "tool.db", pairs)
    assert leftovers(tmp_path) == []


def test_keys_and_values_may_be_any_bytes_like_or_str_and_pairs_a_mapping(tmp_path, tools):
    pindrel.build(tmp_path / "dict.db", {"clé": "valeur", memoryview(b"k2"): bytearray(b"v2")})
    pindrel.build(tmp_path / "list.db", [["clé", b"valeur"], (bytearray(b"k2"), memoryview(b"v2"))])
    pairs = [("clé".encode(), "valeur".encode()), (b"k2", b"v2")]
    expected = tools.build(tmp_path / "tool.db", pairs)
    assert (tmp_path / "dict.db").read_bytes() == (tmp_path / "list.db").read_bytes() == expected


def test_a_block_that_raises_removes_the_temporary_file_and_leaves_the_database(tmp_path):
    path = tmp_path / "colours.db"
    pindrel.build(path, [(b"red", b"#ff0000")])
    before = path.read_bytes()
    with pytest.raises(ZeroDivisionError):
        with pindrel.Writer(path) as w:
            w.add(b"green", b"#00ff00")
            assert os.path.exists(w.temp_path) and w.temp_path.startswith(f"{path}.tmp-")
            1 / 0
    assert not os.path.exists(w.temp_path)
    assert path.read_bytes() == before and leftovers(tmp_path) == []


def test_a_block_that_commits_or_aborts_itself_ends_without_a_second_commit(tmp_path):
    path = tmp_path / "colours.db"
    with pindrel.Writer(path) as w:
        w.add(b"red", b"#ff0000")
        w.commit()
    with pindrel.open(path) as db:
        assert db[b"red"] == b"#ff0000"
    with pindrel.Writer(path) as w:
        w.add(b"green", b"#00ff00")
        w.abort()
    with pindrel.open(path) as db:
        assert b"green" not in db and b"red" in db
    assert leftovers(tmp_path) == []


def failing_pairs():
    yield (b"red", b"#ff0000")
    raise RuntimeError("the input broke")


@pytest.mark.parametrize(
    "pairs, error, message",
    [
        (failing_pairs(), RuntimeError, "the input broke"),
        ([(b"a", b"1"), (b"b",)], ValueError, "element #1 of pairs has length 1; 2 is required"),
        ([(b"a", b"1"), 7], TypeError, "cannot convert element #1 of pairs to a sequence"),
        ([(b"a", 1)], TypeError, "value must be bytes-like or str, not int"),
        ([(None, b"1")], TypeError, "key must be bytes-like or str, not NoneType"),
    ],
    ids=["input raises", "a pair too short", "not a pair", "an int value", "a None key"],
)
def test_a_build_whose_input_fails_leaves_nothing(tmp_path, pairs, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        pindrel.build(tmp_path / "x.db", pairs)
    assert os.listdir(tmp_path) == []


def test_a_writer_collected_uncommitted_removes_its_temporary_file(tmp_path):
    w = pindrel.Writer(tmp_path / "x.db")
    w.add(b"a", b"1")
    temp = w.temp_path
    assert os.path.exists(temp)
    del w
    gc.collect()
    assert os.listdir(tmp_path) == []
    assert not os.path.exists(temp)


def test_a_finished_writer_refuses_further_calls(tmp_path):
    committed = pindrel.Writer(tmp_path / "a.db")
    committed.commit()
    committed.abort()  # after a commit: nothing
    assert pindrel.open(tmp_path / "a.db").verify() == 0
    aborted = pindrel.Writer(tmp_path / "b.db")
    aborted.abort()
    finished = [(committed, "the database was committed"), (aborted, "the writer was aborted")]
    for writer, message in finished:
        with pytest.raises(ValueError, match=f"^{message}$"):
            writer.add(b"k", b"v")
        with pytest.raises(ValueError, match=f"^{message}$"):
            writer.commit()
    assert os.listdir(tmp_path) == ["a.db"]


def test_a_writer_that_cannot_create_its_file_raises_oserror_with_the_librarys_message(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        pindrel.Writer(tmp_path / "no" / "x.db")
    assert raised.value.errno == errno.ENOENT
    assert raised.value.strerror == (
        f"unable to open temporary file {tmp_path}/no/x.db.tmp-XXXXXXXX: No such file or directory"
    )

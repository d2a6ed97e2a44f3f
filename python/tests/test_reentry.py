"""Calls that run the caller's code before they are done with their object:
the iteration of an argument, a key's or value's buffer, a pair's sequence
protocol. When that code closes, reloads, commits or aborts the object the
call works on, the call checks the object again afterwards: it raises
ValueError as it would for an object finished before the call, or answers
from the state the object is in then; it never reads what was dropped."""

import ctypes
import os

import pytest

import pindrel
from conftest import publish_set
from pindrel import _pindrel

PAIRS = [(b"red", b"#ff0000"), (b"green", b"#00ff00"), (b"red", b"rose")]


# --- a buffer that runs code ------------------------------------------------
#
# Python 3.12 lets a class run code in the buffer protocol (__buffer__); on
# older versions a C type can, which ctypes makes here: a type whose
# bf_getbuffer slot calls back into Python, runs `action`, then exports
# `data`, read-only.


class _Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]


class _Spec(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int), ("itemsize", ctypes.c_int),
                ("flags", ctypes.c_uint), ("slots", ctypes.POINTER(_Slot))]


_PY_BF_GETBUFFER = 1  # typeslots.h
_PY_TPFLAGS_DEFAULT = 1 << 18
_GETBUFFER = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_void_p, ctypes.c_int)
_api = ctypes.pythonapi
_api.PyType_FromSpec.restype = ctypes.py_object
_api.PyType_FromSpec.argtypes = [ctypes.POINTER(_Spec)]
_api.PyBuffer_FillInfo.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_void_p,
                                   ctypes.c_ssize_t, ctypes.c_int, ctypes.c_int]
_kept = []  # a type's name and callback must outlive it


def buffer_running(action, data):
    """An object whose buffer is `data`, taken only after action() ran."""
    storage = ctypes.create_string_buffer(data, len(data))

    def getbuffer(exporter, view, flags):
        action()
        return _api.PyBuffer_FillInfo(view, exporter, ctypes.addressof(storage), len(data), 1,
                                      flags)

    callback = _GETBUFFER(getbuffer)
    slots = (_Slot * 2)(_Slot(_PY_BF_GETBUFFER, ctypes.cast(callback, ctypes.c_void_p)),
                        _Slot(0, None))
    name = ctypes.c_char_p(b"test_reentry.HostileBuffer")
    spec = _Spec(name, object.__basicsize__, 0, _PY_TPFLAGS_DEFAULT, slots)
    _kept.append((name, callback, storage))
    return _api.PyType_FromSpec(ctypes.byref(spec))()


def test_a_buffer_running_code_runs_it_and_gives_its_bytes():
    ran = []
    key = buffer_running(lambda: ran.append(1), b"red")
    assert bytes(memoryview(key)) == b"red" and ran == [1]


# --- readers ----------------------------------------------------------------


@pytest.fixture(params=["database", "set"])
def reader(request, tmp_path):
    """An open database, or a set (two versions: the one open gives v1's
    values; reload() moves to v2's), and what it is called in messages."""
    if request.param == "database":
        pindrel.build(tmp_path / "colours.db", PAIRS)
        return pindrel.open(tmp_path / "colours.db"), "database"
    publish_set(tmp_path / "s", 2, [(k, v + b" v1") for k, v in PAIRS])
    r = pindrel.open(tmp_path / "s")
    publish_set(tmp_path / "s", 3, [(k, v + b" v2") for k, v in PAIRS])
    return r, "set"


def keys_then(action, keys):
    """A generator of keys that runs action() after the first."""
    for i, key in enumerate(keys):
        if i == 1:
            action()
        yield key


class IterRuns:
    """An iterable of items (keys, or a pair as a sequence) whose __iter__ runs
    action() first."""

    def __init__(self, action, items):
        self.action, self.items = action, items

    def __iter__(self):
        self.action()
        return iter(self.items)


# Each case: a call given the reader, which closes it from the caller's code.
CLOSING_CALLS = {
    "get_many-generator": lambda r: r.get_many(keys_then(r.close, [b"red", b"green"])),
    "get_many-iterables-__iter__": lambda r: r.get_many(
        IterRuns(r.close, [b"red"])),
    "getitem-keys-buffer": lambda r: r[buffer_running(r.close, b"red")],
    "contains-keys-buffer": lambda r: buffer_running(r.close, b"red") in r,
    "get-keys-buffer": lambda r: r.get(buffer_running(r.close, b"red")),
    "get-default-keys-buffer": lambda r: r.get(
        buffer_running(r.close, b"blue"), b"none"),
    "find-keys-buffer": lambda r: r.find(buffer_running(r.close, b"red")),
}


@pytest.mark.parametrize("call", CLOSING_CALLS, ids=list(CLOSING_CALLS))
def test_a_reader_closed_by_the_callers_code_in_a_call_raises_closed(reader, call):
    r, what = reader
    with pytest.raises(ValueError) as raised:
        CLOSING_CALLS[call](r)
    assert str(raised.value) == f"the {what} is closed"
    assert r.closed


def test_get_many_holds_the_file_from_its_keys_collected_to_its_answers(reader):
    # A key's buffer that closes it, in the middle of the keys: the lookups
    # finish on what the call holds, as after another thread's close().
    r, _ = reader
    tag = b" v1" if isinstance(r, pindrel.Set) else b""
    keys = [b"red", buffer_running(r.close, b"green"), b"blue", b"red"]
    assert r.get_many(keys) == [b"#ff0000" + tag, b"#00ff00" + tag, None, b"#ff0000" + tag]
    assert r.closed


def test_a_set_reloaded_by_the_callers_code_answers_from_the_version_it_moved_to(tmp_path):
    publish_set(tmp_path / "s", 2, [(k, v + b" v1") for k, v in PAIRS])
    s = pindrel.open(tmp_path / "s")
    publish_set(tmp_path / "s", 3, [(k, v + b" v2") for k, v in PAIRS])
    # Iterating the keys moves it: every answer comes from v2.
    assert s.get_many(keys_then(s.reload, [b"red", b"green", b"blue"])) == [
        b"#ff0000 v2", b"#00ff00 v2", None]
    assert s.version == "v00000002"
    publish_set(tmp_path / "s", 2, [(k, v + b" v3") for k, v in PAIRS])
    assert s[buffer_running(s.reload, b"red")] == b"#ff0000 v3"
    publish_set(tmp_path / "s", 1, [(k, v + b" v4") for k, v in PAIRS])
    assert [bytes(v) for v in s.find(buffer_running(s.reload, b"red"))] == [
        b"#ff0000 v4", b"rose v4"]
    # A key's buffer in get_many, once the call holds its version: that one.
    publish_set(tmp_path / "s", 2, [(k, v + b" v5") for k, v in PAIRS])
    assert s.get_many([b"red", buffer_running(s.reload, b"green"), b"red"]) == [
        b"#ff0000 v4", b"#00ff00 v4", b"#ff0000 v4"]
    assert s.version == "v00000005" and s[b"red"] == b"#ff0000 v5"


def test_build_from_the_records_of_a_database_its_pairs_close(tmp_path):
    pindrel.build(tmp_path / "colours.db", PAIRS)
    db = pindrel.open(tmp_path / "colours.db")

    def records_then_close():
        for i, pair in enumerate(db.records()):
            if i == 1:
                db.close()  # the iterator and its values keep the file
            yield pair

    pindrel.build(tmp_path / "copy.db", records_then_close())
    assert db.closed
    assert (tmp_path / "copy.db").read_bytes() == (tmp_path / "colours.db").read_bytes()


# --- writers ----------------------------------------------------------------


def pairs_then(action):
    """A generator of pairs that runs action() after the first."""
    yield b"red", b"#ff0000"
    action()
    yield b"green", b"#00ff00"


# Each case: a call given the writer and what finishes it (its abort or its
# commit), which the caller's code runs.
FINISHING_CALLS = {
    "add_many-generator": lambda w, finish: w.add_many(pairs_then(finish)),
    "add_many-pairs-__iter__": lambda w, finish: w.add_many(
        [(b"red", b"#ff0000"), IterRuns(finish, (b"green", b"#00ff00"))]),
    "add-keys-buffer": lambda w, finish: w.add(buffer_running(finish, b"red"), b"x"),
    "add-values-buffer": lambda w, finish: w.add(b"red", buffer_running(finish, b"x")),
}


@pytest.mark.parametrize("finish", ["abort", "commit"])
@pytest.mark.parametrize("call", FINISHING_CALLS, ids=list(FINISHING_CALLS))
def test_a_writer_finished_by_the_callers_code_in_a_call_refuses_the_record(tmp_path, call,
                                                                            finish):
    path = tmp_path / "colours.db"
    w = pindrel.Writer(path)
    with pytest.raises(ValueError) as raised:
        FINISHING_CALLS[call](w, getattr(w, finish))
    if finish == "abort":
        assert str(raised.value) == "the writer was aborted"
        assert os.listdir(tmp_path) == []
    else:
        assert str(raised.value) == "the database was committed"
        assert os.listdir(tmp_path) == ["colours.db"]
        # What was added before the commit, and nothing after it.
        with pindrel.open(path, values="bytes") as db:
            first = [(b"red", b"#ff0000")] if call.startswith("add_many") else []
            assert list(db.records()) == first


@pytest.mark.parametrize("finish", ["abort", "commit"])
@pytest.mark.parametrize("call", FINISHING_CALLS, ids=list(FINISHING_CALLS))
def test_a_piece_writer_finished_by_the_callers_code_in_a_call_refuses_the_pair(tmp_path, call,
                                                                                finish):
    version = _pindrel.set_begin(tmp_path / "s", 2)
    w = _pindrel.PieceWriter(version, 0)
    with pytest.raises(ValueError) as raised:
        FINISHING_CALLS[call](w, getattr(w, finish))
    assert str(raised.value) == "the piece writer is finished"
    pieces = sorted(os.listdir(os.path.join(version, "pieces")))
    assert pieces == (["part-00000"] if finish == "commit" else [])

"""Values are read-only views into the file that keep it mapped: they stay
valid after the database is closed and collected, the file is unmapped once
the last of them goes, and they behave as the bytes they hold."""

import gc
import pickle

import pytest

import pindrel

PAIRS = [(b"red", b"#ff0000"), (b"green", b"#00ff00"), (b"red", b"rose"), (b"none", b"")]


@pytest.fixture
def path(tools, tmp_path):
    path = tmp_path / "colours.db"
    tools.build(path, PAIRS)
    return path


def mappings_of(path):
    with open("/proc/self/maps") as maps:
        return sum(line.rstrip("\n").endswith(str(path)) for line in maps)


def take_every_kind(db):
    """One value from each call that returns values, and live iterators."""
    records = db.records()
    first_key, first_value = next(records)
    find = db.find(b"red")
    return {
        "db[key]": (db[b"red"], b"#ff0000"),
        "get": (db.get(b"green"), b"#00ff00"),
        "get_many": (db.get_many([b"blue", b"red"])[1], b"#ff0000"),
        "find": (next(find), b"#ff0000"),
        "records key": (first_key, b"red"),
        "records value": (first_value, b"#ff0000"),
        "find, resumed": (find, [b"rose"]),
        "records, resumed": (records, [(b"green", b"#00ff00"), (b"red", b"rose"), (b"none", b"")]),
    }


def as_bytes(taken):
    if isinstance(taken, pindrel.Value):
        return bytes(taken)
    return [tuple(map(bytes, t)) if isinstance(t, tuple) else bytes(t) for t in taken]


@pytest.mark.parametrize("load", [False, True], ids=["mapped", "loaded"])
def test_values_and_iterators_outlive_their_database_and_then_release_the_file(path, load):
    db = pindrel.open(path, load=load)
    taken = take_every_kind(db)
    db.close()
    del db
    gc.collect()
    for name, (got, want) in taken.items():
        assert as_bytes(got) == want, name
    if not load:  # a loaded file is a copy in anonymous memory
        assert mappings_of(path) == 1
    del taken, got
    gc.collect()
    assert mappings_of(path) == 0


def test_a_value_behaves_as_the_bytes_it_holds(path):
    with pindrel.open(path) as db:
        v, empty = db[b"red"], db[b"none"]
    b = b"#ff0000"
    assert len(v) == 7 and not empty and bool(v)
    assert v[0] == b[0] and v[-1] == b[-1] and list(v) == list(b)
    with pytest.raises(IndexError):
        v[7]
    assert isinstance(v[1:3], pindrel.Value) and v[1:3] == b"ff" and v[-2:] == b"00"
    assert v[::2] == b[::2] and v[::-1] == b[::-1] and v[5:1] == b""
    assert v == b and v == bytearray(b) and v == memoryview(b) and b == v
    assert v != b"#ff000" and v != "#ff0000" and v != 7
    assert v < b"#ff0001" and v > b"#ff" and v <= b and v >= b
    with pytest.raises(TypeError):
        v < "#ff0000"
    assert hash(v) == hash(b) and {b: 1}[v] == 1
    assert bytes(v) == v.tobytes() == b
    assert v.decode() == v.decode("ascii", "strict") == "#ff0000"
    assert bytearray(v) == b and b"-".join([v, v]) == b"#ff0000-#ff0000"
    assert repr(v) == "<pindrel.Value b'#ff0000'>"
    assert pickle.loads(pickle.dumps(v)) == b and type(pickle.loads(pickle.dumps(v))) is bytes
    view = memoryview(v)
    assert view.readonly and view.tobytes() == b
    with pytest.raises(TypeError):
        view[0] = 0
    with pytest.raises(TypeError):
        pindrel.Value()

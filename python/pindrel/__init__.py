"""Read-only, hash-indexed key/value database files, and sets of them.

A database is built once, from records of a key and a value, and then only
read: any key is found through one header entry and a short probe of one hash
table. Keys and values are arbitrary bytes; a key may occur in many records,
and every record is kept, in input order.

A set holds one database's records in many shard files, each key's records in
the shard that shard_of(key, shards) names, and is published in versions of a
directory. open() on a set's directory gives a Set, which looks keys up as a
Database does and moves to the newest version with reload().

    import pindrel

    pindrel.build("colours.db", [(b"red", b"#ff0000"), (b"green", b"#00ff00"), (b"red", b"rose")])
    with pindrel.open("colours.db") as db:
        db[b"red"]               # the first record's value: <pindrel.Value b'#ff0000'>
        list(db.find(b"red"))    # every record's value, in input order
        db.get_many([b"red", b"blue"])   # [<pindrel.Value b'#ff0000'>, None]
    with pindrel.open("users.set") as users:   # a set: the version CURRENT names
        users.get(b"alice")
        users.reload()           # True once it reads the version CURRENT names now

Keys may be any bytes-like object, or a str, which stands for its UTF-8 bytes
(as in the standard library's dbm). Values are pindrel.Value objects: read-only
bytes-like views into the file, without a copy, that stay valid after the
database is closed; open(path, values="bytes") gives bytes instead.

pindrel.dask.build_set() builds a version of a set on Dask, from files or a
dask.bag of pairs; importing pindrel does not import Dask.

Failures raise: OSError (FileNotFoundError and the rest, errno set) when a
system call fails (a shard file missing from a set too), CorruptError for a
damaged file or a set whose manifest disagrees with its files (its filename
the file at fault, its offset the offset in it or None), KeyError for db[key] of an
absent key, TypeError for a key that is not bytes-like or str (BufferError for
a strided buffer, such as memoryview(b)[::2], which bytes() copies into one
run), ValueError for a closed database or a finished writer, MemoryError, and pindrel.Error for the
rest (a database that would pass 4 GiB). Every message is the one the tools
print.
"""

from __future__ import annotations

import collections.abc
import os as _os
import types
from typing import (
    TYPE_CHECKING,
    Any,
    Iterable,
    Iterator,
    Literal,
    Mapping,
    Protocol,
    Tuple,
    TypedDict,
    TypeVar,
    Union,
    overload,
)

from ._pindrel import (
    CorruptError,
    Database,
    Error,
    KeyIterator,
    RecordIterator,
    Set,
    SetRecordIterator,
    Value,
    Writer,
    open_database as _open_database,
    open_set as _open_set,
    shard_of,
)

if TYPE_CHECKING:
    import os

    from typing_extensions import Self

__all__ = [
    "CorruptError",
    "Database",
    "Error",
    "Key",
    "Reader",
    "Set",
    "SetStats",
    "Stats",
    "Value",
    "Writer",
    "build",
    "open",
    "shard_of",
]

for _cls in (Database, Set, Writer):
    _cls.__module__ = __name__
# Database[Value], Set[bytes] and the like in annotations that are evaluated.
for _cls in (Database, Set):
    _cls.__class_getitem__ = classmethod(types.GenericAlias)  # type: ignore[attr-defined]

#: What a key may be: the bytes of a bytes-like object, or a str's UTF-8 bytes.
Key = Union[bytes, bytearray, memoryview, Value, str]

_V = TypeVar("_V")
_D = TypeVar("_D")
_K = TypeVar("_K", bound=Key)


class Stats(TypedDict):
    """The figures of Reader.stats()."""

    records: int
    key_bytes: int
    data_bytes: int
    file_size: int
    buckets_used: int
    largest_table: int
    largest_bucket: int
    #: Records found 0, 1, ..., 9 and 10 or more slots after their start slot.
    distance: list[int]


class SetStats(Stats):
    """The figures of Set.stats(): those of Stats summed over the shards, and each shard's."""

    #: The shard that holds the largest table.
    largest_table_shard: int
    #: Each shard's figures, shard 0 first.
    shards: list[Stats]


class Reader(Protocol[_V]):
    """What open() returns, a Database or a Set: their lookups, values typed _V.

    Value by default, bytes when opened with values="bytes".
    """

    def __getitem__(self, key: Key, /) -> _V:
        """The value of the first record with key; KeyError when none has it."""
        ...

    def __contains__(self, key: object, /) -> bool:
        """Whether a record has key."""
        ...

    @overload
    def get(self, key: Key, /) -> _V | None: ...
    @overload
    def get(self, key: Key, default: _D, /) -> _V | _D: ...
    def get(self, key: Key, default: object = None, /) -> object:
        """The value of the first record with key, or default when none has it."""
        ...

    def get_many(self, keys: Iterable[Key], /) -> list[_V | None]:
        """For each key in order, its first record's value or None; without the GIL."""
        ...

    def find(self, key: Key) -> Iterator[_V]:
        """The values of every record with key, in input order."""
        ...

    def records(self) -> Iterator[Tuple[_V, _V]]:
        """Every record as (key, value), in input order; a set's shard after shard."""
        ...

    def verify(self) -> int:
        """Checks every invariant of the format; the number of records, or CorruptError."""
        ...

    def stats(self) -> Stats:
        """Figures of the files, from reading every record."""
        ...

    def __len__(self) -> int:
        """The number of records, duplicates counted."""
        ...

    def close(self) -> None:
        """Closes it; values and iterators already taken stay valid."""
        ...

    def __enter__(self) -> Self: ...

    def __exit__(self, *exc_info: object) -> None:
        """Closes it."""
        ...


@overload
def open(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    load: bool = False,
    values: Literal["view"] = "view",
) -> Reader[Value]: ...
@overload
def open(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    load: bool = False,
    *,
    values: Literal["bytes"],
) -> Reader[bytes]: ...
def open(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    load: bool = False,
    values: str = "view",
) -> Reader[Any]:
    """Opens the database file, or the set, at path, read-only, for lookups.

    A path that is a directory is a set: the set's directory, whose CURRENT
    names the version to open, or one version's directory. Anything else is a
    database file.

    load=False maps the files, sharing the system's page cache. load=True
    reads each file whole at once into private memory backed by huge pages
    where the system grants them: random lookups in a large file then run up
    to twice as fast, for a copy of the file in memory.

    values="view" (the default) gives every key and value as a pindrel.Value,
    a read-only bytes-like view into the file that keeps it mapped;
    values="bytes" gives bytes copies.

    Raises OSError (FileNotFoundError, IsADirectoryError, ...) when a file
    cannot be opened or read, and CorruptError when a header is damaged or a
    set's manifest is damaged or disagrees with its files. Returns a Database
    or a Set, each usable as a context manager that closes it.
    """
    if _os.path.isdir(_os.fspath(path)):
        return _open_set(path, load, values)
    return _open_database(path, load, values)


def build(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    pairs: Iterable[tuple[Key, Key]] | Mapping[_K, Key],
) -> None:
    """Builds the database file at path from pairs, in their order.

    pairs is any iterable of (key, value) pairs, or a mapping, whose items()
    are taken. The file is the one a Writer makes: built under a temporary name
    beside path and renamed over path once complete, so that a reader of path
    sees the old file or the new one, whole. When pairs raises, or a record
    cannot be written, the temporary file is removed and path is untouched.
    """
    if isinstance(pairs, collections.abc.Mapping):
        pairs = pairs.items()
    with Writer(path) as w:
        w.add_many(pairs)

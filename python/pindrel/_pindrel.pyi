# Types of the extension module; the package pindrel re-exports them.
import abc
import os
from typing import Any, Generic, Iterable, Iterator, Literal, SupportsIndex, TypeVar, overload

from typing_extensions import Self

from . import Key, Reader, SetStats

_V = TypeVar("_V", "Value", bytes)
_Bytes = bytes | bytearray | memoryview | Value
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class Error(Exception):
    """A failure of pindrel's own: the base of CorruptError."""

class CorruptError(Error):
    """A file breaks the database format, or a set's manifest disagrees with its files.

    The message names the file at fault first, as the tools print it.
    """

    filename: str | None
    """The file at fault; None when the fault names none."""
    offset: int | None
    """The offset at fault in that file; None for a fault of a set's manifest, CURRENT or sizes."""

class Value:
    """A read-only bytes-like view of a key or value in a database file.

    It keeps the file mapped, so it stays valid after the database is closed.
    """

    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: SupportsIndex, /) -> int: ...
    @overload
    def __getitem__(self, index: slice, /) -> Value | bytes: ...
    def __iter__(self) -> Iterator[int]: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __lt__(self, other: _Bytes, /) -> bool: ...
    def __le__(self, other: _Bytes, /) -> bool: ...
    def __gt__(self, other: _Bytes, /) -> bool: ...
    def __ge__(self, other: _Bytes, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...  # the buffer protocol
    def __bytes__(self) -> bytes: ...
    def tobytes(self) -> bytes:
        """The bytes, copied."""
    def decode(self, encoding: str = "utf-8", errors: str = "strict") -> str:
        """The bytes decoded to a str, as bytes.decode does."""

class KeyIterator(Generic[_V]):
    """The values of one key's records, in input order."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> _V: ...

class RecordIterator(Generic[_V]):
    """Every record as (key, value), in input order."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> tuple[_V, _V]: ...

class SetRecordIterator(Generic[_V]):
    """Every record of a set as (key, value): shard 0's in input order, then shard 1's, ..."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> tuple[_V, _V]: ...

# Abstract to the checker, which then takes the protocol's methods as its
# own: a Database is made by pindrel.open() alone.
class Database(Reader[_V], Generic[_V], metaclass=abc.ABCMeta):
    """One database file, open for lookups; made by pindrel.open()."""

    @property
    def path(self) -> str:
        """The path as given to open()."""
    @property
    def closed(self) -> bool:
        """Whether close() was called."""

class Set(Reader[_V], Generic[_V], metaclass=abc.ABCMeta):
    """One version of a set of shard files, open for lookups; made by pindrel.open()."""

    def reload(self) -> bool:
        """Moves to the version the set's CURRENT names now; False when it is the one held."""
    def stats(self) -> SetStats:
        """Figures summed over the shards, and each shard's under "shards"."""
    @property
    def path(self) -> str:
        """The path as given to open()."""
    @property
    def closed(self) -> bool:
        """Whether close() was called."""
    @property
    def shard_count(self) -> int:
        """The number of shards of the version held."""
    @property
    def version(self) -> str:
        """The name of the version held, as "v00000007"."""

class Writer:
    """Builds a database file at path, byte for byte the file the pindrel tool writes."""

    def __init__(self, path: _Path) -> None: ...
    def add(self, key: Key, value: Key) -> None:
        """Appends one record."""
    def add_many(self, pairs: Iterable[tuple[Key, Key]]) -> None:
        """Appends a record for each (key, value) pair, in order."""
    def commit(self) -> None:
        """Makes the file durable and renames it to path."""
    def abort(self) -> None:
        """Removes the temporary file, unless the writer has committed."""
    def __enter__(self) -> Self: ...
    def __exit__(self, *exc_info: object) -> bool:
        """Commits when the block ended normally (unless it committed or aborted the
        writer itself); aborts when it raised."""
    @property
    def path(self) -> str:
        """The database's final name, as given."""
    @property
    def temp_path(self) -> str:
        """The temporary file the records go to, until commit() renames it."""

def open_database(
    path: _Path, load: bool = False, values: str = "view"
) -> Database[Value] | Database[bytes]:
    """Opens one database file: see pindrel.open."""

def open_set(
    path: _Path, load: bool = False, values: str = "view"
) -> Set[Value] | Set[bytes]:
    """Opens a set, or one version of one: see pindrel.open."""

def shard_of(key: Key, shards: int, function: str = "fmix32-mulshift") -> int:
    """The shard, from 0 to shards - 1, that holds key's records in a set of shards shards."""

# The steps of a set build, for a scheduler (pindrel.dask runs them on Dask).

class SetHold:
    """A hold on a version directory: no commit removes a version that a process holds.

    A shared flock on the directory, as `flock -s VERSION_DIR` takes it; released by
    release(), at the end of a with block, or when collected.
    """

    @property
    def version_dir(self) -> str:
        """The version directory held."""
    @property
    def held(self) -> bool:
        """Whether it is held still."""
    def release(self) -> None:
        """Lets go of the version; releasing again does nothing."""
    def __enter__(self) -> Self: ...
    def __exit__(self, *exc_info: object) -> bool:
        """Releases the hold."""

def set_hold(version_dir: _Path) -> SetHold:
    """Holds a version directory; FileNotFoundError when it is not there."""

@overload
def set_begin(
    directory: _Path, shards: int, function: str = "fmix32-mulshift", *, hold: Literal[False] = False
) -> str:
    """Claims the set's next version directory for a build of shards shards; its path."""

@overload
def set_begin(
    directory: _Path, shards: int, function: str = "fmix32-mulshift", *, hold: Literal[True]
) -> SetHold:
    """Claims the next version directory, held from the moment it exists: its hold."""

def check_split_options(
    format: str = "records",
    escape: bool = False,
    header: bool = False,
    key_column: int = 1,
    value_column: int = 2,
    jobs: int = 1,
) -> None:
    """Raises ValueError, as set_split() would, for options it does not take."""

def set_split(
    version_dir: _Path,
    part: int,
    path: _Path,
    format: str = "records",
    escape: bool = False,
    header: bool = False,
    key_column: int = 1,
    value_column: int = 2,
    jobs: int = 1,
) -> None:
    """Splits the file at path, part number part, into one piece per shard."""

def set_build_shard(version_dir: _Path, shard: int, parts: int = 0) -> None:
    """Builds one shard from its pieces of every part, in part order."""

def set_commit(version_dir: _Path, keep: int = 2) -> dict[str, Any]:
    """Checks the shards, writes the manifest, makes the version live; the manifest, and
    whether it went live (live, live_version)."""

class PieceWriter:
    """The split step for pairs handed over one at a time; commit() renames the part into place."""

    def __init__(self, version_dir: _Path, part: int, jobs: int = 1) -> None: ...
    def add(self, key: Key, value: Key) -> None:
        """Appends one pair after those added before it."""
    def add_many(self, pairs: Iterable[tuple[Key, Key]]) -> None:
        """Appends each (key, value) pair, in order."""
    def commit(self) -> None:
        """Finishes the pieces durably and renames the part's directory into place."""
    def abort(self) -> None:
        """Removes the part's temporary directory, unless it has committed."""
    def __enter__(self) -> Self: ...
    def __exit__(self, *exc_info: object) -> bool:
        """Commits when the block ended normally (unless it committed or aborted the
        writer itself); aborts when it raised."""

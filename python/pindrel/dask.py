"""Set builds on Dask's distributed scheduler.

build_set() runs the steps of a set build as Dask tasks: the version is
claimed on the client, each input part is split into one piece per shard by a
task of its own, each shard is built from its pieces by a task that waits for
every split, and the version is committed on the client once every shard is
built. The client holds the version from its claim to the end of its commit
(a pindrel._pindrel.SetHold), so that the commit of a newer version of the
set meanwhile, by another build, leaves it in place. The same build runs on a
laptop's LocalCluster and on a cluster's scheduler and workers.

    import pindrel.dask

    manifest = pindrel.dask.build_set(["part0.tsv", "part1.tsv"], "/shared/users.set",
                                      shards=8, format="tsv")

    import dask.bag
    pairs = dask.bag.from_sequence(range(100), npartitions=4).map(lambda i: (b"%d" % i, b"x"))
    pindrel.dask.build_set(pairs, "/shared/numbers.set", shards=4, client=client)

Every worker, and the client, must see the set's directory at the same path,
on a file system they share (NFS, CephFS, Lustre, or one machine's disk for a
LocalCluster): the tasks write pieces and shards there, and the client
commits there. Importing this module imports dask and distributed; importing
pindrel does not.
"""

from __future__ import annotations

import os
import shutil
from typing import TYPE_CHECKING, Any, Iterable, Literal, Sequence, Tuple, Union

import dask.bag
import distributed
from dask.base import tokenize
from dask.delayed import delayed

from . import _pindrel

if TYPE_CHECKING:
    from . import Key

    PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__all__ = ["build_set"]


def _split_file(version_dir: str, part: int, path: str, options: dict[str, Any]) -> int:
    _pindrel.set_split(version_dir, part, path, **options)
    return part


def _split_pairs(version_dir: str, part: int, pairs: Iterable[Tuple[Key, Key]], jobs: int) -> int:
    with _pindrel.PieceWriter(version_dir, part, jobs) as w:
        w.add_many(pairs)
    return part


def _build_shard(version_dir: str, shard: int, parts: int, *splits: int) -> int:
    # `splits`: the split tasks' results, only so that this task waits for them.
    _pindrel.set_build_shard(version_dir, shard, parts)
    return shard


def _submit(
    client: distributed.Client,
    parts: Sequence[str] | dask.bag.Bag,
    version_dir: str,
    shards: int,
    options: dict[str, Any],
    retries: int,
    part_workers: Sequence[str | Sequence[str] | None] | None,
) -> list[distributed.Future]:
    """Submits a split task for each part and a build task for each shard,
    which depends on every split; returns every task's future."""
    token = tokenize(version_dir)
    splits: list[distributed.Future]
    if isinstance(parts, dask.bag.Bag):
        # A split task takes its partition's result: Dask runs it on the
        # worker that holds the partition, which moves no pairs.
        splits = client.compute(
            [
                delayed(_split_pairs, pure=False)(
                    version_dir,
                    i,
                    partition,
                    options["jobs"],
                    dask_key_name=f"pindrel-split-{token}-{i}",
                )
                for i, partition in enumerate(parts.to_delayed())
            ],
            retries=retries,
        )
    else:
        splits = [
            client.submit(
                _split_file,
                version_dir,
                i,
                path,
                options,
                key=f"pindrel-split-{token}-{i}",
                retries=retries,
                workers=part_workers[i] if part_workers is not None else None,
                allow_other_workers=False,
            )
            for i, path in enumerate(parts)
        ]
    builds = [
        client.submit(
            _build_shard,
            version_dir,
            s,
            len(splits),
            *splits,
            key=f"pindrel-build-{token}-{s}",
            retries=retries,
        )
        for s in range(shards)
    ]
    return splits + builds


def _parts_arg(parts: object) -> Sequence[str] | dask.bag.Bag:
    if isinstance(parts, dask.bag.Bag):
        return parts
    if isinstance(parts, (str, bytes, os.PathLike)) or not isinstance(parts, Iterable):
        raise TypeError(
            "parts must be a list of files or a dask.bag of (key, value) pairs, "
            f"not {type(parts).__name__}"
        )
    # Absolute, for workers that run elsewhere than the client's directory.
    return [os.path.abspath(os.fsdecode(p)) for p in parts]


def build_set(
    parts: Sequence[PathLike] | dask.bag.Bag,
    directory: PathLike,
    shards: int,
    *,
    function: Literal["fmix32-mulshift", "redis-slot"] = "fmix32-mulshift",
    client: distributed.Client | None = None,
    format: Literal["records", "tsv", "csv"] = "records",
    escape: bool = False,
    header: bool = False,
    key_column: int = 1,
    value_column: int = 2,
    keep: int = 2,
    retries: int = 2,
    jobs: int = 1,
    part_workers: Sequence[str | Sequence[str] | None] | None = None,
    timeout: float | None = None,
    n_workers: int | None = None,
    threads_per_worker: int | None = None,
) -> dict[str, Any]:
    """Builds the next version of the set in directory, of `shards` shards, on Dask.

    function names the shard function that places each key in a shard, as
    pindrel-build --shard-function does: "fmix32-mulshift" (1 to 65536
    shards) or "redis-slot" (Redis Cluster's key slots, 1 to 16384 shards).

    parts is a list of input files, or a dask.bag.Bag of (key, value) pairs
    (bytes-like or str, as pindrel.Writer takes them). Files are read as
    pindrel-build reads them: format "records" (the record syntax), "tsv" or
    "csv", with escape (tsv), header (tsv, csv), key_column and value_column
    (csv, counting from 1). Each file, or each partition of the bag, is a part:
    a key's records keep input order, part after part, each part's in its
    order.

    One task splits each part into one piece per shard (with `jobs` threads):
    a bag's partition on the worker that holds it; a file on any worker that
    sees it or, where part_workers gives one, only on the workers it names
    for that part (addresses or host names, as Dask's `workers=`; None for
    any), say the host whose disk holds the file. One task per shard then
    builds it from its pieces of every part. The version is claimed and
    committed on the client, which holds it meanwhile: other builds of the
    set that commit meanwhile leave it, and the newest version goes live
    (this one stays complete beside a newer one that went live first). The
    commit then keeps the `keep` newest versions. A
    task that raises is run again up to `retries` times, and one whose worker
    is lost is run again by the scheduler: every step is safe to run twice.

    client: the distributed.Client to run on. Without one, a LocalCluster of
    n_workers processes with threads_per_worker threads each (Dask's defaults
    for the machine when None) is started for the build, and closed after it.
    Its worker processes start by importing the calling script again, so a
    script that calls build_set without a client does so under
    `if __name__ == "__main__":`, as with multiprocessing.

    directory must be on a file system that every worker and the client see
    at the same path: the tasks write there.

    Returns the new version's manifest, as pindrel._pindrel.set_commit gives
    it: path, version, shard_function, and shards, a list of each shard's
    file, size, records and checksum; live and live_version say whether it
    went live or a newer version stays live. A failure raises what the failed task
    raised (ValueError for a fault of an input file, saying where; OSError;
    pindrel.Error for a shard past 4 GiB, naming a shard count that fits), or
    TimeoutError after `timeout` seconds; the live version is then untouched
    and the claimed version directory is removed.
    """
    parts = _parts_arg(parts)
    if isinstance(parts, dask.bag.Bag) and (
        format != "records" or escape or header or key_column != 1 or value_column != 2
    ):
        raise ValueError("format options apply to files, not to a bag of pairs")
    if part_workers is not None and (
        isinstance(parts, dask.bag.Bag) or len(part_workers) != len(parts)
    ):
        raise ValueError("part_workers needs a list of files, and one entry for each")
    if retries < 0:
        raise ValueError(f"retries must be 0 or more, not {retries}")
    options: dict[str, Any] = dict(
        format=format,
        escape=escape,
        header=header,
        key_column=key_column,
        value_column=value_column,
        jobs=jobs,
    )
    # The same checks as each task's, before anything is claimed.
    _pindrel.check_split_options(**options)
    # ValueError for an unknown function, or a shard count it does not take.
    _pindrel.shard_of(b"", shards, function)

    set_dir = os.path.abspath(os.fsdecode(directory))
    started: list[Any] = []
    try:
        if client is None:
            cluster = distributed.LocalCluster(
                n_workers=n_workers,
                threads_per_worker=threads_per_worker,
                processes=True,
                host="127.0.0.1",
                dashboard_address=None,
                # No dashboard; the scheduler's other HTTP routes on a port of its own.
                scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
            )
            started.append(cluster)
            client = distributed.Client(cluster)
            started.append(client)
        # Held here from its begin to the end of its commit: between the
        # tasks, no commit of a newer version of the set removes it.
        with _pindrel.set_begin(set_dir, shards, function, hold=True) as hold:
            version_dir = hold.version_dir
            futures = []
            try:
                futures = _submit(
                    client, parts, version_dir, shards, options, retries, part_workers
                )
                distributed.wait(futures, timeout=timeout)
                client.gather(futures)
                return _pindrel.set_commit(version_dir, keep)
            except BaseException:
                client.cancel(futures)
                if not os.path.exists(os.path.join(version_dir, "MANIFEST")):
                    shutil.rmtree(version_dir, ignore_errors=True)
                raise
    finally:
        for thing in reversed(started):
            thing.close()

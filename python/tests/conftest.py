"""What the tests share: the record syntax, the tools of the build tree (whose
answers are the C++ library's), random records, and sets made from records.

PINDREL_TOOL_DIR names the directory that holds pindrel and pindrel-get,
-dump, -stats and -verify; CTest sets it, as does .ci/steps/40-python.sh.
"""

import ctypes
import os
import random
import re
import subprocess

import pytest

import pindrel

# The format's worked example: records at 2048 ("a" -> "xy"), 2059 ("one" ->
# "") and 2070 ("a" -> "z"); bucket 129's two slots at 2080 (the second holds
# "one"), bucket 196's four at 2096 (the middle two hold the "a" records).
EXAMPLE = [(b"a", b"xy"), (b"one", b""), (b"a", b"z")]
EXAMPLE_SIZE = 2128

# Keys and values of every kind: duplicate, empty, binary, UTF-8, all 256 bytes.
MIXED = [
    (b"red", b"#ff0000"),
    (b"green", b"#00ff00"),
    (b"red", b"rose"),
    (b"", b"the empty key"),
    (b"\x00\xff\n->", b"binary\x00\n"),
    (b"empty value", b""),
    (b"red", b"wine"),
    ("clé".encode(), "valeur".encode()),
    (bytes(range(256)), bytes(range(255, -1, -1))),
]


def key_hash(key):
    """The key's hash, as pindrel(5) gives it: its low 8 bits choose the table."""
    h = 5381
    for c in key:
        h = ((h * 33) ^ c) & 0xFFFFFFFF
    return h


def record_stream(pairs):
    """The tool's input for pairs."""
    out = bytearray()
    for key, data in pairs:
        out += b"+%d,%d:%s->%s\n" % (len(key), len(data), key, data)
    return bytes(out + b"\n")


def parse_records(stream):
    """The (key, data) pairs of a record stream, as pindrel-dump writes one; of a
    dump that failed, the records it wrote before the fault."""
    pairs, at = [], 0
    while at < len(stream) and stream[at] != ord("\n"):
        comma = stream.index(b",", at)
        colon = stream.index(b":", comma)
        k, d = int(stream[at + 1 : comma]), int(stream[comma + 1 : colon])
        key_at = colon + 1
        pairs.append((stream[key_at : key_at + k], stream[key_at + k + 2 : key_at + k + 2 + d]))
        at = key_at + k + 2 + d + 1
    return pairs


def random_pairs(seed, max_records=300):
    """Up to max_records records: binary and empty keys and values, many keys repeated."""
    rng = random.Random(seed)

    def draw(n):
        alphabet = 256 if rng.random() < 0.5 else 3  # three byte values: keys repeat
        return bytes(rng.randrange(alphabet) for _ in range(n))

    pool = [draw(rng.randrange(3)) for _ in range(6)]
    return [
        (pool[rng.randrange(len(pool))] if rng.randrange(3) == 0 else draw(rng.randrange(20)),
         draw(rng.randrange(40)))
        for _ in range(rng.randrange(max_records))
    ]


class Tools:
    """The build tree's programs."""

    def __init__(self, directory):
        self.directory = directory

    def run(self, name, *args, stdin=b""):
        return subprocess.run(
            [os.path.join(self.directory, name), *map(os.fspath, args)],
            input=stdin,
            capture_output=True,
            timeout=60,
        )

    def build(self, path, pairs):
        """Builds path with the pindrel tool and returns its bytes."""
        r = self.run("pindrel", path, f"{path}.tool-tmp", stdin=record_stream(pairs))
        assert r.returncode == 0, r.stderr
        with open(path, "rb") as f:
            return f.read()


@pytest.fixture(scope="session")
def tools():
    directory = os.environ.get("PINDREL_TOOL_DIR")
    if not directory or not os.access(os.path.join(directory, "pindrel"), os.X_OK):
        pytest.fail("set PINDREL_TOOL_DIR to the directory of the pindrel tools (the build tree)")
    return Tools(directory)


def _xxh3_64():
    """XXH3-64 (seed 0) of bytes, from Debian's libxxhash0: the shared library of
    the xxhash.h that the C++ side compiles in (libxxhash-dev depends on it)."""
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lambda data: lib.XXH3_64bits(data, len(data))


xxh3_64 = _xxh3_64()


def publish_set(set_dir, shards, pairs, placement=None):
    """Builds the next version of the set in set_dir from pairs, laid out as
    pindrel(5) says, and makes it live; returns the version's directory.

    Each record goes to the shard pindrel.shard_of names (or placement(key,
    shards)), through one pindrel.Writer a shard; then the manifest, with each
    file's size, record count and checksum, and last CURRENT, by rename.
    pindrel-verify checks such a set against the C++ shard function.
    """
    os.makedirs(set_dir, exist_ok=True)
    numbers = [int(n[1:]) for n in os.listdir(set_dir) if re.fullmatch(r"v\d{8,}", n)]
    name = "v%08d" % (max(numbers, default=0) + 1)
    version = os.path.join(set_dir, name)
    os.mkdir(version)
    place = placement or pindrel.shard_of
    files = [os.path.join(version, "shard-%05d.db" % i) for i in range(shards)]
    counts = [0] * shards
    writers = [pindrel.Writer(f) for f in files]
    for key, value in pairs:
        i = place(key, shards)
        writers[i].add(key, value)
        counts[i] += 1
    lines = ["pindrel-set 1", "shard-function fmix32-mulshift", f"shards {shards}"]
    for i, (w, f) in enumerate(zip(writers, files)):
        w.commit()
        with open(f, "rb") as shard:
            data = shard.read()
        lines.append(
            f"shard {i} {os.path.basename(f)} {len(data)} {counts[i]} xxh3-64:{xxh3_64(data):016x}"
        )
    with open(os.path.join(version, "MANIFEST"), "w") as m:
        m.write("\n".join(lines + ["end"]) + "\n")
    point_current(set_dir, name)
    return version


def point_current(set_dir, name):
    """Makes CURRENT in set_dir name `name`, at once, as a commit does."""
    link = os.path.join(set_dir, "CURRENT.new")
    os.symlink(name, link)
    os.replace(link, os.path.join(set_dir, "CURRENT"))


def in_shard_order(pairs, shards):
    """The records of pairs as a set of that many shards holds them: shard
    after shard, each shard's in input order."""
    return [p for s in range(shards) for p in pairs if pindrel.shard_of(p[0], shards) == s]

"""What the tests share: the record syntax, the tools of the build tree (whose
answers are the C++ library's), and random records.

PINDREL_TOOL_DIR names the directory that holds pindrel and pindrel-get,
-dump, -stats and -verify; CTest sets it, as does .ci/steps/40-python.sh.
"""

import os
import random
import subprocess

import pytest

# The format's worked example: records at 2048 ("a" -> "xy"), 2059 ("one" ->
# "") and 2070 ("a" -> "z"); bucket 129's two slots at 2080 (the second holds
# "one"), bucket 196's four at 2096 (the middle two hold the "a" records).
EXAMPLE = [(b"a", b"xy"), (b"one", b""), (b"a", b"z")]
EXAMPLE_SIZE = 2128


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

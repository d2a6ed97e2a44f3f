#!/usr/bin/python3
"""pindrel-serve read by stock Redis clients: redis-py (Debian's python3-redis),
redis-cli and redis-benchmark. Each test starts its own server on 127.0.0.1
with a port it chose, bounds its time and stops what it started.

    tests/serve_clients_test.py --tool-dir build

Exits 77 (CTest's skip) when redis-py is not installed; a test whose tool is
missing is skipped, saying which.
"""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    import redis
except ImportError:
    print("skipped: redis-py is not installed (apt-get install python3-redis)")
    sys.exit(77)

TOOLS = None  # the directory of the built tools, from --tool-dir


def tool(name):
    return os.path.join(TOOLS, name)


def record_syntax(pairs):
    out = bytearray()
    for k, v in pairs:
        out += b"+%d,%d:%s->%s\n" % (len(k), len(v), k, v)
    return bytes(out + b"\n")


def parse_records(data):
    """(key, value) pairs of pindrel-dump's record syntax, in its order."""
    pairs, at = [], 0
    while data[at:at + 1] == b"+":
        comma = data.index(b",", at)
        colon = data.index(b":", comma)
        klen, dlen = int(data[at + 1:comma]), int(data[comma + 1:colon])
        key = data[colon + 1:colon + 1 + klen]
        value = data[colon + 3 + klen:colon + 3 + klen + dlen]
        pairs.append((key, value))
        at = colon + 3 + klen + dlen + 1
    return pairs


def library_answers(path):
    """Every key's records, in input order, as the library reads them."""
    dump = subprocess.run([tool("pindrel-dump"), path], check=True, capture_output=True,
                          timeout=60).stdout
    records = {}
    for key, value in parse_records(dump):
        records.setdefault(key, []).append(value)
    return records


def build_set(path, pairs, shards=4):
    # From a file: pindrel-build reads its input by name, as a user's build does.
    with tempfile.NamedTemporaryFile(suffix=".records") as records:
        records.write(record_syntax(pairs))
        records.flush()
        subprocess.run([tool("pindrel-build"), "--shards", str(shards), "--keep", "2", path,
                        records.name], check=True, capture_output=True, timeout=60)


class Server:
    """pindrel-serve on 127.0.0.1, a port of its own choosing, read back from its log."""

    def __init__(self, paths, *options, wait_serving=True):
        self.log_file = tempfile.NamedTemporaryFile(prefix="pindrel-serve-", suffix=".log")
        self.process = subprocess.Popen(
            [tool("pindrel-serve"), "--bind", "127.0.0.1", "--port", "0", *options, *paths],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log_file)
        self.port = int(self.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1))
        if wait_serving:
            for db in range(len(paths)):
                self.wait_for(r"db%d: serving " % db)

    def log(self):
        with open(self.log_file.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            m = re.search(pattern, self.log())
            if m:
                return m
            if self.process.poll() is not None:
                break
            time.sleep(0.01)
        raise AssertionError("no %r in the log of pindrel-serve:\n%s" % (pattern, self.log()))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                return self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return -1
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log_file.close()


def random_pairs(n, seed=7):
    """Keys of any bytes (NUL, CR, LF, spaces), some of several records."""
    rng = random.Random(seed)
    pairs = []
    for i in range(n):
        key = b"key:%d:" % i + bytes(rng.randrange(256) for _ in range(rng.randrange(6)))
        for r in range(1 + (i % 7 == 0) * rng.randrange(1, 4)):
            pairs.append((key, b"value %d.%d " % (i, r) + bytes(rng.randrange(256)
                                                                  for _ in range(rng.randrange(40)))))
    rng.shuffle(pairs)
    return pairs


class StockClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pindrel-clients-")
        cls.set = os.path.join(cls.dir, "users.set")
        build_set(cls.set, random_pairs(3000))
        cls.expected = library_answers(cls.set)
        cls.colours = os.path.join(cls.dir, "colours.db")
        subprocess.run([tool("pindrel"), cls.colours, cls.colours + ".tmp"],
                       input=record_syntax([(b"red", b"#ff0000"), (b"green", b"#00ff00"),
                                            (b"red", b"rose"), (b"blue", b"#0000ff")]),
                       check=True, timeout=30)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_redis_py_reads_every_key_as_the_library_does(self):
        with Server([self.set], "-t", "2") as server:
            r = redis.Redis(host="127.0.0.1", port=server.port, socket_timeout=10)
            keys = sorted(self.expected)
            for k in keys:
                self.assertEqual(r.get(k), self.expected[k][0])
                self.assertEqual(r.lrange(k, 0, -1), self.expected[k])
                self.assertEqual(r.type(k), b"string" if len(self.expected[k]) == 1 else b"list")
            for i in range(0, len(keys), 97):
                chunk = keys[i:i + 97] + [b"absent"]
                self.assertEqual(r.mget(chunk), [self.expected[k][0] for k in chunk[:-1]] + [None])
            pipe = r.pipeline(transaction=False)
            for k in keys:
                pipe.get(k)
                pipe.llen(k)
            answers = pipe.execute()
            self.assertEqual(answers[0::2], [self.expected[k][0] for k in keys])
            self.assertEqual(answers[1::2], [len(self.expected[k]) for k in keys])
            scanned = list(r.scan_iter(count=50))
            self.assertEqual(sorted(scanned), keys)  # each key once
            self.assertEqual(sorted(r.scan_iter(match=b"key:1*", count=1000)),
                             [k for k in keys if k.startswith(b"key:1")])
            self.assertEqual(r.exists(keys[0], keys[0], b"absent"), 2)
            self.assertEqual(r.dbsize(), sum(len(v) for v in self.expected.values()))
            with self.assertRaises(redis.exceptions.ReadOnlyError):
                r.set(b"a", b"b")
            r3 = redis.Redis(host="127.0.0.1", port=server.port, protocol=3) \
                if "protocol" in redis.Redis.__init__.__code__.co_varnames else None
            if r3 is not None:
                self.assertEqual(r3.get(keys[1]), self.expected[keys[1]][0])
                r3.close()
            r.close()
            self.assertEqual(server.stop(), 0)

    def test_a_pool_under_eight_threads(self):
        with Server([self.set]) as server:
            pool = redis.ConnectionPool(host="127.0.0.1", port=server.port, max_connections=8,
                                        socket_timeout=10)
            keys = sorted(self.expected)
            faults = []

            def read(start):
                try:
                    r = redis.Redis(connection_pool=pool)
                    for rounds in range(3):
                        for i in range(start, len(keys), 8):
                            if r.get(keys[i]) != self.expected[keys[i]][0]:
                                faults.append(keys[i])
                        chunk = keys[start::8][:200]
                        if r.mget(chunk) != [self.expected[k][0] for k in chunk]:
                            faults.append(b"mget")
                except Exception as e:  # a failed call is a fault of the test
                    faults.append(repr(e))

            threads = [threading.Thread(target=read, args=(t,)) for t in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertEqual(faults, [])
            self.assertLessEqual(len(pool._created_connections and pool._available_connections
                                     or []), 8)
            self.assertEqual(server.stop(), 0)

    def test_a_set_read_while_it_is_republished_twenty_times(self):
        keys = [b"k%d" % i for i in range(1000)]

        def version(n):
            return [(k, b"%d:%d" % (n, i)) for i, k in enumerate(keys)]

        build_set(self.set + "2", version(1))
        with Server([self.set + "2"], "-t", "4") as server:
            stop = threading.Event()
            seen, faults = [], []

            def reader():
                r = redis.Redis(host="127.0.0.1", port=server.port, socket_timeout=10)
                last = 0
                while not stop.is_set():
                    try:
                        answers = r.mget(keys)
                    except Exception as e:
                        faults.append(repr(e))
                        return
                    if None in answers:
                        faults.append("a miss")
                        return
                    versions = {a.split(b":")[0] for a in answers}
                    if len(versions) != 1:
                        faults.append("an MGET from versions %r" % versions)
                        return
                    n = int(versions.pop())
                    if answers != [b"%d:%d" % (n, i) for i in range(len(keys))]:
                        faults.append("wrong values in version %d" % n)
                        return
                    if n < last:
                        faults.append("back from %d to %d" % (last, n))
                        return
                    last = n
                    seen.append(n)

            readers = [threading.Thread(target=reader) for _ in range(3)]
            for t in readers:
                t.start()
            for n in range(2, 22):
                build_set(self.set + "2", version(n))
                time.sleep(0.02)
            server.wait_for(r"db0: serving v00000021")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and (not seen or seen[-1] != 21) and not faults:
                time.sleep(0.01)
            stop.set()
            for t in readers:
                t.join(30)
            self.assertEqual(faults, [])
            self.assertEqual(seen[-1], 21)
            self.assertGreater(len(set(seen)), 2)
            self.assertEqual(server.stop(), 0)

    def cli(self, server, *args, **kw):
        return subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(server.port), *args],
                              capture_output=True, timeout=30, **kw)

    @unittest.skipIf(shutil.which("redis-cli") is None,
                     "redis-cli is not installed (apt-get install redis-tools)")
    def test_redis_cli_one_shot_resp3_scan_and_interactive(self):
        with Server([self.set, self.colours]) as server:
            self.assertEqual(self.cli(server, "-n", "1", "get", "red").stdout, b"#ff0000\n")
            self.assertEqual(self.cli(server, "-n", "1", "lrange", "red", "0", "-1").stdout,
                             b"#ff0000\nrose\n")
            self.assertEqual(self.cli(server, "-3", "--no-raw", "-n", "1", "get", "nokey").stdout,
                             b"(nil)\n")
            hello = self.cli(server, "-3", "hello").stdout
            self.assertIn(b"proto 3\n", hello)
            self.assertEqual(self.cli(server, "-n", "1", "set", "a", "b").stdout,
                             b"READONLY You can't write against a read only replica.\n\n")
            scanned = self.cli(server, "-n", "1", "--scan").stdout.split(b"\n")[:-1]
            self.assertEqual(sorted(scanned), [b"blue", b"green", b"red"])
            # --scan writes each key as a C string and a line feed: those
            # without a NUL or a line feed come back whole, every one of them.
            plain = [k for k in self.expected if b"\n" not in k and b"\0" not in k]
            scanned = self.cli(server, "--scan").stdout.split(b"\n")[:-1]
            self.assertGreater(len(plain), 1000)
            self.assertEqual(sorted(k for k in scanned if k in self.expected), sorted(plain))
            self.assertEqual(len(scanned), sum(1 + k.count(b"\n") for k in self.expected))

            # Interactive, on a terminal: redis-cli asks COMMAND DOCS for its hints.
            import pty
            pid, fd = pty.fork()
            if pid == 0:
                import fcntl
                import struct
                import termios
                # A terminal of 24 lines of 120 columns, as the line editor asks.
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
                os.execvp("redis-cli", ["redis-cli", "-h", "127.0.0.1", "-p", str(server.port),
                                        "-n", "1"])
            try:
                transcript = b""

                def until(needle, seconds=10):
                    nonlocal transcript
                    deadline = time.monotonic() + seconds
                    while needle not in transcript and time.monotonic() < deadline:
                        import select
                        ready, _, _ = select.select([fd], [], [], 0.1)
                        if ready:
                            try:
                                got = os.read(fd, 65536)
                            except OSError:
                                break
                            transcript += got
                            # The line editor asks the terminal where the cursor is.
                            for _ in range(got.count(b"\x1b[6n")):
                                os.write(fd, b"\x1b[1;1R")
                    return needle in transcript

                self.assertTrue(until(b"> "), transcript)
                os.write(fd, b"get red\r")
                self.assertTrue(until(b'"#ff0000"'), transcript)
                os.write(fd, b"lindex red 1\r")
                self.assertTrue(until(b'"rose"'), transcript)
                os.write(fd, b"dbsize\r")
                self.assertTrue(until(b"(integer) 4"), transcript)
                os.write(fd, b"quit\r")
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        break
                    time.sleep(0.02)
                else:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    self.fail("interactive redis-cli did not quit")
            finally:
                os.close(fd)
            self.assertEqual(server.stop(), 0)

    @unittest.skipIf(shutil.which("redis-benchmark") is None,
                     "redis-benchmark is not installed (apt-get install redis-tools)")
    def test_redis_benchmark_runs_its_reads(self):
        with Server([self.colours]) as server:
            out = subprocess.run(["redis-benchmark", "-h", "127.0.0.1", "-p", str(server.port),
                                  "-t", "ping,get", "-n", "2000", "-c", "4", "-P", "4", "-q"],
                                 capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            for test in (b"PING_INLINE: ", b"PING_MBULK: ", b"GET: "):
                self.assertIn(test, out.stdout)
            self.assertNotIn(b"ERR", out.stdout + out.stderr)
            out = subprocess.run(["redis-benchmark", "-h", "127.0.0.1", "-p", str(server.port),
                                  "-n", "1000", "-c", "2", "-q", "MGET", "red", "blue", "nokey"],
                                 capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn(b"MGET red blue nokey: ", out.stdout)
            self.assertEqual(server.stop(), 0)

    @unittest.skipIf(shutil.which("redis-server") is None,
                     "redis-server is not installed (apt-get install redis-server)")
    def test_the_same_answers_as_redis_server(self):
        pairs = [(b"a", b"1"), (b"s", b"hello"), (b"bin\x00\r\nkey", b"v\x00\r\n"), (b"", b"e")]
        db = os.path.join(self.dir, "same.db")
        subprocess.run([tool("pindrel"), db, db + ".tmp"], input=record_syntax(pairs),
                       check=True, timeout=30)
        requests = [["GET", b"a"], ["GET", b"bin\x00\r\nkey"], ["GET", b""], ["GET", b"none"],
                    ["MGET", b"a", b"none", b"s"], ["EXISTS", b"a", b"a", b"none"],
                    ["STRLEN", b"s"], ["GETRANGE", b"s", b"-3", b"-1"], ["TYPE", b"s"],
                    ["TTL", b"s"], ["LLEN", b"none"], ["SCAN", b"0", b"COUNT", b"100"],
                    ["ECHO"], ["NOSUCH", b"x"], ["CLIENT", b"NOSUCH"], ["GET", b"a", b"b"],
                    ["HELLO", b"9"], ["SCAN", b"0", b"MATCH"], ["COMMAND", b"INFO", b"mget"],
                    ["COMMAND", b"COUNT"]]
        with Server([db]) as server, RedisServer(self.dir) as peer:
            for k, v in pairs:
                peer.ask(["SET", k, v])
            for proto in (2, 3):
                ours, theirs = Raw(server.port), Raw(peer.port)
                if proto == 3:
                    ours.ask(["HELLO", b"3"])
                    theirs.ask(["HELLO", b"3"])
                for request in requests:
                    a, b = ours.ask(request), theirs.ask(request)
                    if request[0] == "SCAN":  # the order of keys is each server's own
                        a, b = sorted(a.split(b"\r\n")), sorted(b.split(b"\r\n"))
                    if request == ["COMMAND", b"COUNT"]:  # pindrel-serve knows fewer commands
                        self.assertRegex(a, rb"^:\d+\r\n$")
                        continue
                    self.assertEqual(a, b, (proto, request))
                ours.close()
                theirs.close()
            self.assertEqual(server.stop(), 0)


class Raw:
    """A raw connection: sends a request, reads back exactly one whole reply."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def _end(self, at):
        """Where the reply at `at` ends, or None while it is not all there."""
        cr = self.buffer.find(b"\r\n", at)
        if cr < 0:
            return None
        kind, end = self.buffer[at:at + 1], cr + 2
        if kind not in b"$=*~%>":
            return end
        n = int(self.buffer[at + 1:cr])
        if kind in b"$=" and n >= 0:
            end += n + 2
            return end if end <= len(self.buffer) else None
        if kind in b"*~%>" and n > 0:
            for _ in range(2 * n if kind == b"%" else n):
                end = self._end(end)
                if end is None:
                    return None
        return end

    def ask(self, args):
        parts = [a.encode() if isinstance(a, str) else a for a in args]
        self.sock.sendall(b"*%d\r\n" % len(parts) +
                          b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts))
        while True:
            end = self._end(0) if self.buffer else None
            if end is not None:
                reply, self.buffer = self.buffer[:end], self.buffer[end:]
                return reply
            more = self.sock.recv(1 << 20)
            if not more:
                raise AssertionError("the server closed the connection")
            self.buffer += more


class RedisServer:
    """redis-server 7 on 127.0.0.1, at a port found free (tried again when taken)."""

    def __init__(self, directory):
        self.directory = directory

    def __enter__(self):
        for _ in range(10):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
            s.close()
            self.process = subprocess.Popen(
                ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--save", "",
                 "--appendonly", "no", "--dir", self.directory],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return self
                except OSError:
                    time.sleep(0.02)
            self.process.kill()
            self.process.wait()
        raise AssertionError("redis-server did not start")

    def ask(self, args):
        raw = Raw(self.port)
        try:
            return raw.ask(args)
        finally:
            raw.close()

    def __exit__(self, *exc):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool-dir", required=True)
    known, rest = parser.parse_known_args()
    TOOLS = os.path.abspath(known.tool_dir)
    unittest.main(argv=[sys.argv[0], "-v", *rest])

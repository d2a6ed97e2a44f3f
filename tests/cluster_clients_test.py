#!/usr/bin/python3
"""pindrel-serve in cluster mode, with real parts: three nodes on 127.0.0.1 on
ports chosen free, etcd 3.4 (Debian's etcd-server) beside them, read by
redis-py's RedisCluster (Debian's python3-redis) and redis-cli -c, and
compared with a real redis-server 7.0 cluster. Each test bounds its time and
stops what it started.

    tests/cluster_clients_test.py --tool-dir build

Exits 77 (CTest's skip) when redis-py is missing; a test whose tool (etcd,
redis-server, redis-cli) is missing is skipped, saying which.
"""

import argparse
import http.client
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

try:
    import redis
    from redis.cluster import RedisCluster
except ImportError:
    print("skipped: redis-py is not installed (apt-get install python3-redis)")
    sys.exit(77)

import cluster_support as cs
from cluster_support import Cluster, Etcd, Resp, shape, tool, wait_until

logging_quiet = __import__("logging")
logging_quiet.getLogger("redis").setLevel(logging_quiet.CRITICAL)


def pairs_of(version, n=3000):
    """Keys of every slot's neighbourhood, hash tags among them; values name the version."""
    keys = [b"key:%06d" % i for i in range(n)]
    keys += [b"{user%d}.%s" % (i, f) for i in range(50) for f in (b"name", b"mail")]
    return [(k, b"%s:%s" % (version, k)) for k in keys]


def need(*programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        raise unittest.SkipTest("needs %s (apt-get install %s)" % (
            ", ".join(missing), " ".join(
                {"etcd": "etcd-server", "etcdctl": "etcd-client", "redis-server": "redis-server",
                 "redis-cli": "redis-tools", "rsync": "rsync"}.get(p, p) for p in missing)))


class ClusterTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)  # redis-py's own sockets, on retries
        self.work = tempfile.mkdtemp(prefix="pindrel-cluster-test-")
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()
        shutil.rmtree(self.work, ignore_errors=True)

    def set_copies(self, versions, nodes=3, shards=8):
        """A master copy of the set built with each version's pairs, and one copy
        per node, as rsync gives each host its own."""
        master = os.path.join(self.work, "build", "users.set")
        os.makedirs(os.path.dirname(master), exist_ok=True)
        for v in versions:
            cs.build_slot_set(master, pairs_of(v), shards)
        dirs = []
        for i in range(nodes):
            d = os.path.join(self.work, "n%d" % i, "users.set")
            cs.copy_set(master, d)
            dirs.append(d)
        return master, dirs

    def start(self, dirs, **kw):
        c = Cluster(self.work, dirs, **kw)
        self.cleanups.append(c.close)
        return c

    def start_etcd(self):
        need("etcd", "etcdctl")
        e = Etcd()
        self.cleanups.append(e.close)
        return e

    def client(self, cluster, **kw):
        rc = RedisCluster(host="127.0.0.1", port=cluster.port(0), **kw)
        self.cleanups.append(rc.close)
        return rc

    def assert_reads_every_key(self, rc, version):
        pairs = pairs_of(version)
        for k, v in pairs:
            self.assertEqual(rc.get(k), v, k)
        self.assertEqual(rc.mget_nonatomic([k for k, _ in pairs]), [v for _, v in pairs])
        self.assertIsNone(rc.get(b"no such key"))


class FixedMapTest(ClusterTest):
    """The cluster file alone: a fixed map, no coordination service."""

    def test_stock_clients_read_every_key(self):
        _, dirs = self.set_copies([b"v1"])
        c = self.start(dirs)
        for replicas in (False, True):
            self.assert_reads_every_key(self.client(c, read_from_replicas=replicas), b"v1")
        need("redis-cli")
        pairs = pairs_of(b"v1")
        script = "".join('GET "%s"\n' % k.decode() for k, _ in pairs)
        out = subprocess.run(["redis-cli", "-c", "-p", str(c.port(1))], input=script.encode(),
                             capture_output=True, timeout=120, check=True).stdout
        answers = [l for l in out.split(b"\n") if l and not l.startswith(b"-> Redirected")]
        self.assertEqual(answers, [v for _, v in pairs])

    def test_every_node_gives_the_same_map_and_sends_clients_on(self):
        _, dirs = self.set_copies([b"v1"])
        c = self.start(dirs)
        conns = [Resp("127.0.0.1", c.port(i)) for i in range(3)]
        for ask in ([b"CLUSTER", b"SLOTS"], [b"CLUSTER", b"SHARDS"], [b"CLUSTER", b"INFO"]):
            answers = {conn.ask(*ask) for conn in conns}
            self.assertEqual(len(answers), 1, ask)
        slots = redis.Redis(port=c.port(0)).execute_command("CLUSTER", "SLOTS")
        self.assertEqual(sorted((r[0], r[1]) for r in slots)[0][0], 0)
        self.assertEqual(sum(r[1] - r[0] + 1 for r in slots), 16384)
        for r in slots:
            self.assertEqual(len(r), 4)  # two copies: a first holder and one more
            self.assertNotEqual(r[2][2], r[3][2])
        # A key of a slot that a node does not hold, or holds as a further
        # copy without READONLY, is sent to its first holder.
        first = {}
        for r in slots:
            for s in range(r[0], r[1] + 1):
                first[s] = (r[2][0].decode(), r[2][1], {n[1] for n in r[2:]})
        key = b"key:000123"
        slot = int(conns[0].ask(b"CLUSTER", b"KEYSLOT", key)[1:-2])
        host, port, holders = first[slot]
        for i, conn in enumerate(conns):
            answer = conn.ask(b"GET", key)
            if c.port(i) == port:
                self.assertEqual(answer, b"$%d\r\nv1:%s\r\n" % (len(b"v1:" + key), key))
            else:
                self.assertEqual(answer, b"-MOVED %d %s:%d\r\n" % (slot, host.encode(), port))
                if c.port(i) in holders:
                    self.assertEqual(conn.ask(b"READONLY"), b"+OK\r\n")
                    self.assertEqual(conn.ask(b"GET", key)[:1], b"$")
                    self.assertEqual(conn.ask(b"READWRITE"), b"+OK\r\n")
        self.assertEqual(conns[0].ask(b"MGET", b"key:000001", b"key:000002"),
                         b"-CROSSSLOT Keys in request don't hash to the same slot\r\n")
        self.assertEqual(conns[0].ask(b"SELECT", b"1"),
                         b"-ERR SELECT is not allowed in cluster mode\r\n")
        self.assertEqual(conns[0].ask(b"SELECT", b"0"), b"+OK\r\n")
        ids = {conn.ask(b"CLUSTER", b"MYID") for conn in conns}
        self.assertEqual(len(ids), 3)
        for conn in conns:
            conn.close()

    def test_http_sends_a_key_of_another_node_on(self):
        _, dirs = self.set_copies([b"v1"])
        c = self.start(dirs, options=["--http-port", "0"])
        http_port = int(c.nodes[0].wait_for(r"HTTP listening on 127\.0\.0\.1:(\d+)").group(1))
        r = redis.Redis(port=c.port(0))
        held = moved = None
        for k, _ in pairs_of(b"v1"):
            answer = Resp("127.0.0.1", c.port(0)).ask(b"GET", k)
            if answer.startswith(b"$") and held is None:
                held = k
            if answer.startswith(b"-MOVED") and moved is None and c.port(0) not in {
                    n[1] for rng in r.execute_command("CLUSTER", "SLOTS")
                    for n in rng[2:] if rng[0] <= r.execute_command("CLUSTER", "KEYSLOT", k)
                    <= rng[1]}:
                moved = (k, answer[1:-2])
            if held and moved:
                break
        conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
        conn.request("GET", "/db/0/" + held.decode())
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()), (200, b"v1:" + held))
        conn.request("GET", "/db/0/" + moved[0].decode())
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()), (421, moved[1] + b"\n"))
        conn.close()

    def test_a_set_of_another_shard_function_is_refused(self):
        set_dir = os.path.join(self.work, "plain.set")
        records = os.path.join(self.work, "pairs.tsv")
        with open(records, "wb") as f:
            f.write(b"a\tb\n")
        subprocess.run([tool("pindrel-build"), "--tsv", "--shards", "2", set_dir, records],
                       check=True, capture_output=True, timeout=60)
        conf = os.path.join(self.work, "one.conf")
        port = cs.free_ports(1)[0]
        with open(conf, "w") as f:
            f.write("node n0 127.0.0.1:%d\n" % port)
        node = cs.Node(conf, "n0", set_dir)
        self.cleanups.append(node.close)
        node.wait_for(r"refused")
        self.assertIn("is built with the shard function fmix32-mulshift, whose shards are no "
                      "ranges of slots: cluster mode serves sets built with --shard-function "
                      "redis-slot", node.log())


class RedisShapesTest(ClusterTest):
    """The answers' shapes beside a real redis-server 7.0 cluster of three masters."""

    def test_cluster_answers_have_redis_shapes(self):
        need("redis-server", "redis-cli")
        ports = []
        for _ in range(5):
            ports = [p for p in cs.free_ports(6) if p + 10000 < 65536][:3]
            if len(ports) == 3:
                break
        servers = []
        for p in ports:
            d = os.path.join(self.work, "redis-%d" % p)
            os.makedirs(d)
            servers.append(cs.Process(["redis-server", "--port", str(p), "--bind", "127.0.0.1",
                                       "--cluster-enabled", "yes", "--cluster-config-file",
                                       os.path.join(d, "nodes.conf"), "--dir", d, "--save", "",
                                       "--appendonly", "no"]))
            self.cleanups.append(servers[-1].close)
        for s in servers:
            s.wait_for(r"Ready to accept connections")
        subprocess.run(["redis-cli", "--cluster", "create"] + ["127.0.0.1:%d" % p for p in ports]
                       + ["--cluster-yes"], check=True, capture_output=True, timeout=60)
        probe = Resp("127.0.0.1", ports[0])
        wait_until(lambda: b"cluster_state:ok" in probe.ask(b"CLUSTER", b"INFO"), 30,
                   "the redis cluster to agree")
        probe.close()
        _, dirs = self.set_copies([b"v1"])
        c = self.start(dirs, replicas=1)  # one node a range, as masters without replicas
        theirs, ours = Resp("127.0.0.1", ports[0]), Resp("127.0.0.1", c.port(0))
        for proto in (b"2", b"3"):
            theirs.ask(b"HELLO", proto)
            ours.ask(b"HELLO", proto)
            # The same bytes.
            for ask in ([b"CLUSTER", b"KEYSLOT", b"{user1000}.following"], [b"READONLY"],
                        [b"READWRITE"], [b"ASKING"], [b"MGET", b"a", b"b"], [b"SELECT", b"1"],
                        [b"CLUSTER", b"KEYSLOT"], [b"CLUSTER", b"NOSUCH"], [b"CLUSTER"]):
                self.assertEqual(theirs.ask(*ask), ours.ask(*ask), (proto, ask))
            self.assertEqual(shape(theirs.ask(b"CLUSTER", b"MYID")),
                             shape(ours.ask(b"CLUSTER", b"MYID")))
            # The same nesting: a range of SLOTS, a node of SHARDS, the fields
            # of INFO and of a line of NODES.
            a = cs.elements(theirs.ask(b"CLUSTER", b"SLOTS"))[0]
            b = cs.elements(ours.ask(b"CLUSTER", b"SLOTS"))[0]
            self.assertEqual(shape(a), shape(b), proto)
            a = cs.elements(theirs.ask(b"CLUSTER", b"SHARDS"))[0]
            b = cs.elements(ours.ask(b"CLUSTER", b"SHARDS"))[0]
            self.assertEqual(shape(cs.elements(cs.elements(a)[3])[0]),
                             shape(cs.elements(cs.elements(b)[3])[0]), proto)
            self.assertEqual(cs.elements(a)[0::2], cs.elements(b)[0::2])
            a = theirs.ask(b"CLUSTER", b"INFO")
            b = ours.ask(b"CLUSTER", b"INFO")
            self.assertEqual(a[:1], b[:1])
            fields = lambda text: {l.split(b":")[-2] if l.startswith(b"txt:") else l.split(b":")[0]
                                   for l in text.split(b"\r\n")[1:] if b":" in l}
            self.assertLessEqual(fields(b), fields(a))
            a = theirs.ask(b"CLUSTER", b"NODES")
            b = ours.ask(b"CLUSTER", b"NODES")
            self.assertEqual(a[:1], b[:1])
            line = lambda text: text.split(b"\r\n", 1)[1].split(b"\n")[0].split(b" ")[:8]
            self.assertEqual([len(f) if i == 0 else f.count(b":") for i, f in
                              enumerate(line(a)[:2])],
                             [len(f) if i == 0 else f.count(b":") for i, f in
                              enumerate(line(b)[:2])])
            self.assertEqual(len(line(a)), len(line(b)))
        theirs.close()
        ours.close()


class CoordinatedTest(ClusterTest):
    """Membership and versions kept in etcd."""

    def test_a_node_killed_under_load_costs_no_call(self):
        etcd = self.start_etcd()
        _, dirs = self.set_copies([b"v1"])
        c = self.start(dirs, etcd=etcd)
        for i in range(3):
            c.nodes[i].wait_for(r"serves: in the slot map", count=2)
        pairs = pairs_of(b"v1")
        stop = threading.Event()
        results = []

        def load(seed):
            rng = random.Random(seed)
            rc = RedisCluster(host="127.0.0.1", port=c.port(0), read_from_replicas=True)
            try:
                while not stop.is_set():
                    k, v = pairs[rng.randrange(len(pairs))]
                    t0 = time.monotonic()
                    try:
                        ok = rc.get(k) == v
                    except Exception as e:  # a failed call, after redis-py's own retries
                        ok = repr(e)
                    results.append((t0, time.monotonic() - t0, ok))
            finally:
                rc.close()

        threads = [threading.Thread(target=load, args=(s,)) for s in range(4)]
        for t in threads:
            t.start()
        try:
            time.sleep(1.0)
            killed_at = time.monotonic()
            c.nodes[1].kill(signal.SIGKILL)
            c.nodes[0].wait_for(r"node n1 \(.*\) lapsed: left out of the slot map", 20)
            time.sleep(2.0)
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        failed = [r for r in results if r[2] is not True]
        self.assertEqual(failed, [], "failed calls")
        after = [r for r in results if r[0] >= killed_at - 0.5]
        slow = [r for r in after if r[1] > 0.05]
        steady = sorted(r[1] for r in results if r[0] < killed_at)
        window = (max(r[0] + r[1] for r in slow) - killed_at) if slow else 0.0
        print("\nnode killed under load: %d calls, 0 failed; median %.2f ms before; %d calls "
              "over 50 ms, the slowest %.0f ms; answers slow for %.2f s after the kill" % (
                  len(results), 1000 * steady[len(steady) // 2], len(slow),
                  1000 * max((r[1] for r in after), default=0), window), file=sys.stderr)
        slots = redis.Redis(port=c.port(0)).execute_command("CLUSTER", "SLOTS")
        listed = {n[1] for r in slots for n in r[2:]}
        self.assertNotIn(c.port(1), listed)
        # Back: it registers once it serves, and the others take it back.
        c.start(1)
        c.nodes[0].wait_for(r"node n1 \(.*\) serves again: back in the slot map", 20)
        slots = redis.Redis(port=c.port(0)).execute_command("CLUSTER", "SLOTS")
        self.assertIn(c.port(1), {n[1] for r in slots for n in r[2:]})

    def test_publish_switches_every_node_and_a_failed_prepare_switches_none(self):
        etcd = self.start_etcd()
        master, dirs = self.set_copies([b"v1"])
        c = self.start(dirs, etcd=etcd)
        for i in range(3):
            c.nodes[i].wait_for(r"serves: in the slot map", count=2)
        rc = self.client(c, read_from_replicas=True)
        self.assert_reads_every_key(rc, b"v1")

        # v2 everywhere, through the copy step, then one publish.
        cs.build_slot_set(master, pairs_of(b"v2"), 8)
        for d in dirs:
            cs.copy_set(master, d)
        # Both holders of one key's shard read side by side while the publish runs:
        # the window in which one answers v2 and the other still v1.
        key = b"key:000042"
        slot = redis.Redis(port=c.port(0)).execute_command("CLUSTER", "KEYSLOT", key)
        holders = [r for r in redis.Redis(port=c.port(0)).execute_command("CLUSTER", "SLOTS")
                   if r[0] <= slot <= r[1]][0][2:]
        first_new = {}
        stop = threading.Event()

        def watch(port):
            conn = Resp("127.0.0.1", port)
            conn.ask(b"READONLY")
            while not stop.is_set():
                if b"v2:" in conn.ask(b"GET", key):
                    first_new[port] = time.monotonic()
                    break
            conn.close()

        watchers = [threading.Thread(target=watch, args=(h[1],)) for h in holders]
        for w in watchers:
            w.start()
        out = subprocess.run([tool("pindrel-cluster"), "publish", c.file, dirs[0]],
                             capture_output=True, timeout=120)
        stop_at = time.monotonic() + 10
        while len(first_new) < len(holders) and time.monotonic() < stop_at:
            time.sleep(0.01)
        stop.set()
        for w in watchers:
            w.join(20)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout.decode(),
                         r"^published v00000002 \(epoch 1\) on 3 nodes: prepared in [0-9.]+ s, "
                         r"3 switched within [0-9.]+ ms\n$")
        self.assertEqual(len(first_new), 2)
        print("\npublish: %s; one key's two holders answered v2 %.2f ms apart" % (
            out.stdout.decode().strip(),
            1000 * abs(first_new[holders[0][1]] - first_new[holders[1][1]])), file=sys.stderr)
        self.assert_reads_every_key(rc, b"v2")

        # v3, but one node's copy of a shard it holds is damaged: its prepare
        # fails, the publish aborts and every node stays on v2.
        cs.build_slot_set(master, pairs_of(b"v3"), 8)
        for d in dirs:
            cs.copy_set(master, d)
        placement = subprocess.run([tool("pindrel-cluster"), "placement", c.file, "8"],
                                   capture_output=True, check=True, timeout=30).stdout.decode()
        shard = int(re.search(r"shard (\d+) slots \S+( \S+)*? n1", placement).group(1))
        victim = os.path.join(dirs[1], "v00000003", "shard-%05d.db" % shard)
        with open(victim, "r+b") as f:
            f.seek(2100)
            byte = f.read(1)
            f.seek(2100)
            f.write(bytes([byte[0] ^ 1]))
        out = subprocess.run([tool("pindrel-cluster"), "publish", c.file, dirs[0]],
                             capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 111, out)
        err = out.stderr.decode()
        self.assertRegex(err, r"^pindrel-cluster: fatal: node n1 failed to prepare v00000003: "
                              r"%s: XXH3-64 [0-9a-f]{16}, where .*MANIFEST says [0-9a-f]{16}: not "
                              r"published; every node still serves v00000002\n$" %
                         re.escape(victim))
        for i in range(3):
            info = redis.Redis(port=c.port(i)).info("pindrel")
            self.assertEqual(info["cluster_epoch"], 1)
            self.assertEqual(info["db0_version"], "v00000002")
        self.assert_reads_every_key(rc, b"v2")

        # Versions never move back unless asked: a rollback is a publish of
        # an older version under a new epoch.
        out = subprocess.run([tool("pindrel-cluster"), "publish", c.file, dirs[0], "v00000001"],
                             capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stderr.decode(),
                         "pindrel-cluster: fatal: v00000001 is older than the live v00000002: "
                         "--rollback publishes it all the same\n")
        out = subprocess.run([tool("pindrel-cluster"), "publish", "--rollback", c.file, dirs[0],
                              "1"], capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(b"published v00000001 (epoch 2)", out.stdout)
        self.assert_reads_every_key(rc, b"v1")

        # A node that starts again serves the recorded version, not CURRENT's.
        c.nodes[2].kill()
        c.start(2)
        c.nodes[2].wait_for(r"db0: serving v00000001 of .* \(epoch 2,")
        status = subprocess.run([tool("pindrel-cluster"), "status", c.file], capture_output=True,
                                check=True, timeout=30).stdout.decode()
        self.assertIn("live     v00000001, epoch 2, 8 shards\n", status)

    def test_publish_needs_the_nodes_password(self):
        etcd = self.start_etcd()
        master, dirs = self.set_copies([b"v1"])
        password = os.path.join(self.work, "password")
        with open(password, "w") as f:
            f.write("s3cret\n")
        c = self.start(dirs, etcd=etcd, options=["--password-file", password])
        for i in range(3):
            c.nodes[i].wait_for(r"serves: in the slot map", count=2)
        cs.build_slot_set(master, pairs_of(b"v2"), 8)
        for d in dirs:
            cs.copy_set(master, d)
        out = subprocess.run([tool("pindrel-cluster"), "publish", c.file, dirs[0]],
                             capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 111)
        self.assertRegex(out.stderr.decode(),
                         r"^pindrel-cluster: fatal: node n\d \(127\.0\.0\.1:\d+\): NOAUTH "
                         r"Authentication required\.: not published; every node still serves "
                         r"what it served\n$")
        out = subprocess.run([tool("pindrel-cluster"), "publish", "--password-file", password,
                              c.file, dirs[0]], capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        rc = self.client(c, password="s3cret", read_from_replicas=True)
        self.assert_reads_every_key(rc, b"v2")

    def test_losing_etcd_keeps_the_map_and_the_answers(self):
        etcd = self.start_etcd()
        _, dirs = self.set_copies([b"v1"])
        c = self.start(dirs, etcd=etcd)
        for i in range(3):
            c.nodes[i].wait_for(r"serves: in the slot map", count=2)
        before = Resp("127.0.0.1", c.port(0)).ask(b"CLUSTER", b"SLOTS")
        port = etcd.port
        etcd.stop()
        for n in c.nodes:
            n.wait_for(r"coordination service (lost|unreachable)", 20)
        time.sleep(2.5)  # past every lease
        self.assertEqual(Resp("127.0.0.1", c.port(0)).ask(b"CLUSTER", b"SLOTS"), before)
        self.assert_reads_every_key(self.client(c, read_from_replicas=True), b"v1")
        etcd.start(client_port=port)
        for n in c.nodes:
            n.wait_for(r"coordination service back", 30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool-dir", required=True)
    args, rest = parser.parse_known_args()
    cs.TOOLS = os.path.abspath(args.tool_dir)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

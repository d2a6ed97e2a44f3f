#!/usr/bin/python3
"""pindrel-serve's cluster mode as separate hosts would run it: etcd, three
nodes and a client, each in a network namespace of its own, joined by a
bridge in one more namespace, on addresses of 10.213.0.0/24 that exist only
inside them. redis-py's RedisCluster and redis-cli -c read every key from the
client's namespace; then nftables cuts one node off from etcd and its peers
(a partition), the others leave it out of their maps while every key stays
readable, and once the partition heals it is taken back.

    tests/cluster_netns_test.py --tool-dir build

Needs root, iproute2 (ip netns), nftables and etcd; exits 77 (CTest's skip),
saying why, where namespaces cannot be made or a tool is missing.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

import cluster_support as cs
from cluster_support import Cluster, Etcd

NET = "10.213.0."
PREFIX = "pdc%d" % (os.getpid() % 100000)


def skip(reason):
    print("skipped: " + reason)
    sys.exit(77)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, timeout=30, check=check)


def in_ns(ns, *argv, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, *argv], capture_output=True, **kw)


class Network:
    """A switch namespace with a bridge, and a namespace per host on it."""

    def __init__(self):
        self.switch = PREFIX + "-sw"
        self.hosts = []
        ip("netns", "add", self.switch)
        ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        ip("-n", self.switch, "link", "set", "br0", "up")

    def host(self, name, number):
        ns = "%s-%s" % (PREFIX, name)
        ip("netns", "add", ns)
        self.hosts.append(ns)
        port = "v%d" % number
        ip("-n", self.switch, "link", "add", port, "type", "veth", "peer", "name", "eth0",
           "netns", ns)
        ip("-n", self.switch, "link", "set", port, "master", "br0", "up")
        ip("-n", ns, "addr", "add", NET + "%d/24" % number, "dev", "eth0")
        ip("-n", ns, "link", "set", "eth0", "up")
        ip("-n", ns, "link", "set", "lo", "up")
        return ns

    def close(self):
        for ns in self.hosts + [self.switch]:
            ip("netns", "del", ns, check=False)


CLIENT = r"""
import sys, warnings
warnings.simplefilter("ignore")
import logging; logging.getLogger("redis").setLevel(logging.CRITICAL)
from redis.cluster import RedisCluster
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rc = RedisCluster(host=host, port=port, read_from_replicas=True, socket_connect_timeout=1,
                  socket_timeout=2)
bad = [i for i in range(n) if rc.get(b"key:%06d" % i) != b"v1:key:%06d" % i]
print("bad %d" % len(bad))
"""


class NamespacesTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.work = tempfile.mkdtemp(prefix="pindrel-netns-test-")
        self.cleanups = []
        self.net = Network()
        self.cleanups.append(self.net.close)

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()
        shutil.rmtree(self.work, ignore_errors=True)

    def read_all(self, ns, host, n):
        out = in_ns(ns, "/usr/bin/python3", "-c", CLIENT, host, "7000", str(n), timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr.decode()[-2000:])
        return out.stdout.decode().strip()

    def test_separate_hosts_and_a_partition(self):
        n = 2000
        pairs = [(b"key:%06d" % i, b"v1:key:%06d" % i) for i in range(n)]
        master = os.path.join(self.work, "build", "users.set")
        os.makedirs(os.path.dirname(master))
        cs.build_slot_set(master, pairs, 8)
        dirs = []
        for i in range(3):
            dirs.append(os.path.join(self.work, "n%d" % i, "users.set"))
            cs.copy_set(master, dirs[-1])
        etcd_ns = self.net.host("etcd", 100)
        etcd = Etcd(host=NET + "100", netns=etcd_ns)
        self.cleanups.append(etcd.close)
        nodes_ns = [self.net.host("n%d" % i, i + 1) for i in range(3)]
        client_ns = self.net.host("client", 50)
        c = Cluster(self.work, dirs, etcd=etcd, lease=1, netns=nodes_ns,
                    addresses=[(NET + "%d" % (i + 1), 7000) for i in range(3)])
        self.cleanups.append(c.close)
        for node in c.nodes:
            node.wait_for(r"serves: in the slot map", 30, count=2)

        self.assertEqual(self.read_all(client_ns, NET + "1", n), "bad 0")
        script = "".join("GET key:%06d\n" % i for i in range(n))
        out = in_ns(client_ns, "redis-cli", "-c", "-h", NET + "2", "-p", "7000",
                    input=script.encode(), timeout=120, check=True).stdout
        self.assertEqual([l for l in out.split(b"\n") if l and not l.startswith(b"-> ")],
                         [v for _, v in pairs])

        # n1 cut off from etcd and from every peer, as a partition would.
        rules = ("table inet pindrel_partition {\n"
                 " chain input { type filter hook input priority 0; policy drop; iif lo accept; }\n"
                 " chain output { type filter hook output priority 0; policy drop; oif lo accept; }\n"
                 "}\n")
        out = in_ns(nodes_ns[1], "nft", "-f", "-", input=rules.encode(), timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        for i in (0, 2):
            c.nodes[i].wait_for(r"node n1 \(%s2:7000\) lapsed: left out of the slot map" %
                                NET.replace(".", r"\."), 30)
        c.nodes[1].wait_for(r"coordination service (lost|unreachable)", 30)
        slots = in_ns(client_ns, "redis-cli", "-h", NET + "1", "-p", "7000", "cluster", "slots",
                      timeout=30, check=True).stdout.decode()
        self.assertNotIn(NET + "2\n", slots)
        self.assertIn(NET + "3\n", slots)
        self.assertEqual(self.read_all(client_ns, NET + "3", n), "bad 0")

        # Healed: n1 registers again, and the others take it back.
        in_ns(nodes_ns[1], "nft", "delete", "table", "inet", "pindrel_partition", timeout=30,
              check=True)
        for i in (0, 2):
            c.nodes[i].wait_for(r"node n1 \(.*\) serves again: back in the slot map", 30)
        slots = in_ns(client_ns, "redis-cli", "-h", NET + "1", "-p", "7000", "cluster", "slots",
                      timeout=30, check=True).stdout.decode()
        self.assertIn(NET + "2\n", slots)
        self.assertEqual(self.read_all(client_ns, NET + "2", n), "bad 0")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool-dir", required=True)
    args, rest = parser.parse_known_args()
    cs.TOOLS = os.path.abspath(args.tool_dir)
    if os.geteuid() != 0:
        skip("network namespaces need root")
    for program, package in (("ip", "iproute2"), ("nft", "nftables"), ("etcd", "etcd-server"),
                             ("etcdctl", "etcd-client"), ("redis-cli", "redis-tools")):
        if shutil.which(program) is None:
            skip("needs %s (apt-get install %s)" % (program, package))
    try:
        import redis  # noqa: F401
    except ImportError:
        skip("redis-py is not installed (apt-get install python3-redis)")
    probe = PREFIX + "-probe"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, timeout=30)
    if made.returncode != 0:
        skip("no network namespace can be made here: " + made.stderr.decode().strip())
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=30)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

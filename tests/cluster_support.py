"""What the cluster tests share: etcd and pindrel-serve nodes started on
ports chosen free, each bounded in time and stopped by the test that started
it; sets whose shards are ranges of Redis Cluster slots; a raw RESP client.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TOOLS = None  # the directory of the built tools


def tool(name):
    return os.path.join(TOOLS, name)


def free_ports(n, host="127.0.0.1"):
    """n ports free now on host; a server that then finds one taken is started again."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((host, 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out after %s s waiting for %s" % (seconds, what))


def tsv_pairs(pairs):
    return b"".join(k + b"\t" + v + b"\n" for k, v in pairs)


def record_stream(pairs):
    """pairs in the record syntax, which carries any bytes."""
    return b"".join(b"+%d,%d:%s->%s\n" % (len(k), len(v), k, v) for k, v in pairs) + b"\n"


def build_slot_set(set_dir, pairs, shards):
    """Commits a new version of set_dir, its shards ranges of slots (pindrel-build
    --shard-function redis-slot), keeping every version; its directory."""
    subprocess.run([tool("pindrel-build"), "--quiet", "--shards", str(shards),
                    "--shard-function", "redis-slot", "--keep", "1000000", set_dir],
                   input=record_stream(pairs), capture_output=True, check=True, timeout=60)
    return os.path.join(set_dir, os.readlink(os.path.join(set_dir, "CURRENT")))


def copy_set(src, dst):
    """The copy step a deployment does with rsync -a: versions and CURRENT alike."""
    os.makedirs(dst, exist_ok=True)
    if shutil.which("rsync"):
        subprocess.run(["rsync", "-a", src + "/", dst + "/"], check=True, timeout=60)
        return
    for name in sorted(os.listdir(src)):
        if name != "CURRENT" and not os.path.exists(os.path.join(dst, name)):
            shutil.copytree(os.path.join(src, name), os.path.join(dst, name))
    os.symlink(os.readlink(os.path.join(src, "CURRENT")), os.path.join(dst, "CURRENT.tmp"))
    os.rename(os.path.join(dst, "CURRENT.tmp"), os.path.join(dst, "CURRENT"))


class Process:
    """A child with its standard error in a log file, killed at the end."""

    def __init__(self, argv, netns=None, env=None):
        self.log_file = tempfile.NamedTemporaryFile(prefix="pindrel-cluster-", suffix=".log")
        if netns:
            argv = ["ip", "netns", "exec", netns] + argv
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log_file,
                                        stderr=subprocess.STDOUT, env=env,
                                        start_new_session=True)

    def log(self):
        with open(self.log_file.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, seconds=20, count=1):
        def found():
            return len(re.findall(pattern, self.log())) >= count or self.process.poll() is not None
        wait_until(found, seconds, "%r in the log:\n%s" % (pattern, self.log()))
        m = list(re.finditer(pattern, self.log()))
        if len(m) < count:
            raise AssertionError("exited before %r:\n%s" % (pattern, self.log()))
        return m[count - 1]

    def running(self):
        return self.process.poll() is None

    def kill(self, sig=signal.SIGKILL):
        if self.process.poll() is None:
            os.killpg(self.process.pid, sig)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()

    def close(self):
        self.kill()
        self.log_file.close()


class Etcd:
    """etcd 3.4 alone, on free ports of `host`, its data in a directory of its own.
    A short election timeout lets leases of one second be granted."""

    def __init__(self, host="127.0.0.1", netns=None, data_dir=None):
        self.host, self.netns = host, netns
        self.data_dir = data_dir or tempfile.mkdtemp(prefix="pindrel-etcd-")
        self.own_dir = data_dir is None
        self.process = None
        self.start()

    def start(self, client_port=None):
        """Starts etcd, on client_port when given (a restart), else on a free one."""
        for _ in range(5):
            if self.netns:
                client, peer = 2379, 2380  # the namespace's own ports
            else:
                ports = free_ports(2)
                client, peer = client_port or ports[0], ports[1]
            self.port = client
            url = "http://%s:%d" % (self.host, client)
            purl = "http://%s:%d" % (self.host, peer)
            self.process = Process(
                ["etcd", "--name", "pindrel-test", "--data-dir", self.data_dir,
                 "--listen-client-urls", url, "--advertise-client-urls", url,
                 "--listen-peer-urls", purl, "--initial-advertise-peer-urls", purl,
                 "--initial-cluster", "pindrel-test=" + purl,
                 "--heartbeat-interval", "50", "--election-timeout", "500",
                 "--log-level", "warn"], netns=self.netns)
            wait_until(lambda: self.ready() or not self.process.running(), 20, "etcd to answer")
            if self.process.running():
                return
            log = self.process.log()
            self.process.close()
            if "address already in use" not in log or self.netns:
                raise AssertionError("etcd did not start:\n" + log)
        raise AssertionError("etcd found no free port")

    def url(self):
        return "http://%s:%d" % (self.host, self.port)

    def ready(self):
        argv = ["etcdctl", "--endpoints", self.url(), "--dial-timeout", "1s",
                "endpoint", "health"]
        if self.netns:
            argv = ["ip", "netns", "exec", self.netns] + argv
        return subprocess.run(argv, capture_output=True, timeout=10).returncode == 0

    def stop(self):
        if self.process:
            self.process.close()
            self.process = None

    def close(self):
        self.stop()
        if self.own_dir:
            shutil.rmtree(self.data_dir, ignore_errors=True)


class Node(Process):
    def __init__(self, cluster_file, name, set_dir, *options, netns=None):
        self.name = name
        super().__init__([tool("pindrel-serve"), "--cluster", cluster_file, "--node", name,
                          "--threads", "2", *options, set_dir], netns=netns)


class Cluster:
    """Nodes n0, n1, ... of one cluster file, each serving its own copy of a set
    (set_dirs[i]), on 127.0.0.1 and ports chosen free, or at addresses given."""

    def __init__(self, work, set_dirs, replicas=2, etcd=None, lease=1, options=(),
                 addresses=None, netns=None):
        self.work, self.set_dirs, self.etcd = work, set_dirs, etcd
        self.replicas, self.lease, self.options = replicas, lease, list(options)
        self.fixed = addresses
        self.netns = netns or [None] * len(set_dirs)
        self.nodes = []
        for _ in range(5):
            self.addresses = addresses or [("127.0.0.1", p) for p in free_ports(len(set_dirs))]
            self.file = os.path.join(work, "cluster.conf")
            with open(self.file, "w") as f:
                f.write(self.text())
            self.nodes = [None] * len(set_dirs)
            for i in range(len(set_dirs)):
                self.start(i)
            if all(self.listening(i) for i in range(len(set_dirs))):
                return
            bound = any("unable to bind" in n.log() for n in self.nodes)
            self.close()
            if not bound or addresses:
                raise AssertionError("a node did not start:\n" +
                                     "\n".join(n.log() for n in self.nodes))
        raise AssertionError("no free ports for the nodes")

    def text(self):
        lines = ["replicas %d" % self.replicas]
        if self.etcd:
            lines += ["etcd " + self.etcd.url(), "lease %d" % self.lease]
        lines += ["node n%d %s:%d" % (i, h, p) for i, (h, p) in enumerate(self.addresses)]
        return "\n".join(lines) + "\n"

    def start(self, i):
        self.nodes[i] = Node(self.file, "n%d" % i, self.set_dirs[i], *self.options,
                             netns=self.netns[i])

    def listening(self, i):
        try:
            self.nodes[i].wait_for(r"db0: serving ", 20)
            return True
        except AssertionError:
            return False

    def port(self, i):
        return self.addresses[i][1]

    def close(self):
        for n in self.nodes:
            if n:
                n.close()


class Resp:
    """One connection speaking raw RESP, every read bounded in time."""

    def __init__(self, host, port, timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def send(self, *args):
        self.sock.sendall(b"*%d\r\n" % len(args) + b"".join(
            b"$%d\r\n%s\r\n" % (len(a), a) for a in
            (x if isinstance(x, bytes) else str(x).encode() for x in args)))

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise ConnectionError("closed")
        self.buf += data

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def raw(self):
        """One whole reply, as its bytes."""
        start = len(self.buf)
        out = bytearray()

        def one():
            line = self._line()
            out.extend(line + b"\r\n")
            kind, rest = line[:1], line[1:]
            if kind in b"$=!":
                n = int(rest)
                if n >= 0:
                    while len(self.buf) < n + 2:
                        self._fill()
                    out.extend(self.buf[:n + 2])
                    self.buf = self.buf[n + 2:]
            elif kind in b"*~>%|":
                n = int(rest)
                for _ in range(max(n, 0) * (2 if kind in b"%|" else 1)):
                    one()
        del start
        one()
        return bytes(out)

    def ask(self, *args):
        self.send(*args)
        return self.raw()

    def close(self):
        self.sock.close()


def shape(reply):
    """A reply's types and nesting with its values left out: what two servers
    must agree on byte for byte, save for ids, ports and counts."""
    out, at = [], 0

    def one():
        nonlocal at
        end = reply.index(b"\r\n", at)
        kind, rest = reply[at:at + 1], reply[at + 1:end]
        at = end + 2
        if kind in b"$=":
            n = int(rest)
            if n >= 0:
                at += n + 2
            out.append(kind.decode())
        elif kind in b"*%~":
            n = int(rest)
            out.append(kind.decode() + "[")
            for _ in range(n * (2 if kind == b"%" else 1)):
                one()
            out.append("]")
        else:
            out.append(kind.decode())
    one()
    return " ".join(out)


def elements(reply):
    """The bytes of each element of an aggregate reply (a map's keys and values alike)."""
    end = reply.index(b"\r\n")
    kind, n = reply[:1], int(reply[1:end])
    at, out = end + 2, []

    def skip(at):
        end = reply.index(b"\r\n", at)
        kind, rest = reply[at:at + 1], reply[at + 1:end]
        at = end + 2
        if kind in b"$=":
            return at + int(rest) + 2 if int(rest) >= 0 else at
        if kind in b"*%~":
            for _ in range(int(rest) * (2 if kind == b"%" else 1)):
                at = skip(at)
        return at
    for _ in range(n * (2 if kind == b"%" else 1)):
        nxt = skip(at)
        out.append(reply[at:nxt])
        at = nxt
    return out

#!/usr/bin/python3
"""Writes command_table.inc: what COMMAND INFO and COMMAND DOCS say of every
command pindrel-serve knows, as redis-server 7.0 says it, so that clients that
read key positions, flags and hints see what they would see from Redis.

    server/gen_command_table.py PORT > server/command_table.inc

PORT is a redis-server 7.0 listening on 127.0.0.1. The commands served are
listed below; every command that server flags "write" is listed too, since
pindrel-serve refuses each of them as a read-only replica does. A container
command (CLIENT, CONFIG, COMMAND, CLUSTER) keeps only the subcommands served.
PINDREL, the cluster's admin commands, is pindrel-serve's own.
"""
import socket
import sys

SERVED = {
    "ping": None, "echo": None, "quit": None, "hello": None, "auth": None, "select": None,
    "client": ["setname", "getname", "setinfo", "id", "info", "help"],
    "command": ["count", "info", "docs", "help"],
    "info": None, "dbsize": None, "config": ["get", "help"], "readonly": None, "readwrite": None,
    "reset": None, "get": None, "mget": None, "exists": None, "strlen": None,
    "getrange": None, "substr": None, "type": None, "lrange": None, "llen": None,
    "lindex": None, "scan": None, "ttl": None, "pttl": None,
    "cluster": ["slots", "shards", "nodes", "info", "myid", "keyslot", "help"], "asking": None,
}

# CLIENT SETINFO came with Redis 7.2, after the server this is generated
# from; clients send it at connect. Its entries, as 7.2 gives them.
def _bulk(text):
    return (b"$", text.encode())


def _map(*pairs):
    return (b"%", [x for k, v in pairs for x in (_bulk(k), v)])


SETINFO_INFO_TREE = (b"*", [
    _bulk("client|setinfo"), (b":", b"4"),
    (b"~", [(b"+", b"noscript"), (b"+", b"loading"), (b"+", b"stale")]),
    (b":", b"0"), (b":", b"0"), (b":", b"0"),
    (b"~", [(b"+", b"@slow"), (b"+", b"@connection")]),
    (b"*", [_bulk("request_policy:all_nodes"), _bulk("response_policy:all_succeeded")]),
    (b"*", []), (b"*", [])])
SETINFO_DOCS_TREE = _map(
    ("summary", _bulk("Sets information specific to the client or connection.")),
    ("since", _bulk("7.2.0")), ("group", _bulk("connection")), ("complexity", _bulk("O(1)")),
    ("arguments", (b"*", [_map(
        ("name", _bulk("attr")), ("type", _bulk("oneof")),
        ("arguments", (b"*", [
            _map(("name", _bulk("libname")), ("type", _bulk("string")),
                 ("token", _bulk("LIB-NAME")), ("display_text", _bulk("lib-name"))),
            _map(("name", _bulk("libver")), ("type", _bulk("string")),
                 ("token", _bulk("LIB-VER")), ("display_text", _bulk("lib-ver")))])))])))


# PINDREL, the cluster's admin commands (a publish's prepare on this node),
# pindrel-serve's own: entries in the shape redis-server gives its admin
# containers (CLUSTER's).
PINDREL_SUBCOMMANDS = [
    ("prepare", 5, "Opens and checks a version of the set beside the one served, for a publish.",
     [("epoch", "integer"), ("version", "string"), ("manifest", "string")]),
    ("prepared", 3, "Tells how the prepare of a publish stands: READY, PREPARING or its error.",
     [("epoch", "integer")]),
    ("abort", 3, "Lets go of the version a publish prepared.", [("epoch", "integer")]),
]


def _sub_info(name, arity):
    return (b"*", [
        _bulk("pindrel|" + name), (b":", b"%d" % arity),
        (b"~", [(b"+", b"admin"), (b"+", b"noscript"), (b"+", b"loading"), (b"+", b"stale")]),
        (b":", b"0"), (b":", b"0"), (b":", b"0"),
        (b"~", [(b"+", b"@admin"), (b"+", b"@slow"), (b"+", b"@dangerous")]),
        (b"~", []), (b"~", []), (b"~", [])])


def _sub_docs(name, summary, args):
    return _map(
        ("summary", _bulk(summary)), ("since", _bulk("0.1.0")), ("group", _bulk("server")),
        ("complexity", _bulk("O(1)")),
        ("arguments", (b"*", [_map(("name", _bulk(a)), ("type", _bulk(t))) for a, t in args])))


PINDREL_INFO_TREE = (b"*", [
    _bulk("pindrel"), (b":", b"-2"), (b"~", []), (b":", b"0"), (b":", b"0"), (b":", b"0"),
    (b"~", [(b"+", b"@slow")]), (b"~", []), (b"~", []),
    (b"*", [_sub_info(n, a) for n, a, _, _ in PINDREL_SUBCOMMANDS])])
PINDREL_DOCS_TREE = _map(
    ("summary", _bulk("A container for pindrel-serve's cluster admin commands.")),
    ("since", _bulk("0.1.0")), ("group", _bulk("server")), ("complexity", _bulk("Depends on subcommand.")),
    ("subcommands", (b"%", [x for n, a, summ, args in PINDREL_SUBCOMMANDS
                            for x in (_bulk("pindrel|" + n), _sub_docs(n, summ, args))])))


class Reader:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def _line(self):
        while b"\r\n" not in self.buf:
            self.buf += self.sock.recv(1 << 20)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _bytes(self, n):
        while len(self.buf) < n:
            self.buf += self.sock.recv(1 << 20)
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind in b"+-:_,#(":
            return (kind, rest)
        if kind in b"$=":
            n = int(rest)
            return (kind, None if n < 0 else self._bytes(n + 2)[:-2])
        n = int(rest)
        count = 2 * n if kind == b"%" else n
        return (kind, [self.read() for _ in range(max(count, 0))])


def encode(node):
    kind, value = node
    if value is None:
        return kind + b"-1\r\n"
    if isinstance(value, list):
        n = len(value) // 2 if kind == b"%" else len(value)
        return kind + b"%d\r\n" % n + b"".join(encode(v) for v in value)
    if kind in b"$=":
        return kind + b"%d\r\n" % len(value) + value + b"\r\n"
    return kind + value + b"\r\n"


def ask(sock, reader, *args):
    sock.sendall(b"*%d\r\n" % len(args) +
                 b"".join(b"$%d\r\n%s\r\n" % (len(a), a.encode()) for a in args))
    return reader.read()


def main():
    sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    reader = Reader(sock)
    ask(sock, reader, "HELLO", "3")
    every = ask(sock, reader, "COMMAND")[1]
    writes = sorted(c[1][0][1].decode() for c in every
                    if any(f[1] == b"write" for f in c[1][2][1]))
    names = sorted(set(SERVED) | set(writes))
    print("// Generated by server/gen_command_table.py from redis-server 7.0: do not edit.")
    print("// {name, arity, first key, last key, key step, write, COMMAND INFO entry, "
          "COMMAND DOCS entry}, each entry in RESP3; subcommands as \"container|sub\".")
    names = sorted(set(names) | {"pindrel"})
    for name in names:
        if name == "pindrel":
            print("{%s, -2, 0, 0, 0, false, %s, %s}," % (
                c_string(b"pindrel"), c_string(encode(PINDREL_INFO_TREE)),
                c_string(encode(PINDREL_DOCS_TREE))))
            for n, arity, summary, args in PINDREL_SUBCOMMANDS:
                print("{%s, %d, 0, 0, 0, false, %s, %s}," % (
                    c_string(("pindrel|" + n).encode()), arity,
                    c_string(encode(_sub_info(n, arity))),
                    c_string(encode(_sub_docs(n, summary, args)))))
            continue
        info = ask(sock, reader, "COMMAND", "INFO", name)[1][0]
        docs = ask(sock, reader, "COMMAND", "DOCS", name)[1][1]
        subs = SERVED.get(name)
        rows = []
        if subs:
            keep = ["%s|%s" % (name, s) for s in subs]
            info[1][9] = (b"*", [e for e in info[1][9][1] if e[1][0][1].decode() in keep])
            sub_docs = {}
            for i in range(0, len(docs[1]), 2):
                if docs[1][i][1] == b"subcommands":
                    pairs = docs[1][i + 1][1]
                    sub_docs = {pairs[j][1].decode(): pairs[j + 1] for j in range(0, len(pairs), 2)}
                    kept = [x for k in keep if k in sub_docs for x in ((b"$", k.encode()), sub_docs[k])]
                    docs[1][i + 1] = (b"%", kept)
            for entry in info[1][9][1]:
                sub = entry[1][0][1].decode()
                rows.append((entry, sub_docs[sub], sub))
            if name == "client":
                rows.append((None, None, "client|setinfo"))
                infos = info[1][9][1]
                infos.append(("raw", encode(SETINFO_INFO_TREE)))
                for i in range(0, len(docs[1]), 2):
                    if docs[1][i][1] == b"subcommands":
                        docs[1][i + 1][1].extend([(b"$", b"client|setinfo"),
                                                  ("raw", encode(SETINFO_DOCS_TREE))])
        rows.insert(0, (info, docs, name))
        for entry, doc, row_name in rows:
            if row_name == "client|setinfo":
                blob_info, blob_docs = encode(SETINFO_INFO_TREE), encode(SETINFO_DOCS_TREE)
                arity, first, last, step, write = 4, 0, 0, 0, False
            else:
                blob_info, blob_docs = encode_raw(entry), encode_raw(doc)
                f = entry[1]
                arity, first, last, step = (int(f[i][1]) for i in (1, 3, 4, 5))
                write = any(x[1] == b"write" for x in f[2][1])
            print("{%s, %d, %d, %d, %d, %s, %s, %s}," % (
                c_string(row_name.encode()), arity, first, last, step,
                "true" if write else "false", c_string(blob_info), c_string(blob_docs)))


def encode_raw(node):
    kind, value = node
    if kind == "raw":
        return value
    if isinstance(value, list):
        n = len(value) // 2 if kind == b"%" else len(value)
        return kind + b"%d\r\n" % n + b"".join(encode_raw(v) for v in value)
    return encode(node)


def c_string(data):
    out = []
    for b in data:
        c = chr(b)
        if c == "\r":
            out.append("\\r")
        elif c == "\n":
            out.append("\\n")
        elif c in "\\\"":
            out.append("\\" + c)
        elif 32 <= b < 127:
            out.append(c)
        else:
            out.append("\\x%02x" % b)
    # Split after each line feed so that the table stays readable; a hex
    # escape never runs on into the next piece that way.
    return '"' + "".join(out).replace("\\n", "\\n\"\n     \"") + '"'


if __name__ == "__main__":
    main()

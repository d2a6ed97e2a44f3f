"""The type stubs describe the extension module as it is: the same classes,
each with the same public methods, shipped beside it with py.typed, and a
type checker (mypy, when installed) takes them as users write."""

import ast
import importlib.resources
import importlib.util
import inspect
import os
import subprocess
import sys

import pytest

import pindrel
from pindrel import _pindrel


def stub_tree():
    return ast.parse((importlib.resources.files("pindrel") / "_pindrel.pyi").read_text())


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_the_package_ships_its_stubs_and_py_typed():
    files = importlib.resources.files("pindrel")
    assert (files / "py.typed").is_file() and (files / "_pindrel.pyi").is_file()


def test_the_stubs_name_every_class_function_and_public_method_of_the_module():
    tree = stub_tree()
    stubbed = {n.name: n for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    assert public(stubbed) == public(vars(_pindrel))
    for name, node in stubbed.items():
        if isinstance(node, ast.ClassDef):
            members = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
            # Attributes the class itself holds, such as CorruptError's defaults.
            members |= {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
            if any(isinstance(b, ast.Subscript) and b.value.id == "Reader" for b in node.bases):
                # What the protocol declares, it inherits.
                members |= {n for n, v in vars(pindrel.Reader).items() if inspect.isfunction(v)}
            assert public(members) == public(vars(getattr(_pindrel, name))), name
            # Dunder methods the stub promises exist at run time too.
            promised = {m for m in members if m.startswith("__") and m != "__buffer__"}
            assert all(hasattr(getattr(_pindrel, name), m) for m in promised), name


def test_help_says_what_each_call_does():
    for call in (pindrel.open, pindrel.build, pindrel.Writer, pindrel.Database, pindrel.Set,
                 pindrel.Value, pindrel.shard_of):
        assert inspect.getdoc(call), call
    for cls in (pindrel.Database, pindrel.Set):
        for name in public(dir(cls)) | {"__len__"}:
            assert inspect.getdoc(getattr(cls, name)), (cls, name)
    for name in public(dir(pindrel.Writer)):
        assert inspect.getdoc(getattr(pindrel.Writer, name)), name
    assert set(pindrel.__all__) <= set(dir(pindrel))


USES = '''
import pytest

import pindrel

pindrel.build("c.db", {"red": "#ff0000"})
with pindrel.Writer("c.db") as w:
    w.add(b"red", "#ff0000")
    w.add_many([(bytearray(b"green"), memoryview(b"#00ff00"))])
with pindrel.open("c.db", load=True) as db:
    value: pindrel.Value = db[b"red"]
    size: int = len(value) + value[0] + len(db) + db.verify() + db.stats()["records"]
    text: str = value.decode()
    found: list[pindrel.Value | None] = db.get_many([b"red", "green"])
    for key, data in db.records():
        copy: bytes = bytes(key) + data.tobytes()
with pindrel.open("c.db", values="bytes") as copies:
    first: bytes | None = copies.get(b"red")
    every: list[bytes] = list(copies.find(b"red"))
try:
    pindrel.open("c.db")
except pindrel.CorruptError as e:
    where: str | None = e.filename
    at: int | None = e.offset
with pindrel.open("c.set") as s:
    if isinstance(s, pindrel.Set):
        moved: bool = s.reload()
        figures: pindrel.SetStats = s.stats()
        shard: int = pindrel.shard_of(b"red", s.shard_count) + figures["shards"][0]["records"]
        name: str = s.version
'''


def test_a_type_checker_accepts_the_stubs_and_what_they_allow(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (apt-get install python3-mypy)")
    (tmp_path / "uses.py").write_text(USES + "wrong: int = db[b'red']\n")
    r = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", tmp_path / "cache", "uses.py"],
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(pindrel.__file__))},
        capture_output=True,
        text=True,
        timeout=120,
    )
    errors = [line for line in r.stdout.splitlines() if ": error: " in line]
    assert len(errors) == 1, r.stdout + r.stderr
    assert 'expression has type "Value", variable has type "int"' in errors[0]


def test_importing_pindrel_needs_no_dask():
    # pindrel.dask imports dask; the package itself must not.
    r = subprocess.run(
        [sys.executable, "-c", "import sys, pindrel; print(sorted(m for m in sys.modules "
         "if m.split('.')[0] in ('dask', 'distributed', 'pindrel')))"],
        env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(pindrel.__file__))},
        capture_output=True, text=True, timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['pindrel', 'pindrel._pindrel']"

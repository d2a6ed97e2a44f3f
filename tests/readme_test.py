#!/usr/bin/env python3
"""Runs the README's examples as a reader pastes them, so that they stay true.

In a scratch copy of the source tree (the files git tracks, and new ones it
does not ignore), from its root, every example in README.md order:

- An indented block (or a ```sh / ```console one) with "$ " prompts: each
  "$ " line is a command (a line ending in a backslash goes on), and the lines
  under it, to the next prompt, are what it prints on standard output and
  error together, exactly; a line "..." stands for any lines, and a line that
  ends in " ..." for any line that begins with what stands before. Every command
  must exit 0: one that shows a failure ends in `; echo "status $?"`. The
  commands of one block run in one shell, in order.
- A block without prompts after `<!-- run -->`: one shell script, which must
  exit 0; what it prints is not checked.
- A ```python block: a script of its own, run by this interpreter with the
  package on PYTHONPATH (--python-path); without that option the Python
  examples are skipped, saying so.
- Before any block, `<!-- not run: REASON -->` leaves it out, and
  `<!-- needs: NAME ... -->` runs it only where each NAME is found (a program
  on PATH; for a Python block, a module the interpreter imports), saying so
  when one is not.

Every block without prompts, other than fenced ones in another language
(```cpp, ```cmake, ```text), must carry one of these marks: a new one fails
the test until it says whether it runs.

The copy's build tree is configured without the test suite before the
README's first command runs in it (the examples never need the tests, which
the README's second command builds), so that its install example does not
build them. HOME is the scratch directory, for the examples' ~/opt/pindrel,
and LC_ALL=C, for the system's messages in English.

    tests/readme_test.py --source . --work /tmp/readme [--python-path build/python] [--keep]
"""

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys
import textwrap

SHELL_FENCES = {"sh", "bash", "shell", "console"}
MARK = re.compile(r"^<!--\s*(run|not run:\s*(?P<reason>.+?)|needs:\s*(?P<needs>.+?))\s*-->$")
TIMEOUT = 900  # seconds for one block: the first command builds the tools


class Block:
    def __init__(self, line, kind, lines, mark):
        self.line = line  # the README's line number of the block's first line
        self.kind = kind  # "shell", "python" or "other"
        self.lines = lines
        self.mark = mark  # ("run" | "not run" | "needs", detail) or None

    def where(self):
        return f"README.md:{self.line}"


def parse(text):
    """The README's code blocks, each with the mark on the line before it."""
    lines = text.split("\n")
    blocks, i, prose_before = [], 0, ""
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^```(\w*)\s*$", line)
        if fence:
            end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
            lang = fence.group(1)
            kind = "shell" if lang in SHELL_FENCES else "python" if lang == "python" else "other"
            blocks.append(Block(i + 2, kind, lines[i + 1 : end], mark_of(prose_before)))
            prose_before, i = "", end + 1
            continue
        if line.startswith("    ") and (i == 0 or lines[i - 1].strip() == ""):
            end = i
            while end < len(lines) and (
                lines[end].startswith("    ")
                or (lines[end].strip() == "" and end + 1 < len(lines)
                    and lines[end + 1].startswith("    "))
            ):
                end += 1
            body = [ln[4:] for ln in lines[i:end]]
            blocks.append(Block(i + 1, "shell", body, mark_of(prose_before)))
            prose_before, i = "", end
            continue
        if line.strip():
            prose_before = line.strip()
        i += 1
    return blocks


def mark_of(line):
    m = MARK.match(line)
    if not m:
        return None
    if m.group("reason"):
        return ("not run", m.group("reason"))
    if m.group("needs"):
        return ("needs", m.group("needs").split())
    return ("run", None)


def commands_of(block):
    """[(command, expected output lines, README line)] of a block with prompts."""
    commands, i = [], 0
    while i < len(block.lines):
        line = block.lines[i]
        if not line.startswith("$ "):
            if not commands:
                raise SystemExit(f"{block.where()}: output before the first prompt: {line!r}")
            commands[-1][1].append(line)
            i += 1
            continue
        at, command = block.line + i, line[2:]
        while command.endswith("\\") and i + 1 < len(block.lines):
            i += 1
            command += "\n" + block.lines[i]
        commands.append((command, [], at))
        i += 1
    return commands


def matches(expected, actual):
    """Whether the lines match, "..." standing for any lines and a last " ..."
    for the rest of one line."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and line_matches(expected[0], actual[0]) and matches(expected[1:], actual[1:])


def line_matches(expected, actual):
    if expected.endswith(" ..."):
        return actual.startswith(expected[:-3])
    return expected == actual


def lines_of(output):
    lines = output.decode(errors="backslashreplace").split("\n")
    while lines and lines[-1] == "":
        lines.pop()
    return lines


class Runner:
    def __init__(self, work, python_path):
        self.work = work
        self.python_path = python_path
        self.env = {**os.environ, "HOME": work, "LC_ALL": "C"}
        self.env.pop("PYTHONPATH", None)
        self.failures = []
        self.notes = []
        self.count = 0

    def fail(self, block, what):
        self.failures.append(f"{block.where()}: {what}")

    def run(self, block):
        if block.kind == "other":
            return
        mark = block.mark
        if mark and mark[0] == "not run":
            self.notes.append(f"not run: {block.where()}: {mark[1]}")
            return
        if block.kind == "python" and self.python_path is None:
            self.notes.append(f"not run: {block.where()}: a Python example (no --python-path)")
            return
        if mark and mark[0] == "needs":
            missing = [n for n in mark[1] if not self.has(block, n)]
            if missing:
                self.notes.append(f"not run: {block.where()}: needs {' '.join(missing)}")
                return
        prompts = any(line.startswith("$ ") for line in block.lines)
        if block.kind == "python":
            self.run_python(block)
        elif prompts:
            self.run_prompts(block)
        elif mark:
            self.run_script(block)
        else:
            self.fail(block, "a block without \"$ \" prompts needs <!-- run -->, "
                      "<!-- needs: ... --> or <!-- not run: reason --> on the line before it")

    def has(self, block, name):
        if block.kind == "python":
            code = f"import importlib.util as u, sys; sys.exit(u.find_spec({name!r}) is None)"
            return self.execute(block, [sys.executable, "-c", code]).returncode == 0
        return shutil.which(name) is not None

    def execute(self, block, argv):
        env = self.env
        if block.kind == "python":
            env = {**env, "PYTHONPATH": self.python_path}
        try:
            return subprocess.run(argv, cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired as e:
            return subprocess.CompletedProcess(argv, f"timed out after {TIMEOUT} s",
                                               e.stdout or b"", e.stderr or b"")

    def run_python(self, block):
        self.count += 1
        script = os.path.join(self.work, f"readme-{block.line}.py")
        with open(script, "w") as f:
            f.write("\n".join(block.lines) + "\n")
        r = self.execute(block, [sys.executable, script])
        if r.returncode != 0:
            self.fail(block, f"the Python example exits {r.returncode}:\n"
                      + textwrap.indent((r.stdout + r.stderr).decode(errors="replace"), "  "))

    def run_script(self, block):
        self.count += 1
        r = self.execute(block, ["bash", "-e", "-c", "\n".join(block.lines)])
        if r.returncode != 0:
            self.fail(block, f"the block exits {r.returncode}:\n"
                      + textwrap.indent((r.stdout + r.stderr).decode(errors="replace"), "  "))

    def run_prompts(self, block):
        commands = commands_of(block)
        self.count += len(commands)
        out = os.path.join(self.work, ".readme-out")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        # One shell for the block; each command's output and status apart.
        script = []
        for n, (command, _, _) in enumerate(commands):
            script.append(f"{{ {command}\n}} </dev/null >{out}/{n} 2>&1\n"
                          f"echo $? >{out}/{n}.status\n"
                          f"[ \"$(cat {out}/{n}.status)\" = 0 ] || exit 0\n")
        r = self.execute(block, ["bash", "-c", "".join(script)])
        if r.returncode != 0:
            self.fail(block, f"the shell exits {r.returncode}: {r.stderr.decode(errors='replace')}")
            return
        for n, (command, expected, at) in enumerate(commands):
            if not os.path.exists(f"{out}/{n}.status"):
                return  # after a command that failed, reported below
            with open(f"{out}/{n}", "rb") as f:
                actual = lines_of(f.read())
            with open(f"{out}/{n}.status") as f:
                status = int(f.read())
            if not matches(expected, actual):
                diff = "\n".join(difflib.unified_diff(expected, actual, "README", "printed",
                                                      lineterm=""))
                self.failures.append(f"README.md:{at}: $ {command}\n  prints other lines than "
                                     f"the README shows:\n{textwrap.indent(diff, '  ')}")
            if status != 0:
                self.failures.append(f"README.md:{at}: $ {command}\n  exits {status}:\n"
                                     + textwrap.indent("\n".join(actual), "  "))
                return


def copy_tree(source, work):
    """The files of the source tree that git tracks or would track."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if listed.returncode == 0:
        for name in listed.stdout.decode().split("\0"):
            path = os.path.join(source, name)
            if name and os.path.isfile(path):  # not a deleted file
                os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
                shutil.copy2(path, os.path.join(work, name), follow_symlinks=False)
    else:  # not a git checkout: everything but the build trees at its top

        def build_trees(directory, names):
            if os.path.abspath(directory) != source:
                return []
            return [n for n in names if n == ".git" or (
                n.startswith("build") and os.path.isdir(os.path.join(directory, n)))]

        shutil.copytree(source, work, symlinks=True, dirs_exist_ok=True, ignore=build_trees)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True, help="the source tree, holding README.md")
    parser.add_argument("--work", required=True, help="a scratch directory, emptied first")
    parser.add_argument("--python-path", help="PYTHONPATH that imports the package pindrel")
    parser.add_argument("--keep", action="store_true", help="keep the scratch copy after a pass")
    args = parser.parse_args()
    source, work = os.path.abspath(args.source), os.path.abspath(args.work)
    python_path = os.path.abspath(args.python_path) if args.python_path else None

    with open(os.path.join(source, "README.md")) as f:
        blocks = parse(f.read())
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    copy_tree(source, work)
    configured = subprocess.run(["cmake", "-S", ".", "-B", "build", "-DPINDREL_BUILD_TESTS=OFF"],
                                cwd=work, capture_output=True)
    if configured.returncode != 0:
        sys.exit("readme_test: cmake -S . -B build -DPINDREL_BUILD_TESTS=OFF fails:\n"
                 + configured.stdout.decode() + configured.stderr.decode())

    runner = Runner(work, python_path)
    for block in blocks:
        runner.run(block)
        if runner.failures:
            break  # what comes after builds on what this block made
    for note in runner.notes:
        print(note)
    if runner.failures:
        print("\n".join(runner.failures), file=sys.stderr)
        print(f"readme_test: the README's examples fail; the scratch copy is {work}",
              file=sys.stderr)
        sys.exit(1)
    print(f"readme_test: {runner.count} commands and examples of README.md run as shown")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""The build backend of pyproject.toml: `pip install .` and `pip wheel .`.

A wheel holds what `cmake --install BUILD --component python` installs (the
package pindrel: the module _pindrel, linked with the static library, beside
the Python files, type stubs and py.typed), built by the project's own CMake
in a temporary tree, so that pip and CMake install the same files. The
version and summary are those of CMakeLists.txt's project().

The standard library alone: no CMake backend is packaged for Debian's Python,
and a backend that needs nothing installs offline, with build isolation or
without (--no-build-isolation). CMake needs g++, libxxhash-dev, python3-dev,
and pybind11's CMake package (python3-pybind11, pybind11-dev).
"""

import base64
import csv
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10: the same parser as tomli (python3-tomli)
    import tomli as tomllib

# The keys of pyproject.toml's [project] that go into the metadata; any other
# is refused rather than left out of it unsaid.
PROJECT_KEYS = {"name", "dynamic", "dependencies", "optional-dependencies"}
# Read from CMakeLists.txt's project(), where the tools, the libraries and the
# .deb take them from too.
DYNAMIC = {"version", "description"}


def fail(message):
    raise SystemExit(f"pindrel_backend: {message}")


def project_of_cmake():
    """(version, description) of CMakeLists.txt's project()."""
    with open("CMakeLists.txt") as f:
        text = f.read()
    call = re.search(r"^project\(([^)]*)\)", text, re.MULTILINE)
    version = call and re.search(r"\bVERSION\s+([0-9][0-9.]*)", call.group(1))
    description = call and re.search(r'\bDESCRIPTION\s+"([^"]*)"', call.group(1))
    if not (version and description):
        fail("CMakeLists.txt has no project(... VERSION ... DESCRIPTION \"...\")")
    return version.group(1), description.group(1)


class Project:
    """What pyproject.toml and CMakeLists.txt say of the distribution."""

    def __init__(self):
        with open("pyproject.toml", "rb") as f:
            project = tomllib.load(f).get("project", {})
        unknown = sorted(set(project) - PROJECT_KEYS)
        if unknown:
            fail(f"pyproject.toml: [project] has {', '.join(unknown)}, which this backend does "
                 f"not write; it writes {', '.join(sorted(PROJECT_KEYS))}")
        if set(project.get("dynamic", [])) != DYNAMIC:
            fail(f"pyproject.toml: [project] needs dynamic = {sorted(DYNAMIC)}, "
                 "which CMakeLists.txt's project() gives")
        self.version, description = project_of_cmake()
        # NAME-VERSION, as wheel, sdist and dist-info names spell it.
        self.base = "%s-%s" % (re.sub(r"[-_.]+", "_", project["name"]).lower(), self.version)
        lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
                 f"Version: {self.version}", f"Summary: {description}"]
        lines += [f"Requires-Dist: {r}" for r in project.get("dependencies", [])]
        for extra, requirements in project.get("optional-dependencies", {}).items():
            lines.append(f"Provides-Extra: {extra}")
            lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]
        self.metadata = "\n".join(lines) + "\n"  # METADATA of a wheel, PKG-INFO of an sdist

    def write_dist_info(self, directory):
        """Writes METADATA and WHEEL into DIRECTORY/NAME-VERSION.dist-info; returns its name."""
        dist_info = self.base + ".dist-info"
        os.makedirs(os.path.join(directory, dist_info), exist_ok=True)
        with open(os.path.join(directory, dist_info, "METADATA"), "w") as f:
            f.write(self.metadata)
        with open(os.path.join(directory, dist_info, "WHEEL"), "w") as f:
            f.write("Wheel-Version: 1.0\nGenerator: pindrel_backend\nRoot-Is-Purelib: false\n"
                    f"Tag: {wheel_tag()}\n")
        return dist_info


def wheel_tag():
    """interpreter-abi-platform of this interpreter, for which CMake builds the module."""
    implementation = {"cpython": "cp", "pypy": "pp"}.get(sys.implementation.name,
                                                         sys.implementation.name)
    interpreter = implementation + "%d%d" % sys.version_info[:2]
    soabi = sysconfig.get_config_var("SOABI") or ""
    if soabi.startswith("cpython-"):  # cpython-311-x86_64-linux-gnu: cp311
        abi = "cp" + soabi.split("-")[1]
    else:
        abi = re.sub(r"[-.]", "_", soabi) or "none"
    return f"{interpreter}-{abi}-{re.sub(r'[-.]', '_', sysconfig.get_platform())}"


def run(argv):
    print("+", " ".join(argv), flush=True)
    try:
        subprocess.run(argv, check=True)
    except FileNotFoundError:
        fail(f"{argv[0]} not found: the module is built with CMake (apt-get install cmake g++)")
    except subprocess.CalledProcessError as e:
        fail(f"{' '.join(argv)} exits {e.returncode}")


def cmake_install(build, prefix):
    """Builds the module for this interpreter in BUILD and installs the package under PREFIX."""
    run(["cmake", "-S", ".", "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DPINDREL_PYTHON=ON",
         "-DPINDREL_BUILD_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
         "-DPINDREL_PYTHON_INSTALL_DIR=."])
    # CMAKE_BUILD_PARALLEL_LEVEL, when set, says how many jobs.
    jobs = [] if "CMAKE_BUILD_PARALLEL_LEVEL" in os.environ else ["--parallel",
                                                                 str(os.cpu_count() or 1)]
    run(["cmake", "--build", build, "--target", "_pindrel", *jobs])
    run(["cmake", "--install", build, "--component", "python", "--prefix", prefix])


def record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [arcname, f"sha256={digest}", str(len(data))]


def source_files():
    """The files of the source tree: those git tracks or would track, or when
    it is no git checkout (an unpacked sdist), all but build trees at its top."""
    if shutil.which("git"):
        listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], capture_output=True)
        if listed.returncode == 0:
            return sorted(f for f in listed.stdout.decode().split("\0") if os.path.isfile(f))
    files = []
    for directory, subdirectories, names in os.walk("."):
        if directory == ".":
            subdirectories[:] = [d for d in subdirectories
                                 if d != ".git" and not d.startswith("build")]
        files += [os.path.relpath(os.path.join(directory, n)) for n in names]
    return sorted(files)


# PEP 517 hooks.


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return Project().write_dist_info(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = Project()
    wheel = f"{project.base}-{wheel_tag()}.whl"
    with tempfile.TemporaryDirectory(prefix="pindrel-wheel-") as tmp:
        root = os.path.join(tmp, "root")
        cmake_install(os.path.join(tmp, "build"), root)
        dist_info = project.write_dist_info(root)
        # The package first, and the .dist-info last, as installers expect.
        files = sorted((os.path.relpath(os.path.join(d, f), root)
                        for d, _, names in os.walk(root) for f in names),
                       key=lambda name: (name.startswith(dist_info + "/"), name))
        records = io.StringIO()
        writer = csv.writer(records, lineterminator="\n")
        built = os.path.join(tmp, wheel)
        with zipfile.ZipFile(built, "w", zipfile.ZIP_DEFLATED) as z:
            for arcname in files:
                path = os.path.join(root, arcname)
                with open(path, "rb") as f:
                    data = f.read()
                z.writestr(zipfile.ZipInfo.from_file(path, arcname, strict_timestamps=False),
                           data, zipfile.ZIP_DEFLATED)
                writer.writerow(record_line(arcname, data))
            writer.writerow([f"{dist_info}/RECORD", "", ""])
            record = zipfile.ZipInfo(f"{dist_info}/RECORD", time.localtime()[:6])
            record.external_attr = (stat.S_IFREG | 0o644) << 16
            z.writestr(record, records.getvalue(), zipfile.ZIP_DEFLATED)
        shutil.move(built, os.path.join(wheel_directory, wheel))
    return wheel


def build_sdist(sdist_directory, config_settings=None):
    """The source tree with PKG-INFO, as NAME-VERSION.tar.gz."""
    project = Project()
    sdist = project.base + ".tar.gz"
    with tempfile.TemporaryDirectory(prefix="pindrel-sdist-") as tmp:
        built = os.path.join(tmp, sdist)
        with tarfile.open(built, "w:gz", format=tarfile.PAX_FORMAT) as tar:
            for f in source_files():
                if f != "PKG-INFO":
                    tar.add(f, arcname=f"{project.base}/{f}", recursive=False)
            info = tarfile.TarInfo(f"{project.base}/PKG-INFO")
            data = project.metadata.encode()
            info.size, info.mode = len(data), 0o644
            tar.addfile(info, io.BytesIO(data))
        shutil.move(built, os.path.join(sdist_directory, sdist))
    return sdist

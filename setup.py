"""Builds the package's compiled module with the project's CMake build (the target
ipbounds_python) and puts it where setuptools installs the package. The version is the one in
the top CMakeLists.txt. Extra CMake arguments may be given in the environment as CMAKE_ARGS."""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(ipbounds\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        sys.exit("setup.py: no project(ipbounds VERSION ...) in CMakeLists.txt")
    return match.group(1)


class CMakeExtension(Extension):
    """A module that the CMake build makes; setuptools compiles nothing itself."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if shutil.which("cmake") is None:
            sys.exit("setup.py: building ipbounds needs CMake 3.25 or later (Debian: cmake)")
        build = Path(self.build_temp).resolve() / "cmake"
        destination = Path(self.get_ext_fullpath(ext.name)).resolve()
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DIPB_BUILD_TESTS=OFF",
            "-DIPB_BUILD_PYTHON=ON",
            "-DBUILD_SHARED_LIBS=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
            *shlex.split(os.environ.get("CMAKE_ARGS", "")),
        ]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 8))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", ext.target, "-j", jobs],
                       check=True)
        built = build / "python" / "ipbounds" / destination.name
        if not built.is_file():
            sys.exit(f"setup.py: the CMake build did not make {built}")
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, destination)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("ipbounds._core", target="ipbounds_python")],
    cmdclass={"build_ext": CMakeBuild},
)

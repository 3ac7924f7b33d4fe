"""Builds the extension against libsgiimage and carries the library, the SGI
module and libU.so inside the package, beside the extension, which finds
them there ($ORIGIN) with no search path set.

Where the library comes from (SGIIMAGE_LIBRARY chooses; unset: the first
that fits):

- ``pkg-config``: an installed prefix, found through ``sgiimage.pc`` (set
  PKG_CONFIG_PATH to PREFIX/lib/pkgconfig when the prefix is not a system
  one). In a checkout it is used only when it is of the checkout's version.
- ``cmake``: in a checkout, the module, U and the library built from the
  checkout's own CMake files (python/../CMakeLists.txt) inside the package's
  build folder.

The package's version is the project's, set once in the top CMakeLists.txt:
read from there in a checkout, else from the installed library's
``sgiimage.pc``, which the same CMake files wrote.
"""
import glob
import os
import re
import shutil
import subprocess
from pathlib import Path
from typing import Dict, Optional

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
TOP = HERE.parent / "CMakeLists.txt"
CARRIED = ["libsgiimage.so.1", "libSGI.so", "libU.so"]


def checkout_version() -> Optional[str]:
    if not TOP.is_file():
        return None
    found = re.search(r"project\s*\(\s*SgiModule\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)",
                      TOP.read_text(encoding="utf-8"))
    if found is None:
        raise SystemExit(f"sgiimage: {TOP} sets no project version")
    return found.group(1)


def pkg_config(*args: str, env: Optional[Dict[str, str]] = None) -> Optional[str]:
    try:
        return subprocess.check_output(["pkg-config", *args, "sgiimage"], text=True, env=env,
                                       stderr=subprocess.DEVNULL).strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def choose_route(version: Optional[str]) -> str:
    asked = os.environ.get("SGIIMAGE_LIBRARY", "")
    if asked not in ("", "pkg-config", "cmake"):
        raise SystemExit(f"sgiimage: SGIIMAGE_LIBRARY is pkg-config or cmake, not {asked!r}")
    if asked == "cmake" and version is None:
        raise SystemExit(f"sgiimage: SGIIMAGE_LIBRARY=cmake needs the checkout's {TOP}")
    if asked:
        return asked
    installed = pkg_config("--modversion")
    if installed is not None and (version is None or installed == version):
        return "pkg-config"
    if version is not None:
        return "cmake"
    raise SystemExit(
        "sgiimage: pkg-config cannot find sgiimage.pc and there is no checkout to build "
        "the library from; install the C library (cmake --install BUILD --prefix PREFIX) "
        "and set PKG_CONFIG_PATH=PREFIX/lib/pkgconfig")


VERSION = checkout_version()
ROUTE = choose_route(VERSION)
if VERSION is None:
    VERSION = pkg_config("--modversion")


def build_from_checkout(work: Path) -> Dict[str, str]:
    """Builds and installs the checkout's module, U and library into a
    prefix inside work; answers the environment that makes pkg-config find
    it."""
    build, prefix = work / "cmake-build", work / "cmake-prefix"
    configure = ["cmake", "-S", str(TOP.parent), "-B", str(build),
                 "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_INSTALL_PREFIX={prefix}",
                 "-DSGI_TESTS=OFF", "-DSGI_BENCH=OFF", "-DSGI_TOOLS=OFF", "-DSGI_FUZZ=OFF",
                 "-DSGI_WERROR=OFF"]
    if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(6, os.cpu_count() or 1))
    try:
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--parallel", jobs], check=True)
        subprocess.run(["cmake", "--install", str(build)], check=True, stdout=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError) as error:
        raise SystemExit(f"sgiimage: building the library from {TOP.parent} failed: {error}")
    found = glob.glob(str(prefix / "**" / "pkgconfig" / "sgiimage.pc"), recursive=True)
    if not found:
        raise SystemExit(f"sgiimage: the build installed no sgiimage.pc under {prefix}")
    env = dict(os.environ)
    env["PKG_CONFIG_PATH"] = str(Path(found[0]).parent)
    return env


class BuildCarryingLibraries(build_ext):
    def run(self) -> None:
        env = None
        if ROUTE == "cmake":
            env = build_from_checkout(Path(self.build_temp).resolve())
        folders = {}
        for variable in ("libdir", "includedir", "moduledir"):
            value = pkg_config(f"--variable={variable}", env=env)
            if not value:
                raise SystemExit(f"sgiimage: sgiimage.pc gives no {variable}")
            folders[variable] = Path(value)
        installed = pkg_config("--modversion", env=env)
        if installed != VERSION:
            raise SystemExit(f"sgiimage: the library found is version {installed}, "
                             f"this package {VERSION}")
        for extension in self.extensions:
            extension.include_dirs.append(str(folders["includedir"]))
            extension.library_dirs.append(str(folders["libdir"]))
        super().run()
        carried = [folders["libdir"] / CARRIED[0], folders["moduledir"] / CARRIED[1],
                   folders["moduledir"] / CARRIED[2]]
        for extension in self.extensions:
            folder = Path(self.get_ext_fullpath(extension.name)).parent
            for library in carried:
                if not library.exists():
                    raise SystemExit(f"sgiimage: {library} is missing from the library's prefix")
                shutil.copy2(os.path.realpath(library), folder / library.name)


setup(
    version=VERSION,
    package_dir={"": "src"},
    packages=["sgiimage"],
    package_data={"sgiimage": ["py.typed", "*.pyi"]},
    ext_modules=[
        Pybind11Extension(
            "sgiimage._native",
            ["src/_native.cpp"],
            libraries=["sgiimage"],
            extra_link_args=["-Wl,-rpath,$ORIGIN"],
            define_macros=[("SGIIMAGE_PACKAGE_VERSION", f'"{VERSION}"')],
            cxx_std=17,
        )
    ],
    cmdclass={"build_ext": BuildCarryingLibraries},
    zip_safe=False,
)

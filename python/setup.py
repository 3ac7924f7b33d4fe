"""Builds the extension against an installed libsgiimage and carries the
library, the SGI module and libU.so inside the package, beside the
extension, which finds them there ($ORIGIN) with no search path set.

The installed prefix is found through pkg-config (``sgiimage.pc``): set
PKG_CONFIG_PATH to PREFIX/lib/pkgconfig when the prefix is not a system one.
"""
import os
import shutil
import subprocess
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup
from setuptools.command.build_ext import build_ext


def pkg_config(*args: str) -> str:
    try:
        return subprocess.check_output(["pkg-config", *args, "sgiimage"], text=True).strip()
    except (OSError, subprocess.CalledProcessError) as error:
        raise SystemExit(
            "sgiimage: pkg-config cannot find sgiimage.pc; install the C library "
            "(cmake --install BUILD --prefix PREFIX) and set "
            "PKG_CONFIG_PATH=PREFIX/lib/pkgconfig") from error


LIBDIR = Path(pkg_config("--variable=libdir"))
INCLUDEDIR = Path(pkg_config("--variable=includedir"))
MODULEDIR = Path(pkg_config("--variable=moduledir"))
CARRIED = [LIBDIR / "libsgiimage.so.1", MODULEDIR / "libSGI.so", MODULEDIR / "libU.so"]


class BuildCarryingLibraries(build_ext):
    def run(self) -> None:
        super().run()
        for extension in self.extensions:
            folder = Path(self.get_ext_fullpath(extension.name)).parent
            for library in CARRIED:
                if not library.exists():
                    raise SystemExit(f"sgiimage: {library} is missing from the installed prefix")
                shutil.copy2(os.path.realpath(library), folder / library.name)


setup(
    package_dir={"": "src"},
    packages=["sgiimage"],
    package_data={"sgiimage": ["py.typed", "*.pyi"]},
    ext_modules=[
        Pybind11Extension(
            "sgiimage._native",
            ["src/_native.cpp"],
            include_dirs=[str(INCLUDEDIR)],
            library_dirs=[str(LIBDIR)],
            libraries=["sgiimage"],
            extra_link_args=["-Wl,-rpath,$ORIGIN"],
            cxx_std=17,
        )
    ],
    cmdclass={"build_ext": BuildCarryingLibraries},
    zip_safe=False,
)

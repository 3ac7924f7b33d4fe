"""One version: the number the top CMakeLists.txt sets is the installed
package's, its __version__ and the carried library's sgi_version()."""
import importlib.metadata
import re
from pathlib import Path

import sgiimage
from sgiimage import _native

TOP = Path(__file__).resolve().parents[2] / "CMakeLists.txt"


def test_the_package_library_and_cmake_file_give_one_version():
    found = re.search(r"project\s*\(\s*SgiModule\s+VERSION\s+([0-9.]+)", TOP.read_text())
    assert found is not None, f"{TOP} sets no version"
    versions = {
        "CMakeLists.txt": found.group(1),
        "package metadata": importlib.metadata.version("sgiimage"),
        "__version__": sgiimage.__version__,
        "sgi_version()": _native.version(),
    }
    assert len(set(versions.values())) == 1, versions

"""The README's Python example runs as it stands there."""
import os
import runpy
from pathlib import Path

import numpy

import sgiimage
from conftest import make_image

ROOT = Path(__file__).resolve().parents[2]


def readme_example(heading):
    helpers = runpy.run_path(str(ROOT / "scripts" / "readme-example.py"))
    return helpers["example"](heading, ROOT / "README.md")


def test_readme_python_example_runs(tmp_path):
    code = readme_example("Python")
    assert len(code.strip().splitlines()) == 5
    sgiimage.write(tmp_path / "photo.sgi", make_image(40, 60, 3, numpy.uint8, seed=3))
    here = os.getcwd()
    os.chdir(tmp_path)
    try:
        exec(compile(code, "README.md", "exec"), {})
    finally:
        os.chdir(here)
    assert sgiimage.is_sgi(tmp_path / "copy.sgi")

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


def test_readme_python_install_lines_use_debians_python():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index("### Python\n"):]
    section = section[:section.index("\n## ")]
    venv_lines = [line.strip() for line in section.splitlines() if "-m venv" in line]
    assert venv_lines and all(line.startswith("/usr/bin/python3 -m venv --system-site-packages ")
                              for line in venv_lines), venv_lines
    assert "pip install ./python --no-build-isolation" in section


def test_readme_frame_sequence_example_runs_on_a_cluster(tmp_path, monkeypatch):
    import pytest
    pytest.importorskip("distributed", reason="python3-distributed is not installed "
                        "(scripts/install-deps.sh installs it)")
    from PIL import Image

    code = readme_example("Frame sequences and Dask")
    frames = [make_image(30, 50, 3, numpy.uint8, seed=index) for index in range(4)]
    for index, frame in enumerate(frames, 1):
        sgiimage.write(tmp_path / f"shot.{index:04d}.sgi", frame)
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {"__name__": "__main__"})
    mean = numpy.stack(frames).mean(axis=0).round().astype(numpy.uint8)
    assert numpy.array_equal(sgiimage.read("mean.sgi"), mean)
    for index, frame in enumerate(frames, 1):
        assert numpy.array_equal(sgiimage.read(f"flipped.{index:04d}.sgi"), frame[::-1])
        assert numpy.array_equal(numpy.asarray(Image.open(f"frame.{index:04d}.png")), frame)

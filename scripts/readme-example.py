#!/usr/bin/env python3
"""Prints the first fenced code block under a heading of README.md.

    readme-example.py HEADING [README]

HEADING is the heading's text ("C", "CMake", "pkg-config", "Python"), matched
against the level-3 headings of the embedding section. Exits 1 when the
heading or its block is missing, so a test that runs the README's examples
fails when the README stops holding them.
"""
import pathlib
import sys


def example(heading: str, readme: pathlib.Path) -> str:
    lines = readme.read_text(encoding="utf-8").splitlines()
    try:
        start = lines.index("### " + heading)
    except ValueError:
        raise SystemExit(f"{readme}: no heading '### {heading}'")
    block = None
    for line in lines[start + 1:]:
        if block is None:
            if line.startswith("#"):
                break
            if line.startswith("```"):
                block = []
        elif line.startswith("```"):
            return "\n".join(block) + "\n"
        else:
            block.append(line)
    raise SystemExit(f"{readme}: no code block under '### {heading}'")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    root = pathlib.Path(__file__).resolve().parent.parent
    path = pathlib.Path(sys.argv[2]) if len(sys.argv) == 3 else root / "README.md"
    sys.stdout.write(example(sys.argv[1], path))

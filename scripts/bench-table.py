#!/usr/bin/env python3
"""Turns one sgi_bench run's JSON output into markdown tables of ratios.

    build/release/bin/sgi_bench --benchmark_format=json \\
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true > out.json
    python3 scripts/bench-table.py out.json

Each row's figure is its median when the run has repetitions, else the mean of
its runs. Rates are pixel bytes per second in GB/s (10^9 bytes). A comparison
cell reads "its GB/s (module / it)": the rival's or baseline's rate and the
module's rate divided by it, so above 1 means the module is faster.

Names follow bench/Bench.h:
    read/<image>/<storage>/<who>, write/<image>/<storage>/<who>,
    mem/<image>/<who>, kernel/<name>/<image>[/<variant>]
Standard library only.
"""

import json
import sys
from collections import OrderedDict

MODULE = "sgi"
# Comparators in the order they appear; anything else follows alphabetically.
PREFERRED = ["memcpy", "memset", "read()", "read+memcpy", "write()", "oiio", "pillow"]


def base_name(name):
    for suffix in ("/real_time", "/process_time"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def load(path):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    # Console text may precede the JSON when stdout and stderr were mixed.
    start = text.find("{")
    if start < 0:
        raise SystemExit(f"{path}: no JSON object")
    return json.loads(text[start:])


def figures(data):
    """name -> (bytes per second or None, error message or None, label)"""
    medians, runs, errors, labels = {}, {}, {}, {}
    for entry in data.get("benchmarks", []):
        name = base_name(entry.get("run_name") or entry.get("name", ""))
        if entry.get("label"):
            labels[name] = entry["label"]
        if entry.get("error_occurred"):
            errors[name] = entry.get("error_message", "error")
            continue
        rate = entry.get("bytes_per_second")
        if rate is None:
            continue
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                medians[name] = rate
        else:
            runs.setdefault(name, []).append(rate)
    names = OrderedDict()
    for entry in data.get("benchmarks", []):
        names[base_name(entry.get("run_name") or entry.get("name", ""))] = None
    result = OrderedDict()
    for name in names:
        if name in medians:
            result[name] = (medians[name], None, labels.get(name, ""))
        elif name in runs:
            values = runs[name]
            result[name] = (sum(values) / len(values), None, labels.get(name, ""))
        else:
            result[name] = (None, errors.get(name, "no rate"), labels.get(name, ""))
    return result


def gbps(rate):
    return f"{rate / 1e9:.2f}"


def comparison(module, other):
    if other is None or other[0] is None:
        return "skipped" if other is not None else ""
    if module is None or module[0] is None:
        return gbps(other[0])
    return f"{gbps(other[0])} ({module[0] / other[0]:.2f}x)"


def order(whos):
    known = [w for w in PREFERRED if w in whos]
    return known + sorted(w for w in whos if w not in PREFERRED)


def file_table(out, op, rows, memory):
    groups = OrderedDict()
    whos = set()
    for name, value in rows.items():
        parts = name.split("/")
        if len(parts) != 4 or parts[0] != op:
            continue
        _, image, storage, who = parts
        groups.setdefault((image, storage), {})[who] = value
        if who != MODULE:
            whos.add(who)
    if not groups:
        return
    columns = ["memcpy"] + order(whos)
    out.append(f"### {op}")
    out.append("")
    header = ["image", "storage", "module GB/s"] + [f"vs {c}" for c in columns]
    out.append("| " + " | ".join(header) + " |")
    out.append("|" + "---|" * len(header))
    for (image, storage), cells in groups.items():
        module = cells.get(MODULE)
        line = [image, storage]
        if module is None:
            line.append("")
        elif module[0] is None:
            line.append("skipped")
        else:
            line.append(gbps(module[0]))
        for column in columns:
            other = memory.get((image, column)) if column == "memcpy" else cells.get(column)
            line.append(comparison(module, other))
        out.append("| " + " | ".join(line) + " |")
    out.append("")


def kernel_table(out, rows, memory):
    lines = []
    for name, value in rows.items():
        parts = name.split("/")
        if len(parts) < 3 or parts[0] != "kernel":
            continue
        kernel, image = parts[1], parts[2]
        variant = "/".join(parts[3:])
        rate = "skipped" if value[0] is None else gbps(value[0])
        memcpy = memory.get((image, "memcpy"))
        ratio = ""
        if value[0] is not None and memcpy is not None and memcpy[0]:
            ratio = f"{value[0] / memcpy[0]:.2f}x"
        lines.append(f"| {kernel} | {image} | {variant} | {rate} | {ratio} |")
    if not lines:
        return
    out.append("### kernels")
    out.append("")
    out.append("| kernel | image | variant | GB/s | ÷ memcpy |")
    out.append("|---|---|---|---|---|")
    out.extend(lines)
    out.append("")


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        print("usage: bench-table.py RUN.json", file=sys.stderr)
        return 2
    data = load(argv[1])
    rows = figures(data)
    memory = {}
    for name, value in rows.items():
        parts = name.split("/")
        if len(parts) == 3 and parts[0] == "mem":
            memory[(parts[1], parts[2])] = value

    context = data.get("context", {})
    out = []
    facts = [f"image size {context.get('image size', '?')}", f"heap {context.get('heap', '?')}"]
    if "num_cpus" in context:
        facts.append(f"{context['num_cpus']} CPUs")
    if context.get("date"):
        facts.append(context["date"])
    repetitions = {e.get("repetitions") for e in data.get("benchmarks", []) if e.get("repetitions")}
    if repetitions:
        facts.append("medians of " + "/".join(str(r) for r in sorted(repetitions)) + " repetitions")
    out.append("Pixel bytes per second, GB/s = 10^9 B/s; cells: its GB/s (module / it). "
               + "; ".join(facts) + ".")
    out.append("")
    file_table(out, "read", rows, memory)
    file_table(out, "write", rows, memory)
    kernel_table(out, rows, memory)

    skipped = [(n, v[1]) for n, v in rows.items() if v[0] is None]
    if skipped:
        out.append("Skipped rows:")
        out.append("")
        for name, why in skipped:
            out.append(f"- `{name}`: {why}")
        out.append("")
    sys.stdout.write("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

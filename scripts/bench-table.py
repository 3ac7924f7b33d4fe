#!/usr/bin/env python3
"""Turns one sgi_bench run's JSON output into markdown tables of ratios.

    build/release/bin/sgi_bench --benchmark_format=json \\
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true > out.json
    python3 scripts/bench-table.py out.json

A "threads" table follows the read and write tables: each whole read and
write at 1, 2, 4, 8 and all threads (rows sgi-t<N>), through the host that
keeps its blocks and through the one that gets fresh blocks every time (rows
sgi-t<N>-fresh), their speed-up over one thread, the all-threads row against
the fastest rival, memcpy and the row's target baseline (reads: memcpy on all
threads into a new mapping, memcpy-tall-fresh; writes: write() of the same
file), and the all-threads row's page faults per MiB of pixels. The same
figures are drawn as a chart (GB/s against threads, one line per image,
storage and host, kept solid and fresh dashed, the rivals and baselines as
marks) with Debian's matplotlib, saved as a PNG beside the JSON file (out.json
gives out-threads.png); without matplotlib the chart is left out and the
table says so.

Each row's figure is its median when the run has repetitions, else the mean of
its runs. Rates are pixel bytes per second in GB/s (10^9 bytes). A comparison
cell reads "its GB/s (module / it)": the rival's or baseline's rate and the
module's rate divided by it, so above 1 means the module is faster.

Several JSON files are read as one run (scripts/bench-matrix.sh writes one
a side). A run with the thread matrix (sgi_bench --matrix) gets a "matrix" table:
for every case (operation, side, image, storage, host) one thread's GB/s and
each other count's median as a ratio of it, cells below 0.95 in bold with a
"<" beside them, then the list of those cells and a --benchmark_filter that
runs just their cases again. Given such repeat runs (--repeat=RUN.json, or
several files of one run joined by commas, as often as wanted), each flagged cell shows its ratio in every repeat and is
called "holds" when it stays below 0.95 in all of them, "noise" otherwise.

    python3 scripts/bench-table.py matrix.json --repeat=again.json

Names follow bench/Bench.h:
    read/<image>/<storage>/<who>, write/<image>/<storage>/<who>,
    mem/<image>/<who>, kernel/<name>/<image>[/<variant>],
    matrix/<op>/<side>/<image>/<storage>/<who>
Standard library only, and matplotlib for the chart.
"""

import json
import os
import sys
from collections import OrderedDict

MODULE = "sgi"
# Thread rows: sgi-t1, sgi-t2, ..., sgi-tall; the fresh host's end in -fresh.
THREADS = "sgi-t"
FRESH = "-fresh"
# What the all-threads row of each operation is held against.
TARGETS = {"read": "memcpy-tall-fresh", "write": "write()"}
FAULTS = "faults/MiB"
# The matrix rows' count of the threads the module ran beyond the caller's.
WORKERS = "workers"
# The matrix rows' one-thread time over theirs, timed in turns.
PAIRED = "vs-t1"
RIVALS = ["oiio", "pillow"]
# Comparators in the order they appear; anything else follows alphabetically.
PREFERRED = ["memcpy", "memset", "read()", "read+memcpy", "write()", "oiio", "pillow"]


def base_name(name):
    for suffix in ("/real_time", "/manual_time", "/process_time"):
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
    """name -> (bytes per second or None, error message or None, label,
    page faults per MiB or None, the matrix's workers or None, the matrix's
    speed over one thread in turns or None)"""
    medians, runs, errors, labels, faults, workers, paired = {}, {}, {}, {}, {}, {}, {}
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
        aggregate = entry.get("run_type") == "aggregate"
        if FAULTS in entry and (not aggregate or entry.get("aggregate_name") == "median"):
            faults[name] = entry[FAULTS]
        if WORKERS in entry and (not aggregate or entry.get("aggregate_name") == "median"):
            workers[name] = entry[WORKERS]
        if PAIRED in entry and (not aggregate or entry.get("aggregate_name") == "median"):
            paired.setdefault(name, []).append(entry[PAIRED])
        if aggregate:
            if entry.get("aggregate_name") == "median":
                medians[name] = rate
        else:
            runs.setdefault(name, []).append(rate)
    names = OrderedDict()
    for entry in data.get("benchmarks", []):
        names[base_name(entry.get("run_name") or entry.get("name", ""))] = None
    result = OrderedDict()
    for name in names:
        # A run without repetitions has one paired figure a row; with them,
        # the median's.
        turns = paired[name][-1] if name in paired else None
        if name in errors:
            result[name] = (None, errors[name], labels.get(name, ""), None, None, None)
        elif name in medians:
            result[name] = (medians[name], None, labels.get(name, ""), faults.get(name),
                            workers.get(name), turns)
        elif name in runs:
            values = runs[name]
            result[name] = (sum(values) / len(values), None, labels.get(name, ""),
                            faults.get(name), workers.get(name), turns)
        else:
            result[name] = (None, "no rate", labels.get(name, ""), None, None, None)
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
        if who != MODULE and not who.startswith(THREADS):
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
        if MODULE not in cells:
            continue  # the thread rows' own images: in the threads table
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


def thread_rows(rows):
    """(op, image, storage, host) -> {"counts": {label: value}, "others": {who: value}}

    host is "kept" or "fresh"; others holds the group's non-thread rows."""
    groups = OrderedDict()
    others = {}
    for name, value in rows.items():
        parts = name.split("/")
        if len(parts) != 4 or parts[0] not in ("read", "write"):
            continue
        op, image, storage, who = parts
        others.setdefault((op, image, storage), {})[who] = value
        if who.startswith(THREADS):
            label = who[len(THREADS):]
            host = "kept"
            if label.endswith(FRESH):
                label, host = label[: -len(FRESH)], "fresh"
            group = groups.setdefault((op, image, storage, host), {"counts": OrderedDict()})
            group["counts"][label] = value
    for key, group in groups.items():
        group["others"] = others.get(key[:3], {})
    return groups


def count_order(labels):
    numbers = sorted(int(c) for c in labels if c.isdigit())
    return [str(n) for n in numbers] + [c for c in labels if not c.isdigit()]


def baseline(op, image, group, memory):
    """The all-threads row's target baseline of a group: (who, value) or None."""
    who = TARGETS.get(op)
    if who is None:
        return None
    value = memory.get((image, who)) if who.startswith("memcpy") else group["others"].get(who)
    return (who, value) if value is not None else None


def thread_table(out, rows, memory):
    groups = thread_rows(rows)
    if not groups:
        return
    labels = []
    for group in groups.values():
        for label in group["counts"]:
            if label not in labels:
                labels.append(label)
    labels = count_order(labels)
    out.append("### threads")
    out.append("")
    out.append("GB/s at each thread count (speed-up over 1 thread of the same host); the last "
               "columns compare the all-threads row with the fastest rival, with memcpy on one "
               "thread, and with its target baseline (reads: memcpy on all threads into a new "
               "mapping; writes: write() of the file), and give its page faults per MiB of "
               "pixels. Host: kept, blocks come back warm from the heap; fresh, new mappings "
               "every time.")
    out.append("")
    header = (["op", "image", "storage", "host"] + [f"{c} thr" for c in labels]
              + ["vs fastest rival", "vs memcpy", "vs target", "faults/MiB"])
    out.append("| " + " | ".join(header) + " |")
    out.append("|" + "---|" * len(header))
    for (op, image, storage, host), group in groups.items():
        counts = group["counts"]
        single = counts.get("1")
        line = [op, image, storage, host]
        for label in labels:
            value = counts.get(label)
            if value is None:
                line.append("")
            elif value[0] is None:
                line.append("skipped")
            elif single is not None and single[0] and label != "1":
                line.append(f"{gbps(value[0])} ({value[0] / single[0]:.2f}x)")
            else:
                line.append(gbps(value[0]))
        best = counts.get("all") or (counts[labels[-1]] if labels[-1] in counts else None)
        rivals = [(group["others"][r][0], r) for r in RIVALS
                  if r in group["others"] and group["others"][r][0]]
        if rivals and best is not None and best[0]:
            rate, who = max(rivals)
            line.append(f"{who} {gbps(rate)} ({best[0] / rate:.2f}x)")
        else:
            line.append("")
        line.append(comparison(best, memory.get((image, "memcpy"))))
        target = baseline(op, image, group, memory)
        line.append(f"{target[0]} {comparison(best, target[1])}" if target else "")
        faults = best[3] if best is not None and len(best) > 3 else None
        line.append("" if faults is None else f"{faults:.0f}")
        out.append("| " + " | ".join(line) + " |")
    out.append("")


def thread_chart(path, rows, memory, cpus):
    """Draws the thread rows into path; None, or why it was not drawn."""
    groups = thread_rows(rows)
    if not groups:
        return "no thread rows"
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:
        return f"matplotlib is not available ({error})"
    figure, axes = plt.subplots(1, 2, figsize=(14, 6.5), sharey=False)
    # Marks: at 1 thread the rivals, memcpy and write(); at all threads
    # memcpy on all threads into a new mapping.
    marks = {"oiio": ("x", 1), "pillow": ("+", 1), "memcpy": ("*", 1), "write()": ("s", 1),
             "memcpy-tall-fresh": ("D", cpus)}
    drawn_marks = set()
    for side, op in zip(axes, ("read", "write")):
        colours = {}
        for (group_op, image, storage, host), group in groups.items():
            if group_op != op:
                continue
            if (image, storage) not in colours:
                colours[(image, storage)] = f"C{len(colours) % 10}"
            colour = colours[(image, storage)]
            xs, ys = [], []
            for label in count_order(list(group["counts"])):
                value = group["counts"][label]
                if value[0] is None:
                    continue
                threads = int(label) if label.isdigit() else cpus
                xs.append(threads)
                ys.append(value[0] / 1e9)
            order_ = sorted(range(len(xs)), key=lambda i: xs[i])
            side.plot([xs[i] for i in order_], [ys[i] for i in order_],
                      "--o" if host == "fresh" else "-o", color=colour,
                      label=f"{image} {storage} {host}", markersize=4)
            if host == "fresh":
                continue  # the marks once per image and storage
            others = dict(group["others"])
            for who in ("memcpy", "memcpy-tall-fresh"):
                if (image, who) in memory:
                    others[who] = memory[(image, who)]
            for who, (mark, at) in marks.items():
                value = others.get(who)
                if value is None or value[0] is None:
                    continue
                if who == "memcpy-tall-fresh" and op != "read":
                    continue
                side.plot([at], [value[0] / 1e9], mark, color=colour, markersize=8,
                          fillstyle="none", label=None)
                drawn_marks.add(who)
        side.set_xscale("log", base=2)
        # Flat images run ten times faster than photos: a log scale keeps
        # every line readable.
        side.set_yscale("log")
        ticks = sorted({1, 2, 4, 8, cpus})
        side.set_xticks(ticks)
        side.set_xticklabels([str(t) for t in ticks])
        side.set_xlabel("threads")
        side.set_ylabel("GB/s (pixel bytes)")
        side.set_title(f"whole {op}")
        side.grid(True, alpha=0.3)
        side.legend(fontsize=6, loc="upper left", ncol=2)
    legend = ", ".join(f"{marks[w][0]} {w}" for w in marks if w in drawn_marks)
    figure.suptitle("module at each thread count, kept blocks solid, fresh blocks dashed; "
                    "marks: " + legend, fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return None


def memory_table(out, memory):
    """The mem/<image>/<who> baselines, one line per image."""
    images = OrderedDict()
    for (image, who), value in memory.items():
        images.setdefault(image, {})[who] = value
    if not images:
        return
    whos = order({w for cells in images.values() for w in cells})
    out.append("### baselines")
    out.append("")
    out.append("GB/s of each image's pixel bytes; -tall: on every usable processor; -fresh: into a "
               "new mapping every time.")
    out.append("")
    out.append("| image | " + " | ".join(whos) + " |")
    out.append("|---|" + "---|" * len(whos))
    for image, cells in images.items():
        line = [image]
        for who in whos:
            value = cells.get(who)
            line.append("" if value is None else "skipped" if value[0] is None else gbps(value[0]))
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


# A thread count below this share of one thread's speed is flagged.
MATRIX_FLOOR = 0.95


def matrix_cases(rows):
    """(op, side, image, storage, host) -> {count label: value}, in run order."""
    cases = OrderedDict()
    for name, value in rows.items():
        parts = name.split("/")
        if len(parts) != 6 or parts[0] != "matrix" or not parts[5].startswith(THREADS):
            continue
        _, op, side, image, storage, who = parts
        label = who[len(THREADS):]
        host = "kept"
        if label.endswith(FRESH):
            label, host = label[: -len(FRESH)], "fresh"
        cases.setdefault((op, side, image, storage, host), OrderedDict())[label] = value
    # Rows may come in any order (random interleaving, several runs): by
    # side, image, storage, operation and host.
    def key(case):
        op, side, image, storage, host = case
        depth, _, planes = image.lstrip("abcdefghijklmnopqrstuvwxyz").partition("-p")
        number = lambda text: int(text) if text.isdigit() else 0
        return (number(side), image.startswith("flat"), number(depth), number(planes), image,
                storage, op, host)
    return OrderedDict((k, cases[k]) for k in sorted(cases, key=key))


def matrix_ratio(counts, label):
    """The count's speed over one thread's: timed in turns with one thread
    where the row was, else the ratio of the two rows' medians."""
    single, value = counts.get("1"), counts.get(label)
    if value is None or value[0] is None:
        return None
    if len(value) > 5 and value[5] is not None:
        return value[5]
    if single is None or not single[0]:
        return None
    return value[0] / single[0]


def matrix_workers(counts, label):
    value = counts.get(label)
    if value is None or len(value) < 5 or value[4] is None:
        return None
    return int(value[4])


def matrix_table(out, rows, repeats):
    cases = matrix_cases(rows)
    if not cases:
        return
    labels = count_order(sorted({l for counts in cases.values() for l in counts if l != "1"}))
    out.append("### matrix")
    out.append("")
    out.append(f"One thread's GB/s and every other count's median as a ratio of it; below "
               f"{MATRIX_FLOOR:.2f} in bold, marked <; in brackets the workers the module ran "
               "beside the calling thread (none: the count took one thread's path, so its "
               "ratio is noise). Host: kept, blocks warm from the heap; fresh, new mappings "
               "every time.")
    out.append("")
    header = ["op", "side", "image", "storage", "host", "1 thr GB/s"] + [f"{l} thr" for l in labels]
    out.append("| " + " | ".join(header) + " |")
    out.append("|" + "---|" * len(header))
    flagged = []
    skipped = 0
    for key, counts in cases.items():
        single = counts.get("1")
        line = list(key)
        line.append("skipped" if single is None or single[0] is None else gbps(single[0]))
        for label in labels:
            ratio = matrix_ratio(counts, label)
            seen = matrix_workers(counts, label)
            workers = "" if seen is None else f" ({seen})"
            if ratio is None:
                line.append("skipped" if label in counts else "")
                skipped += label in counts
            elif ratio < MATRIX_FLOOR:
                line.append(f"**{ratio:.2f}** <{workers}")
                flagged.append((key, label, ratio, seen))
            else:
                line.append(f"{ratio:.2f}{workers}")
        out.append("| " + " | ".join(line) + " |")
    out.append("")
    total = sum(1 for counts in cases.values() for l in counts if l != "1")
    out.append(f"Flagged: {len(flagged)} of {total} cells below {MATRIX_FLOOR:.2f}x of one "
               f"thread" + (f"; {skipped} skipped" if skipped else "") + ".")
    out.append("")
    if not flagged:
        return
    alone = sum(1 for *_, seen in flagged if seen == 0)
    if alone:
        out.append(f"Of them {alone} ran on the calling thread alone (no workers), as one thread "
                   "does: noise by construction.")
        out.append("")
    for key, label, ratio, seen in flagged:
        op, side, image, storage, host = key
        cell = f"- `{op}/{side}/{image}/{storage}` {host}, {label} threads: {ratio:.2f}x"
        if seen is not None:
            cell += f", {seen} workers"
        if repeats:
            again = []
            for repeat in repeats:
                ratio_again = matrix_ratio(repeat.get(key, {}), label)
                again.append(None if ratio_again is None else ratio_again)
            seen = [r for r in again if r is not None]
            words = ", ".join("-" if r is None else f"{r:.2f}x" for r in again)
            verdict = ("not repeated" if not seen
                       else "holds" if all(r < MATRIX_FLOOR for r in seen) else "noise")
            cell += f"; repeats {words}: {verdict}"
        out.append(cell)
    out.append("")
    stems = sorted({"/".join(key[:4]) for key, *_ in flagged})
    pattern = "|".join(stems)  # names hold letters, digits, "-" and "/" only
    out.append("Again, those cases only: `--benchmark_filter='^matrix/(" + pattern + ")/sgi-t'`")
    out.append("")


def load_all(paths):
    """One run from one or more JSON files (e.g. one a matrix side): the
    first file's context, every file's rows."""
    data = load(paths[0])
    for path in paths[1:]:
        data.setdefault("benchmarks", []).extend(load(path).get("benchmarks", []))
    return data


def main(argv):
    paths = [a for a in argv[1:] if not a.startswith("--repeat=")]
    repeat_runs = [a[len("--repeat="):].split(",") for a in argv[1:] if a.startswith("--repeat=")]
    if not paths:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        print("usage: bench-table.py RUN.json [MORE.json ...] [--repeat=RUN.json[,MORE.json] ...]",
              file=sys.stderr)
        return 2
    argv = [argv[0], paths[0]]
    data = load_all(paths)
    rows = figures(data)
    repeats = [matrix_cases(figures(load_all(run))) for run in repeat_runs]
    memory = {}
    for name, value in rows.items():
        parts = name.split("/")
        if len(parts) == 3 and parts[0] == "mem":
            memory[(parts[1], parts[2])] = value

    context = data.get("context", {})
    out = []
    facts = [f"image size {context.get('image size', '?')}", f"heap {context.get('heap', '?')}"]
    if context.get("extra sizes"):
        facts.append(f"extra sizes {context['extra sizes']}")
    if context.get("matrix sizes"):
        facts.append(f"matrix sizes {context['matrix sizes']}")
    if context.get("folder"):
        facts.append(f"files in {context['folder']}")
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
    memory_table(out, memory)
    file_table(out, "read", rows, memory)
    file_table(out, "write", rows, memory)
    thread_table(out, rows, memory)
    if thread_rows(rows):
        chart = os.path.splitext(argv[1])[0] + "-threads.png"
        cpus = int(context.get("num_cpus") or 16)
        why = thread_chart(chart, rows, memory, cpus)
        out.append(f"Chart: `{chart}`." if why is None else f"Chart not drawn: {why}.")
        out.append("")
    kernel_table(out, rows, memory)
    matrix_table(out, rows, repeats)

    skipped = [(n, v[1]) for n, v in rows.items() if v[0] is None]
    if skipped:
        out.append("Skipped rows:")
        out.append("")
        for name, why in skipped:
            out.append(f"- `{name}`: {why}")
        out.append("")
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

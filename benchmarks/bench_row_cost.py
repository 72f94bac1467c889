"""The writer's CPU per small row against the floor that reads, frames and writes the same bytes.

    python benchmarks/bench_row_cost.py [--rows N] [--workers W] [--repeat R]
                                        [--baseline REV] [--baseline-path DIR]

Makes ``--rows`` (default 100,000) distinct image files of 32x32, a fifth PNG
(the small set of benchmarks/bench_reader.py), then measures CPU time (user +
system, every thread, as the kernel counts it for each process), the runs of
each round alternating, best of ``--repeat`` rounds:

- floor: benchmarks/bench_floor.cpp's "read-crc-write" level, which reads each
  file, frames it as an image record and writes it, on W threads;
- core: benchmarks/bench_core.cpp, the conversion's pipeline and codecs
  without Python, on W threads; with ``--baseline REV`` (default ``main``,
  ``none`` skips it) also the core headers of that git revision;
- engine: ``engine.convert`` with W workers (default 8), the CPU of the call
  alone; with ``--baseline-path DIR`` also the build installed in DIR
  (``pip install --no-deps --target DIR`` of another checkout).

Each is run on all the rows and on the JPEG rows and the PNG rows alone, so
that a row of each kind has its own cost. Target: the engine's CPU per row
within 2x the floor's on all the rows. Times on a shared machine are noisy;
CPU time much less so, and the ratios are of one run.
"""

import argparse
import json
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench_core  # noqa: E402  (its build of the C++ programs)
import bench_reader  # noqa: E402  (its small dataset)

TARGET = 2.0


def _cpu_of(command, env):
    """Runs a command; its JSON line and the CPU seconds of the process."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               text=True)
    out, err = process.communicate()
    if process.returncode:
        raise SystemExit(f"{command[0]} failed: {err[-2000:]}")
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)  # of every child so far
    return json.loads(out.strip().splitlines()[-1]), usage.ru_utime + usage.ru_stime


class Runner:
    def __init__(self, work):
        self.work = work
        self.spent = 0.0  # CPU of the children run so far

    def run(self, command, package=None):
        out, env = bench_core.fresh(self.work)
        if package:
            env["PYTHONPATH"] = package
        result, total = _cpu_of([*command, out], env)
        cpu, self.spent = total - self.spent, total
        return result, cpu


def _split(work, dataset_csv, suffix):
    """A CSV of the rows whose image name ends with `suffix`, made under work."""
    with open(dataset_csv) as handle:
        header, *rows = handle.read().splitlines()
    path = os.path.join(work, f"rows{suffix}.csv")
    with open(path, "w") as handle:
        handle.write("\n".join([header] + [row for row in rows if row.split(",")[0].endswith(suffix)])
                     + "\n")
    return path


def _versions():
    import importlib.metadata

    found = [f"Python {platform.python_version()}"]
    for name in ("tavro",):
        try:
            found.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            pass
    for package in ("libjpeg62-turbo", "libpng16-16", "zlib1g", "libdeflate0"):
        done = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                              capture_output=True, text=True)
        if done.returncode == 0 and done.stdout:
            found.append(f"{package} {done.stdout}")
    return ", ".join(found) + f"; {os.cpu_count()} cores"


def child(meta_json, dataset_csv, out_dir, workers):
    """engine.convert in this process: its CPU seconds, of every thread."""
    import contextlib
    import io

    import pandas as pd

    from tavro.data_feeder import engine

    pd.read_csv(io.StringIO("a\n1\n"))  # pandas' one-time loading is no part of a run
    with open(os.devnull, "w") as devnull, contextlib.redirect_stderr(devnull):
        before = resource.getrusage(resource.RUSAGE_SELF)
        meta = engine.convert(meta_json, dataset_csv, out_dir, workers=int(workers))
        after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"cpu": cpu, "rows": meta["num_training_images"] + meta["num_test_images"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--baseline", default="main")
    parser.add_argument("--baseline-path")
    parser.add_argument("--data", help="a folder to make the images in, or that holds them "
                                       "from an earlier run with the same --rows")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="bench-row-cost-")
    os.environ["TMPDIR"] = work
    try:
        print(_versions())
        core = bench_core.build(work, "bench_core.cpp", "bench_core", os.path.join(ROOT, "src"))
        floor = bench_core.build(work, "bench_floor.cpp", "bench_floor", os.path.join(ROOT, "src"))
        programs = [("floor", [floor, "read-crc-write"]), ("core", [core])]
        if args.baseline != "none":
            headers = bench_core.baseline_headers(work, args.baseline)
            if headers:
                programs.append((f"core {args.baseline}",
                                 [bench_core.build(work, "bench_core.cpp", "bench_core_baseline",
                                                   headers)]))
        engines = [("engine", None)]
        if args.baseline_path:
            engines.append(("engine baseline", os.path.abspath(args.baseline_path)))

        data = os.path.abspath(args.data) if args.data else os.path.join(work, "data")
        meta_json, dataset_csv = os.path.join(data, "meta.json"), os.path.join(data, "dataset.csv")
        if not os.path.exists(meta_json):
            os.makedirs(data, exist_ok=True)
            meta_json, dataset_csv = bench_reader._write_dataset(data, args.rows, 32, 5)
        kinds = {"all": dataset_csv, "jpeg": _split(work, dataset_csv, ".jpg"),
                 "png": _split(work, dataset_csv, ".png")}
        lists, counts = {}, {}
        for kind, csv in kinds.items():
            lists[kind] = bench_core.image_list(work, kind, meta_json, csv)
            with open(lists[kind]) as handle:
                counts[kind] = sum(1 for _ in handle)
        print(f"{counts['all']} rows of 32x32 images ({counts['png']} PNG), "
              f"{args.workers} threads or workers; CPU µs per row, best of {args.repeat}")

        runner = Runner(work)
        for kind in kinds:  # the files into the page cache
            runner.run([floor, "read-crc-write", lists[kind], str(counts[kind]), str(args.workers)])
        best = {}
        for _ in range(args.repeat):
            for kind, csv in kinds.items():
                for label, command in programs:
                    result, cpu = runner.run([*command, lists[kind], str(counts[kind]),
                                              str(args.workers)])
                    assert result["failed"] == 0, result
                    best[label, kind] = min(best.get((label, kind), cpu), cpu)
                for label, package in engines:
                    result, cpu = runner.run([sys.executable, os.path.abspath(__file__), "--child",
                                              meta_json, csv, str(args.workers)], package)
                    assert result["rows"] == counts[kind], result
                    # the child's own count, of the call alone
                    best[label, kind] = min(best.get((label, kind), result["cpu"]), result["cpu"])
        labels = [label for label, _ in programs] + [label for label, _ in engines]
        print(f"  {'':18}" + "".join(f"{kind:>10}" for kind in kinds) + "   all / floor")
        for label in labels:
            per_row = {kind: best[label, kind] / counts[kind] * 1e6 for kind in kinds}
            ratio = per_row["all"] / (best["floor", "all"] / counts["all"] * 1e6)
            print(f"  {label:18}" + "".join(f"{per_row[kind]:10.2f}" for kind in kinds)
                  + f"   {ratio:6.2f}x")
        for label, _ in engines:
            ratio = best[label, "all"] / best["floor", "all"]
            print(f"{label}: CPU per row {ratio:.2f}x the read-frame-write floor's "
                  f"(target {TARGET}x): {'ok' if ratio <= TARGET else 'MISSED'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        # --child META CSV WORKERS OUT_DIR
        print(json.dumps(child(sys.argv[2], sys.argv[3], sys.argv[5], sys.argv[4])))
    else:
        main()

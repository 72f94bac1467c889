"""Peak memory of the engine on decompression-bomb-like images, and what the
image checks cost on ordinary ones.

    python benchmarks/bench_memory.py [--workers 8] [--quick] [--baseline-path DIR]

1. Bombs: small files that declare large images under the pixel limit (a
   progressive JPEG of 9400x9400 whose missing data libjpeg makes up, as
   TensorFlow reads it back, and interlaced palette PNGs of 9000x9000) are
   converted on --workers threads with memory budgets of 256 MiB, 1 GiB (the
   default) and one too large to bind. Each run is a fresh subprocess; its
   peak resident size above its size before the conversion is set against
   the budget. Target: within the budget plus one image's decoding.
2. Cost of the checks: the ordinary benchmark set of bench_shardsmith.py,
   converted by the engine in one process with its defaults and with the
   pixel limit off and a budget too large to bind, alternately; the ratio of
   the best times is the cost of the limit and the budget. With
   --baseline-path (a directory holding an earlier build of the package,
   e.g. from `pip install --no-deps --target DIR .` of an older checkout) the
   same set is also converted by that build, in its own subprocesses, and the
   ratio of the best times is what every check added since costs.
   Target: under 5%.
"""

import argparse
import contextlib
import io
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_shardsmith  # noqa: E402

MIB = 1 << 20
UNBOUNDED = 1 << 50


# --- bomb-like images --------------------------------------------------------------

def bomb_jpeg(width, height):
    """A progressive JPEG of a few hundred bytes whose header declares width x height."""
    from PIL import Image

    buffer = io.BytesIO()
    Image.new("RGB", (16, 16), (90, 140, 200)).save(buffer, format="JPEG", progressive=True)
    data = buffer.getvalue()
    at = data.index(b"\xff\xc2") + 5
    return data[:at] + struct.pack(">HH", height, width) + data[at + 4:]


def bomb_png(side):
    """An interlaced palette PNG of side x side, all one colour: about side**2 / 1000 bytes."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = 0
    for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
                           (1, 0, 2, 2), (0, 1, 1, 2)):
        columns, rows = (side - x0 + dx - 1) // dx, (side - y0 + dy - 1) // dy
        if columns and rows:
            raw += rows * (1 + columns)
    compressor = zlib.compressobj(9)
    block = bytes(1 << 20)
    data = b"".join(compressor.compress(block[:min(len(block), raw - done)])
                    for done in range(0, raw, len(block))) + compressor.flush()
    header = struct.pack(">IIBBBBB", side, side, 8, 3, 0, 0, 1)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", bytes([90, 140, 200]))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def make_bombs(root, count):
    images = os.path.join(root, "images", "bomb")
    os.makedirs(images, exist_ok=True)
    jpeg, png = bomb_jpeg(9400, 9400), bomb_png(9000)
    names = []
    for index in range(count):
        name = f"{index:03d}.{'jpg' if index % 2 == 0 else 'png'}"
        with open(os.path.join(images, name), "wb") as handle:
            handle.write(jpeg if name.endswith(".jpg") else png)
        names.append(name)
    meta_json = os.path.join(root, "meta.json")
    with open(meta_json, "w") as handle:
        json.dump({"dataset_path": os.path.join(root, "images"), "class_names": ["bomb"]}, handle)
    dataset_csv = os.path.join(root, "dataset.csv")
    with open(dataset_csv, "w") as handle:
        handle.write("image_name,annotation_name,train_only\n")
        handle.writelines(f"{name},bomb,True\n" for name in names)
    return meta_json, dataset_csv, len(jpeg), len(png)


# --- child runs --------------------------------------------------------------------

def _resident_mib():
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def child_bombs(meta_json, dataset_csv, out_dir, workers, budget):
    import pandas as pd

    from tavro.data_feeder import engine

    pd.read_csv(io.StringIO("a\n1\n"))
    before = _resident_mib()
    with open(os.devnull, "w") as devnull, contextlib.redirect_stderr(devnull):
        start = time.perf_counter()
        meta = engine.convert(meta_json, dataset_csv, out_dir, workers=int(workers),
                              memory_budget=int(budget))
        seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return {"seconds": seconds, "rows": meta["num_training_images"], "before_mib": before,
            "peak_mib": peak}


def _cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def child_times(meta_json, dataset_csv, work, workers, repeats, variants):
    """Best conversion time of each variant, run alternately in this process."""
    import pandas as pd

    from tavro.data_feeder import engine

    pd.read_csv(io.StringIO("a\n1\n"))
    options = {"default": {}, "unchecked": {"max_image_pixels": None, "memory_budget": UNBOUNDED},
               "plain": {}}
    best = {}
    for repeat in range(int(repeats)):
        # Each variant goes first as often as the other.
        for variant in variants.split(",")[::1 if repeat % 2 == 0 else -1]:
            out_dir = os.path.join(work, "out-" + variant)
            shutil.rmtree(out_dir, ignore_errors=True)
            os.makedirs(out_dir)
            with open(os.devnull, "w") as devnull, contextlib.redirect_stderr(devnull):
                start, cpu = time.perf_counter(), _cpu_seconds()
                engine.convert(meta_json, dataset_csv, out_dir, workers=int(workers),
                               **options[variant])
                seconds, cpu = time.perf_counter() - start, _cpu_seconds() - cpu
            best[variant] = min(seconds, best.get(variant, seconds))
            best[variant + " cpu"] = min(cpu, best.get(variant + " cpu", cpu))
            shutil.rmtree(out_dir, ignore_errors=True)
    return best


def run_child(work, args, package_path=None):
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = dict(os.environ, TMPDIR=tmp)
    if package_path:
        env["PYTHONPATH"] = os.path.abspath(package_path)
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *args],
                            capture_output=True, text=True, env=env, cwd=work)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit(f"measurement {args[0]} failed with status {result.returncode}")
    return json.loads(result.stdout.strip().splitlines()[-1])


# --- report --------------------------------------------------------------------------

def bombs(args, work):
    root = os.path.join(work, "bombs")
    meta_json, dataset_csv, jpeg_size, png_size = make_bombs(root, args.bombs)
    # Coefficients of the 4:2:0 JPEG; the PNG's interlaced pixels plus the encoder's band.
    jpeg_cost = (1176 * 1176 + 2 * 588 * 588) * 128 / MIB
    png_cost = (9000 * 9000 * 3 + 9000 * 3 * 16) / MIB
    print(f"bombs: {args.bombs} rows, alternately a {jpeg_size}-byte progressive JPEG declaring "
          f"9400x9400 ({jpeg_cost:.0f} MiB to decode) and a {png_size}-byte interlaced palette PNG "
          f"of 9000x9000 ({png_cost:.0f} MiB), {args.workers} workers")
    print(f"  {'budget MiB':>10} {'seconds':>8} {'start MiB':>10} {'peak MiB':>9} {'peak - start':>13}"
          f" {'target':>8}")
    for budget in (256 * MIB, 1 << 30, UNBOUNDED):
        out_dir = os.path.join(work, "out-bombs")
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        run = run_child(work, ["bombs", meta_json, dataset_csv, out_dir, str(args.workers), str(budget)])
        shutil.rmtree(out_dir, ignore_errors=True)
        grown = run["peak_mib"] - run["before_mib"]
        label = "none" if budget == UNBOUNDED else f"{budget / MIB:.0f}"
        line = (f"  {label:>10} {run['seconds']:>8.2f} {run['before_mib']:>10.0f} {run['peak_mib']:>9.0f}"
                f" {grown:>13.0f}")
        if budget != UNBOUNDED:
            # Admission counts decoded data; allow one image's worth beside it.
            limit = budget / MIB + max(jpeg_cost, png_cost)
            line += f" {limit:>8.0f}   {'ok' if grown <= limit else 'MISSED'}"
        print(line, flush=True)
    print()


def checks(args, work):
    meta_json, files = bench_shardsmith.make_dataset(work, args.images, 256)
    dataset_csv = bench_shardsmith.write_csv(os.path.join(work, "checks.csv"), files, len(files))
    print(f"cost of the checks: {len(files)} images of 256x256 (a fifth PNG), engine on "
          f"{args.workers} workers, best of {args.repeats}")
    best = run_child(work, ["times", meta_json, dataset_csv, work, str(args.workers),
                            str(args.repeats), "default,unchecked"])
    ratio = best["default"] / best["unchecked"]
    cpu = best["default cpu"] / best["unchecked cpu"]
    print(f"  pixel limit and budget on {best['default']:.3f} s, off {best['unchecked']:.3f} s:"
          f" ratio {ratio:.3f} (CPU time {cpu:.3f})   target < 1.05   "
          f"{'ok' if min(ratio, cpu) < 1.05 else 'MISSED'}")
    if args.baseline_path:
        # The two builds cannot share a process: alternate their subprocesses.
        runs = {"now": [], "earlier": []}
        builds = [("now", None), ("earlier", args.baseline_path)]
        for repeat in range(args.repeats):
            for name, path in builds[::1 if repeat % 2 == 0 else -1]:
                runs[name].append(run_child(work, ["times", meta_json, dataset_csv, work,
                                                   str(args.workers), "1", "plain"], path))
        now, earlier = ({key: min(run[key] for run in runs[name]) for key in ("plain", "plain cpu")}
                        for name in ("now", "earlier"))
        ratio, cpu = now["plain"] / earlier["plain"], now["plain cpu"] / earlier["plain cpu"]
        print(f"  this build {now['plain']:.3f} s ({now['plain cpu']:.3f} s CPU), the build in "
              f"{args.baseline_path} {earlier['plain']:.3f} s ({earlier['plain cpu']:.3f} s CPU): "
              f"ratio {ratio:.3f} (CPU time {cpu:.3f})   target < 1.05   "
              f"{'ok' if min(ratio, cpu) < 1.05 else 'MISSED'}")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--child"]:
        kind, *rest = argv[1:]
        result = {"bombs": child_bombs, "times": child_times}[kind](*rest)
        print(json.dumps(result))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--bombs", type=int, default=16, help="bomb rows (default 16)")
    parser.add_argument("--images", type=int, default=2000,
                        help="images of the ordinary set (default 2000)")
    parser.add_argument("--repeats", type=int, default=5, help="runs per variant (default 5)")
    parser.add_argument("--quick", action="store_true", help="8 bombs, 500 images, 3 repeats")
    parser.add_argument("--baseline-path", metavar="DIR",
                        help="an earlier build of the package to compare with")
    args = parser.parse_args(argv)
    if args.quick:
        args.bombs, args.images, args.repeats = 8, 500, 3
    with tempfile.TemporaryDirectory(prefix="bench_memory-") as work:
        bombs(args, work)
        checks(args, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())

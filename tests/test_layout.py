"""The output's commit protocol (tavro.data_feeder.layout), as the engine and the
command line use it: staged files, the completion record, the folder's lock."""

import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from tavro.data_feeder import engine, layout, shardsmith
from tavro.data_feeder import verify
from tavro.data_feeder.__main__ import main as feeder_main

from test_shardsmith import Dataset, jpeg_bytes

PROG = "python -m tavro.data_feeder"


def tree(out):
    """{relative path: bytes} of every file under ``out`` but the (empty) lock file."""
    found = {}
    for folder, _, names in os.walk(out):
        for name in names:
            relative = os.path.relpath(os.path.join(folder, name), out)
            if relative != layout.LOCK_FILE:
                with open(os.path.join(folder, name), "rb") as handle:
                    found[relative] = handle.read()
    return found


def dataset(root, classes=("ant", "bee", "cat"), rows=30):
    data = Dataset(root)
    for position in range(rows):
        data.add(classes[position % len(classes)], f"{position:03d}.jpg", position % 4 != 3,
                 jpeg_bytes(6 + position % 5, 5 + position % 3, seed=position))
    data.meta_json, data.dataset_csv = data.files(sorted(classes))
    return data


@pytest.fixture(autouse=True)
def private_scratch(tmp_path, monkeypatch):
    """create_tfrecords writes its PNG scratch file privately here."""
    monkeypatch.setattr(shardsmith, "_PNG_CONVERT_PATH", str(tmp_path / "temp.jpg"))


@pytest.fixture
def data(tmp_path):
    return dataset(tmp_path)


def clean_run(data, root, **options):
    """The files of a run into a fresh folder."""
    os.makedirs(root)
    engine.convert(data.meta_json, data.dataset_csv, str(root), **options)
    return tree(root)


# A conversion in another process that stops in its progress callback, after
# some rows are written, until it is killed.
_PAUSED_RUN = """
import os, sys, time
from tavro.data_feeder import engine

def progress(count):
    open(sys.argv[4], "w").close()
    time.sleep(600)

engine.convert(sys.argv[1], sys.argv[2], sys.argv[3], workers=2, num_shards=int(sys.argv[5]),
               progress=progress)
"""


class PausedRun:
    def __init__(self, data, out, num_shards=4):
        ready = out.parent / f"ready-{os.getpid()}-{time.monotonic_ns()}"
        self.process = subprocess.Popen(
            [sys.executable, "-c", _PAUSED_RUN, data.meta_json, data.dataset_csv, str(out),
             str(ready), str(num_shards)], stderr=subprocess.PIPE, cwd=out.parent)
        deadline = time.monotonic() + 120
        while not ready.exists():
            assert self.process.poll() is None, self.process.stderr.read().decode()
            assert time.monotonic() < deadline, "the paused run never started"
            time.sleep(0.05)

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=60)
        self.process.stderr.close()


@pytest.fixture
def paused(data):
    runs = []
    yield lambda out, **options: runs.append(PausedRun(data, out, **options)) or runs[-1]
    for run in runs:
        if run.process.poll() is None:
            run.kill()


def inspect(out, capsys):
    status = verify.main([str(out)])
    return status, capsys.readouterr().out


class TestCompletionRecord:
    def test_names_every_file_with_its_records_size_and_checksum(self, data):
        files = clean_run(data, data.root / "run")
        record = json.loads(files["conversion.json"])
        assert record["format_version"] == layout.FORMAT_VERSION
        assert record["arguments"] == {"meta_json": data.meta_json,
                                       "dataset_csv": data.dataset_csv,
                                       "converter": "engine", "num_shards": 4,
                                       "shuffle_seed": None, "jpeg_quality": 75,
                                       "max_image_pixels": 536870911,
                                       "max_image_bytes": 2146435072, "max_jpeg_scans": 500}
        assert [entry["name"] for entry in record["files"]] == sorted(
            name for name in files if name.endswith((".tfrecord", layout.DROPPED_ROWS_FILE)))
        for entry in record["files"]:
            path = str(data.root / "run" / entry["name"])
            assert entry["bytes"] == len(files[entry["name"]])
            assert entry["records"] == engine.scan_records(path)
            assert entry["crc32c"] == f"{engine.file_crc32c(path):08x}"
        assert record["rows_converted"] == 30
        assert record["rows_dropped"] == {"rows": 0, "file": layout.DROPPED_ROWS_FILE,
                                          "by_cause": []}
        assert files[layout.DROPPED_ROWS_FILE] == b""
        assert record["class_names"] == ["ant", "bee", "cat"]
        assert files["labels.txt"] == b"ant\nbee\ncat\n"
        assert set(record["features"]["image"]) == {
            "image_raw", "image/height", "image/width", "image/depth", "image_label"}

    def test_dropped_rows_with_their_reasons(self, data):
        data.add("bee", "missing.jpg", True)
        data.add("bee", "broken.jpg", False, b"not an image")
        meta_json, dataset_csv = data.files(["ant", "bee", "cat"])
        engine.convert(meta_json, dataset_csv, str(data.out))
        record = layout.read_completion(data.out)
        missing = os.path.join(data.images, "bee", "missing.jpg")
        broken = os.path.join(data.images, "bee", "broken.jpg")
        assert record["rows_dropped"]["rows"] == 2
        assert [(cause["reason"], cause["cause"], cause["rows"], [row["row"] for row in cause["first"]])
                for cause in record["rows_dropped"]["by_cause"]] == [
            ("read", "FileNotFoundError", 1, [30]), ("undecodable", "ValueError", 1, [31])]
        first = record["rows_dropped"]["by_cause"][0]["first"][0]
        assert (first["line"], first["image"]) == (32, missing)
        assert "No such file or directory" in first["detail"]
        rows = [json.loads(line) for line in (data.out / layout.DROPPED_ROWS_FILE).read_text()
                .splitlines()]
        assert [list(row) for row in rows] == [["row", "line", "image", "reason", "cause",
                                                "detail"]] * 2
        assert [(row["row"], row["line"], row["image"], row["reason"], row["cause"])
                for row in rows] == [(30, 32, missing, "read", "FileNotFoundError"),
                                     (31, 33, broken, "undecodable", "ValueError")]
        assert record["rows_converted"] == 30

    def test_rows_in_neither_split_are_dropped_rows(self, data, capsys):
        data.add("bee", "unsplit.jpg", "")
        meta_json, dataset_csv = data.files(["ant", "bee", "cat"])
        engine.convert(meta_json, dataset_csv, str(data.out), report_rows=False)
        assert capsys.readouterr().err == ""
        record = layout.read_completion(data.out)
        assert record["rows_dropped"]["by_cause"] == [
            {"reason": layout.UNSELECTED_REASON, "cause": None, "rows": 1,
             "first": [{"row": 30, "line": 32, "image": None, "detail": ""}]}]


    @pytest.mark.parametrize("version, readable", [(1, True), (2, True), (3, False)])
    def test_records_of_earlier_versions_still_read(self, data, version, readable):
        # version 1 listed every dropped row in the record itself
        engine.convert(data.meta_json, data.dataset_csv, str(data.out))
        path = data.out / layout.COMPLETION_RECORD
        record = json.loads(path.read_text())
        record.update(format_version=version, rows_dropped=[] if version == 1 else
                      record["rows_dropped"])
        path.write_text(json.dumps(record))
        if readable:
            assert layout.read_completion(data.out)["format_version"] == version
            assert len(layout.split_paths(data.out, "train")) == 4
        else:
            with pytest.raises(ValueError, match="format version 3; this version reads 1 and 2"):
                layout.read_completion(data.out)


# (a dropped row's outcome, its report line): the words come from the reason code,
# and nothing in a name can split the line
LINES = [
    ((3, "/d/a.jpg", "read", "FileNotFoundError", "[Errno 2] No such file: '/d/a.jpg'"),
     "shardsmith: dropped row 3 (/d/a.jpg): cannot read image: FileNotFoundError: "
     "[Errno 2] No such file: '/d/a.jpg'"),
    ((3, "/d/x (2): cannot read image: OSError/a.jpg", "truncated", "ValueError", "cut\nshort"),
     "shardsmith: dropped row 3 (/d/x (2): cannot read image: OSError/a.jpg): "
     "truncated JPEG: ValueError: cut\\nshort"),
    (("k", "/d/a\x1b\udcff.png", "encode", "ValueError", ""),
     "shardsmith: dropped row k (/d/a\\x1b\\udcff.png): cannot re-encode PNG as JPEG: ValueError"),
    ((0, None, "locate", "TypeError", "expected str"),
     "shardsmith: dropped row 0 (?): cannot locate image: TypeError: expected str"),
]


@pytest.mark.parametrize("outcome, line", LINES)
def test_dropped_row_line(outcome, line):
    assert layout.dropped_row_line(outcome) == line


def test_every_reason_has_its_own_words():
    words = engine.ROW_REASONS
    assert len(set(words.values())) == len(words)
    assert layout.drop_cause("read", "OSError") == "cannot read image (OSError)"
    assert layout.drop_cause(layout.UNSELECTED_REASON) == "train_only neither True nor False"


class TestDroppedRows:
    def test_keeps_counts_and_the_first_few_of_each_cause_in_bounded_memory(self, tmp_path):
        import tracemalloc

        dropped = layout.DroppedRows(str(tmp_path / layout.DROPPED_ROWS_FILE))
        outcome = lambda row: (row, f"/d/{row}.jpg", "read", "FileNotFoundError", "gone")
        for row in range(1000):
            dropped.add(outcome(row))
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for row in range(1000, 21000):
            dropped.add(outcome(row))
        grown = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        assert grown < 64 << 10, grown
        dropped.add((21000, "/d/x.png", "undecodable", "ValueError", "bad"))
        dropped.add_unselected([21001])
        entry = dropped.close()
        path = tmp_path / layout.DROPPED_ROWS_FILE
        assert entry == {"name": layout.DROPPED_ROWS_FILE, "records": 21002,
                         "bytes": path.stat().st_size,
                         "crc32c": f"{engine.file_crc32c(str(path)):08x}"}
        summary = dropped.summary()
        assert [(cause["reason"], cause["rows"], len(cause["first"]))
                for cause in summary["by_cause"]] == [
            ("read", 21000, layout.FIRST_PER_CAUSE), ("undecodable", 1, 1),
            (layout.UNSELECTED_REASON, 1, 1)]
        assert [row["row"] for row in summary["by_cause"][0]["first"]] == list(
            range(layout.FIRST_PER_CAUSE))
        lines = path.read_bytes().splitlines()
        assert len(lines) == 21002
        assert json.loads(lines[-2]) == {"row": 21000, "line": 21002, "image": "/d/x.png",
                                         "reason": "undecodable", "cause": "ValueError",
                                         "detail": "bad"}

    def test_a_name_that_is_no_text_is_written_escaped(self, tmp_path):
        dropped = layout.DroppedRows(str(tmp_path / "rows.jsonl"))
        dropped.add((0, "/d/\udcff.jpg", "read", "OSError", "no"))
        dropped.close()
        record = layout.record_bytes({"rows_dropped": dropped.summary()})
        assert json.loads(record)["rows_dropped"]["by_cause"][0]["first"][0]["image"] \
            == "/d/\\udcff.jpg"
        assert json.loads((tmp_path / "rows.jsonl").read_bytes())["image"] == "/d/\\udcff.jpg"


class TestKilledRun:
    def test_leaves_only_temporary_files_reported_incomplete(self, data, paused, capsys):
        paused(data.out).kill()
        assert not [name for name in tree(data.out) if not name.startswith(layout.STAGING_DIR)]
        assert layout.staging_leftovers(data.out)
        status, out = inspect(data.out, capsys)
        assert status == 1
        assert "incomplete: a conversion did not finish" in out

    def test_rerun_equals_a_clean_run(self, data, paused):
        expected = clean_run(data, data.root / "clean")
        paused(data.out).kill()
        engine.convert(data.meta_json, data.dataset_csv, str(data.out))
        assert tree(data.out) == expected

    def test_over_a_finished_output_leaves_it_whole_with_a_warning(self, data, paused, capsys,
                                                                    caplog):
        engine.convert(data.meta_json, data.dataset_csv, str(data.out))
        before = tree(data.out)
        paused(data.out, num_shards=2).kill()
        assert {name: content for name, content in tree(data.out).items()
                if not name.startswith(layout.STAGING_DIR)} == before
        status, out = inspect(data.out, capsys)
        staging = data.out / layout.STAGING_DIR
        assert status == 0, out
        assert f"warning: {staging} was left by a conversion that did not finish" in out
        assert f"rm -r {staging}" in out
        # the readers say so once, and read the intact output
        with caplog.at_level("WARNING", logger="tavro.data_feeder.layout"):
            assert layout.split_paths(data.out) == layout.split_paths(data.out)
        assert caplog.text.count("was left by a conversion that did not finish") == 1
        # the next run removes it
        engine.convert(data.meta_json, data.dataset_csv, str(data.out))
        assert tree(data.out) == before


# The command, started ahead and held until a line comes on its input: a kill
# then lands in the conversion, not in the interpreter's start-up.
_HELD_COMMAND = """
import sys
from tavro.data_feeder.__main__ import main
print("ready", flush=True)
sys.stdin.readline()
sys.exit(main(sys.argv[1:]))
"""


class TestKilledAnywhere:
    def test_output_passes_inspect_only_as_one_whole_run(self, tmp_path, capsys):
        # runs of two datasets and shard counts, alternating into one folder and
        # killed at random moments: a mix of them must never pass
        runs = {2: dataset(tmp_path / "a", rows=240),
                3: dataset(tmp_path / "b", classes=("ant", "bee"), rows=160)}
        clean = {shards: clean_run(data, tmp_path / f"clean-{shards}", num_shards=shards)
                 for shards, data in runs.items()}
        out = tmp_path / "out"
        out.mkdir()
        started = []

        def command(shards):
            data = runs[shards]
            started.append(subprocess.Popen(
                [sys.executable, "-c", _HELD_COMMAND, "--workers", "2", "--no-shuffle",
                 "--shards", str(shards), data.meta_json, data.dataset_csv, str(out)],
                cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, text=True))
            return started[-1]

        def go(process):
            assert process.stdout.readline() == "ready\n"
            process.stdin.write("\n")
            process.stdin.flush()
            return time.monotonic()

        try:
            first = command(2)
            begun = go(first)
            assert first.wait(timeout=120) == 0
            whole = time.monotonic() - begun
            rng = random.Random(0)
            outcomes = set()
            upcoming = command(3)
            for attempt in range(12):
                process = upcoming
                go(process)
                # the next one starts up while this one converts
                upcoming = command((3, 2)[(attempt + 1) % 2])
                time.sleep(rng.uniform(0.3, 1.1) * whole)
                process.kill()
                outcomes.add(process.wait(timeout=120))
                status, report = inspect(out, capsys)
                if status == 0:
                    # what a run killed before its commit leaves beside the output is a warning
                    assert {name: content for name, content in tree(out).items()
                            if not name.startswith(layout.STAGING_DIR)} in clean.values(), report
            assert -signal.SIGKILL in outcomes
        finally:
            for process in started:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                process.stdin.close()
                process.stdout.close()


class TestRerun:
    def test_replaces_shards_of_another_count_and_statistics_of_gone_classes(self, data, tmp_path):
        engine.convert(data.meta_json, data.dataset_csv, str(data.out), num_shards=3)
        smaller = dataset(tmp_path / "smaller", classes=("ant", "bee"), rows=12)
        engine.convert(smaller.meta_json, smaller.dataset_csv, str(data.out), num_shards=2)
        assert tree(data.out) == clean_run(smaller, tmp_path / "clean", num_shards=2)
        assert not (data.out / "statistics" / "cat.tfrecord").exists()

    def test_create_tfrecords_output_is_replaced_too(self, data, monkeypatch):
        with monkeypatch.context() as patched:
            patched.setattr(shardsmith, "_NUM_SHARDS", 5)
            shardsmith.create_tfrecords(data.meta_json, data.dataset_csv, str(data.out))
        engine.convert(data.meta_json, data.dataset_csv, str(data.out))
        assert tree(data.out) == clean_run(data, data.root / "clean")


    def test_reference_run_drops_the_earlier_run_and_its_record(self, data, capsys):
        # create_tfrecords writes no record: the engine's would name other files
        argv = [data.meta_json, data.dataset_csv, str(data.out)]
        assert feeder_main(["--shards", "2", *argv]) == 0
        assert (data.out / "conversion.json").exists()
        assert feeder_main(["--reference", *argv]) == 0
        assert not (data.out / "conversion.json").exists()
        assert not (data.out / "labels.txt").exists()
        assert not list(data.out.glob("*-of-00002.tfrecord"))


class TestFailedRun:
    @pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt])
    def test_removes_its_files_and_keeps_the_earlier_output(self, data, error):
        engine.convert(data.meta_json, data.dataset_csv, str(data.out), num_shards=2)
        before = tree(data.out)

        def progress(count):
            raise error("stop")

        with pytest.raises(error):
            engine.convert(data.meta_json, data.dataset_csv, str(data.out), progress=progress)
        assert tree(data.out) == before
        assert not (data.out / layout.STAGING_DIR).exists()

    def test_commit_cut_short_is_reported_and_finished_by_the_next_run(self, data, monkeypatch,
                                                                        capsys, tmp_path):
        engine.convert(data.meta_json, data.dataset_csv, str(data.out), num_shards=2)
        replace, renamed = os.replace, []

        def interrupted_replace(source, target, **descriptors):
            renamed.append(target)
            if len(renamed) == 3:
                raise KeyboardInterrupt
            replace(source, target, **descriptors)

        with monkeypatch.context() as patched:
            patched.setattr(os, "replace", interrupted_replace)
            with pytest.raises(KeyboardInterrupt):
                engine.convert(data.meta_json, data.dataset_csv, str(data.out))
        assert not (data.out / "conversion.json").exists()
        status, out = inspect(data.out, capsys)
        assert status == 1 and "incomplete: a commit did not finish" in out
        smaller = dataset(tmp_path / "smaller", classes=("ant", "bee"), rows=12)
        with pytest.raises(layout.OutputBusyError):
            with layout.Staging(data.out):
                # the commit under way is finished before anything else
                assert tree(data.out) == clean_run(data, data.root / "clean")
                engine.convert(smaller.meta_json, smaller.dataset_csv, str(data.out))
        assert tree(data.out) == clean_run(data, data.root / "clean-again")

    def test_write_error_leaves_no_temporary_file_and_no_record(self, data):
        # a file size limit makes the first large write fail with EFBIG
        code = f"""
import resource, signal, sys
from tavro.data_feeder import engine
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))
try:
    engine.convert({data.meta_json!r}, {data.dataset_csv!r}, {str(data.out)!r}, num_shards=1)
except OSError as error:
    print(error.errno, error.filename)
    sys.exit(3)
"""
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=120, cwd=data.root)
        assert proc.returncode == 3, proc.stderr
        assert proc.stdout.split()[0] == "27"  # EFBIG
        assert layout.STAGING_DIR in proc.stdout.split()[1]
        assert sorted(os.listdir(data.out)) == [layout.LOCK_FILE]


class TestConcurrentRuns:
    def test_second_run_refused_with_one_line_until_the_first_dies(self, data, paused, capsys):
        first = paused(data.out)
        argv = [data.meta_json, data.dataset_csv, str(data.out)]
        assert feeder_main(argv) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1
        assert err.startswith(f"{PROG}: error: another conversion is writing into {data.out}")
        with pytest.raises(layout.OutputBusyError):
            engine.convert(*argv)
        status, out = inspect(data.out, capsys)
        assert status == 1 and "a conversion is writing into this folder now" in out
        # the lock goes with the process that held it
        first.kill()
        assert feeder_main(argv) == 0
        capsys.readouterr()
        status, out = inspect(data.out, capsys)
        assert status == 0, out

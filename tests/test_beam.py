"""Tests of tavro.data_feeder.beam: the Beam pipeline writes the engine's very files."""

import json
import logging
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

pytest.importorskip("apache_beam")

from tavro.data_feeder import beam, engine  # noqa: E402
from tavro.data_feeder.__main__ import main  # noqa: E402

from test_shardsmith import Dataset, data, jpeg_bytes, png_bytes  # noqa: E402, F401


def files(root):
    """{relative path: bytes} of every file under root (directories as None).

    The completion record is parsed, less the converter's name, so that the
    engine's and the pipeline's compare in full: the same files, records,
    checksums, label map and dropped rows.
    """
    found = {}
    for directory, subdirectories, names in os.walk(root):
        for name in subdirectories:
            found[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in names:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root)] = Path(path).read_bytes()
    if "conversion.json" in found:
        record = json.loads(found["conversion.json"])
        assert record["arguments"].pop("converter") in ("engine", "beam")
        found["conversion.json"] = record
    return found


@pytest.fixture
def mixed(tmp_path):
    """Training and test rows of three classes, PNG modes, grey JPEGs and failing rows."""
    data = Dataset(tmp_path)
    data.add("fern", "a.jpg", True, jpeg_bytes(9, 7, seed=1))
    data.add("moss", "b.png", True, png_bytes(8, 6, seed=2, mode="P+transparency"))
    data.add("fern", "c.jpg", False, jpeg_bytes(6, 9, seed=3, mode="L"))
    data.add("reed", "d.png", True, png_bytes(7, 5, seed=4, mode="I;16"))
    data.add("moss", "gone.jpg", True)  # missing file
    data.add("fern", "e.png", True, png_bytes(5, 5, seed=5, mode="RGBA"))
    data.add("reed", "broken.jpg", False, b"not an image")
    data.add("fern", "f.jpeg", True, jpeg_bytes(8, 8, seed=6, orientation=6))
    data.add("moss", "g.jpg", None, jpeg_bytes(4, 4, seed=7))  # in neither set
    data.add("moss", "h.jpg", False, jpeg_bytes(5, 7, seed=8))
    for label in range(10, 23):
        data.add(("fern", "moss", "reed")[label % 3], f"r{label}.jpg", label % 4 != 1,
                 jpeg_bytes(6 + label % 5, 5 + label % 3, seed=label))
    data.add("lost", "x.jpg", True, jpeg_bytes(4, 4, seed=99))  # class not in class_names
    data.meta_json, data.dataset_csv = data.files(class_names=["reed", "moss", "fern"])
    data.reference = data.root / "reference"
    data.reference.mkdir()
    return data


def engine_files(data, num_shards=4, shuffle_seed=None):
    """What the engine returns and writes; the result as for data.out."""
    result = engine.convert(data.meta_json, data.dataset_csv, str(data.reference),
                            num_shards=num_shards, shuffle_seed=shuffle_seed)
    assert result["tfrecord_path"] == str(data.reference)
    result["tfrecord_path"] = str(data.out)
    return result, files(data.reference)


@pytest.fixture(scope="module")
def scheduler():
    """A Dask cluster of two worker processes, started apart from the conversion."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}) \
            as cluster:
        yield cluster


def runner_arguments(runner, request):
    """beam.convert's runner keywords for a case: the local runner, a local Dask
    cluster that the run starts, or the Dask scheduler of the fixture."""
    if runner == "dask-scheduler":
        address = request.getfixturevalue("scheduler").scheduler_address
        return {"runner": "dask", "beam_args": ["--dask_client_address", address]}
    if runner == "local-workers-logging-info":
        # the workers log each dropped row at INFO, which their runner relays
        return {"runner": "local", "workers": 2,
                "beam_args": ["--default_sdk_harness_log_level=INFO"]}
    if runner == "dask":
        pytest.importorskip("distributed")
    return {"runner": runner, "workers": 2}


RUNNERS = ["local", "local-workers-logging-info", "dask", "dask-scheduler"]

# The local runner with its workers as threads of this process (each start of a
# worker process costs seconds): for runs whose outputs are what a test checks.
# The runs that check the worker processes themselves (the runners above, lost
# and failing workers, their logs, the command's defaults) keep them.
THREADS = ["--direct_running_mode=multi_threading"]


class TestParity:
    @pytest.mark.parametrize("runner", RUNNERS)
    def test_run_matches_the_engine_byte_for_byte_and_reports_as_it_does(
            self, mixed, caplog, capfd, request, runner):
        capfd.readouterr()
        expected, expected_files = engine_files(mixed)
        engine_lines = capfd.readouterr().err.splitlines()
        assert len([line for line in engine_lines if "dropped row" in line]) == 3
        caplog.set_level(logging.INFO)
        arguments = runner_arguments(runner, request)
        result = beam.convert(mixed.meta_json, mixed.dataset_csv, str(mixed.out),
                              block_size=4, **arguments)
        assert list(result.items()) == list(expected.items())
        written = files(mixed.out)
        assert sorted(written) == sorted(expected_files)  # no work files left behind
        for name, content in expected_files.items():
            assert written[name] == content, name
        # each dropped row once, from the package's logger, in the engine's
        # words, and its summary of each pass; no worker's copy besides (the
        # engine writes its rows as its threads finish them)
        assert sorted(record.getMessage() for record in caplog.records
                      if record.levelno >= logging.WARNING
                      and "shardsmith:" in record.getMessage()) == sorted(engine_lines)
        # (where the workers write no lines themselves, as with Beam's GCP
        # extra installed, their runner's relay is their only copy, at INFO)
        relay = set() if beam.local.workers_write_their_logs() else {
            "apache_beam.runners.portability.local_job_service"}
        assert {record.name for record in caplog.records
                if "shardsmith:" in record.getMessage()} - relay == {"tavro.data_feeder.beam"}
        if runner == "dask-scheduler":
            # a scheduler given by address is left running, with its workers
            assert len(request.getfixturevalue("scheduler").scheduler_info["workers"]) == 2

    def test_the_workers_lines_are_relayed_where_they_write_none_themselves(
            self, mixed, caplog, monkeypatch):
        monkeypatch.setattr(beam.local, "workers_write_their_logs", lambda: False)
        caplog.set_level(logging.INFO)
        beam.convert(mixed.meta_json, mixed.dataset_csv, str(mixed.out), workers=2,
                     block_size=4, beam_args=["--default_sdk_harness_log_level=INFO"])
        relayed = [record for record in caplog.records
                   if record.name == "apache_beam.runners.portability.local_job_service"
                   and "shardsmith: dropped row" in record.getMessage()]
        assert len(relayed) == 3

    @pytest.mark.parametrize("runner, num_shards, block_size, beam_args, shuffle_seed", [
        ("local", 3, 1, [], None),
        ("local", 7, None, ["--block_size", "5"], None),
        ("local", 1, 1000, [], None),
        ("local", 3, 4, ["--block_workers", "3"], 0),
        ("local", 7, 1, [], 2**64 - 1),
        ("dask", 7, 1, [], 2**64 - 1),
        ("dask", 3, 4, ["--dask_npartitions", "2", "--block_workers", "2"], 0),
    ], ids=["3-shards-blocks-of-1", "7-shards-block-option", "1-shard-one-block",
            "shuffled-3-shards-3-threads-a-block", "shuffled-7-shards-blocks-of-1",
            "dask-shuffled-7-shards-blocks-of-1", "dask-2-partitions-2-threads-a-block"])
    def test_other_shard_counts_and_block_sizes(self, mixed, request, runner, num_shards,
                                                block_size, beam_args, shuffle_seed):
        workers = 2
        if runner == "dask":
            # on the module's cluster: a run that starts its own is checked above
            address = request.getfixturevalue("scheduler").scheduler_address
            beam_args, workers = [*beam_args, "--dask_client_address", address], None
        else:
            beam_args = [*beam_args, *THREADS]
        expected, expected_files = engine_files(mixed, num_shards, shuffle_seed)
        result = beam.convert(mixed.meta_json, mixed.dataset_csv, str(mixed.out),
                              num_shards=num_shards, block_size=block_size, workers=workers,
                              beam_args=beam_args, shuffle_seed=shuffle_seed, runner=runner)
        assert result == expected
        assert files(mixed.out) == expected_files
        assert sum(name.startswith(("train-", "test-")) for name in expected_files) \
            == 2 * num_shards

    def test_image_options_match_the_engine(self, mixed):
        options = {"jpeg_quality": 95, "max_image_pixels": 50, "memory_budget": 1}
        result = engine.convert(mixed.meta_json, mixed.dataset_csv, str(mixed.reference), **options)
        result["tfrecord_path"] = str(mixed.out)
        assert beam.convert(mixed.meta_json, mixed.dataset_csv, str(mixed.out), workers=2,
                            block_size=4, beam_args=THREADS, **options) == result
        assert files(mixed.out) == files(mixed.reference)
        # The options took effect: larger images dropped, PNGs at another quality.
        assert files(mixed.out) != engine_files(mixed)[1]

    def test_records_read_back_with_tensorflow(self, mixed):
        import tensorflow as tf

        beam.convert(mixed.meta_json, mixed.dataset_csv, str(mixed.out), workers=2,
                     block_size=3, beam_args=THREADS)
        shard_files = sorted(str(path) for path in mixed.out.glob("t*.tfrecord"))
        records = sum(1 for _ in tf.data.TFRecordDataset(shard_files))
        # 23 selected rows, three of them dropped
        assert records == 20


class TestEdges:
    def test_no_selected_rows_still_gives_every_shard_file(self, data):
        data.add("fern", "a.jpg", None, jpeg_bytes())
        data.meta_json, data.dataset_csv = data.files()
        data.reference = data.root / "reference"
        data.reference.mkdir()
        expected, expected_files = engine_files(data)
        assert beam.convert(data.meta_json, data.dataset_csv, str(data.out), workers=2,
                            beam_args=THREADS) == expected
        assert files(data.out) == expected_files

    @pytest.mark.parametrize("text", [
        b"a.jpg,cat,True\n,,\nNaN,cat,True\nb.jpg,NA,False\nd.jpg,dog,True\n,dog,False\n",
        b'"a\nb.jpg",cat,True\nb\x00.jpg,cat,False\nd.jpg,dog,True\n\xc3\xa9.jpg,cat,False\n'
        b"b.jpg,cat,maybe\n007,dog,True\n",
    ], ids=["missing-names", "odd-names"])
    @pytest.mark.parametrize("shuffle_seed", [None, 5])
    def test_odd_names_reach_the_workers_as_the_engine_reads_them(self, data, text, shuffle_seed):
        for class_name, image_name in [("cat", "a.jpg"), ("cat", "b.jpg"), ("dog", "d.jpg"),
                                       ("cat", "\u00e9.jpg"), ("dog", "007")]:
            data.add(class_name, image_name, True, jpeg_bytes(seed=len(data.rows)))
        data.meta_json, _ = data.files(["cat", "dog"])
        data.dataset_csv = str(data.root / "odd.csv")
        Path(data.dataset_csv).write_bytes(b"image_name,annotation_name,train_only\n" + text)
        data.reference = data.root / "reference"
        data.reference.mkdir()
        expected, expected_files = engine_files(data, 3, shuffle_seed)
        assert beam.convert(data.meta_json, data.dataset_csv, str(data.out), num_shards=3,
                            workers=2, block_size=2, shuffle_seed=shuffle_seed,
                            beam_args=THREADS) == expected
        assert files(data.out) == expected_files
        assert expected_files["conversion.json"]["rows_dropped"]

    @pytest.mark.parametrize("runner, block_size", [("local", 1), ("local", 16), ("dask", 1)])
    def test_a_failing_block_fails_the_conversion_and_leaves_no_work_files(self, data, runner,
                                                                           block_size, tmp_path,
                                                                           monkeypatch):
        if runner == "dask":
            pytest.importorskip("distributed")
        for position in range(8):
            data.add("fern", f"a{position}.jpg", True, jpeg_bytes(seed=position))
        data.add("fern", "b.jpg", True)
        data.meta_json, data.dataset_csv = data.files()
        # no row ends a block by itself: the worker processes convert with a
        # convert_block that fails on the block holding b.jpg
        hook = tmp_path / "hook"
        hook.mkdir()
        (hook / "sitecustomize.py").write_text(FAILING_BLOCKS)
        monkeypatch.setenv("PYTHONPATH", str(hook))
        monkeypatch.setenv("TAVRO_TEST_FAILING_BLOCK", "b.jpg")
        monkeypatch.setattr(engine, "convert_block", engine.convert_block)  # restored after
        exec(FAILING_BLOCKS, {})
        with pytest.raises(Exception, match="a block that fails"):
            beam.convert(data.meta_json, data.dataset_csv, str(data.out), workers=2,
                         block_size=block_size, runner=runner)
        assert sorted(os.listdir(data.out)) == [".conversion.lock"]


FAILING_BLOCKS = textwrap.dedent("""
    import functools
    import os
    if os.environ.get("TAVRO_TEST_FAILING_BLOCK"):
        from tavro.data_feeder import engine

        if not hasattr(engine.convert_block, "real"):
            @functools.wraps(engine.convert_block)
            def convert_block(meta_info, rows, *args, real=engine.convert_block, **kwargs):
                rows = list(rows)
                if any(row[2] == os.environ["TAVRO_TEST_FAILING_BLOCK"] for row in rows):
                    raise RuntimeError("a block that fails")
                return real(meta_info, rows, *args, **kwargs)

            convert_block.real = True
            engine.convert_block = convert_block
""")


def _is_worker(pid):
    """Whether ``pid`` is a live worker process of the local runner (not the
    shell that starts one)."""
    if pid not in beam.local.local_workers():
        return False
    with open(f"/proc/{pid}/cmdline", "rb") as handle:
        return "python" in os.path.basename(handle.read().split(b"\0")[0].decode())


def _writes_under(pid, folder):
    """Whether process ``pid`` has a file under ``folder`` open."""
    prefix = str(folder) + os.sep
    try:
        links = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for link in links:
        try:
            if os.readlink(f"/proc/{pid}/fd/{link}").startswith(prefix):
                return True
        except OSError:
            pass
    return False


class TestLostWorker:
    @pytest.fixture
    def many(self, data):
        # many blocks and outputs: the join takes long enough to kill a worker in it
        image = jpeg_bytes(6, 6, seed=1)
        for position in range(2400):
            data.add(f"c{position % 200:03d}", f"i{position}.jpg", position % 5 != 0, image)
        data.meta_json, data.dataset_csv = data.files()
        return data

    def test_a_killed_worker_fails_the_run_within_seconds_and_leaves_nothing(self, many):
        command = [sys.executable, "-m", "tavro.data_feeder", many.meta_json, many.dataset_csv,
                   str(many.out), "--runner", "local", "--workers", "2", "--no-shuffle",
                   "--", "--block_size", "1"]
        run = subprocess.Popen(command, cwd=many.root, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        staging = many.out / ".incomplete"
        try:
            victim = None
            while victim is None and run.poll() is None:
                # a worker writing into the staging folder
                victim = min((pid for pid in beam.local.descendants(run.pid)
                              if _is_worker(pid) and _writes_under(pid, staging)), default=None)
                time.sleep(0.01)
            assert victim is not None, "the run ended before a worker could be killed"
            others = {pid for pid in beam.local.descendants(run.pid) if _is_worker(pid)} - {victim}
            os.kill(victim, signal.SIGKILL)
            killed_at = time.monotonic()
            _, err = run.communicate(timeout=120)  # a hang fails here
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        assert time.monotonic() - killed_at < 60
        assert run.returncode == 1
        errors = [line for line in err.splitlines() if ": error:" in line]
        assert len(errors) == 1 and "ended while the pipeline ran" in errors[0], err
        assert sorted(os.listdir(many.out)) == [".conversion.lock"]
        assert not any(_is_worker(pid) for pid in others)


# Loaded by every Dask worker process: the first attempt at the block holding
# the row named by TAVRO_TEST_HOLD_IMAGE writes its process id to
# TAVRO_TEST_HOLD_MARK and waits there to be killed; later attempts convert.
_HOLD_PRELOAD = """
import os, time
from tavro.data_feeder import engine

# the preload may run more than once in a process: wrap the engine's own
_convert_block = getattr(engine, "_unheld_convert_block", engine.convert_block)
engine._unheld_convert_block = _convert_block


def convert_block(meta_info, rows, *args, **kwargs):
    rows = list(rows)
    if any(row[2] == os.environ["TAVRO_TEST_HOLD_IMAGE"] for row in rows):
        try:
            mark = os.open(os.environ["TAVRO_TEST_HOLD_MARK"], os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            pass
        else:
            os.write(mark, str(os.getpid()).encode())
            os.close(mark)
            time.sleep(300)
    return _convert_block(meta_info, rows, *args, **kwargs)


engine.convert_block = convert_block
"""


class TestLostDaskWorker:
    def test_a_killed_worker_is_retried_and_the_files_stay_the_engines(self, data, tmp_path):
        pytest.importorskip("distributed")
        for position in range(60):
            data.add(("fern", "moss", "reed")[position % 3], f"i{position}.jpg",
                     position % 4 != 1, jpeg_bytes(5 + position % 4, 6, seed=position))
        data.meta_json, data.dataset_csv = data.files()
        reference = data.root / "reference"
        reference.mkdir()
        engine.convert(data.meta_json, data.dataset_csv, str(reference), num_shards=3,
                       shuffle_seed=0)
        preload = tmp_path / "hold_a_block.py"
        preload.write_text(_HOLD_PRELOAD)
        mark = tmp_path / "held-by"
        env = dict(os.environ, TAVRO_TEST_HOLD_IMAGE="i31.jpg", TAVRO_TEST_HOLD_MARK=str(mark),
                   DASK_DISTRIBUTED__WORKER__PRELOAD=json.dumps([str(preload)]))
        command = [sys.executable, "-m", "tavro.data_feeder", data.meta_json, data.dataset_csv,
                   str(data.out), "--runner", "dask", "--workers", "2", "--shards", "3",
                   "--", "--block_size", "4"]
        run = subprocess.Popen(command, cwd=data.root, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 120
            while not (mark.exists() and mark.read_text()) and run.poll() is None \
                    and time.monotonic() < deadline:
                time.sleep(0.05)
            assert mark.exists(), "no worker reached the held block"
            held = int(mark.read_text())
            assert held in beam.local.descendants(run.pid)
            os.kill(held, signal.SIGKILL)
            out, err = run.communicate(timeout=300)  # a hang fails here
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        assert run.returncode == 0, err
        assert json.loads(out)["num_training_images"] == 45
        assert files(data.out) == files(reference)
        assert not os.path.exists(f"/proc/{held}")


class FlakyEngine:
    """The engine, but reading ``image_name`` fails the first ``failures`` times
    with an I/O error (as a network file system may), or always as a missing
    file with ``missing``."""

    def __init__(self, image_name, failures, missing=False):
        self.image_name, self.failures, self.missing = image_name, failures, missing
        self.calls = 0

    def __getattr__(self, name):
        return getattr(engine, name)

    def convert_block(self, meta_info, rows, **options):
        self.calls += 1
        failing = self.missing or self.calls <= self.failures
        if failing:
            rows = [(label, annotation, f"absent-{image}" if image == self.image_name else image,
                     *rest) for label, annotation, image, *rest in rows]
        outputs, dropped = engine.convert_block(meta_info, rows, **options)
        if failing and not self.missing:
            dropped = [(label, image, reason, "OSError", "[Errno 5] Input/output error")
                       if cause == "FileNotFoundError" else (label, image, reason, cause, detail)
                       for label, image, reason, cause, detail in dropped]
        return outputs, dropped


class TestAttempts:
    """Attempts at a block, driven as a runner drives them: retried, duplicated."""

    @pytest.fixture
    def block(self, data, tmp_path, monkeypatch):
        monkeypatch.setattr(beam.transforms, "READ_BACKOFF", 0)
        for position in range(12):
            data.add(("fern", "moss", "reed")[position % 3], f"i{position}.jpg",
                     position % 4 != 3, jpeg_bytes(5 + position % 4, 6, seed=position))
        data.meta_json, data.dataset_csv = data.files()
        data.work = tmp_path / "work"
        data.work.mkdir()
        rows_path = str(data.work / "rows.staged")
        meta_info, (data.range,), _ = beam.transforms.stage_rows(
            data.meta_json, data.dataset_csv, rows_path, block_size=12)

        def attempt(flaky):
            convert = beam.transforms.ConvertBlock(meta_info, rows_path, str(data.work), 2, {})
            convert.setup()
            convert._core = flaky
            return list(convert.process(data.range))

        data.attempt = attempt
        return data

    def join(self, data, elements):
        """The join of one attempt's elements into data.out: {name: bytes}, dropped."""
        # as the pipeline does: every shard file, also one no row reaches
        grouped = {f"{split}-0000{shard}-of-00002.tfrecord": [(-1, None, 0, 0, 0)]
                   for split in ("train", "test") for shard in (1, 2)}
        for name, value in elements:
            grouped.setdefault(name, []).append(value)
        join = beam.transforms.JoinParts(str(data.out), str(data.work))
        join.setup()
        (data.out / "statistics").mkdir(exist_ok=True)
        for name, values in grouped.items():
            list(join.process((name, values)))
        found, dropped = beam.transforms.work_results(str(data.work))
        return {entry["name"]: (data.out / entry["name"]).read_bytes() for entry in found}, dropped

    @pytest.mark.parametrize("failures, missing, calls, kept", [
        (0, False, 1, True),
        (1, False, 2, True),
        (2, False, 3, True),
        (5, False, 3, False),  # still failing after the last retry: dropped
        (0, True, 1, False),  # a missing file is not tried again
    ], ids=["clean", "one-transient-error", "two-transient-errors", "persistent-error",
            "missing-file"])
    def test_a_transient_read_error_is_retried_before_the_row_is_dropped(
            self, block, failures, missing, calls, kept):
        flaky = FlakyEngine("i4.jpg", failures, missing)
        elements = block.attempt(flaky)
        assert flaky.calls == calls
        dropped = [value for name, value in elements if name == ""]
        if kept:
            assert dropped == []
        else:
            # the block's dropped rows, as values in a part of their own
            ((_, part, count),) = dropped
            rows = [json.loads(line) for line in Path(part).read_text().splitlines()]
            assert count == len(rows) == 1
            assert rows[0][0] == 4 and rows[0][2:4] == [
                "read", "OSError" if failures else "FileNotFoundError"]

    def test_a_duplicate_attempt_with_a_read_error_leaves_the_committed_parts_complete(
            self, block):
        reference = block.root / "reference"
        reference.mkdir()
        engine.convert(block.meta_json, block.dataset_csv, str(reference), num_shards=2)
        # the committed attempt gets past one transient error; a zombie attempt
        # of the same block, running after it, keeps failing on the same row
        committed = block.attempt(FlakyEngine("i4.jpg", 1))
        snapshot = {part: Path(part).read_bytes() for _, (_, part, *_) in committed
                    if isinstance(part, str)}
        zombie = block.attempt(FlakyEngine("i4.jpg", 99))
        assert any(name == "" for name, _ in zombie)
        assert {part: Path(part).read_bytes() for part in snapshot} == snapshot
        written, dropped = self.join(block, committed)
        assert dropped == []
        assert written == {name: (reference / name).read_bytes() for name in written}
        assert sorted(written) == sorted(
            name for name in files(reference) if name.endswith(".tfrecord"))
        import tensorflow as tf

        shards = [str(block.out / name) for name in written if not name.startswith("statistics")]
        assert sum(1 for _ in tf.data.TFRecordDataset(shards)) == 12


# Stages a CSV as the launcher does and prints the peak memory it added.
_STAGE_AND_MEASURE = """
import json, resource, sys
import pandas
from tavro.data_feeder import beam
meta_json, dataset_csv, staged, seed = sys.argv[1:]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
meta_info, blocks, _ = beam.transforms.stage_rows(meta_json, dataset_csv, staged, 1000,
                                                   None if seed == "none" else int(seed))
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"rows": meta_info["num_training_images"] + meta_info["num_test_images"],
                  "blocks": len(blocks), "grown": grown * 1024}))
"""


# A worker process's stand-in: ends with the launcher whose lock it is given.
_WORKER_STAND_IN = """
import sys, time
from tavro.data_feeder.beam import local
local.end_with_launcher((sys.argv[1], int(sys.argv[2])))
print("watching", flush=True)
time.sleep(120)
"""

# A launcher's stand-in: holds its lock until killed.
_LAUNCHER_STAND_IN = """
import time
from tavro.data_feeder.beam import local
lock = local.LauncherLock()
print(lock.path, lock.pid, flush=True)
time.sleep(120)
"""


class TestLauncherEnd:
    """A local runner's worker ends once its launcher's run is over, however it ended."""

    @pytest.mark.parametrize("how", ["run-over", "launcher-killed"])
    def test_a_worker_ends_with_its_launcher(self, how):
        launcher, lock = None, None
        if how == "run-over":
            lock = beam.local.LauncherLock()
            path, pid = lock.watched_as()
        else:
            launcher = subprocess.Popen([sys.executable, "-c", _LAUNCHER_STAND_IN],
                                        stdout=subprocess.PIPE, text=True)
            path, pid = launcher.stdout.readline().split()
        worker = subprocess.Popen([sys.executable, "-c", _WORKER_STAND_IN, path, str(pid)],
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert worker.stdout.readline() == "watching\n"
            time.sleep(0.5)
            assert worker.poll() is None  # while the launcher holds its lock
            if lock is not None:
                lock.close()
                assert not os.path.exists(path)
            else:
                launcher.kill()
                launcher.wait()
            assert worker.wait(10) == -signal.SIGKILL
        finally:
            for process in (worker, launcher):
                if process is not None and process.poll() is None:
                    process.kill()
                    process.wait()
            if lock is not None:
                lock.close()
            elif os.path.exists(path):
                os.remove(path)  # a killed launcher leaves its lock file


    def test_a_run_in_the_launchers_own_process_leaves_it_running(self, data, tmp_path):
        # the in-process modes run the steps in the launcher itself, which must
        # outlive its run (it used to kill itself once its lock was let go)
        data.add("fern", "a.jpg", True, jpeg_bytes(8, 8))
        meta_json, dataset_csv = data.files()
        out = data.out
        script = (
            "import sys, time\n"
            "from tavro.data_feeder import beam\n"
            "beam.convert(sys.argv[1], sys.argv[2], sys.argv[3], workers=2,\n"
            "             beam_args=['--direct_running_mode=multi_threading'])\n"
            "time.sleep(1)\n"
            "print('alive')\n")
        result = subprocess.run([sys.executable, "-c", script, meta_json, dataset_csv, str(out)],
                                capture_output=True, text=True, timeout=300)
        assert (result.returncode, result.stdout) == (0, "alive\n"), result.stderr[-3000:]
        assert (out / "conversion.json").exists()


class TestLauncher:
    """The launching process stages the rows without holding them."""

    @pytest.mark.parametrize("shuffle_seed", ["none", "0"], ids=["file-order", "shuffled"])
    def test_memory_does_not_grow_with_the_rows(self, tmp_path, shuffle_seed):
        meta_json = tmp_path / "meta.json"
        meta_json.write_text(json.dumps({"dataset_path": str(tmp_path / "images"),
                                         "class_names": ["cat", "dog"]}))
        grown = {}
        for rows in (20_000, 200_000):
            dataset_csv = tmp_path / f"rows-{rows}.csv"
            with open(dataset_csv, "w") as handle:
                handle.write("annotation_name,image_name,train_only\n")
                handle.writelines(f"{('cat', 'dog')[row % 2]},image-{row:09d}.jpg,"
                                  f"{row % 5 != 0}\n" for row in range(rows))
            staged = tmp_path / f"rows-{rows}.staged"
            result = subprocess.run(
                [sys.executable, "-c", _STAGE_AND_MEASURE, str(meta_json), str(dataset_csv),
                 str(staged), shuffle_seed], capture_output=True, text=True, timeout=300)
            assert result.returncode == 0, result.stderr[-3000:]
            measured = json.loads(result.stdout.splitlines()[-1])
            assert (measured["rows"], measured["blocks"]) == (rows, rows // 1000)
            grown[rows] = measured["grown"]
        # holding the rows took about 280 bytes a row (350 shuffled); the
        # staging holds two flags a row, and an 8-byte index when shuffled
        assert grown[200_000] - grown[20_000] < 180_000 * 64, grown

    def test_no_selected_row_stages_no_file(self, data, tmp_path):
        data.add("fern", "a.jpg", None)
        meta_json, dataset_csv = data.files()
        staged = tmp_path / "rows.staged"
        meta_info, blocks, unselected = beam.transforms.stage_rows(
            meta_json, dataset_csv, str(staged), block_size=4)
        assert (meta_info["num_training_images"], meta_info["num_test_images"]) == (0, 0)
        assert (blocks, unselected) == ([], [0])
        assert not staged.exists()


class TestDaskScript:
    """A script that runs the conversion on a local Dask cluster, as pasted."""

    @pytest.mark.parametrize("guarded", [False, True], ids=["top-level", "main-guard"])
    def test_a_script_without_the_main_guard_is_told_so(self, data, tmp_path, guarded):
        pytest.importorskip("distributed")
        data.add("fern", "a.jpg", True, jpeg_bytes())
        meta_json, dataset_csv = data.files()
        call = f"beam.convert({meta_json!r}, {dataset_csv!r}, {str(data.out)!r}, " \
               "runner='dask', workers=1)"
        body = f'if __name__ == "__main__":\n    {call}\n' if guarded else call + "\n"
        script = tmp_path / "convert.py"
        script.write_text("from tavro.data_feeder import beam\n" + body)
        result = subprocess.run([sys.executable, str(script)], capture_output=True,
                                text=True, timeout=300, cwd=tmp_path)
        if guarded:
            assert result.returncode == 0, result.stderr[-3000:]
            assert (data.out / "conversion.json").exists()
            return
        assert result.returncode == 1
        assert f'{script}, line 2: runner="dask" starts a local Dask cluster, whose processes ' \
            "start by running this script again" in result.stderr
        assert "Nanny failed" not in result.stderr
        assert not (data.out / "conversion.json").exists()


class TestArguments:
    @pytest.mark.parametrize("keyword, value", [
        ("num_shards", 0), ("num_shards", 2.0), ("num_shards", True),
        ("block_size", 0), ("block_size", -3), ("workers", 0), ("workers", 2.0),
        ("beam_args", ["--block_workers", "0"]),
    ])
    def test_bad_counts_are_refused_before_any_output(self, mixed, keyword, value):
        with pytest.raises(ValueError, match=value[0] if keyword == "beam_args" else keyword):
            beam.convert(mixed.meta_json, mixed.dataset_csv, str(mixed.out), **{keyword: value})
        assert not any(mixed.out.iterdir())

    @pytest.mark.parametrize("options, error", [
        ({"jpeg_quality": 0}, ValueError), ({"max_image_pixels": 0}, ValueError),
        ({"memory_budget": "1G"}, TypeError), ({"jpeg_qualty": 90}, TypeError),
    ])
    def test_bad_image_options_are_refused_before_any_output(self, mixed, options, error):
        with pytest.raises(error):
            beam.convert(mixed.meta_json, mixed.dataset_csv, str(mixed.out), **options)
        assert not any(mixed.out.iterdir())

    def test_relative_and_path_like_paths(self, mixed, monkeypatch):
        _, expected_files = engine_files(mixed)
        monkeypatch.chdir(mixed.root)
        result = beam.convert(Path("meta.json"), "dataset.csv", Path("out"), workers=2,
                              beam_args=THREADS)
        assert result["tfrecord_path"] == Path("out")
        assert files(mixed.out) == expected_files

    def test_missing_output_directory_is_made(self, mixed):
        expected, expected_files = engine_files(mixed)
        out = mixed.out / "new" / "nested"
        result = beam.convert(mixed.meta_json, mixed.dataset_csv, str(out), workers=2,
                              beam_args=THREADS)
        assert {**result, "tfrecord_path": None} == {**expected, "tfrecord_path": None}
        assert files(out) == expected_files

    def test_output_path_that_is_a_file_is_named(self, mixed):
        (mixed.out / "taken").write_text("")
        with pytest.raises(NotADirectoryError, match="output path is not a directory") as info:
            beam.convert(mixed.meta_json, mixed.dataset_csv, str(mixed.out / "taken"))
        assert info.value.filename == str(mixed.out / "taken")

    def test_local_runner_uses_worker_processes(self):
        runner, options = beam.pipeline_options("local", 3, ["--job_name", "x"])
        assert type(runner).__name__ == "FnApiRunner"
        direct = options.get_all_options()
        assert direct["direct_num_workers"] == 3
        assert direct["direct_running_mode"] == "multi_processing"
        assert direct["job_name"] == "x"

    @pytest.mark.parametrize("runner", ["DataflowRunner", "FlinkRunner", "SparkRunner"])
    def test_cluster_runner_options_pass_through(self, runner):
        args = ["--project", "p1", "--flink_master", "host:8081", "--block_size", "64"]
        pipeline_runner, options = beam.pipeline_options(runner, None, args)
        assert pipeline_runner is None
        everything = options.get_all_options()
        assert (everything["runner"], everything["project"], everything["flink_master"]) \
            == (runner, "p1", "host:8081")
        assert options.view_as(beam.ConversionOptions).block_size == 64

    def test_workers_belong_to_the_runners_that_start_them(self):
        with pytest.raises(ValueError, match="local and dask runners"):
            beam.pipeline_options("DataflowRunner", 4, [])

    @pytest.mark.parametrize("beam_args, level", [
        (["--block_size", "3"], "WARNING"),
        (["--default_sdk_harness_log_level=DEBUG", "--block_size", "3"], "DEBUG"),
    ])
    def test_local_workers_get_their_log_level_alone(self, beam_args, level):
        from apache_beam.options.pipeline_options import PipelineOptions

        runner, _ = beam.pipeline_options("local", 2, beam_args)
        handed = PipelineOptions.from_runner_api(
            runner._provision_info.provision_info.pipeline_options)
        assert handed.get_all_options(drop_default=True) \
            == {"default_sdk_harness_log_level": level}

    @pytest.mark.parametrize("workers, beam_args, partitioning", [
        (None, [], {"partition_size": 1}),
        (3, ["--block_size", "64"], {"partition_size": 1}),
        (None, ["--dask_client_address", "tcp://127.0.0.1:8786"], {"partition_size": 1}),
        (None, ["--dask_npartitions", "8"], {"npartitions": 8}),
        (None, ["--dask_partition_size", "4"], {"partition_size": 4}),
    ], ids=["local-cluster", "local-cluster-of-3", "scheduler", "partitions", "partition-size"])
    def test_dask_runner_options(self, workers, beam_args, partitioning):
        pytest.importorskip("distributed")
        from apache_beam.runners.dask.dask_runner import DaskOptions, DaskRunner

        runner, options = beam.pipeline_options("dask", workers, beam_args)
        assert isinstance(runner, DaskRunner)
        dask = options.view_as(DaskOptions).get_all_options(drop_default=True,
                                                            current_only=True)
        # one block a task unless told otherwise: Beam's default packs 128
        assert {key: dask[key] for key in ("npartitions", "partition_size") if key in dask} \
            == partitioning
        assert dask.get("address") == (beam_args[1] if "--dask_client_address" in beam_args
                                       else None)

    @pytest.mark.parametrize("beam_args", [["--dask_client_address", "tcp://127.0.0.1:8786"],
                                           ["--dask_scheduler_file", "scheduler.json"]])
    def test_workers_do_not_go_with_a_dask_scheduler(self, beam_args):
        pytest.importorskip("distributed")
        with pytest.raises(ValueError, match="has its own"):
            beam.pipeline_options("dask", 2, beam_args)


class TestCommandLine:
    @pytest.fixture
    def good(self, mixed):
        # the command refuses failing rows up front: keep the convertible ones
        rows = [row for label, row in enumerate(mixed.rows)
                if label not in (4, 6, 8, 23)]
        mixed.rows = rows
        mixed.meta_json, mixed.dataset_csv = mixed.files(class_names=["reed", "moss", "fern"])
        return mixed

    def test_runner_local(self, good, capsys):
        # the command shuffles with seed 0 unless told otherwise
        expected, expected_files = engine_files(good, num_shards=3, shuffle_seed=0)
        status = main([good.meta_json, good.dataset_csv, str(good.out), "--runner", "local",
                       "--workers", "2", "--shards", "3", "--", "--block_size", "4"])
        captured = capsys.readouterr()
        assert status == 0, captured.err
        assert json.loads(captured.out) == expected
        assert files(good.out) == expected_files

    @pytest.mark.parametrize("order", [[], ["--shuffle-seed", "9"], ["--no-shuffle"]],
                             ids=["default", "seed", "no-shuffle"])
    def test_engine_and_runner_local_write_the_same_files(self, good, capsys, order):
        assert main([*order, "--shards", "3", good.meta_json, good.dataset_csv,
                     str(good.reference)]) == 0
        from_engine = json.loads(capsys.readouterr().out)
        status = main([*order, "--shards", "3", good.meta_json, good.dataset_csv,
                       str(good.out), "--runner", "local", "--workers", "2", "--",
                       "--block_size", "3", *THREADS])
        captured = capsys.readouterr()
        assert status == 0, captured.err
        assert json.loads(captured.out) == {**from_engine, "tfrecord_path": str(good.out)}
        assert files(good.out) == files(good.reference)

    def test_options_after_the_separator_need_a_runner(self, good, capsys):
        assert main([good.meta_json, good.dataset_csv, str(good.out), "--",
                     "--block_size", "4"]) == 2
        assert "options after -- are for --runner" in capsys.readouterr().err

    @pytest.mark.parametrize("missing, runner, message", [
        ("apache_beam", "local",
         '--runner needs Apache Beam: install the beam extra (pip install "tavro[beam]")'),
        ("distributed", "dask",
         '--runner dask needs Dask: install the dask extra (pip install "tavro[dask]")'),
    ], ids=["beam", "dask"])
    def test_without_the_runners_package_ends_with_one_line(self, good, tmp_path, missing,
                                                            runner, message):
        code = (f"import sys; sys.modules[{missing!r}] = None\n"
                "from tavro.data_feeder.__main__ import main\n"
                f"sys.exit(main({[good.meta_json, good.dataset_csv, str(good.out)]!r}"
                f" + ['--runner', {runner!r}]))")
        result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path,
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 1
        errors = [line for line in result.stderr.splitlines() if ": error:" in line]
        assert errors == [f"python -m tavro.data_feeder: error: {message}"], result.stderr
        assert not any(good.out.iterdir())

    @pytest.mark.parametrize("runner", ["local", "dask"])
    def test_dropped_rows_are_shown_once_as_the_engine_shows_them(self, mixed, capfd, runner):
        if runner == "dask":
            pytest.importorskip("distributed")

        def report(err, out_dir):
            # the command's own lines, less the rate and the engine's progress bar
            return [re.sub(r", [0-9.]+ images/s$", "", line.replace(str(out_dir), "OUT"))
                    for line in err.splitlines()
                    if line.startswith(("python -m tavro.data_feeder", "  ", "shardsmith:"))
                    and "%|" not in line]

        # a class missing from class_names would fail the command before converting
        mixed.meta_json, _ = mixed.files(class_names=["reed", "moss", "fern", "lost"])
        options = ["--shards", "3", "--no-shuffle", mixed.meta_json, mixed.dataset_csv]
        assert main([*options, str(mixed.reference)]) == 3
        from_engine = report(capfd.readouterr().err, mixed.reference)
        assert main([*options, str(mixed.out), "--runner", runner, "--workers", "2", "--",
                     "--block_size", "4"]) == 3
        err = capfd.readouterr().err
        # the grouped report alone names the rows, as the engine's command does
        assert report(err, mixed.out) == from_engine
        # two rows that failed and one in neither pass, each by its CSV line
        assert sum(line.startswith("    line ") for line in err.splitlines()) \
            == sum(line.startswith("    line ") for line in from_engine) == 3
        assert "Worker: " not in err and "local_job_service" not in err

"""The output folder's edges: no link followed out of it, no earlier output lost at
a commit, no reader misreading a commit that did not finish, SIGTERM cleaning up."""

import errno
import io
import json
import logging
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from PIL import Image

from tavro.data_feeder import engine, layout, reader
from tavro.data_feeder import verify
from tavro.data_feeder.__main__ import main as feeder_main

from test_data_feeder_cli import _slow_dataset
from test_layout import clean_run, dataset, tree

PROG = "python -m tavro.data_feeder"


def outside_state(path):
    """What lies at ``path`` (a file, folder or nothing), to see it untouched."""
    if not os.path.lexists(path):
        return None
    if os.path.isdir(path):
        return tree(path)
    with open(path, "rb") as handle:
        return handle.read()


@pytest.fixture
def data(tmp_path):
    return dataset(tmp_path / "a")


@pytest.fixture
def other(tmp_path):
    """Another dataset: other classes, other rows, so that a mix shows."""
    return dataset(tmp_path / "b", classes=("ant", "bee"), rows=16)


# --- links in the output folder ------------------------------------------------------

# (name in OUT, what it links to: a folder or a file outside)
LINKS = [
    ("statistics", "folder"),
    (".incomplete", "folder"),
    (".conversion.lock", "missing"),
    ("train-00001-of-00004.tfrecord", "file"),
    ("labels.txt", "file"),
    ("conversion.json", "file"),
    ("statistics/ant.tfrecord", "file"),
]


def _plant(out, name, kind, outside):
    """Link OUT/name to ``outside``, made as ``kind``; return what lies there."""
    if kind == "folder":
        outside.mkdir()
        (outside / "model.tfrecord").write_bytes(b"precious")
    elif kind == "file":
        outside.write_bytes(b"precious")
    (out / name).parent.mkdir(exist_ok=True)
    os.symlink(outside, out / name)
    return outside_state(outside)


class TestLinksInTheOutput:
    @pytest.mark.parametrize("name, kind", LINKS)
    def test_engine_refuses_the_link_by_name_and_touches_nothing_outside(
            self, data, tmp_path, name, kind):
        outside = tmp_path / "precious"
        before = _plant(data.out, name, kind, outside)
        with pytest.raises(layout.OutputLinkError) as raised:
            engine.convert(data.meta_json, data.dataset_csv, str(data.out))
        assert str(raised.value).startswith(f"{data.out / name} is a symbolic link")
        assert "\n" not in str(raised.value)
        assert outside_state(outside) == before
        assert os.path.islink(data.out / name)
        assert not os.path.isdir(data.out / layout.STAGING_DIR) or name == ".incomplete"

    @pytest.mark.parametrize("converter", [[], ["--reference"]])
    @pytest.mark.parametrize("name, kind", [LINKS[0], LINKS[2], LINKS[3]])
    def test_command_refuses_it_with_one_line_before_converting(
            self, data, tmp_path, capsys, converter, name, kind):
        outside = tmp_path / "precious"
        before = _plant(data.out, name, kind, outside)
        assert feeder_main([*converter, data.meta_json, data.dataset_csv, str(data.out)]) == 1
        err = capsys.readouterr().err
        assert err == f"{PROG}: error: {data.out / name} is a symbolic link where a conversion " \
                      "writes its own file or folder: remove it (nothing outside the output " \
                      "folder is written)\n"
        assert outside_state(outside) == before
        assert not [path for path in data.out.glob("*.tfrecord") if not path.is_symlink()]

    def test_link_made_during_the_run_is_refused_at_the_commit(self, data, tmp_path):
        # the folder is checked again before the earlier output is touched
        engine.convert(data.meta_json, data.dataset_csv, str(data.out), num_shards=2)
        earlier = tree(data.out)
        outside = tmp_path / "precious"
        outside.mkdir()
        (outside / "model.tfrecord").write_bytes(b"precious")
        statistics = data.out / "statistics"

        def progress(count):
            if not statistics.is_symlink():
                statistics.rename(tmp_path / "moved")
                statistics.symlink_to(outside)

        with pytest.raises(layout.OutputLinkError,
                           match=f"^{re.escape(str(statistics))} is a symbolic link"):
            engine.convert(data.meta_json, data.dataset_csv, str(data.out), progress=progress)
        assert tree(outside) == {"model.tfrecord": b"precious"}
        statistics.unlink()
        (tmp_path / "moved").rename(statistics)
        assert tree(data.out) == earlier


# --- a full file system at the commit ----------------------------------------------

@pytest.fixture
def small_disk(tmp_path):
    """A folder on a tmpfs of its own of the size asked for (root only)."""
    mounted = []

    def mount(size):
        where = tmp_path / f"disk-{len(mounted)}"
        where.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(where)],
                              capture_output=True, text=True)
        if done.returncode:
            pytest.skip(f"cannot mount a small tmpfs here: {done.stderr.strip()}")
        mounted.append(where)
        return where

    yield mount
    for where in mounted:
        subprocess.run(["umount", "-l", str(where)], check=False)


def _records(out, split):
    return [(image.shape, int(label)) for image, label in reader.read_split(out, split)]


class TestFullDiskAtCommit:
    @pytest.mark.parametrize("what", ["dropped-rows", "shards"])
    def test_earlier_output_stays_byte_for_byte_and_readable(self, data, tmp_path, small_disk,
                                                             capsys, what):
        out = small_disk("256k") / "out"
        out.mkdir()
        engine.convert(data.meta_json, data.dataset_csv, str(out), num_shards=2)
        earlier, readable = tree(out), _records(out, "train")
        free = os.statvfs(out).f_bavail
        # a run whose shards fit but whose dropped-rows file does not (many dropped
        # rows), or whose shards do not fit
        big = dataset(tmp_path / "big", rows=3)
        for position in range(6000 if what == "dropped-rows" else 0):
            big.add("ant", f"missing-{position:05d}-{'x' * 40}.jpg", True)
        if what == "shards":
            noise = np.random.default_rng(0).integers(0, 256, (160, 160, 3), dtype=np.uint8)
            for position in range(10):
                encoded = io.BytesIO()
                Image.fromarray(np.roll(noise, position, axis=0)).save(encoded, "JPEG", quality=95)
                big.add("bee", f"big-{position}.jpg", True, encoded.getvalue())
        big.meta_json, big.dataset_csv = big.files(["ant", "bee", "cat"])
        argv = [big.meta_json, big.dataset_csv, str(out)]
        with pytest.raises(OSError) as raised:
            engine.convert(*argv, report_rows=False)
        assert raised.value.errno == errno.ENOSPC
        staged = str(out / layout.STAGING_DIR)
        assert raised.value.filename.startswith(staged + os.sep), raised.value.filename
        if what == "dropped-rows":
            assert raised.value.filename == os.path.join(staged, layout.DROPPED_ROWS_FILE)
        assert tree(out) == earlier
        assert not (out / layout.STAGING_DIR).exists()
        assert os.statvfs(out).f_bavail == free
        assert _records(out, "train") == readable
        # the command says it in one line, naming the file
        assert feeder_main(argv) == 1
        err = capsys.readouterr().err.splitlines()[-1]
        assert err.startswith(f"{PROG}: error: conversion failed: OSError: [Errno 28]")
        assert staged in err
        assert tree(out) == earlier


# --- a crash at each step of a commit -----------------------------------------------

_CRASHING_RUN = """
import os, sys
from tavro.data_feeder import engine, layout

def crash(step):
    if step == sys.argv[4]:
        os._exit(9)

layout.commit._commit_step = crash
engine.convert(sys.argv[1], sys.argv[2], sys.argv[3], num_shards=3, report_rows=False)
"""

# step -> what a reader finds after a crash there: the earlier output, none, the new one
STEPS = [
    ("files synced", "earlier"),
    ("record staged", "refused"),
    ("earlier record removed", "refused"),
    ("earlier files removed", "refused"),
    ("files placed", "refused"),
    ("record placed", "new"),
]


def _crash_at(step, data, out):
    done = subprocess.run([sys.executable, "-c", _CRASHING_RUN, data.meta_json, data.dataset_csv,
                           str(out), step], capture_output=True, text=True, timeout=120)
    assert done.returncode == 9, done.stderr


def _without_staging(files):
    return {name: content for name, content in files.items()
            if not name.startswith(layout.STAGING_DIR + os.sep)}


class TestCrashAtEachCommitStep:
    @pytest.mark.parametrize("step, found", STEPS)
    def test_readers_never_read_a_mix_and_the_next_run_settles_it(
            self, data, other, tmp_path, capsys, caplog, step, found):
        earlier = clean_run(data, tmp_path / "clean-a")
        new = clean_run(other, tmp_path / "clean-b", num_shards=3)
        out = tmp_path / "out"
        out.mkdir()
        engine.convert(data.meta_json, data.dataset_csv, str(out))
        _crash_at(step, other, out)
        assert (out / layout.STAGING_DIR).is_dir()
        status, report = verify.main([str(out)]), capsys.readouterr().out
        if found == "refused":
            for read in (lambda: reader.read_split(out), lambda: reader.read_class_names(out),
                         lambda: reader.image_dataset(out, image_size=4),
                         lambda: reader.record_counts(out), lambda: reader.read_statistics(out)):
                with pytest.raises(layout.IncompleteOutputError,
                                   match="a commit of a conversion did not finish"):
                    read()
            assert status == 1 and "incomplete: a commit did not finish" in report
        else:
            whole = earlier if found == "earlier" else new
            with caplog.at_level(logging.WARNING, logger="tavro.data_feeder.layout"):
                records = _records(out, "train") + _records(out, "test")
            assert len(records) == json.loads(whole["conversion.json"])["rows_converted"]
            assert _without_staging(tree(out)) == whole
            assert "was left by a conversion that did not finish" in caplog.text
            assert f"rm -r {out / layout.STAGING_DIR}" in caplog.text
            assert status == 0, report
            assert "warning: " in report and "rm -r" in report
        # a run that fails still finishes the commit under way first
        def fail(count):
            raise RuntimeError("stop")

        with pytest.raises(RuntimeError):
            engine.convert(data.meta_json, data.dataset_csv, str(out), progress=fail)
        assert tree(out) == (earlier if found == "earlier" else new)
        engine.convert(data.meta_json, data.dataset_csv, str(out))
        assert tree(out) == earlier

    def test_reference_run_after_a_cut_short_commit_leaves_no_staging(self, data, other,
                                                                      tmp_path, capsys):
        out = tmp_path / "out"
        out.mkdir()
        engine.convert(data.meta_json, data.dataset_csv, str(out))
        _crash_at("earlier files removed", other, out)
        assert feeder_main(["--reference", other.meta_json, other.dataset_csv, str(out)]) == 0
        capsys.readouterr()
        assert not (out / layout.STAGING_DIR).exists()
        assert not list(out.glob("*-of-00003.tfrecord"))
        assert len(_records(out, "train")) + len(_records(out, "test")) == 16


class TestReadersRefuseWhatIsNotCommitted:
    def test_staging_without_a_record(self, data):
        engine.convert(data.meta_json, data.dataset_csv, str(data.out))
        (data.out / "conversion.json").unlink()
        (data.out / layout.STAGING_DIR).mkdir()
        with pytest.raises(layout.IncompleteOutputError,
                           match=f"^{re.escape(str(data.out))} holds no completion record: "
                                 "a conversion did not finish"):
            reader.read_split(data.out)

    @pytest.mark.parametrize("damage, says", [
        (lambda path: path.unlink(), "is missing, while the completion record"),
        (lambda path: path.write_bytes(path.read_bytes() + b"x"), "bytes, the completion record"),
    ])
    def test_record_naming_other_files(self, data, damage, says):
        engine.convert(data.meta_json, data.dataset_csv, str(data.out))
        shard = data.out / "test-00002-of-00004.tfrecord"
        damage(shard)
        for read in (reader.read_split, reader.read_statistics, reader.read_class_names):
            with pytest.raises(layout.IncompleteOutputError,
                               match=f"^{re.escape(str(shard))} .*{says}"):
                read(data.out)

    def test_create_tfrecords_output_reads_as_before(self, data, monkeypatch, tmp_path):
        from tavro.data_feeder import shardsmith

        monkeypatch.setattr(shardsmith, "_PNG_CONVERT_PATH", str(tmp_path / "temp.jpg"))
        shardsmith.create_tfrecords(data.meta_json, data.dataset_csv, str(data.out))
        assert len(_records(data.out, "train")) + len(_records(data.out, "test")) == 30
        assert sorted(reader.read_statistics(data.out)) == ["ant", "bee", "cat"]


class TestStagedFiles:
    def test_a_run_file_goes_in_place_and_a_stray_temporary_one_does_not(self, data,
                                                                        monkeypatch):
        # what a run writes beside its shards (a run file) is committed by name;
        # a temporary file a killed writer left is not
        monkeypatch.setattr(layout.commit, "_RUN_FILES", (*layout.commit._RUN_FILES, "extra.csv"))
        staging = data.out / layout.STAGING_DIR

        def write_extra(count):
            (staging / "extra.csv").write_text("row,reason\n")
            (staging / "train-00001-of-00004.tfrecord.tmp-0f").write_bytes(b"half")

        engine.convert(data.meta_json, data.dataset_csv, str(data.out), progress=write_extra)
        assert (data.out / "extra.csv").read_text() == "row,reason\n"
        assert not list(data.out.glob("*.tmp-*"))
        # a run that writes none removes the earlier run's
        engine.convert(data.meta_json, data.dataset_csv, str(data.out))
        assert not (data.out / "extra.csv").exists()


# --- SIGTERM ------------------------------------------------------------------------

class TestSigterm:
    def test_ends_a_running_conversion_cleaned_up_with_143(self, tmp_path):
        data = _slow_dataset(tmp_path, 20000)
        small = dataset(tmp_path / "small")
        assert feeder_main([small.meta_json, small.dataset_csv, str(data.out)]) in (0, 3)
        earlier = tree(data.out)
        process = subprocess.Popen(
            [sys.executable, "-m", "tavro.data_feeder", "--workers", "2", *data.argv()],
            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            staged = data.out / layout.STAGING_DIR / "train-00001-of-00004.tfrecord"
            deadline = time.monotonic() + 120
            while not (staged.exists() and staged.stat().st_size > 0):
                assert process.poll() is None, process.communicate()
                assert time.monotonic() < deadline, "the conversion never started"
                time.sleep(0.05)
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=20)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        assert process.returncode == 143, err
        assert out == ""
        assert err.splitlines()[-1] == f"{PROG}: terminated"
        assert "Traceback" not in err
        assert tree(data.out) == earlier

    def test_in_another_command_and_the_handler_is_given_back(self, monkeypatch, capsys):
        from tavro.data_feeder import verify as command

        def terminated(argv, prog):
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(5)  # the handler raises before this ends

        monkeypatch.setattr(command, "main", terminated)
        before = signal.getsignal(signal.SIGTERM)
        started = time.monotonic()
        assert feeder_main(["inspect", "x"]) == 143
        assert time.monotonic() - started < 4
        assert capsys.readouterr().err == f"{PROG} inspect: terminated\n"
        assert signal.getsignal(signal.SIGTERM) is before

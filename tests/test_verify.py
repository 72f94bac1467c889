"""Checking a conversion: python -m tavro.data_feeder inspect (tavro.data_feeder.verify)."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest
import tensorflow as tf
from PIL import Image

from tavro.data_feeder import engine, shardsmith
from tavro.data_feeder import index as index_command
from tavro.data_feeder import verify
from tavro.data_feeder.__main__ import main as feeder_main

from test_engine import framed, length_header

# class -> (colour, number of images); labels follow the sorted names
CLASSES = {"ant": ((200, 30, 30), 8), "bee": ((30, 180, 30), 4), "cat": ((30, 30, 200), 6)}
LABELS = {"ant": 0, "bee": 1, "cat": 2}


@pytest.fixture(scope="module")
def converted(tmp_path_factory):
    """A real conversion of a small tree: (out_dir, meta_json); copy it before breaking it."""
    root = tmp_path_factory.mktemp("converted")
    for name, (colour, count) in CLASSES.items():
        for number in range(count):
            path = root / "images" / name / f"{name}{number}.{'png' if number % 2 else 'jpg'}"
            path.parent.mkdir(parents=True, exist_ok=True)
            Image.new("RGB", (10 + 2 * number, 12 + number), colour).save(path)
    meta_json, dataset_csv = index_command.write_index(
        index_command.build_index(str(root / "images"), 0.25, seed=0), str(root / "index"))
    out = root / "out"
    out.mkdir()
    shardsmith.create_tfrecords(meta_json, dataset_csv, str(out))
    return out, meta_json


@pytest.fixture
def output(converted, tmp_path):
    out, meta_json = converted
    return Output(shutil.copytree(out, tmp_path / "out"), meta_json)


class Output:
    def __init__(self, out, meta_json):
        self.out, self.meta_json = out, meta_json

    def inspect(self, *options, meta=True):
        return verify.main([str(self.out), *(["--meta", self.meta_json] if meta else []),
                                *map(str, options)])

    def records(self, name):
        return [bytes(record.numpy()) for record in tf.data.TFRecordDataset(str(self.out / name))]

    def rewrite(self, name, position, **changes):
        """Rewrite record ``position`` of a shard with some entries changed."""
        records = self.records(name)
        assert len(records) > position, f"{name} has only {len(records)} records"
        example = tf.train.Example.FromString(records[position])
        for key, value in changes.items():
            feature = example.features.feature[key]
            feature.int64_list.value[:] = [value]
        records[position] = example.SerializeToString()
        with tf.io.TFRecordWriter(str(self.out / name)) as writer:
            for record in records:
                writer.write(record)

    def edit_record(self, change):
        path = self.out / "conversion.json"
        record = json.loads(path.read_text())
        change(record)
        path.write_text(json.dumps(record))

    def append(self, name, record):
        with open(self.out / name, "ab") as handle:
            handle.write(framed(record))

    def flip_byte(self, name, position):
        """Change one byte inside the data of record ``position``."""
        data = bytearray((self.out / name).read_bytes())
        offset = 0
        for _ in range(position):
            length, = struct.unpack("<Q", data[offset:offset + 8])
            offset += 12 + length + 4
        length, = struct.unpack("<Q", data[offset:offset + 8])
        data[offset + 12 + length // 2] ^= 0x40
        (self.out / name).write_bytes(bytes(data))


def _records_of(content):
    """The records of TFRecord bytes."""
    records, offset = [], 0
    while offset < len(content):
        length, = struct.unpack("<Q", content[offset:offset + 8])
        records.append(content[offset + 12:offset + 12 + length])
        offset += 16 + length
    return records


@pytest.fixture
def engine_output(converted, tmp_path):
    _, meta_json = converted
    out = tmp_path / "engine-out"
    out.mkdir()
    dataset_csv = os.path.join(os.path.dirname(meta_json), "dataset.csv")
    engine.convert(meta_json, dataset_csv, str(out))
    return Output(out, meta_json)


def _class_rows(out_text):
    """class name -> (label, train, test) from the printed table."""
    rows = {}
    for line in out_text.splitlines():
        cells = line.split()
        if len(cells) == 4 and cells[0] in CLASSES:
            rows[cells[0]] = tuple(int(cell) for cell in cells[1:])
    return rows


def _written(path, text):
    path.write_text(text)
    return str(path)


def _problem_lines(out_text):
    lines = out_text.splitlines()
    return [line.strip() for line in lines[lines.index(next(
        line for line in lines if line.startswith("problems:"))) + 1:]]


class TestGoodConversion:
    @pytest.mark.parametrize("meta, source", [(True, "meta file"), (False, "statistics files")])
    def test_passes_and_counts_every_class(self, output, capsys, meta, source):
        assert output.inspect(meta=meta) == 0
        out = capsys.readouterr().out
        assert "problems: none" in out
        assert f"classes: 3, class names of the {source}" in out
        rows = _class_rows(out)
        assert {name: row[0] for name, row in rows.items()} == LABELS
        assert {name: row[1] + row[2] for name, row in rows.items()} == \
            {name: count for name, (_, count) in CLASSES.items()}
        # the split the index made: a quarter of each class, rounded
        assert {name: row[2] for name, row in rows.items()} == {"ant": 2, "bee": 1, "cat": 2}

    def test_table_lists_every_file_and_the_image_sizes(self, output, capsys):
        output.inspect()
        out = capsys.readouterr().out
        counts = {line.split()[0]: int(line.split()[1]) for line in out.splitlines()
                  if line.endswith(tuple("0123456789")) and ".tfrecord" in line}
        assert sum(count for name, count in counts.items() if name.startswith("train-")) == 13
        assert sum(count for name, count in counts.items() if name.startswith("test-")) == 5
        assert {name for name in counts if name.startswith("statistics")} == \
            {f"statistics/{name}.tfrecord" for name in CLASSES}
        train_heights = sorted(12 + number for name, (_, count) in CLASSES.items()
                               for number in range(count))
        heights = next(line.split() for line in out.splitlines() if line.startswith("train height"))
        assert int(heights[2]) >= train_heights[0] and int(heights[-1]) <= train_heights[-1]


class TestCompletion:
    def test_create_tfrecords_output_is_described_plainly(self, output, capsys):
        assert output.inspect() == 0
        assert ("no completion record: written by create_tfrecords, or by a run that did not "
                "finish") in capsys.readouterr().out

    def test_engine_output_passes_and_names_its_classes_itself(self, engine_output, capsys):
        assert engine_output.inspect(meta=False) == 0
        out = capsys.readouterr().out
        assert "problems: none" in out
        assert "completion record: conversion.json, 12 files" in out
        assert "dropped rows: none" in out
        assert "classes: 3, class names of the completion record" in out
        assert {name: row[0] for name, row in _class_rows(out).items()} == LABELS

    def test_shows_a_summary_of_the_dropped_rows_by_csv_line(self, converted, tmp_path, capsys):
        _, meta_json = converted
        dataset_csv = os.path.join(os.path.dirname(meta_json), "dataset.csv")
        header, *rows = open(dataset_csv).read().splitlines()
        columns = header.split(",")
        # five rows whose image is missing and one in neither pass, among the good ones
        broken = []
        for position in range(6):
            cells = rows[position].split(",")
            cells[columns.index("image_name")] = f"gone{position}.jpg"
            if position == 5:
                cells[columns.index("train_only")] = ""
            broken.append(",".join(cells))
        changed = tmp_path / "dataset.csv"
        changed.write_text("\n".join([header, *broken, *rows[6:]]) + "\n")
        out = tmp_path / "out"
        out.mkdir()
        engine.convert(meta_json, str(changed), str(out), report_rows=False)
        capsys.readouterr()
        assert Output(out, meta_json).inspect(meta=False) == 0
        text = capsys.readouterr().out
        assert "dropped rows: 6 (all listed in dropped_rows.jsonl)" in text
        assert "  cannot read image (FileNotFoundError): 5 rows" in text
        assert "  train_only neither True nor False: 1 row" in text
        lines = [line.strip() for line in text.splitlines() if line.startswith("    ")]
        assert lines[:3] == [f"line {k + 2} (row {k}): "
                             f"{lines[k].split(': ')[1]}: {lines[k].split(': ', 2)[2]}"
                             for k in range(3)]
        assert all(f"gone{k}.jpg" in lines[k] for k in range(3))
        assert "... and 2 more" in lines
        assert "line 7 (row 5)" in lines

    @pytest.mark.parametrize("breakage, expected", [
        (lambda o: (o.out / "test-00002-of-00004.tfrecord").unlink(),
         r"test-00002-of-00004\.tfrecord: named by the completion record but missing"),
        (lambda o: o.append("train-00001-of-00004.tfrecord", o.records(
            "train-00001-of-00004.tfrecord")[0]),
         r"train-00001-of-00004\.tfrecord: holds (\d+) records, the completion record says "
         r"(?!\1)\d+$"),
        (lambda o: o.flip_byte("statistics/ant.tfrecord", 1),
         r"statistics/ant\.tfrecord: its CRC-32C differs from the completion record's"),
        (lambda o: (o.out / "train-00001-of-00002.tfrecord").write_bytes(b""),
         r"train-00001-of-00002\.tfrecord: a shard file the completion record does not name"),
        (lambda o: (o.out / "conversion.json").write_text("{"),
         r"conversion\.json: cannot read the completion record"),
        (lambda o: o.edit_record(lambda record: record["files"][0].update(
            name="statistics/../../passwd")),
         r"conversion\.json: .* names a file entry that is not one of an output"),
    ], ids=["missing", "records", "checksum", "extra shard", "unreadable record",
            "outside file"])
    def test_files_differing_from_the_record(self, engine_output, capsys, breakage, expected):
        breakage(engine_output)
        assert engine_output.inspect(meta=False) == 1
        problems = _problem_lines(capsys.readouterr().out)
        assert any(re.match(expected, line) for line in problems), problems


class TestBrokenConversion:
    @pytest.mark.parametrize("length", [2 ** 40, 2 ** 62])
    def test_crafted_length_is_named_with_its_offset(self, output, capsys, length):
        # TensorFlow's reader would try to allocate the length and crash
        name = "train-00002-of-00004.tfrecord"
        good = (output.out / name).read_bytes()
        (output.out / name).write_bytes(good + length_header(length) + b"\0" * 64)
        assert output.inspect() == 1
        problems = _problem_lines(capsys.readouterr().out)
        assert problems == [f"{name} record {len(_records_of(good))}: unreadable "
                            f"record: record length {length} runs past the end of the file "
                            f"at byte offset {len(good)}"]

    @pytest.mark.parametrize("breakage, file, record, fragment", [
        (lambda o: o.flip_byte("train-00001-of-00004.tfrecord", 2),
         "train-00001-of-00004.tfrecord", 2, "unreadable record"),
        (lambda o: o.rewrite("train-00002-of-00004.tfrecord", 1, **{"image/height": 99}),
         "train-00002-of-00004.tfrecord", 1, "stored height, width, depth 99x"),
        (lambda o: o.rewrite("test-00001-of-00004.tfrecord", 0, image_label=3),
         "test-00001-of-00004.tfrecord", 0, "label 3 out of range (0 to 2"),
        (lambda o: o.rewrite("test-00003-of-00004.tfrecord", 0, image_label=-1),
         "test-00003-of-00004.tfrecord", 0, "label -1 out of range"),
        (lambda o: o.flip_byte("statistics/bee.tfrecord", 0),
         "statistics/bee.tfrecord", 0, "unreadable record"),
    ], ids=["corrupted byte", "height", "label too large", "label negative", "statistics byte"])
    def test_fails_naming_file_and_record(self, output, capsys, breakage, file, record, fragment):
        breakage(output)
        assert output.inspect() == 1
        problems = _problem_lines(capsys.readouterr().out)
        assert any(line.startswith(f"{file} record {record}: ") and fragment in line
                   for line in problems), problems

    def test_damaged_record_is_one_plain_problem(self, output, capsys):
        output.flip_byte("train-00003-of-00004.tfrecord", 1)
        assert output.inspect() == 1
        # the records it hides do not turn into statistics problems as well
        [problem] = _problem_lines(capsys.readouterr().out)
        assert re.fullmatch(r"train-00003-of-00004\.tfrecord record 1: unreadable record: "
                            r"corrupted record at \d+", problem), problem

    def test_label_beyond_the_statistics_classes_without_meta(self, output, capsys):
        output.rewrite("test-00001-of-00004.tfrecord", 0, image_label=3)
        assert output.inspect(meta=False) == 1
        [problem] = _problem_lines(capsys.readouterr().out)
        assert "label 3 out of range (0 to 2, class names of the statistics files)" in problem

    def test_statistics_that_disagree_with_the_training_images(self, output, capsys):
        shutil.copy(output.out / "statistics" / "ant.tfrecord", output.out / "statistics" / "bee.tfrecord")
        shutil.copy(output.out / "statistics" / "ant.tfrecord", output.out / "statistics" / "old.tfrecord")
        assert output.inspect() == 1
        problems = _problem_lines(capsys.readouterr().out)
        assert any(line.startswith("statistics/bee.tfrecord: lists 6 image sizes") for line in problems)
        assert any(line.startswith("statistics/old.tfrecord: class 'old' is not a class")
                   for line in problems)

    def test_statistics_with_other_sizes(self, output, capsys):
        path = output.out / "statistics" / "cat.tfrecord"
        records = output.records("statistics/cat.tfrecord")
        with tf.io.TFRecordWriter(str(path)) as writer:
            for record in records:
                example = tf.train.Example.FromString(record)
                example.features.feature["image/height"].float_list.value[0] += 1
                writer.write(example.SerializeToString())
        assert output.inspect() == 1
        assert _problem_lines(capsys.readouterr().out) == [
            "statistics/cat.tfrecord: lists other image sizes than the 4 training images of "
            "class 'cat' have"]

    def test_missing_shard(self, output, capsys):
        (output.out / "test-00003-of-00004.tfrecord").unlink()
        assert output.inspect() == 1
        [problem] = _problem_lines(capsys.readouterr().out)
        assert problem.startswith("test shards: ") and "test-00003-of-00004.tfrecord" in problem

    @pytest.mark.parametrize("argv, fragment", [
        (lambda tmp: [str(tmp / "absent")], "output directory not found"),
        (lambda tmp: [str(tmp), "--meta", str(tmp / "absent.json")], "meta file not found"),
        # the meta file is read as the conversion reads it, with its messages
        (lambda tmp: [str(tmp), "--meta", _written(tmp / "m.json", "[1]")],
         "must hold a JSON object, not list"),
        (lambda tmp: [str(tmp), "--meta", _written(tmp / "m.json", '{"class_names": ["a", 7]}')],
         '"class_names" in meta file'),
        (lambda tmp: [str(tmp), "--meta", _written(tmp / "m.json", "{}")],
         'has no "class_names" entry'),
    ], ids=["no output", "no meta", "meta not an object", "class not a string", "no classes"])
    def test_unreadable_input_is_an_error(self, tmp_path, capsys, argv, fragment):
        assert verify.main(argv(tmp_path)) == 1
        err = capsys.readouterr().err
        assert err.startswith("python -m tavro.data_feeder inspect: error: ") and fragment in err

    @pytest.mark.parametrize("value", ["0", "-2", "many"])
    def test_samples_must_be_a_positive_whole_number(self, tmp_path, capsys, value):
        assert verify.main([str(tmp_path), "--samples", value]) == 2
        assert (f"argument --samples: expected a positive whole number, got '{value}'"
                in capsys.readouterr().err)

    def test_module_entry_point_exit_status(self, output, tmp_path):
        output.rewrite("test-00001-of-00004.tfrecord", 0, image_label=7)
        result = subprocess.run([sys.executable, "-m", "tavro.data_feeder", "inspect",
                                 str(output.out)], cwd=tmp_path, capture_output=True, text=True,
                                timeout=300)
        assert result.returncode == 1
        assert "test-00001-of-00004.tfrecord record 0: label 7 out of range" in result.stdout


class TestParallelCheck:
    """Records are read in batches and images decoded apart from the checks that use them."""

    @staticmethod
    def _set_image(output, name, position, image_raw):
        records = output.records(name)
        example = tf.train.Example.FromString(records[position])
        example.features.feature["image_raw"].bytes_list.value[:] = [image_raw]
        records[position] = example.SerializeToString()
        with tf.io.TFRecordWriter(str(output.out / name)) as writer:
            for record in records:
                writer.write(record)

    @pytest.mark.parametrize("chunk", [1, 2, 2048])
    def test_problems_in_record_order_whatever_the_batch(self, output, capsys, monkeypatch, chunk):
        monkeypatch.setattr(verify, "_READ_BATCH", chunk)
        name = "train-00001-of-00004.tfrecord"
        records = output.records(name)
        assert len(records) >= 4
        cut = tf.train.Example.FromString(records[1]).features.feature["image_raw"]
        self._set_image(output, name, 0, b"not an image")
        self._set_image(output, name, 1, cut.bytes_list.value[0][:40])  # a JPEG cut short
        output.rewrite(name, 2, image_label=9)
        output.flip_byte(name, 3)
        assert output.inspect() == 1
        out = capsys.readouterr().out
        problems = [line for line in _problem_lines(out) if line.startswith(name)]
        assert [line.split(":")[0] for line in problems] == [
            f"{name} record {index}" for index in range(4)]
        assert "image does not decode" in problems[0] and "image does not decode" in problems[1]
        assert "label 9 out of range" in problems[2]
        assert "unreadable record: corrupted record at" in problems[3]
        # reading stops at the broken record
        assert re.search(rf"^{re.escape(name)} +3$", out, re.MULTILINE)

    def test_same_report_whatever_the_batch(self, output, capsys, monkeypatch):
        output.rewrite("test-00002-of-00004.tfrecord", 0, **{"image/width": 5})
        output.flip_byte("statistics/cat.tfrecord", 2)
        reports = []
        for chunk in (1, 3, 2048):
            monkeypatch.setattr(verify, "_READ_BATCH", chunk)
            assert output.inspect() == 1
            reports.append(capsys.readouterr().out)
        assert reports[0] == reports[1] == reports[2]
        assert "test-00002-of-00004.tfrecord record 0: stored height, width, depth" in reports[0]

    @pytest.mark.parametrize("decoding", ["one at a time", "failing"])
    def test_same_report_however_the_decoding_goes(self, output, capsys, monkeypatch, decoding):
        self._set_image(output, "train-00002-of-00004.tfrecord", 1, b"\xff\xd8 not a JPEG")
        output.rewrite("test-00001-of-00004.tfrecord", 0, image_label=5)
        assert output.inspect() == 1
        expected = capsys.readouterr().out
        if decoding == "one at a time":
            monkeypatch.setattr(verify, "_DECODED_BATCH", 1)
            monkeypatch.setattr(verify, "_FILES_DECODING", 1)
        else:  # the checks decode every image alone instead
            def fail(path):
                raise RuntimeError("decoding failed")

            monkeypatch.setattr(verify, "_decoded_batches", fail)
        assert output.inspect() == 1
        assert capsys.readouterr().out == expected
        assert "train-00002-of-00004.tfrecord record 1: image does not decode" in expected

    def test_a_cut_shard_is_checked_up_to_its_cut(self, output, capsys):
        name = "train-00003-of-00004.tfrecord"
        count = len(output.records(name))
        path = output.out / name
        path.write_bytes(path.read_bytes()[:-5])
        assert output.inspect() == 1
        out = capsys.readouterr().out
        [problem] = _problem_lines(out)
        assert problem.startswith(f"{name} record {count - 1}: unreadable record: ")
        assert re.search(rf"^{re.escape(name)} +{count - 1}$", out, re.MULTILINE)

    def test_progress_bar_counts_every_record(self, output, capfd):
        files = [path for path in output.out.rglob("*.tfrecord")]
        total = sum(len(output.records(path.relative_to(output.out))) for path in files)
        assert feeder_main(["inspect", str(output.out)]) == 0
        err = capfd.readouterr().err
        assert f"{total}/{total}" in err and "record/s" in err


class TestSheet:
    def test_one_row_per_class_of_its_own_pictures(self, output, tmp_path, capsys):
        sheet = tmp_path / "sheet.png"
        assert feeder_main(["inspect", str(output.out), "--meta", output.meta_json,
                            "--sheet", str(sheet), "--samples", "6"]) == 0
        with Image.open(sheet) as image:
            assert image.format == "PNG"
            assert image.size == verify.sheet_size(3, 6)
            pixels = np.asarray(image.convert("RGB")).astype(int)
        for row, name in enumerate(sorted(CLASSES)):
            colour, count = CLASSES[name]
            left, top, right, bottom = verify.sheet_cell(row, 0)
            assert (pixels[top:bottom, :left] < 128).any(), f"row {row} has no label text"
            for column in range(6):
                left, top, right, bottom = verify.sheet_cell(row, column)
                centre = pixels[(top + bottom) // 2, (left + right) // 2]
                if column < count:
                    assert np.abs(centre - colour).max() < 40, (name, column, centre)
                else:  # an empty cell where the class has no more images
                    assert np.abs(centre - verify.EMPTY_CELL).max() < 10, (name, column, centre)

    def test_sheet_is_written_for_a_broken_conversion_too(self, output, tmp_path, capsys):
        output.rewrite("test-00001-of-00004.tfrecord", 0, image_label=3)
        assert output.inspect("--sheet", tmp_path / "sheet.png") == 1
        with Image.open(tmp_path / "sheet.png") as image:
            assert image.size == verify.sheet_size(3, verify.DEFAULT_SAMPLES)

"""Tests of tavro.data_feeder.engine: the pipelined converter beside create_tfrecords."""

import io
import json
import os
import re
import struct
import subprocess
import sys
import textwrap

import pytest
import tensorflow as tf
from fresh_interpreter import run_fresh

from tavro.data_feeder import engine, layout, shardsmith

from test_shardsmith import (
    Dataset, engine_convert, image_fields, jpeg_bytes, png_bytes, png_case, read_examples, reports,
    rows_counted, shard_names, statistics_fields, too_large_jpeg,
)  # fmt: skip


@pytest.fixture(autouse=True)
def private_scratch(tmp_path, monkeypatch):
    """create_tfrecords, the reference here, writes its PNG scratch file privately."""
    monkeypatch.setattr(shardsmith, "_PNG_CONVERT_PATH", str(tmp_path / "temp.jpg"))


def mixed_rows(data):
    """PNGs of several modes, grey and EXIF-rotated JPEGs, and rows that fail."""
    contents = [
        ("cat", "rgb.jpg", jpeg_bytes(9, 5, seed=1)),
        ("dog", "grey.jpg", jpeg_bytes(7, 4, seed=2, mode="L")),
        ("owl", "rotated.jpg", jpeg_bytes(8, 6, seed=3, orientation=6)),
        ("cat", "palette.png", png_bytes(10, 3, seed=4, mode="P")),
        ("dog", "clear.png", png_bytes(6, 6, seed=5, mode="P+transparency")),
        ("owl", "alpha.png", png_bytes(5, 9, seed=6, mode="RGBA")),
        ("cat", "grey-alpha.png", png_bytes(4, 4, seed=7, mode="LA")),
        ("dog", "deep.png", png_bytes(11, 2, seed=8, mode="I;16")),
        ("owl", "interlaced.png", png_case(2, 8, 12, 7, interlace=True)),
        ("cat", "bilevel.png", png_bytes(8, 8, seed=9, mode="1")),
        ("cat", "missing.jpg", None),
        ("dog", "broken.jpg", b"not an image"),
        ("zebra", "unknown.jpg", jpeg_bytes(seed=10)),
        ("cat", "animation.gif", b"GIF89a"),
        ("owl", "huge.jpg", too_large_jpeg(65500, 9000)),
        ("zebra", "test-only.jpg", jpeg_bytes(seed=11)),
    ]
    for position in range(40):
        class_name, image_name, content = contents[position % len(contents)]
        name = "{:02d}-{}".format(position, image_name)
        data.add(class_name, name, position % 3 != 2 and class_name != "zebra" or position == 12,
                 content)
    return data


@pytest.fixture
def data(tmp_path):
    return Dataset(tmp_path)


@pytest.fixture
def mixed(tmp_path):
    return mixed_rows(Dataset(tmp_path))


# what the engine writes beside the shards and statistics files
SELF_DESCRIPTION = [".conversion.lock", "conversion.json", "labels.txt", "dropped_rows.jsonl"]


def files(out, self_description=False):
    """Every record file's bytes (with ``self_description``, every file's), by relative path."""
    found = {}
    for folder, _, names in os.walk(out):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, out)
            if self_description or relative not in SELF_DESCRIPTION:
                found[relative] = open(path, "rb").read()
    return found


def convert_into(data, out, **options):
    meta_json, dataset_csv = data.files(["owl", "dog", "cat"])
    os.makedirs(out, exist_ok=True)
    return engine.convert(meta_json, dataset_csv, str(out), **options)


def decoded(path):
    """The records of a file as a multiset of their decoded features."""
    if "statistics" in str(path):
        return sorted(statistics_fields(e) for e in read_examples(path))
    return sorted(tuple(sorted(image_fields(e).items())) for e in read_examples(path))


class TestAgreesWithCreateTfrecords:
    def test_same_records_result_and_reports(self, mixed, capsys):
        reference = mixed.convert(["owl", "dog", "cat"])
        expected_reports = reports(capsys.readouterr().err)
        fast_out = mixed.root / "fast"
        result = convert_into(mixed, fast_out, workers=3)
        fast_reports = reports(capsys.readouterr().err)

        assert (result["num_training_images"], result["num_test_images"]) == (19, 9)
        assert {**rows_counted(result, fast_out), "tfrecord_path": None} \
            == {**reference, "tfrecord_path": None}
        assert result["tfrecord_path"] == str(fast_out)
        # the reference leaves an empty statistics file for a class not in
        # class_names; the engine writes none, so that its output passes inspect
        assert (mixed.out / "statistics" / "zebra.tfrecord").read_bytes() == b""
        assert sorted(files(fast_out)) == sorted(
            name for name in files(mixed.out) if name != "statistics/zebra.tfrecord")
        # the engine's output also describes itself
        assert set(SELF_DESCRIPTION) <= set(os.listdir(fast_out))
        for name in files(fast_out):
            assert decoded(fast_out / name) == decoded(mixed.out / name), name
        assert sorted(fast_reports) == sorted(expected_reports)
        assert "shardsmith: test pass dropped 7 of 16 rows" in fast_reports

    def test_class_name_that_is_a_path_drops_its_training_rows_in_both(self, data, capsys):
        data.add("cat", "a.jpg", True, jpeg_bytes())
        data.add("a/b", "x.jpg", True, jpeg_bytes(seed=2))
        data.add("a/b", "y.jpg", False, jpeg_bytes(seed=3))  # a test row names no statistics file
        meta_json, dataset_csv = data.files(["a/b", "cat"])
        lines = {}
        for name, convert in (("reference", shardsmith.create_tfrecords), ("engine", engine.convert)):
            out = data.root / name
            out.mkdir()
            convert(meta_json, dataset_csv, str(out))
            [lines[name]] = [line for line in reports(capsys.readouterr().err) if "dropped row" in line]
            assert sum(len(read_examples(out / shard)) for shard in shard_names("train", 4)) == 1
            assert sum(len(read_examples(out / shard)) for shard in shard_names("test", 4)) == 1
            assert os.listdir(out / "statistics") == ["cat.tfrecord"]
        for line in lines.values():
            assert line.startswith("shardsmith: dropped row 1 ({}): class name gives no statistics "
                                   "file name: ValueError: class name 'a/b' would put its statistics "
                                   "file outside".format(data.images / "a/b/x.jpg")), line


    def test_loop_error_with_rows_in_flight_raises_cleanly(self, data):
        # the failing row comes while earlier rows are still converting: the
        # workers must stop before the run's outputs are freed
        for position in range(60):
            data.add("fern", "{:02d}.png".format(position), True, png_bytes(64, 64, seed=position))
        meta_json, dataset_csv = data.files(["fern"])
        out = run_fresh(f"""
            from tavro.data_feeder import engine
            meta, rows, _ = engine.read_rows({meta_json!r}, {dataset_csv!r})
            # a name no dictionary takes, refused before its file is looked for
            rows.append((60, ["fern"], "x.jpg", True))

            def progress(count):
                raise ValueError("stopped")

            failures = set()
            for _ in range(20):
                for call in (lambda: engine.convert_block(meta, rows),
                             lambda: engine.convert({meta_json!r}, {dataset_csv!r}, {str(data.out)!r},
                                                    progress=progress)):
                    try:
                        call()
                    except (TypeError, ValueError) as error:
                        failures.add(type(error).__name__)
            print(sorted(failures))
        """)
        assert out.strip() == "['TypeError', 'ValueError']"


class TestReproducible:
    def test_byte_identical_across_runs_and_workers(self, mixed):
        convert_into(mixed, mixed.root / "run-0")
        trees = [files(mixed.root / "run-0", self_description=True)]
        for position, workers in enumerate([1, 3, 8, 3], start=1):
            convert_into(mixed, mixed.root / "run-{}".format(position), workers=workers)
            trees.append(files(mixed.root / "run-{}".format(position), self_description=True))
        assert all(tree == trees[0] for tree in trees)
        assert any(trees[0][name] for name in trees[0])

    def test_records_follow_row_labels(self, data):
        sizes = {}
        for label in range(30):
            width, height = 3 + label, 40 - label
            sizes[label] = (height, width)
            content = b"broken" if label in (5, 17) else jpeg_bytes(width, height, seed=label)
            data.add("cat", "{}.jpg".format(label), label % 7 != 3, content)
        convert_into(data, data.out, workers=8, num_shards=3)
        for prefix, train in (("train", True), ("test", False)):
            for position, name in enumerate(shard_names(prefix, 3)):
                labels = [label for label in range(30) if (label % 7 != 3) == train
                          and label % 3 == position and label not in (5, 17)]
                assert [image_fields(e)["image_raw"] for e in read_examples(data.out / name)] == [
                    data.content(label) for label in labels]
        training = [label for label in range(30) if label % 7 != 3 and label not in (5, 17)]
        assert [statistics_fields(e) for e in read_examples(data.out / "statistics" / "cat.tfrecord")] \
            == [tuple(map(float, sizes[label])) for label in training]

    @pytest.mark.parametrize("num_shards", [1, 3, 7])
    def test_shard_count_and_modulo(self, data, num_shards):
        for label in range(9):
            data.add("cat", "{}.jpg".format(label), label != 4, jpeg_bytes(seed=label))
        convert_into(data, data.out, num_shards=num_shards)
        assert sorted(os.listdir(data.out)) == sorted(
            ["statistics", *SELF_DESCRIPTION] + shard_names("train", num_shards)
            + shard_names("test", num_shards))
        for prefix, labels in (("train", [0, 1, 2, 3, 5, 6, 7, 8]), ("test", [4])):
            for position, name in enumerate(shard_names(prefix, num_shards)):
                stored = [image_fields(e)["image_raw"] for e in read_examples(data.out / name)]
                assert stored == [data.content(label) for label in labels
                                  if label % num_shards == position]


def splitmix64(seed):
    """The generator of the shuffle, written out again: a change to the engine's
    draw would silently change every shuffled output."""
    mask = (1 << 64) - 1
    state = seed
    while True:
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        yield z ^ (z >> 31)


def shuffled_positions(count, seed):
    draws = splitmix64(seed)
    order = list(range(count))
    for i in range(count, 1, -1):
        skip = (1 << 64) % i
        x = next(draws)
        while x < skip:
            x = next(draws)
        j = x % i
        order[i - 1], order[j] = order[j], order[i - 1]
    return order


@pytest.fixture
def class_sorted(tmp_path):
    """Rows sorted by class, every fifth a test row, two that fail."""
    data = Dataset(tmp_path)
    for label in range(45):
        content = b"broken" if label in (7, 31) else jpeg_bytes(4 + label % 6, 5, seed=label)
        data.add(("ant", "bee", "fly")[label // 15], "{:02d}.jpg".format(label), label % 5 != 0,
                 content)
    data.add("bee", "neither.jpg", None, jpeg_bytes(seed=99))
    return data


def convert_own(data, out, **options):
    """Converts with the data's own classes as class_names."""
    meta_json, dataset_csv = data.files()
    os.makedirs(out, exist_ok=True)
    return engine.convert(meta_json, dataset_csv, str(out), **options)


class TestShuffle:
    def test_the_draws_are_splitmix64s(self, data):
        # splitmix64's published first outputs from seed 0 order three rows:
        # 0xE220A8397B1DCDAF % 3 == 1 swaps the last row with the middle one,
        # then 0x6E789E6AA1B965F4 % 2 == 0 swaps the first two
        for label in range(3):
            data.add("cat", "{}.jpg".format(label), True, jpeg_bytes(seed=label))
        convert_own(data, data.out, num_shards=1, shuffle_seed=0)
        [shard] = shard_names("train", 1)
        assert [image_fields(e)["image_raw"] for e in read_examples(data.out / shard)] \
            == [data.content(label) for label in (2, 0, 1)]
        # and so does the written-out draw that the tests below compare with
        assert shuffled_positions(3, 0) == [2, 0, 1]

    @pytest.mark.parametrize("seed", [0, 1, 12345, 2**64 - 1])
    def test_rows_come_in_the_written_out_order_with_their_places(self, class_sorted, seed):
        meta_json, dataset_csv = class_sorted.files()
        _, in_order, unselected = engine.read_rows(meta_json, dataset_csv)
        _, rows, again = engine.read_rows(meta_json, dataset_csv, shuffle_seed=seed)
        assert again == unselected == [45]
        expected = [in_order[position] for position in shuffled_positions(len(in_order), seed)]
        seen = {True: 0, False: 0}
        places = []
        for row in expected:
            places.append(seen[row[3]])
            seen[row[3]] += 1
        assert rows == [(*row, place) for row, place in zip(expected, places)]

    def test_shards_take_rows_by_place_in_the_shuffled_order(self, class_sorted, capsys):
        meta_json, dataset_csv = class_sorted.files()
        _, rows, _ = engine.read_rows(meta_json, dataset_csv, shuffle_seed=3)
        convert_own(class_sorted, class_sorted.out, workers=4, num_shards=3, shuffle_seed=3)
        # a failing row keeps its place: the other rows' shards do not move
        assert sorted(int(line.split()[3]) for line in reports(capsys.readouterr().err)
                      if "dropped row" in line) == [7, 31]
        kept = [row for row in rows if row[0] not in (7, 31)]
        for prefix, train in (("train", True), ("test", False)):
            for k, name in enumerate(shard_names(prefix, 3)):
                stored = [image_fields(e)["image_raw"] for e in read_examples(class_sorted.out / name)]
                assert stored == [class_sorted.content(row[0]) for row in kept
                                  if row[3] == train and row[4] % 3 == k], name
        for class_name in ("ant", "bee", "fly"):
            stored = [statistics_fields(e) for e in read_examples(
                class_sorted.out / "statistics" / "{}.tfrecord".format(class_name))]
            assert stored == [(5.0, float(4 + row[0] % 6)) for row in kept
                              if row[3] and row[1] == class_name]

    def test_shards_of_a_split_are_equal_whatever_the_split_pattern(self, data):
        # the test rows fall on one residue of the row number: by label modulo,
        # all of them would share one shard
        for label in range(40):
            data.add("cat", "{}.jpg".format(label), label % 4 != 1, jpeg_bytes(seed=label))
        convert_own(data, data.out, num_shards=4, shuffle_seed=0)
        for prefix, size in (("train", 30), ("test", 10)):
            counts = [len(read_examples(data.out / name)) for name in shard_names(prefix, 4)]
            assert sum(counts) == size and max(counts) - min(counts) <= 1, (prefix, counts)

    @pytest.mark.parametrize("flags, expected", [
        ([None], {}),
        ([False], {"test-00001-of-00004.tfrecord": [0]}),
        ([None, True, None], {"train-00001-of-00004.tfrecord": [1]}),
    ], ids=["no-row", "one-test-row", "one-training-row"])
    def test_fewest_rows(self, data, flags, expected):
        for label, flag in enumerate(flags):
            data.add("cat", "{}.jpg".format(label), flag, jpeg_bytes(seed=label))
        convert_own(data, data.out, shuffle_seed=5)
        for name in shard_names("train", 4) + shard_names("test", 4):
            assert [image_fields(e)["image_raw"] for e in read_examples(data.out / name)] \
                == [data.content(label) for label in expected.get(name, [])], name

    def test_reproducible_across_workers_and_changed_by_the_seed(self, class_sorted):
        runs = [(1, 0), (2, 0), (8, 0), (3, 1), (None, None)]
        outs = [class_sorted.root / "run-{}".format(run) for run in range(len(runs))]
        for out, (workers, seed) in zip(outs, runs):
            convert_own(class_sorted, out, workers=workers, shuffle_seed=seed)
        trees = [files(out) for out in outs]
        assert trees[0] == trees[1] == trees[2]
        assert trees[0].keys() == trees[3].keys() == trees[4].keys()
        for name in shard_names("train", 4) + ["statistics/bee.tfrecord"]:
            assert len({trees[0][name], trees[3][name], trees[4][name]}) == 3, name
        # the same records, in other shards and orders
        for prefix in ("train", "test"):
            assert split_records(outs[0], prefix) == split_records(outs[3], prefix) \
                == split_records(outs[4], prefix)

    def test_blocks_of_shuffled_rows_concatenate_to_the_engines_files(self, class_sorted):
        convert_own(class_sorted, class_sorted.out, num_shards=3, shuffle_seed=11)
        expected = files(class_sorted.out)
        meta_json, dataset_csv = class_sorted.files()
        meta_info, rows, _ = engine.read_rows(meta_json, dataset_csv, shuffle_seed=11)
        joined = {}
        for start in range(0, len(rows), 4):
            outputs, _ = engine.convert_block(meta_info, rows[start:start + 4], num_shards=3)
            for name, content in outputs.items():
                joined[name] = joined.get(name, b"") + content
        assert joined == {name: content for name, content in expected.items() if content}

    @pytest.mark.parametrize("workers", [1, 8])
    def test_odd_names_come_back_from_the_scratch_file_as_read(self, tmp_path, workers):
        # a shuffled run keeps its rows in a scratch file: empty cells (float
        # names), non-ASCII, quoted and long names must come back as read
        data = Dataset(tmp_path)
        names = ["a.jpg", "007", "\u2603 snow.png", 'quote "and", comma.jpg', "",
                 " padded ", "NaN", "caf\u00e9.jpg", "y" * 200 + ".jpg"]
        for label in range(60):
            image_name = names[label % len(names)] or ""
            class_name = ("cat", "dog", "caf\u00e9", "")[label % 4]
            make = png_bytes if image_name.endswith(".png") else jpeg_bytes
            content = make(seed=label) if image_name.endswith((".jpg", ".png")) and class_name \
                else None
            data.add(class_name, f"{label}-{image_name}" if image_name else "", label % 3 != 0,
                     content)
        meta_json, dataset_csv = data.files(["dog", "cat", "caf\u00e9"])
        engine.convert(meta_json, dataset_csv, str(data.out), workers=workers, num_shards=3,
                       shuffle_seed=7)
        expected = {name: content for name, content in files(data.out).items()
                    if name.endswith(".tfrecord")}
        meta_info, rows, _ = engine.read_rows(meta_json, dataset_csv, shuffle_seed=7)
        outputs, _ = engine.convert_block(meta_info, rows, num_shards=3)
        assert {name: content for name, content in outputs.items() if content} \
            == {name: content for name, content in expected.items() if content}
        stored = [label for label in range(60)
                  if names[label % len(names)].endswith((".jpg", ".png")) and label % 4 != 3]
        assert sum(len(read_examples(data.out / name)) for name in expected
                   if not name.startswith("statistics")) == len(stored) > 20


def split_records(out, prefix):
    """Every image record of a split, as a multiset, whatever its shard."""
    return sorted(record for name in shard_names(prefix, 4)
                  for record in tf.data.TFRecordDataset(str(out / name)).as_numpy_iterator())


class TestRecords:
    def test_every_native_field_parses_back_as_the_builders_make_it(self, mixed):
        convert_into(mixed, mixed.out)
        seen = 0
        for name, content in files(mixed.out).items():
            for record in tf.data.TFRecordDataset(str(mixed.out / name)).as_numpy_iterator():
                example = tf.train.Example.FromString(record)
                if name.startswith("statistics"):
                    height, width = statistics_fields(example)
                    built = shardsmith.statistics_example(data={"height": int(height),
                                                                "width": int(width)})
                else:
                    fields = image_fields(example)
                    built = shardsmith.image_example(
                        image_string=fields["image_raw"], label=fields["image_label"],
                        image_shape=(fields["image/height"], fields["image/width"],
                                     fields["image/depth"]))
                assert built.SerializeToString(deterministic=True) == record
                seen += 1
        assert seen > 40


class TestBlocks:
    @pytest.mark.parametrize("opened", ["paths", "binary files", "text files"])
    def test_blocks_concatenate_to_the_engines_files(self, mixed, capsys, opened):
        convert_into(mixed, mixed.out, num_shards=3)
        expected = files(mixed.out)
        expected_reports = [line for line in reports(capsys.readouterr().err)
                            if "dropped row" in line]
        meta_json, dataset_csv = mixed.files(["owl", "dog", "cat"])
        if opened == "paths":
            meta_info, rows, unselected = engine.read_rows(meta_json, dataset_csv)
        else:
            mode = "rb" if opened == "binary files" else "r"
            with open(meta_json, mode) as meta_file, open(dataset_csv, mode) as csv_file:
                meta_info, rows, unselected = engine.read_rows(meta_file, csv_file)
        assert meta_info["class_names"] == ["cat", "dog", "owl"]
        assert unselected == []
        assert [row[0] for row in rows] == list(range(40))
        assert rows[0] == (0, "cat", "00-rgb.jpg", True)

        joined, dropped = {}, []
        for start in range(0, len(rows), 7):
            outputs, block_dropped = engine.convert_block(meta_info, rows[start:start + 7],
                                                          num_shards=3)
            for name, content in outputs.items():
                joined[name] = joined.get(name, b"") + content
            dropped += block_dropped
        assert "statistics/zebra.tfrecord" not in joined and "statistics/zebra.tfrecord" not in expected
        assert {name: content for name, content in expected.items() if content or name in joined} \
            == joined
        # each dropped row comes back as a value, which the layout puts in words
        assert [layout.dropped_row_line(outcome) for outcome in dropped] == expected_reports
        assert [outcome[0] for outcome in dropped] == [
            int(line.split()[3]) for line in expected_reports]
        assert {outcome[2] for outcome in dropped} <= set(engine.ROW_REASONS)


class TestArguments:
    @pytest.mark.parametrize("call, error", [
        (lambda: engine.convert("m", "c"), TypeError),
        (lambda: engine.convert("m", "c", "o", 3), TypeError),
        (lambda: engine.convert("m", "c", "o", threads=3), TypeError),
        (lambda: engine.convert("m", "c", "o", workers=0), ValueError),
        (lambda: engine.convert("m", "c", "o", num_shards=0), ValueError),
        (lambda: engine.convert_block({}, [], num_shards=-1), ValueError),
        (lambda: engine.convert("m", "c", "o", shuffle_seed=-1), ValueError),
        (lambda: engine.convert("m", "c", "o", shuffle_seed=2**64), ValueError),
        (lambda: engine.convert("m", "c", "o", shuffle_seed="0"), TypeError),
        (lambda: engine.convert("m", "c", "o", shuffle_seed=True), TypeError),
        (lambda: engine.read_rows("m", "c", 0), TypeError),
        (lambda: engine.read_rows("m", "c", shuffle_seed=1.0), TypeError),
        (lambda: engine.stage_rows("m", "c", print, 0), ValueError),
        (lambda: engine.stage_rows("m", "c", print, True), TypeError),
        (lambda: engine.stage_rows("m", "c", print, 4, 0), TypeError),
        (lambda: engine.convert_block({"dataset_path": "d", "class_names": ["a"]},
                                      [(0, "a", "b.jpg", True, -1)]), ValueError),
        (lambda: engine.convert_block({"dataset_path": "d", "class_names": ["a"]},
                                      [(0, "a", "b.jpg", True, 0, 0)]), ValueError),
        (lambda: engine.convert("m", "c", "o", workers=True), TypeError),
        (lambda: engine.convert_block({}, [], "4"), TypeError),
        (lambda: engine.convert_block({}, [], jpeg_quality=101), ValueError),
    ], ids=["missing", "positional-workers", "unknown-keyword", "no-workers", "no-shards",
            "block-shards", "negative-seed", "seed-too-large", "text-seed", "bool-seed",
            "positional-seed", "float-seed", "stage-no-rows-a-block", "stage-bool-block",
            "stage-positional-seed", "negative-place", "six-items", "bool-workers",
            "text-shards", "quality-too-high"])
    def test_bad_arguments(self, call, error):
        with pytest.raises(error):
            call()

    def test_whole_numbers_as_operator_index_takes_them(self, mixed):
        # NumPy's integers are whole numbers too, up to the largest seed
        import numpy as np

        meta_json, dataset_csv = mixed.files(["owl", "dog", "cat"])
        largest = engine.read_rows(meta_json, dataset_csv, shuffle_seed=2**64 - 1)
        assert engine.read_rows(meta_json, dataset_csv, shuffle_seed=np.uint64(2**64 - 1)) == largest
        meta_info, rows, _ = largest
        assert engine.convert_block(meta_info, rows, np.int64(3), workers=np.int32(2)) == \
            engine.convert_block(meta_info, rows, 3, workers=2)

    def test_a_missing_output_folder_is_made_with_its_parents(self, mixed):
        meta_json, dataset_csv = mixed.files(["owl", "dog", "cat"])
        out = mixed.root / "new" / "nested"
        result = engine.convert(meta_json, dataset_csv, str(out))
        assert result["num_training_images"] == sum(
            engine.scan_records(out / name) for name in shard_names("train", 4))
        assert set(shard_names("test", 4)) <= set(os.listdir(out))

    @pytest.mark.parametrize("where", ["file", "under-a-file"])
    def test_an_output_path_that_a_file_takes_is_named(self, mixed, where):
        meta_json, dataset_csv = mixed.files(["owl", "dog", "cat"])
        (mixed.root / "taken").write_text("")
        out = str(mixed.root / "taken") + ("/x" if where == "under-a-file" else "")
        with pytest.raises(NotADirectoryError) as info:
            engine.convert(meta_json, dataset_csv, out)
        assert info.value.filename == out
        assert out in str(info.value)
        assert (mixed.root / "taken").read_text() == ""

    def test_progress_counts_every_selected_row(self, mixed):
        finished = []
        result = convert_into(mixed, mixed.out, progress=finished.append)
        assert sum(finished) == result["num_training_rows"] + result["num_test_rows"]

    def test_writes_nothing_outside_out_path(self, mixed, tmp_path):
        mixed.files(["owl", "dog", "cat"])
        before = set(os.listdir(tmp_path))
        convert_into(mixed, mixed.out)
        assert set(os.listdir(tmp_path)) == before
        assert not os.path.exists(shardsmith._PNG_CONVERT_PATH)


# (id, the dataset CSV's bytes, the outcome both converters must give: an
# exception type, or the records converted and rows dropped)
H = b"image_name,annotation_name,train_only\n"
ODD_CSVS = [
    ("extra field", H + b"a.jpg,cat,True\nb.jpg,cat,True,x\nc.png,cat,False\n", "ParserError"),
    # pandas takes the first column as the index: the labels are text
    ("extra field in every row", H + b"a.jpg,cat,x,True\nb.jpg,cat,y,False\n", "TypeError"),
    ("missing field", H + b"a.jpg,cat\nb.jpg,cat,True\nc.png,cat,False\n", (2, 0)),
    ("quoted newline", H + b'"a\nb.jpg",cat,True\nb.jpg,cat,True\nc.png,cat,False\n', (2, 1)),
    ("byte order mark", b"\xef\xbb\xbf" + H + b"a.jpg,cat,True\nd.jpg,dog,False\n", (2, 0)),
    ("empty lines", H + b"\na.jpg,cat,True\n\n\nb.jpg,cat,False\n\n", (2, 0)),
    ("empty cells", H + b"a.jpg,cat,True\n,,\nd.jpg,dog,True\n", (2, 0)),
    ("windows line ends", H.replace(b"\n", b"\r\n") + b"a.jpg,cat,True\r\nd.jpg,dog,False\r\n",
     (2, 0)),
    ("old mac line ends", H.replace(b"\n", b"\r") + b"a.jpg,cat,True\rd.jpg,dog,False\r", (2, 0)),
    ("NUL in a class name", H + b"a.jpg,cat,True\nb.jpg,c\x00t,True\nd.jpg,dog,True\n"
     b"c.png,c\x00t,False\n", (2, 2)),
    ("NUL in an image name", H + b"a.jpg,cat,True\nb\x00.jpg,cat,True\nc.png,cat,False\n", (2, 1)),
    ("names that read as missing", H + b"a.jpg,cat,True\nNaN,cat,True\nb.jpg,NA,False\n", (1, 2)),
    ("repeated name column", H[:-1] + b",annotation_name\na.jpg,cat,True,dog\nd.jpg,dog,False,cat\n",
     (2, 0)),
    ("repeated train_only column", H[:-1] + b",train_only\na.jpg,cat,True,False\nd.jpg,dog,False,True\n",
     (2, 0)),
    ("unnamed extra column", H[:-1] + b",\na.jpg,cat,True,\nd.jpg,dog,False,\n", (2, 0)),
    ("no annotation_name, test rows", b"image_name,train_only\na.jpg,False\nb.jpg,False\n", (0, 2)),
    ("no annotation_name, training rows", b"image_name,train_only\na.jpg,False\nb.jpg,True\n",
     "KeyError"),
    ("no image_name", b"annotation_name,train_only\ncat,True\ndog,False\n", (0, 2)),
    ("no train_only", b"image_name,annotation_name\na.jpg,cat\n", "KeyError"),
    ("spaces after the commas", b"image_name, annotation_name, train_only\na.jpg, cat, True\n",
     "KeyError"),
    ("header only", H, (0, 0)),
    ("empty file", b"", "EmptyDataError"),
    ("unbalanced quote", H + b'"a.jpg,cat,True\nb.jpg,cat,True\n', "ParserError"),
    ("not UTF-8", H + b"a.jpg,cat,True\n\xe9t\xe9.jpg,cat,True\n", "UnicodeDecodeError"),
    ("flags as numbers", H + b"a.jpg,cat,1\nd.jpg,dog,0\nb.jpg,cat,2\n", (2, 0)),
    ("one flag misspelt", H + b"a.jpg,cat,True\nd.jpg,dog,Treu\n", (0, 0)),
]


def outcome(convert, meta_json, dataset_csv, out, capsys):
    """What a conversion gives: its exception's type, or its result, records and reports."""
    os.makedirs(out)
    try:
        result = convert(meta_json, dataset_csv, str(out))
    except Exception as error:  # the type is what both must agree on
        return type(error).__name__
    records = {name: decoded(out / name) for name in files(out) if name.endswith(".tfrecord")}
    lines = sorted(reports(capsys.readouterr().err))
    return {**rows_counted(result, str(out)), "tfrecord_path": None}, records, lines


class TestOddCsvs:
    @pytest.mark.parametrize("text, expected", [case[1:] for case in ODD_CSVS],
                             ids=[case[0] for case in ODD_CSVS])
    def test_both_converters_agree(self, data, capsys, text, expected):
        for class_name, image_name, content in [
                ("cat", "a.jpg", jpeg_bytes(seed=1)), ("cat", "b.jpg", jpeg_bytes(seed=2)),
                ("cat", "c.png", png_bytes(seed=3)), ("dog", "d.jpg", jpeg_bytes(seed=4))]:
            data.add(class_name, image_name, True, content)
        meta_json, _ = data.files(["cat", "dog"])
        dataset_csv = data.root / "odd.csv"
        dataset_csv.write_bytes(text)
        capsys.readouterr()
        reference = outcome(shardsmith.create_tfrecords, meta_json, str(dataset_csv),
                            data.root / "reference", capsys)
        fast = outcome(engine_convert, meta_json, str(dataset_csv), data.root / "engine", capsys)
        assert fast == reference
        if isinstance(expected, str):
            assert reference == expected
        else:
            _, records, lines = reference
            converted = sum(len(records[name]) for name in records if "statistics" not in name)
            dropped = sum("dropped row" in line for line in lines)
            assert (converted, dropped) == expected

    @pytest.mark.parametrize("text, error", [
        (H + b"a.jpg,cat,True\nb.jpg,cat,True,x\n", "Expected 3 fields in line 3, saw 4"),
        (b"annotation_name,train_only\ncat,True\n", "'image_name'"),
    ], ids=["extra field", "no image_name"])
    def test_rows_for_blocks_are_read_the_same_way(self, data, text, error):
        # a pipeline's rows need both names; a row the reference refuses is refused
        meta_json, _ = data.files(["cat"])
        dataset_csv = data.root / "odd.csv"
        dataset_csv.write_bytes(text)
        with pytest.raises(Exception, match=error):
            engine.read_rows(meta_json, str(dataset_csv))



def staged(meta_json, dataset_csv, block_size, shuffle_seed=None):
    """stage_rows' result with its blocks read back: (meta_info, rows, unselected)."""
    written = []
    meta_info, blocks, unselected = engine.stage_rows(meta_json, dataset_csv, written.append,
                                                      block_size, shuffle_seed=shuffle_seed)
    # one write a block, each range the bytes of that write
    ends = [len(b"".join(written[:count])) for count in range(len(written) + 1)]
    assert blocks == [(block, ends[block], ends[block + 1]) for block in range(len(written))]
    sizes = [len(engine.staged_rows(data)) for data in written]
    assert all(size == block_size for size in sizes[:-1]) and sizes[-1:] != [0]
    return meta_info, [row for data in written for row in engine.staged_rows(data)], unselected


def shown(outcome):
    # repr tells 1 from 1.0 and "1", and an empty cell's nan equals itself
    return repr(outcome)


@pytest.fixture
def odd_names(tmp_path):
    """Names as a CSV may hold them: quoted, non-ASCII, digits, empty, long; rows in neither set."""
    data = Dataset(tmp_path)
    for label, (class_name, image_name, train_only) in enumerate([
            ("cat", "a.jpg", True), ("dog", "007", False), ("caf\u00e9", "\u2603 snow.png", True),
            ("cat", 'quote "and", comma.jpg', None), ("cat", "", True), ("", "b.jpg", False),
            ("dog", "x" * 300, True), ("cat", " padded ", False), ("dog", "NaN", True),
            ("cat", "c.jpg", None)]):
        data.add(class_name, image_name, train_only)
    for label in range(10, 60):
        data.add(("cat", "dog")[label % 2], f"{label}.jpg", label % 7 != 3 if label % 11 else None)
    return data


class TestStagedRows:
    """stage_rows streams read_rows' very rows in blocks, in file order and shuffled."""

    @pytest.mark.parametrize("shuffle_seed", [None, 0, 12345, 2**64 - 1])
    @pytest.mark.parametrize("block_size", [1, 7, 1000])
    def test_blocks_hold_read_rows_rows(self, odd_names, shuffle_seed, block_size):
        meta_json, dataset_csv = odd_names.files(["dog", "cat"])
        expected = engine.read_rows(meta_json, dataset_csv, shuffle_seed=shuffle_seed)
        assert len(expected[1]) == 53 and len(expected[2]) == 7
        assert shown(staged(meta_json, dataset_csv, block_size, shuffle_seed)) == shown(expected)
        # as the launcher gives them: open binary files
        with open(meta_json, "rb") as meta_file, open(dataset_csv, "rb") as csv_file:
            assert shown(staged(meta_file, csv_file, block_size, shuffle_seed)) == shown(expected)

    @pytest.mark.parametrize("shuffle_seed", [None, 3])
    @pytest.mark.parametrize("text, expected", [case[1:] for case in ODD_CSVS],
                             ids=[case[0] for case in ODD_CSVS])
    def test_odd_csvs_stage_as_they_read(self, data, text, expected, shuffle_seed):
        meta_json, _ = data.files(["cat", "dog"])
        dataset_csv = data.root / "odd.csv"
        dataset_csv.write_bytes(text)

        def outcome(read):
            try:
                return shown(read())
            except Exception as error:
                return type(error).__name__

        read = outcome(lambda: engine.read_rows(meta_json, str(dataset_csv),
                                                shuffle_seed=shuffle_seed))
        stage = outcome(lambda: staged(meta_json, str(dataset_csv), 2, shuffle_seed))
        # text labels included: both refuse them while reading
        assert stage == read

    def test_scratch_file_leaves_nothing_behind(self, class_sorted, tmp_path, monkeypatch):
        scratch = tmp_path / "scratch"
        scratch.mkdir()
        monkeypatch.setattr("tempfile.tempdir", str(scratch))
        meta_json, dataset_csv = class_sorted.files()

        def full(data):
            raise OSError(28, "No space left on device")

        with pytest.raises(OSError, match="No space left"):
            engine.stage_rows(meta_json, dataset_csv, full, 4, shuffle_seed=0)
        staged(meta_json, dataset_csv, 4, shuffle_seed=0)
        assert list(scratch.iterdir()) == []

    @pytest.mark.parametrize("shuffle_seed", [None, 0])
    def test_a_stream_read_once_stages_as_its_file(self, class_sorted, shuffle_seed):
        # the CSV is read once, so a pipe serves as well as a path
        meta_json, dataset_csv = class_sorted.files()
        read_end, write_end = os.pipe()
        with open(read_end, "rb") as once:
            with open(write_end, "wb") as writer:
                writer.write(open(dataset_csv, "rb").read())
            from_pipe = staged(meta_json, once, 4, shuffle_seed)
        assert shown(from_pipe) == shown(staged(meta_json, dataset_csv, 4, shuffle_seed))

    @pytest.mark.parametrize("data", [b"\x00", b"\x00\x01\x03ca", b"\x00\x10\x00\x00"],
                             ids=["flags-missing", "name-cut", "unknown-flag"])
    def test_broken_staged_bytes_are_refused(self, data):
        with pytest.raises(ValueError, match="the staged rows are cut or broken"):
            engine.staged_rows(data)

# pandas reads a file in internal chunks of 2**k rows (2**18 for three columns)
# and infers each chunk's types apart: "True" is True in a chunk of flags alone
# and text in a chunk that also holds "x". (rows, train_only values cycled)
# runs of each CSV, whose types change from one internal chunk to the next.
CHUNK = 2 ** 18
FLAG_RUNS = [
    ("flags, then text", [(CHUNK, ["True", "False"]), (5000, ["True", "x", "False"])]),
    ("text, then flags", [(CHUNK, ["True", "maybe", "False"]), (CHUNK + 7, ["False", "True"])]),
    ("ints, then flags", [(CHUNK, ["1", "0", "2"]), (3000, ["True", "False"])]),
    ("flags, then ints and NA", [(CHUNK, ["True", "False"]), (4000, ["1", "", "0", "NA"])]),
    ("floats, then flags with NA", [(CHUNK, ["1.0", "0.0", "0.5"]), (2000, ["True", "null", "False"])]),
    ("all NA, then flags", [(CHUNK, ["", "NaN"]), (CHUNK, ["True", "False"]), (10, ["x"])]),
    ("ints across a chunk edge", [(CHUNK - 3, ["True"]), (6, ["1", "0"]), (CHUNK, ["True", "False"])]),
    ("exactly one chunk", [(CHUNK, ["True", "False"])]),
]


def flag_csv(path, runs, extra_columns=0):
    """A CSV of the runs, one short line a row, with `extra_columns` more columns."""
    extra = "," * extra_columns
    lines = ["image_name,annotation_name,train_only" + "".join(f",x{k}" for k in range(extra_columns))]
    for count, values in runs:
        lines += [f"i,c,{values[k % len(values)]}{extra}" for k in range(count)]
    path.write_text("\n".join(lines) + "\n")
    return path


class ChunkSizeHidden:
    """A chunked pd.read_csv reader without the private attribute that tells
    its internal chunk size, as another pandas may have it; `calls` records
    how it is read."""

    def __init__(self, reader, calls):
        self._wrapped, self.calls = reader, calls

    def get_chunk(self, size=None):
        self.calls.append("get_chunk")
        return self._wrapped.get_chunk(size)

    def read(self, nrows=None):
        self.calls.append("read")
        return self._wrapped.read(nrows)

    def close(self):
        self._wrapped.close()


@pytest.fixture
def chunk_size_hidden(monkeypatch):
    """pd.read_csv's chunked readers hide their chunk size; yields their calls."""
    import pandas as pd

    calls, read_csv = [], pd.read_csv

    def hiding(*args, **kwargs):
        reader = read_csv(*args, **kwargs)
        return ChunkSizeHidden(reader, calls) if "chunksize" in kwargs else reader

    monkeypatch.setattr(pd, "read_csv", hiding)
    return calls


class TestOneRead:
    """The engine reads the CSV once, in chunks, and selects the rows that a
    whole-file pd.read_csv selects."""

    @pytest.mark.parametrize("runs", [case[1] for case in FLAG_RUNS],
                             ids=[case[0] for case in FLAG_RUNS])
    @pytest.mark.parametrize("extra_columns", [0, 3])
    def test_selection_as_a_whole_file_read(self, data, runs, extra_columns):
        import pandas as pd

        meta_json, _ = data.files(["c"])
        dataset_csv = flag_csv(data.root / "flags.csv", runs, extra_columns)
        whole = pd.read_csv(dataset_csv)
        train = (whole["train_only"] == True).to_numpy()  # noqa: E712, pandas' own comparison
        test = (whole["train_only"] == False).to_numpy()  # noqa: E712
        meta_info, rows, unselected = engine.read_rows(meta_json, str(dataset_csv))
        assert [(label, flag) for label, _, _, flag in rows] == [
            (label, bool(train[label])) for label in range(len(whole)) if train[label] or test[label]]
        assert unselected == [label for label in range(len(whole))
                              if not train[label] and not test[label]]
        assert (meta_info["num_training_images"], meta_info["num_test_images"]) == (
            train.sum(), test.sum())
        # the types did change between chunks: some rows are selected in one
        # chunk and not in another
        assert 0 < len(rows) < len(whole) or runs == FLAG_RUNS[-1][1]

    @pytest.mark.parametrize("runs", [case[1] for case in FLAG_RUNS],
                             ids=[case[0] for case in FLAG_RUNS])
    def test_a_reader_that_hides_its_chunk_size_is_read_whole(self, data, runs, request):
        # without the chunk size the file comes in one read, which selects
        # what the chunked read selects
        meta_json, _ = data.files(["c"])
        dataset_csv = flag_csv(data.root / "flags.csv", runs, 3)
        chunked = engine.read_rows(meta_json, str(dataset_csv))
        calls = request.getfixturevalue("chunk_size_hidden")
        assert engine.read_rows(meta_json, str(dataset_csv)) == chunked
        assert calls == ["read"]

    def test_a_large_file_read_in_parallel_by_pandas(self, data):
        # big enough for pandas to read it whole on several threads, which falls
        # back to the chunked read when the chunks' types disagree
        import pandas as pd

        meta_json, _ = data.files(["c"])
        runs = [(CHUNK, ["True", "False"]), (CHUNK, ["True", "x", "False"]), (CHUNK, ["1", "0"])]
        dataset_csv = flag_csv(data.root / "flags.csv", runs, extra_columns=0)
        assert os.path.getsize(dataset_csv) > 5 << 20
        whole = pd.read_csv(dataset_csv)
        selected = whole.index[(whole["train_only"] == True)  # noqa: E712
                               | (whole["train_only"] == False)].tolist()  # noqa: E712
        _, rows, _ = engine.read_rows(meta_json, str(dataset_csv), shuffle_seed=1)
        assert sorted(row[0] for row in rows) == selected

    @pytest.mark.parametrize("chunk_size", ["told", "hidden"])
    def test_a_wide_csv_of_several_chunks_converts_as_the_reference(self, data, capsys,
                                                                    chunk_size, request):
        calls = request.getfixturevalue("chunk_size_hidden") if chunk_size == "hidden" else []
        # 512 more columns make pandas' chunks 1024 rows long: a few thousand
        # rows span three chunks, of flags, of text and of ints
        data.add("cat", "a.jpg", True, jpeg_bytes(seed=1))
        data.add("dog", "b.png", True, png_bytes(seed=2))
        meta_json, _ = data.files(["cat", "dog"])
        runs = [(1024, ["True", "False"]), (1024, ["True", "x", "False"]), (150, ["1", "0"])]
        images = [("cat", "a.jpg"), ("dog", "b.png"), ("cat", "gone.jpg")]
        lines = ["annotation_name,image_name,train_only" + "".join(f",e{k}" for k in range(512))]
        missing = 0  # rows of the first and last chunks whose image is missing
        for run, (count, values) in enumerate(runs):
            for k in range(count):
                class_name, image_name = images[len(lines) % 3]
                missing += run != 1 and image_name == "gone.jpg"
                lines.append(f"{class_name},{image_name},{values[k % len(values)]}" + "," * 512)
        dataset_csv = data.root / "wide.csv"
        dataset_csv.write_text("\n".join(lines) + "\n")
        capsys.readouterr()
        reference = outcome(shardsmith.create_tfrecords, meta_json, str(dataset_csv),
                            data.root / "reference", capsys)
        totals, finished = [], []
        fast = outcome(lambda *paths: engine.convert(*paths, workers=3, on_total=totals.append,
                                                     progress=finished.append),
                       meta_json, str(dataset_csv), data.root / "engine", capsys)
        assert fast == reference
        result, _, lines = fast
        # "True" is selected in the first chunk and the last, not in the middle one
        assert (result["num_training_images"], result["num_test_images"]) == (512 + 75, 512 + 75)
        assert totals == [1174] == [sum(finished)]
        assert sum("dropped row" in line for line in lines) == missing > 0
        assert "shardsmith: 1024 rows in neither pass" in " ".join(lines)
        assert calls == ([] if chunk_size == "told" else ["read"])

    @pytest.mark.parametrize("opened", ["binary", "text"])
    def test_a_stream_that_cannot_seek(self, data, opened):
        # one read needs no second pass over the source
        meta_json, dataset_csv = data.files(["c"])
        for label in range(5):
            data.add("c", f"{label}.jpg", label != 3, jpeg_bytes(seed=label))
        meta_json, dataset_csv = data.files(["c"])
        with open(dataset_csv, "rb") as handle:
            content = handle.read()

        class Unseekable(io.RawIOBase):
            def __init__(self):
                self.source = io.BytesIO(content)

            def readable(self):
                return True

            def readinto(self, buffer):
                return self.source.readinto(buffer)

        stream = Unseekable() if opened == "binary" else io.TextIOWrapper(Unseekable())
        result = engine.convert(meta_json, stream, str(data.out))
        assert (result["num_training_images"], result["num_test_images"]) == (4, 1)
        assert sum(len(read_examples(data.out / name)) for name in shard_names("train", 4)) == 4


# (class, image name) of rows whose images are missing: each path as
# os.path.join makes it, absolute names and stray slashes included
PATH_CASES = [("cat", "a.jpg"), ("cat", "/nowhere/a.jpg"), ("cat/", "a.jpg"),
              ("/elsewhere", "a.jpg"), ("cat", "sub/../a.JPEG"), ("caf\u00e9", "\u00e9t\u00e9.PNG"),
              ("cat", ""), ("cat", "shape.gif")]


class TestImagePaths:
    @pytest.mark.parametrize("root_suffix", ["", "/", "//"])
    def test_paths_as_os_path_join_makes_them(self, data, capsys, root_suffix):
        for class_name, image_name in PATH_CASES:
            data.add(class_name, image_name, False)
        meta_json, dataset_csv = data.files(["cat"])
        root = str(data.images) + root_suffix
        with open(meta_json, "w") as handle:
            json.dump({"dataset_path": root, "class_names": ["cat"]}, handle)
        engine.convert(meta_json, dataset_csv, str(data.out))
        lines = reports(capsys.readouterr().err)
        for label, (class_name, image_name) in enumerate(PATH_CASES):
            [line] = [line for line in lines if line.startswith(f"shardsmith: dropped row {label} (")]
            if image_name:  # an empty name is read as NaN, which no path takes
                path = os.path.join(root, class_name, image_name)
                assert line.startswith(f"shardsmith: dropped row {label} ({path}): "), line
        # and word for word as the reference reports them
        out = data.root / "reference"
        out.mkdir()
        shardsmith.create_tfrecords(meta_json, dataset_csv, str(out))
        assert sorted(reports(capsys.readouterr().err)) == sorted(lines)


    def test_names_a_file_system_encoding_cannot_take(self, data):
        # Python in the C locale without its UTF-8 mode encodes file names as
        # ASCII: a name beyond it fails as os.path.join's path does, the rest
        # convert (a training row's class names a statistics file: the class
        # beyond ASCII is a test row's)
        for class_name, image_name in [("cat", "a.jpg"), ("caf\u00e9", "b.jpg"),
                                       ("cat", "\u00e9t\u00e9.png"), ("dog", "c.png")]:
            data.add(class_name, image_name, image_name != "b.jpg",
                     jpeg_bytes(seed=1) if image_name.endswith(".jpg") else png_bytes(seed=2))
        meta_json, dataset_csv = data.files(["caf\u00e9", "cat", "dog"])
        code = f"""
            import contextlib, io, json, os, sys
            from tavro.data_feeder import engine, shardsmith
            assert sys.getfilesystemencoding() == "ascii"
            shardsmith._PNG_CONVERT_PATH = os.path.join({str(data.root)!r}, "scratch.jpg")
            outcomes = []
            for convert, out in [(shardsmith.create_tfrecords, "reference"), (engine.convert, "engine")]:
                out = os.path.join({str(data.root)!r}, out)
                os.makedirs(out)
                err = io.StringIO()
                with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
                    result = convert({meta_json!r}, {dataset_csv!r}, out)
                outcomes.append([result.get("num_training_rows", result["num_training_images"]),
                                 result.get("num_test_rows", result["num_test_images"]),
                                 sorted(line for line in err.getvalue().splitlines()
                                        if "dropped row" in line)])
            print(json.dumps(outcomes))
        """
        prelude = "import sys\nsys.path[:] = {!r}\n".format(sys.path)
        done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, LC_ALL="C", PYTHONUTF8="0",
                                       PYTHONCOERCECLOCALE="0"))
        assert done.returncode == 0, done.stderr
        reference, fast = json.loads(done.stdout)
        assert fast == reference
        assert reference[:2] == [3, 1]
        assert [line.split("): ", 1)[1].split(": ")[:2] for line in reference[2]] == [
            ["cannot locate image", "UnicodeEncodeError"]] * 2
        assert [int(line.split()[3]) for line in reference[2]] == [1, 2]


class TestRepeatedLabels:
    """convert_block keys its bookkeeping by row position: labels may repeat."""

    @pytest.mark.parametrize("workers", [None, 1, 4])
    def test_repeated_labels_give_the_engines_files_and_reports(self, mixed, capsys, workers):
        convert_into(mixed, mixed.out, num_shards=3)
        expected = files(mixed.out)
        expected_reports = [line for line in reports(capsys.readouterr().err)
                            if "dropped row" in line]
        meta_info, rows, _ = engine.read_rows(*mixed.files(["owl", "dog", "cat"]))
        # every label repeats, each row keeps its shard; failing rows are among them
        relabelled = [(label % 3, *rest) for label, *rest in rows]
        outputs, dropped = engine.convert_block(meta_info, relabelled, 3, workers=workers)
        assert outputs == {name: content for name, content in expected.items()
                           if name in outputs}
        assert {name for name, content in expected.items() if content} <= set(outputs)
        expected_labels = [int(line.split()[3]) for line in expected_reports]
        assert len(expected_labels) == 12
        assert [outcome[0] for outcome in dropped] == [label % 3 for label in expected_labels]
        # a report names the row by its (repeated) label and says what went wrong as before
        assert [layout.dropped_row_line(outcome).split(" ", 4)[4] for outcome in dropped] == [
            line.split(" ", 4)[4] for line in expected_reports]

    def test_one_label_for_every_row(self, mixed):
        meta_info, rows, _ = engine.read_rows(*mixed.files(["owl", "dog", "cat"]))
        split, joined = engine.convert_block(meta_info, rows, 1), engine.convert_block(
            meta_info, [(7, *rest) for _, *rest in rows], 1)
        assert joined[0] == split[0]
        assert [outcome[0] for outcome in joined[1]] == [7] * len(split[1])


class TestArgumentBounds:
    @pytest.mark.parametrize("call", [
        lambda: engine.convert("m", "c", "o", workers=65537),
        lambda: engine.convert("m", "c", "o", num_shards=0),
        lambda: engine.convert_block({}, [], workers=0),
        lambda: engine.convert_block({}, [], 70000),
    ], ids=["workers", "shards", "block-workers", "block-shards"])
    def test_the_message_names_the_bound(self, call):
        with pytest.raises(ValueError, match=r"must be an int from 1 to 65536, not -?\d+$"):
            call()


# --- the pipeline under load, and what the machine refuses ----------------------

def many_classes(root, classes=400, images=3):
    """Many classes of a few tiny images: a statistics file opens every few rows."""
    data = Dataset(root)
    content = [jpeg_bytes(6, 5, seed=seed) for seed in range(images)]
    for k in range(classes):
        for i in range(images):
            data.add(f"c{k:03d}", f"{i}.jpg", i != 1, content[i])
    return data


@pytest.fixture(scope="module")
def many_classes_files(tmp_path_factory):
    data = many_classes(tmp_path_factory.mktemp("many-classes"))
    return data.files(sorted({row[0] for row in data.rows}))


class TestNeverHangs:
    """Rows that finish while the main thread opens a class's statistics file are
    committed all the same: many small conversions, each process with a time-out."""

    RUNS = 30

    @pytest.mark.parametrize("workers", [1, 2, 8])
    def test_many_small_conversions_finish(self, many_classes_files, tmp_path, workers):
        meta_json, dataset_csv = many_classes_files
        code = f"""
            import hashlib, os
            from tavro.data_feeder import engine

            def digest(out):
                found = hashlib.sha256()
                for folder, _, names in sorted(os.walk(out)):
                    for name in sorted(names):
                        with open(os.path.join(folder, name), "rb") as handle:
                            found.update(name.encode() + handle.read())
                return found.hexdigest()

            digests = set()
            for run in range({self.RUNS}):
                out = os.path.join({str(tmp_path)!r}, str(run))
                os.makedirs(out)
                meta = engine.convert({meta_json!r}, {dataset_csv!r}, out, workers={workers})
                digests.add(digest(out))
            print(len(digests), meta["num_training_images"], meta["num_test_images"])
        """
        try:
            printed = run_fresh(code)
        except subprocess.TimeoutExpired:
            pytest.fail(f"a conversion with {workers} worker(s) hung")
        assert printed.split() == ["1", "800", "400"]
        statistics = tmp_path / "0" / "statistics"
        assert len(os.listdir(statistics)) == 400
        assert [statistics_fields(e) for e in read_examples(statistics / "c123.tfrecord")] == [
            (5.0, 6.0), (5.0, 6.0)]


def run_limited(code, timeout=120):
    """Runs `code` in a new interpreter (which may set its own resource limits)."""
    prelude = "import sys\nsys.path[:] = {!r}\n".format(sys.path)
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout)


class TestThreadsRefused:
    """A worker thread the system refuses is a Python error, and no thread is left."""

    @pytest.mark.parametrize("call", [
        "engine.convert(meta_json, dataset_csv, out, workers=2000)",
        "engine.convert_block(*engine.read_rows(meta_json, dataset_csv)[:2], workers=2000)",
    ], ids=["convert", "convert_block"])
    def test_address_space_limit(self, mixed, call):
        meta_json, dataset_csv = mixed.files(["owl", "dog", "cat"])
        out = str(mixed.out)
        done = run_limited(f"""
            import os, resource, threading
            from tavro.data_feeder import engine

            meta_json, dataset_csv, out = {meta_json!r}, {dataset_csv!r}, {out!r}
            engine.convert(meta_json, dataset_csv, out, workers=2)  # imports what a run needs

            def threads():
                return len(os.listdir("/proc/self/task"))

            def mapped():
                with open("/proc/self/status") as status:
                    line = next(line for line in status if line.startswith("VmSize:"))
                return int(line.split()[1]) * 1024

            before = threads()
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            # room for the run, not for 2000 thread stacks
            resource.setrlimit(resource.RLIMIT_AS, (mapped() + (256 << 20), hard))
            try:
                {call}
            except RuntimeError as error:
                print("raised:", error)
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            print("threads left:", threads() - before)
            engine.convert(meta_json, dataset_csv, out, workers=4)
            print("converts again")
        """)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert re.fullmatch(r"raised: cannot start worker thread \d+ of 2000: .+", lines[0]), lines
        assert lines[1:] == ["threads left: 0", "converts again"]


class TestWriteErrors:
    """The first failed write ends the run with an OSError that names the file."""

    def test_file_size_limit_stops_the_run_early(self, data):
        for label in range(2000):
            data.add("cat", "{}.jpg".format(label % 50), label % 5 != 0,
                     jpeg_bytes(48, 48, seed=label) if label < 50 else None)
        meta_json, dataset_csv = data.files(["cat"])
        done = run_limited(f"""
            import errno, os, resource, signal
            from tavro.data_feeder import engine

            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
            resource.setrlimit(resource.RLIMIT_FSIZE, (16 << 10, 16 << 10))
            finished = []
            try:
                engine.convert({meta_json!r}, {dataset_csv!r}, {str(data.out)!r}, workers=4,
                               progress=finished.append)
            except OSError as error:
                print(errno.errorcode[error.errno], os.path.dirname(error.filename))
                print(os.path.basename(error.filename))
                print(sum(finished))
        """)
        assert done.returncode == 0, done.stderr
        code, folder, name, rows = done.stdout.split()
        # the file being written: the staged one, before any is renamed into place
        assert (code, folder) == ("EFBIG", str(data.out / ".incomplete"))
        assert name.startswith(("train-", "test-"))
        assert not os.path.exists(data.out / ".incomplete")
        # 16 KiB a file holds a few dozen of these records: the run stops there,
        # not after all 2000 rows
        assert int(rows) < 400


class TestUnraisable:
    def test_a_failure_to_close_the_csv_reader_is_reported_not_lost(self, mixed, monkeypatch):
        import pandas as pd

        read_csv = pd.read_csv

        class Chunks:
            def __init__(self, reader):
                self.reader = reader

            def __iter__(self):
                return iter(self.reader)

            def __getattr__(self, name):
                return getattr(self.reader, name)

            def __enter__(self):
                return self

            def __exit__(self, *exc_info):
                self.reader.close()

            def close(self):
                self.reader.close()
                raise OSError("the CSV reader cannot close")

        def chunked(*args, **kwargs):
            found = read_csv(*args, **kwargs)
            return Chunks(found) if "chunksize" in kwargs else found

        monkeypatch.setattr(pd, "read_csv", chunked)
        seen = []
        monkeypatch.setattr(sys, "unraisablehook", seen.append)
        result = convert_into(mixed, mixed.out)
        assert result["num_training_rows"] == 24
        [report] = seen
        assert isinstance(report.exc_value, OSError)
        assert str(report.exc_value) == "the CSV reader cannot close"


# ---------------------------------------------------------------- record files

def framed(*records):
    """TFRecord framing of the records, as TensorFlow's writer makes it."""
    return b"".join(length_header(len(record)) + record + masked_crc(record)
                    for record in records)


def masked_crc(data):
    crc = engine.crc32c(data)
    return struct.pack("<I", (((crc >> 15) | (crc << 17)) + 0xA282EAD8) & 0xFFFFFFFF)


def length_header(length):
    """A record's length field with a valid checksum, whatever the length."""
    length_bytes = struct.pack("<Q", length)
    return length_bytes + masked_crc(length_bytes)


GOOD = framed(b"first", b"", b"third record")


class TestScanRecords:
    @pytest.mark.parametrize("content, records, offset, fragment", [
        (b"", 0, None, None),
        (GOOD, 3, None, None),
        (GOOD + length_header(2 ** 40), 3, len(GOOD), "record length 1099511627776 runs past"),
        (length_header(2 ** 62) + b"x" * 40, 0, 0, "record length 4611686018427387904 runs past"),
        (length_header(2 ** 64 - 1), 0, 0, "runs past the end of the file"),
        (GOOD[:-1], 2, len(framed(b"first", b"")), "runs past the end of the file"),
        (GOOD + b"\0" * 11, 3, len(GOOD), "truncated record header"),
        (b"\x07" + GOOD[1:], 0, 0, "corrupt record length"),
    ], ids=["empty", "good", "2^40 after records", "2^62", "2^64-1", "cut data",
            "cut header", "length checksum"])
    def test_walks_the_framing_of_a_file_or_bytes(self, tmp_path, content, records, offset,
                                                 fragment):
        path = tmp_path / "x.tfrecord"
        path.write_bytes(content)
        for call in (lambda: engine.scan_records(str(path)),
                     lambda: engine.scan_records(str(path), data=content)):
            if fragment is None:
                assert call() == records
                continue
            with pytest.raises(ValueError) as raised:
                call()
            assert str(raised.value) == f"{path}: {raised.value.args[0].split(': ', 1)[1]}"
            assert fragment in str(raised.value)
            assert str(raised.value).endswith(f" at byte offset {offset}")
            assert (raised.value.records, raised.value.offset) == (records, offset)

    def test_agrees_with_tensorflow_on_a_conversion(self, mixed):
        convert_into(mixed, mixed.out)
        for name in files(mixed.out):
            path = str(mixed.out / name)
            assert engine.scan_records(path) == sum(1 for _ in tf.data.TFRecordDataset(path))

    def test_file_errors(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            engine.scan_records(str(tmp_path / "absent"))
        with pytest.raises(IsADirectoryError):
            engine.scan_records(tmp_path)

    def test_checksums(self, tmp_path):
        # the CRC-32C check value, whole and in pieces
        assert engine.crc32c(b"123456789") == 0xE3069283
        assert engine.crc32c(b"56789", engine.crc32c(b"1234")) == 0xE3069283
        (tmp_path / "f").write_bytes(b"123456789" * 300000)
        assert engine.file_crc32c(tmp_path / "f") == engine.crc32c(b"123456789" * 300000)

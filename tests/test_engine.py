"""Tests of tavro.data_feeder.engine: the pipelined converter beside create_tfrecords."""

import io
import os

import pytest
import tensorflow as tf
from fresh_interpreter import run_fresh

from tavro.data_feeder import engine, shardsmith

from test_shardsmith import (
    Dataset, image_fields, jpeg_bytes, png_bytes, png_case, read_examples, reports,
    shard_names, statistics_fields, too_large_jpeg,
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


def files(out):
    """Every output file's bytes, by relative path."""
    found = {}
    for folder, _, names in os.walk(out):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, out)] = open(path, "rb").read()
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

        assert {**result, "tfrecord_path": None} == {**reference, "tfrecord_path": None}
        assert result["tfrecord_path"] == str(fast_out)
        assert sorted(files(fast_out)) == sorted(files(mixed.out))
        for name in files(mixed.out):
            assert decoded(fast_out / name) == decoded(mixed.out / name), name
        assert sorted(fast_reports) == sorted(expected_reports)
        assert "shardsmith: test pass dropped 7 of 16 rows" in fast_reports

    def test_same_error_for_a_class_name_that_is_a_path(self, mixed):
        mixed.add("a/b", "x.jpg", True, jpeg_bytes())
        meta_json, dataset_csv = mixed.files(["a/b", "cat"])
        with pytest.raises(ValueError, match="would put its statistics file outside"):
            engine.convert(meta_json, dataset_csv, str(mixed.out))


    def test_loop_error_with_rows_in_flight_raises_cleanly(self, data):
        # the failing row comes while earlier rows are still converting: the
        # workers must stop before the run's outputs are freed
        for position in range(60):
            data.add("fern", "{:02d}.png".format(position), True, png_bytes(64, 64, seed=position))
        data.add("/fern", "x.jpg", True)  # refused before its file is looked for
        meta_json, dataset_csv = data.files(["fern"])
        out = run_fresh(f"""
            from tavro.data_feeder import engine
            meta, rows, _ = engine.read_rows({meta_json!r}, {dataset_csv!r})
            failures = set()
            for _ in range(20):
                for call in (lambda: engine.convert_block(meta, rows),
                             lambda: engine.convert({meta_json!r}, {dataset_csv!r}, {str(data.out)!r})):
                    try:
                        call()
                    except ValueError as error:
                        failures.add(str(error).split(" would")[0])
            print(sorted(failures))
        """)
        assert out.strip() == "[\"class name '/fern'\"]"


class TestReproducible:
    def test_byte_identical_across_runs_and_workers(self, mixed):
        convert_into(mixed, mixed.root / "run-0")
        trees = [files(mixed.root / "run-0")]
        for position, workers in enumerate([1, 3, 8, 3], start=1):
            convert_into(mixed, mixed.root / "run-{}".format(position), workers=workers)
            trees.append(files(mixed.root / "run-{}".format(position)))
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
            ["tfrecords", "statistics"] + shard_names("train", num_shards)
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
    def test_generator_is_splitmix64(self):
        # published first outputs of splitmix64 from seed 0
        draws = splitmix64(0)
        assert [next(draws) for _ in range(2)] == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4]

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
        assert joined["statistics/zebra.tfrecord"] == b""
        assert {name: content for name, content in expected.items() if content or name in joined} \
            == joined
        assert [line for _, line in dropped] == expected_reports
        assert [label for label, _ in dropped] == [
            int(line.split()[3]) for line in expected_reports]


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
        (lambda: engine.convert_block({"dataset_path": "d", "class_names": ["a"]},
                                      [(0, "a", "b.jpg", True, -1)]), ValueError),
        (lambda: engine.convert_block({"dataset_path": "d", "class_names": ["a"]},
                                      [(0, "a", "b.jpg", True, 0, 0)]), ValueError),
    ], ids=["missing", "positional-workers", "unknown-keyword", "no-workers", "no-shards",
            "block-shards", "negative-seed", "seed-too-large", "text-seed", "bool-seed",
            "positional-seed", "float-seed", "negative-place", "six-items"])
    def test_bad_arguments(self, call, error):
        with pytest.raises(error):
            call()

    def test_progress_counts_every_selected_row(self, mixed):
        finished = []
        result = convert_into(mixed, mixed.out, progress=finished.append)
        assert sum(finished) == result["num_training_images"] + result["num_test_images"]

    def test_writes_nothing_outside_out_path(self, mixed, tmp_path):
        mixed.files(["owl", "dog", "cat"])
        before = set(os.listdir(tmp_path))
        convert_into(mixed, mixed.out)
        assert set(os.listdir(tmp_path)) == before
        assert not os.path.exists(shardsmith._PNG_CONVERT_PATH)

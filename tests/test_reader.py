"""Reading converted datasets back: tavro.data_feeder.reader."""

import csv
import json
import shutil

import numpy as np
import pytest
import tensorflow as tf
from PIL import Image

from tavro.data_feeder import engine, reader, shardsmith

from test_engine import framed, length_header

# class -> colour; the names are given unsorted so that labels follow the sorted order
COLOURS = {"cat": (200, 40, 40), "ant": (40, 160, 40), "bee": (40, 40, 200)}
LABELS = {"ant": 0, "bee": 1, "cat": 2}
# (image name, class, train_only, height, width): every image has its own size
ROWS = [
    ("c1.jpg", "cat", True, 16, 24),
    ("a1.png", "ant", True, 20, 12),
    ("b1.jpeg", "bee", True, 24, 16),
    ("a2.jpg", "ant", True, 12, 28),
    ("c2.png", "cat", True, 28, 20),
    ("a3.jpg", "ant", True, 32, 8),
    ("b2.jpg", "bee", False, 8, 32),
    ("c3.png", "cat", False, 36, 12),
    ("a4.jpg", "ant", False, 12, 36),
]


def _pixels(name, height, width):
    """A solid class colour with a soft gradient, so that pixels are checkable."""
    image = np.empty((height, width, 3), np.float64)
    image[:] = COLOURS[name]
    image += np.linspace(0, 30, width)[None, :, None]
    return image.astype(np.uint8)


def write_dataset(root, rows=ROWS):
    """Write images, meta.json and dataset.csv under ``root``; return their paths."""
    images = root / "images"
    for image_name, name, _, height, width in rows:
        (images / name).mkdir(parents=True, exist_ok=True)
        Image.fromarray(_pixels(name, height, width)).save(images / name / image_name)
    meta_json = root / "meta.json"
    meta_json.write_text(json.dumps(
        {"name": "tiny", "dataset_path": str(images), "class_names": list(COLOURS)}))
    dataset_csv = root / "dataset.csv"
    with open(dataset_csv, "w", newline="") as handle:
        table = csv.writer(handle)
        table.writerow(["image_name", "annotation_name", "train_only"])
        for image_name, name, train, _, _ in rows:
            table.writerow([image_name, name, train])
    return str(meta_json), str(dataset_csv), images


@pytest.fixture(scope="module")
def converted(tmp_path_factory):
    root = tmp_path_factory.mktemp("converted")
    meta_json, dataset_csv, images = write_dataset(root)
    out = root / "out"
    out.mkdir()
    shardsmith.create_tfrecords(meta_json, dataset_csv, str(out))
    return out, images


def _image_record(image_bytes, height, width, depth=3, label=0):
    def int64(value):
        return tf.train.Feature(int64_list=tf.train.Int64List(value=[value]))

    return tf.train.Example(features=tf.train.Features(feature={
        "image_raw": tf.train.Feature(bytes_list=tf.train.BytesList(value=[image_bytes])),
        "image/height": int64(height),
        "image/width": int64(width),
        "image/depth": int64(depth),
        "image_label": int64(label),
    })).SerializeToString()


def _jpeg(height, width):
    return tf.io.encode_jpeg(tf.zeros([height, width, 3], tf.uint8)).numpy()


def _write_shards(directory, split, contents):
    """Write one shard file per entry of ``contents`` (a list of record lists)."""
    total = len(contents)
    for number, records in enumerate(contents, start=1):
        path = directory / f"{split}-{number:05d}-of-{total:05d}.tfrecord"
        with tf.io.TFRecordWriter(str(path)) as writer:
            for record in records:
                writer.write(record)


class TestReadSplit:
    @pytest.mark.parametrize("split, train", [("train", True), ("test", False)])
    def test_gives_back_every_image_with_its_label_and_pixels(self, converted, split, train):
        out, images = converted
        expected = {(height, width): (image_name, name)
                    for image_name, name, row_train, height, width in ROWS if row_train == train}
        seen = {}
        for image, label in reader.read_split(out, split):
            assert image.dtype == tf.uint8
            seen[tuple(image.shape)] = (image.numpy(), int(label))
        assert set(seen) == {(height, width, 3) for height, width in expected}

        for (height, width), (image_name, name) in expected.items():
            image, label = seen[(height, width, 3)]
            assert label == LABELS[name]
            if image_name.endswith(".png"):
                # stored as a JPEG re-encoding: close to the source pixels
                difference = np.abs(image.astype(int) - _pixels(name, height, width).astype(int))
                assert difference.mean() < 4
            else:
                source = tf.io.decode_jpeg((images / name / image_name).read_bytes(), channels=3)
                np.testing.assert_array_equal(image, source.numpy())

    def test_element_spec_suits_a_batching_pipeline(self, converted):
        out, _ = converted
        image_type, label_type = reader.read_split(out).element_spec
        assert image_type.shape.as_list() == [None, None, 3] and image_type.dtype == tf.uint8
        assert label_type.shape.rank == 0 and label_type.dtype == tf.int64

    def test_reads_any_shard_count_in_shard_order(self, tmp_path):
        contents = [[_image_record(_jpeg(4, 5), 4, 5, label=label)] for label in (7, 8, 9)]
        contents[1].append(_image_record(_jpeg(6, 2), 6, 2, label=10))
        _write_shards(tmp_path, "test", contents)
        pairs = [(tuple(image.shape), int(label))
                 for image, label in reader.read_split(tmp_path, "test")]
        assert pairs == [((4, 5, 3), 7), ((4, 5, 3), 8), ((6, 2, 3), 10), ((4, 5, 3), 9)]

    def test_empty_shards_give_an_empty_dataset(self, tmp_path):
        _write_shards(tmp_path, "train", [[], [], [], []])
        assert list(reader.read_split(tmp_path)) == []

    @pytest.mark.parametrize("split", ["valid", "Train", "", None])
    def test_unknown_split_is_refused(self, converted, split):
        with pytest.raises(ValueError, match="'train' or 'test'"):
            reader.read_split(converted[0], split)

    def test_no_shards_of_the_split(self, tmp_path):
        _write_shards(tmp_path, "train", [[]])
        with pytest.raises(FileNotFoundError, match=r"no test shard files .* in "):
            reader.read_split(tmp_path, "test")

    def test_missing_output_directory(self, tmp_path):
        with pytest.raises(FileNotFoundError, match="no such directory"):
            reader.read_split(tmp_path / "absent")

    def test_a_missing_shard_of_the_set_is_named(self, tmp_path):
        _write_shards(tmp_path, "train", [[], [], []])
        (tmp_path / "train-00002-of-00003.tfrecord").unlink()
        with pytest.raises(FileNotFoundError, match="train-00002-of-00003.tfrecord"):
            reader.read_split(tmp_path)

    def test_shards_of_two_shard_counts_are_refused(self, tmp_path):
        _write_shards(tmp_path, "train", [[], []])
        _write_shards(tmp_path, "train", [[], [], [], []])
        with pytest.raises(ValueError, match="several shard counts"):
            reader.shard_paths(tmp_path)


class TestParseImageRecord:
    def test_decodes_one_record(self):
        image, label = reader.parse_image_record(_image_record(_jpeg(3, 7), 3, 7, label=4))
        assert image.shape == (3, 7, 3) and image.dtype == tf.uint8
        assert label.dtype == tf.int64 and int(label) == 4

    @pytest.mark.parametrize("height, width, depth", [(7, 3, 3), (3, 7, 1), (21, 1, 3)])
    def test_stored_shape_that_differs_from_the_image_is_refused(self, tmp_path,
                                                                 height, width, depth):
        # same pixel count in some cases: reshaping would scramble the image silently
        record = _image_record(_jpeg(3, 7), height, width, depth)
        with pytest.raises(tf.errors.InvalidArgumentError, match="stored height, width, depth"):
            reader.parse_image_record(record)
        _write_shards(tmp_path, "train", [[record]])
        with pytest.raises(tf.errors.InvalidArgumentError, match="stored height, width, depth"):
            list(reader.read_split(tmp_path))


class TestReadStatistics:
    def test_sizes_of_the_training_images_per_class(self, converted):
        statistics = reader.read_statistics(converted[0])
        expected = {}
        for _, name, train, height, width in ROWS:
            if train:
                expected.setdefault(name, []).append((height, width))
        assert list(statistics) == sorted(expected)
        assert {name: sorted(sizes) for name, sizes in statistics.items()} == \
            {name: sorted(sizes) for name, sizes in expected.items()}
        assert all(isinstance(value, int) for sizes in statistics.values()
                   for size in sizes for value in size)

    def test_no_training_rows_give_no_statistics(self, tmp_path):
        meta_json, dataset_csv, _ = write_dataset(
            tmp_path, [row for row in ROWS if not row[2]])
        out = tmp_path / "out"
        out.mkdir()
        shardsmith.create_tfrecords(meta_json, dataset_csv, str(out))
        assert reader.read_statistics(out) == {}

    def test_missing_output_directory(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            reader.read_statistics(tmp_path / "absent")


class TestDamagedFraming:
    @pytest.mark.parametrize("length", [2 ** 40, 2 ** 62])
    @pytest.mark.parametrize("good", [0, 2])
    def test_crafted_length_names_file_and_offset(self, tmp_path, length, good):
        # TensorFlow's reader would try to allocate the length and crash
        records = [_image_record(_jpeg(4, 5), 4, 5) for _ in range(good)]
        content = framed(*records)
        path = tmp_path / "train-00001-of-00001.tfrecord"
        path.write_bytes(content + length_header(length) + b"\0" * 32)
        with pytest.raises(ValueError, match=rf"train-00001-of-00001\.tfrecord: record length "
                                             rf"{length} runs past the end of the file at byte "
                                             rf"offset {len(content)}$"):
            reader.read_split(tmp_path)

    def test_crafted_statistics_file(self, tmp_path):
        (tmp_path / "statistics").mkdir()
        (tmp_path / "statistics" / "ant.tfrecord").write_bytes(length_header(2 ** 40))
        with pytest.raises(ValueError, match=r"ant\.tfrecord: record length .* offset 0$"):
            reader.read_statistics(tmp_path)


@pytest.fixture(scope="module")
def engine_output(tmp_path_factory):
    root = tmp_path_factory.mktemp("engine")
    meta_json, dataset_csv, _ = write_dataset(root)
    out = root / "out"
    out.mkdir()
    engine.convert(meta_json, dataset_csv, str(out), num_shards=2)
    return out


class TestSelfDescribingOutput:
    def test_label_map_from_the_output_alone(self, engine_output, tmp_path):
        assert reader.read_class_names(engine_output) == ["ant", "bee", "cat"]
        # labels.txt serves where the completion record is gone
        shutil.copy(engine_output / "labels.txt", tmp_path / "labels.txt")
        assert reader.read_class_names(tmp_path) == ["ant", "bee", "cat"]
        names = reader.read_class_names(engine_output)
        for image, label in reader.read_split(engine_output):
            shape = (image.shape[0], image.shape[1])
            assert [name for _, name, _, height, width in ROWS
                    if (height, width) == shape] == [names[int(label)]]

    def test_no_label_map_in_a_create_tfrecords_output(self, converted):
        with pytest.raises(FileNotFoundError, match="no completion record and no labels.txt"):
            reader.read_class_names(converted[0])

    def test_reads_the_files_the_completion_record_names(self, engine_output, tmp_path):
        out = shutil.copytree(engine_output, tmp_path / "out")
        # a stray shard set beside the recorded one does not get mixed in
        _write_shards(out, "train", [[_image_record(_jpeg(4, 5), 4, 5)]] * 3)
        assert len(list(reader.read_split(out))) == 6
        with pytest.raises(ValueError, match="several shard counts"):
            reader.shard_paths(out)

"""Reading converted datasets back: tavro.data_feeder.reader."""

import collections
import csv
import json
import re
import shutil
import struct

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

    def test_an_output_that_lists_dropped_rows(self, tmp_path):
        # the completion record names the dropped-rows file beside the statistics files
        meta_json, dataset_csv, _ = write_dataset(tmp_path)
        with open(dataset_csv, "a", newline="") as handle:
            csv.writer(handle).writerow(["gone.jpg", "ant", True])
        out = tmp_path / "out"
        out.mkdir()
        engine.convert(meta_json, dataset_csv, str(out), report_rows=False)
        assert (out / "dropped_rows.jsonl").is_file()
        statistics = reader.read_statistics(out)
        assert {name: sorted(sizes) for name, sizes in statistics.items()} == {
            name: sorted((height, width) for _, other, train, height, width in ROWS
                         if train and other == name)
            for name in ("ant", "bee", "cat")}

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


def huge_length(length, good=0):
    """``good`` whole records, then a length field of ``length`` with a valid checksum."""
    def damage(records):
        content = framed(*records[:good])
        return (content + length_header(length) + b"\0" * 32,
                rf"record length {length} runs past the end of the file at byte offset "
                rf"{len(content)}")
    return damage


def cut(count):
    """The records with their last ``count`` bytes cut off."""
    def damage(records):
        return framed(*records)[:-count], r".* at byte offset \d+"
    return damage


def second_length(length):
    """The second record's length field overwritten with ``length``."""
    def damage(records):
        content = bytearray(framed(*records))
        second = len(framed(records[0]))
        content[second:second + 8] = struct.pack("<Q", length)
        return bytes(content), rf".* at byte offset {second}"
    return damage


SHARD = "train-00001-of-00001.tfrecord"
READS = {
    "read_split": (reader.read_split, SHARD),
    "read_statistics": (reader.read_statistics, "statistics/ant.tfrecord"),
    "record_counts": (reader.record_counts, SHARD),
    "image_dataset": (lambda out: reader.image_dataset(out, image_size=2), SHARD),
}
# (the reader, how its file is damaged)
DAMAGED = [
    *[("read_split", huge_length(length, good)) for good in (0, 2) for length in (2 ** 40, 2 ** 62)],
    ("read_statistics", huge_length(2 ** 40)),
    *[("record_counts", cut(count)) for count in (1, 9, 20)],
    *[(read, second_length(length)) for read in ("record_counts", "image_dataset")
      for length in (2 ** 40, 2 ** 62, 2 ** 64 - 1)],
]
DAMAGED_IDS = [
    *[f"read_split-{good}-good-2^{bits}" for good in (0, 2) for bits in (40, 62)],
    "read_statistics-2^40",
    *[f"record_counts-cut-{count}" for count in (1, 9, 20)],
    *[f"{read}-second-2^{bits}" for read in ("record_counts", "image_dataset")
      for bits in ("40", "62", "64-1")],
]


class TestDamagedFraming:
    @pytest.mark.parametrize("read, damage", DAMAGED, ids=DAMAGED_IDS)
    def test_named_with_file_and_offset(self, tmp_path, read, damage):
        # TensorFlow's reader would try to allocate a crafted length and crash
        call, name = READS[read]
        content, message = damage([_image_record(_jpeg(2, 2), 2, 2)] * 2)
        path = tmp_path / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(content)
        with pytest.raises(ValueError, match=rf"{re.escape(path.name)}: {message}$"):
            call(tmp_path)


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


def _coloured_jpeg(colour, height, width):
    image = np.empty((height, width, 3), np.uint8)
    image[:] = colour
    return tf.io.encode_jpeg(image, quality=95).numpy()


CLASS_COLOURS = [(220, 30, 30), (30, 200, 30), (30, 30, 220), (220, 220, 30)]


def _label_of(image):
    """The class whose colour is nearest to the image's mean colour."""
    mean = image.numpy().reshape(-1, 3).mean(axis=0)
    return int(np.argmin([np.abs(mean - colour).sum() for colour in CLASS_COLOURS]))


@pytest.fixture(scope="module")
def class_sorted(tmp_path_factory):
    """200 records of 4 classes in runs of 50, spread over 4 shards by row number as a
    conversion spreads them; every image its own size and its class's colour."""
    out = tmp_path_factory.mktemp("class-sorted")
    contents = [[] for _ in range(4)]
    for row in range(200):
        label = row // 50
        height, width = 6 + row % 7, 5 + row % 11
        contents[row % 4].append(_image_record(
            _coloured_jpeg(CLASS_COLOURS[label], height, width), height, width, label=label))
    _write_shards(out, "train", contents)
    return out


def _batch_labels(dataset):
    return [[int(label) for label in labels] for _, labels in dataset]


class TestImageDataset:
    def test_read_split_cannot_batch_mixed_sizes(self, converted):
        with pytest.raises(tf.errors.InvalidArgumentError):
            list(reader.read_split(converted[0]).batch(4))

    @pytest.mark.parametrize("batch_size, drop_remainder, sizes", [
        (4, False, [4, 2]), (4, True, [4]), (6, False, [6]), (7, False, [6]), (1, False, [1] * 6),
    ])
    def test_batches_mixed_sizes_with_a_known_length(self, converted, batch_size,
                                                     drop_remainder, sizes):
        dataset = reader.image_dataset(converted[0], "train", image_size=(10, 14),
                                       batch_size=batch_size, drop_remainder=drop_remainder)
        assert int(dataset.cardinality()) == len(dataset) == len(sizes)
        batches = list(dataset)
        assert [int(images.shape[0]) for images, _ in batches] == sizes
        for images, labels in batches:
            assert images.shape[1:] == (10, 14, 3) and images.dtype == tf.float32
            assert labels.dtype == tf.int64 and labels.shape == images.shape[:1]

    def test_single_images_and_the_length_of_each_split(self, converted):
        for split, count in (("train", 6), ("test", 3)):
            dataset = reader.image_dataset(converted[0], split, image_size=8, batch_size=None)
            assert len(dataset) == count
            assert [tuple(image.shape) for image, _ in dataset] == [(8, 8, 3)] * count

    def test_empty_split_has_no_batches(self, tmp_path):
        _write_shards(tmp_path, "train", [[], []])
        dataset = reader.image_dataset(tmp_path, image_size=4)
        assert len(dataset) == 0 and list(dataset) == []

    @pytest.mark.parametrize("options", [
        {"shuffle": False},
        {"shuffle": True, "seed": 3},
        {"shuffle": True, "crop_to_aspect_ratio": True, "interpolation": "nearest"},
        {"shuffle": True, "shuffle_buffer": 1, "interpolation": "area"},
    ])
    def test_labels_stay_with_their_images(self, class_sorted, options):
        dataset = reader.image_dataset(class_sorted, image_size=(9, 4), batch_size=16, **options)
        seen = collections.Counter()
        for images, labels in dataset:
            for image, label in zip(images, labels):
                assert _label_of(image) == int(label)
                seen[int(label)] += 1
        assert seen == {label: 50 for label in range(4)}

    def test_pixels_after_resize_are_the_read_images_resized(self, converted):
        out = converted[0]
        resized = [image.numpy() for image, _ in
                   reader.image_dataset(out, image_size=(16, 8), batch_size=None, shuffle=False)]
        expected = [tf.image.resize(image, (16, 8)).numpy() for image, _ in reader.read_split(out)]
        np.testing.assert_allclose(resized, expected)

    def test_a_seed_gives_the_same_order_and_mixes_classes(self, class_sorted):
        def order(seed):
            return _batch_labels(reader.image_dataset(class_sorted, image_size=4, batch_size=8,
                                                      shuffle=True, seed=seed))

        first = order(11)
        assert first == order(11)
        assert first != order(12)
        assert sorted(sum(first, [])) == sorted(row // 50 for row in range(200))
        # the rows are sorted by class: unshuffled, the first batches hold one class
        unshuffled = _batch_labels(reader.image_dataset(class_sorted, image_size=4,
                                                        batch_size=8, shuffle=False))
        assert len(set(unshuffled[0])) == 1
        assert all(len(set(batch)) >= 2 for batch in first[:5])
        assert len(set(first[0] + first[1])) >= 3

    def test_shards_are_read_side_by_side_in_a_seeded_order(self, tmp_path):
        # the label of a record is its shard's number
        _write_shards(tmp_path, "train", [[_image_record(_jpeg(3, 3), 3, 3, label=shard)] * 5
                                          for shard in range(4)])

        def labels(seed):
            dataset = reader.image_dataset(tmp_path, image_size=3, batch_size=None, seed=seed,
                                           shuffle_buffer=1)
            return [int(label) for _, label in dataset]

        orders = {seed: labels(seed) for seed in range(6)}
        for order in orders.values():
            assert order == order[:4] * 5 and sorted(order[:4]) == [0, 1, 2, 3]
        assert labels(0) == orders[0]
        assert len({tuple(order[:4]) for order in orders.values()}) > 1

    def test_each_epoch_is_shuffled_anew(self, class_sorted):
        dataset = reader.image_dataset(class_sorted, image_size=4, batch_size=50, seed=5)
        assert _batch_labels(dataset) != _batch_labels(dataset)

    def test_crop_to_aspect_ratio_keeps_the_centre(self, tmp_path):
        # a wide image: blue, green in its central square, blue
        image = np.zeros((16, 48, 3), np.uint8)
        image[:] = CLASS_COLOURS[2]
        image[:, 16:32] = CLASS_COLOURS[1]
        record = _image_record(tf.io.encode_jpeg(image, quality=100).numpy(), 16, 48)
        _write_shards(tmp_path, "train", [[record]])
        [(cropped, _)] = reader.image_dataset(tmp_path, image_size=8, batch_size=None,
                                              crop_to_aspect_ratio=True)
        [(squeezed, _)] = reader.image_dataset(tmp_path, image_size=8, batch_size=None)
        # the crop's edge columns may carry some JPEG chroma bleeding from the sides
        assert np.abs(cropped.numpy()[:, 1:-1] - CLASS_COLOURS[1]).max() < 16
        assert np.abs(squeezed.numpy()[:, 0] - CLASS_COLOURS[2]).max() < 16

    def test_trains_a_keras_model(self, class_sorted):
        keras = tf.keras
        keras.utils.set_random_seed(0)
        model = keras.Sequential([keras.Input((8, 8, 3)), keras.layers.Rescaling(1 / 255),
                                  keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(4)])
        model.compile("adam", keras.losses.SparseCategoricalCrossentropy(from_logits=True))
        history = model.fit(reader.image_dataset(class_sorted, image_size=8, seed=0),
                            epochs=2, shuffle=False, verbose=0)
        assert len(history.history["loss"]) == 2

    @pytest.mark.parametrize("options, fragment", [
        ({"image_size": (8,)}, "image_size"),
        ({"image_size": (0, 8)}, "image_size"),
        ({"image_size": 8.5}, "image_size"),
        ({"image_size": 8, "interpolation": "linear"}, "interpolation"),
        ({"image_size": 8, "batch_size": 0}, "batch_size"),
        ({"image_size": 8, "shuffle_buffer": 0}, "shuffle_buffer"),
    ])
    def test_bad_options_are_refused(self, converted, options, fragment):
        with pytest.raises(ValueError, match=fragment):
            reader.image_dataset(converted[0], **options)


class TestRecordCounts:
    def test_counts_each_shard(self, tmp_path):
        _write_shards(tmp_path, "test", [[_image_record(_jpeg(2, 2), 2, 2)] * count
                                         for count in (3, 0, 5)])
        assert reader.record_counts(tmp_path, "test") == [3, 0, 5]

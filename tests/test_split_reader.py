"""The shards read natively: tavro.data_feeder.reader.SplitReader, against TensorFlow."""

import io
import json
import struct

import cv2
import numpy as np
import pytest
import tensorflow as tf
from PIL import Image

from tavro.data_feeder import engine, shardsmith
from tavro.data_feeder.reader import SplitReader, image_dataset, read_split

from fresh_interpreter import run_fresh
from test_engine import length_header, masked_crc
from test_reader import write_dataset

# sizes that leave partial 8x8 and 16x16 blocks, and a single pixel
SIZES = [(37, 53), (64, 48), (17, 9), (1, 1)]


def _photo(height, width, seed):
    """Smooth colour ramps with noise: every DCT frequency carries something."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    ramps = np.stack([x * 255 / max(width - 1, 1), y * 255 / max(height - 1, 1),
                      (x + y) % 64 * 4], axis=-1)
    return np.clip(ramps + rng.normal(0, 25, ramps.shape), 0, 255).astype(np.uint8)


def _pillow(mode="RGB", **options):
    def encode(pixels):
        buffer = io.BytesIO()
        Image.fromarray(pixels).convert(mode).save(buffer, "JPEG", **options)
        return buffer.getvalue()
    return encode


def _opencv(*options, grey=False):
    def encode(pixels):
        image = cv2.cvtColor(pixels, cv2.COLOR_RGB2GRAY if grey else cv2.COLOR_RGB2BGR)
        ok, data = cv2.imencode(".jpg", image, list(options))
        assert ok
        return data.tobytes()
    return encode


def _without_adobe_marker(encode):
    """CMYK without the APP14 marker: read as plain, not inverted, CMYK."""
    def stripped(pixels):
        data = encode(pixels)
        start = data.index(b"\xff\xee")
        length = struct.unpack(">H", data[start + 2:start + 4])[0]
        return data[:start] + data[start + 2 + length:]
    return stripped


CORPUS = {
    "baseline 4:2:0": _pillow(quality=90, subsampling=2),
    "baseline 4:4:4": _pillow(quality=95, subsampling=0),
    "baseline 4:2:2": _pillow(quality=75, subsampling=1),
    "progressive 4:2:0": _pillow(quality=85, progressive=True),
    "progressive 4:4:4": _pillow(quality=70, progressive=True, subsampling=0),
    "optimized low quality": _pillow(quality=10, optimize=True),
    "greyscale": _pillow("L", quality=90),
    "CMYK (Adobe, inverted)": _pillow("CMYK", quality=90),
    "CMYK (no Adobe marker)": _without_adobe_marker(_pillow("CMYK", quality=90)),
    "OpenCV 4:2:0": _opencv(cv2.IMWRITE_JPEG_QUALITY, 80, cv2.IMWRITE_JPEG_SAMPLING_FACTOR,
                            cv2.IMWRITE_JPEG_SAMPLING_FACTOR_420),
    "OpenCV 4:4:4 progressive": _opencv(cv2.IMWRITE_JPEG_QUALITY, 92,
                                        cv2.IMWRITE_JPEG_SAMPLING_FACTOR,
                                        cv2.IMWRITE_JPEG_SAMPLING_FACTOR_444,
                                        cv2.IMWRITE_JPEG_PROGRESSIVE, 1),
    "OpenCV greyscale restart intervals": _opencv(cv2.IMWRITE_JPEG_RST_INTERVAL, 2, grey=True),
}


def image_example(image_bytes, height, width, depth=3, label=0):
    def int64(value):
        return tf.train.Feature(int64_list=tf.train.Int64List(value=[value]))

    return tf.train.Example(features=tf.train.Features(feature={
        "image_raw": tf.train.Feature(bytes_list=tf.train.BytesList(value=[image_bytes])),
        "image/height": int64(height), "image/width": int64(width),
        "image/depth": int64(depth), "image_label": int64(label),
    })).SerializeToString()


def write_shards(out, shards, split="train"):
    """Write TFRecord shards of serialized records (one list per shard) with TensorFlow."""
    out.mkdir(parents=True, exist_ok=True)
    paths = []
    for number, records in enumerate(shards, 1):
        path = out / f"{split}-{number:05d}-of-{len(shards):05d}.tfrecord"
        with tf.io.TFRecordWriter(str(path)) as writer:
            for record in records:
                writer.write(record)
        paths.append(path)
    return paths


def jpeg_records(images, first_label=0):
    """Image records of JPEG bytes, each labelled with its place."""
    records = []
    for label, data in enumerate(images, first_label):
        height, width = tf.io.extract_jpeg_shape(data).numpy()[:2]
        records.append(image_example(data, int(height), int(width), label=label))
    return records


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Every JPEG kind at every size, in three shards; label = place in the split."""
    images = [encode(_photo(height, width, seed))
              for seed, encode in enumerate(CORPUS.values()) for height, width in SIZES]
    records = jpeg_records(images)
    out = tmp_path_factory.mktemp("corpus")
    write_shards(out, [records[:10], records[10:11], records[11:]])
    return out, images


class TestPixels:
    @pytest.mark.parametrize("kind", CORPUS)
    def test_decoded_as_decode_jpeg_decodes(self, corpus, kind):
        out, images = corpus
        reader = SplitReader(out, "train")
        first = list(CORPUS).index(kind) * len(SIZES)
        for index in range(first, first + len(SIZES)):
            image, label = reader[index]
            expected = tf.io.decode_jpeg(images[index], channels=3).numpy()
            assert image.dtype == np.uint8 and label == index
            np.testing.assert_array_equal(image, expected)

    @pytest.mark.parametrize("image_size, interpolation, crop", [
        (24, "bilinear", False),
        ((20, 30), "bilinear", True),
        ((70, 45), "bilinear", False),
        ((50, 40), "area", False),
        ((20, 30), "area", True),
        ((5, 7), "area", False),
        ((13, 13), "nearest", False),
        ((40, 10), "nearest", True),
    ])
    def test_resized_batches_as_image_dataset(self, corpus, image_size, interpolation, crop):
        out, _ = corpus
        reader = SplitReader(out, "train")
        ours = list(reader.batches(16, image_size=image_size, shuffle=False,
                                   interpolation=interpolation, crop_to_aspect_ratio=crop))
        theirs = list(image_dataset(out, "train", image_size=image_size, batch_size=16,
                                    shuffle=False, interpolation=interpolation,
                                    crop_to_aspect_ratio=crop))
        assert len(ours) == len(theirs) == len(reader.batches(16, image_size=image_size))
        for (images, labels), (their_images, their_labels) in zip(ours, theirs):
            assert images.dtype == np.float32 and labels.dtype == np.int64
            np.testing.assert_array_equal(labels, their_labels.numpy())
            # the README's tolerance
            np.testing.assert_allclose(images, their_images.numpy().astype(np.float32),
                                       rtol=0, atol=1e-3)

    def test_uint8_batches_are_the_float_ones_rounded(self, corpus):
        out, _ = corpus
        reader = SplitReader(out, "train")
        (floats, _), = reader.batches(100, image_size=(19, 23), shuffle=False)
        (uint8s, _), = reader.batches(100, image_size=(19, 23), shuffle=False, dtype="uint8")
        assert uint8s.dtype == np.uint8
        assert np.abs(uint8s - floats).max() <= 0.5 + 1e-6

    def test_unresized_batches_of_one_size(self, corpus):
        out, images = corpus
        reader = SplitReader(out, "train")
        batches = reader.batches(3, shuffle=False, dtype="uint8")
        with pytest.raises(ValueError, match="differ in size.*image_size"):
            next(batches)
        one_size = [encode(_photo(21, 34, seed)) for seed, encode in enumerate(CORPUS.values())]
        out_same = out.parent / (out.name + "-same")
        write_shards(out_same, [jpeg_records(one_size)])
        reader = SplitReader(out_same, "train")
        for dtype in ("uint8", "float32"):
            images, labels = next(reader.batches(len(one_size), shuffle=False, dtype=dtype))
            assert images.shape == (len(one_size), 21, 34, 3) and images.dtype == dtype
            for index in range(len(one_size)):
                np.testing.assert_array_equal(images[index], reader[index][0])
            np.testing.assert_array_equal(labels, np.arange(len(one_size)))


class TestOrder:
    @pytest.mark.parametrize("world_size", [1, 3, 8])
    @pytest.mark.parametrize("shuffle", [True, False])
    def test_every_record_once_across_ranks(self, corpus, world_size, shuffle):
        out, _ = corpus
        reader = SplitReader(out, "train")
        seen = []
        for rank in range(world_size):
            for _, labels in reader.batches(5, image_size=8, shuffle=shuffle, seed=4, epoch=2,
                                            rank=rank, world_size=world_size):
                seen += labels.tolist()
        assert sorted(seen) == list(range(len(reader)))
        if not shuffle and world_size == 1:
            assert seen == list(range(len(reader)))

    def test_order_from_seed_and_epoch(self, corpus):
        out, _ = corpus
        reader = SplitReader(out, "train")
        first = reader.order(seed=7, epoch=0)
        assert sorted(first.tolist()) == list(range(len(reader)))
        np.testing.assert_array_equal(first, SplitReader(out, "train").order(seed=7, epoch=0))
        others = [reader.order(seed=7, epoch=1), reader.order(seed=8, epoch=0)]
        assert all(not np.array_equal(first, other) for other in others)
        # fixed for good: the same on every machine and in every release
        assert len(reader) == 48
        assert reader.order(seed=0, epoch=0)[:8].tolist() == EXPECTED_ORDER

    def test_same_batches_on_one_and_eight_threads(self, corpus):
        out, _ = corpus
        reader = SplitReader(out, "train")
        runs = [list(reader.batches(6, image_size=(16, 12), seed=3, epoch=1, threads=threads,
                                    ahead=ahead))
                for threads, ahead in ((1, 0), (8, 4))]
        for (images, labels), (other_images, other_labels) in zip(*runs):
            np.testing.assert_array_equal(labels, other_labels)
            np.testing.assert_array_equal(images, other_images)

    @pytest.mark.parametrize("drop_remainder, sizes", [(False, [20, 20, 8]), (True, [20, 20])])
    def test_last_batch(self, corpus, drop_remainder, sizes):
        out, _ = corpus
        batches = SplitReader(out, "train").batches(20, image_size=4,
                                                    drop_remainder=drop_remainder)
        assert len(batches) == len(sizes)
        assert [len(labels) for _, labels in batches] == sizes

    def test_abandoned_iterators_stop(self, corpus):
        out, _ = corpus
        reader = SplitReader(out, "train")
        for _ in range(20):
            batches = reader.batches(2, image_size=64, ahead=8)
            next(batches)
            del batches  # its threads still at work on batches ahead


class TestBatchMemory:
    """Batch memory is reused once nothing holds a batch any more, and never before."""

    @staticmethod
    def _reference(out, **options):
        return [(images.copy(), labels.copy()) for images, labels in
                SplitReader(out, "train").batches(7, threads=1, ahead=0, **options)]

    @pytest.mark.parametrize("hold", ["array", "slice", "memoryview", "torch"])
    @pytest.mark.parametrize("dtype", ["float32", "uint8"])
    def test_batches_held_stay_as_made(self, corpus, hold, dtype):
        if hold == "torch":
            torch = pytest.importorskip("torch")
        out, _ = corpus
        reader = SplitReader(out, "train")
        options = dict(image_size=(20, 16), seed=2, dtype=dtype)
        expected = self._reference(out, epoch=0, **options)
        held = []
        for epoch in range(3):  # later epochs made while the earlier batches are held
            for images, _ in reader.batches(7, epoch=epoch, threads=4, ahead=2, **options):
                if epoch:
                    continue
                held.append({"array": lambda: images, "slice": lambda: images[1:],
                             "memoryview": lambda: memoryview(images),
                             "torch": lambda: torch.from_numpy(images)}[hold]())
                del images
        for kept, (images, _) in zip(held, expected):
            start = 1 if hold == "slice" else 0
            np.testing.assert_array_equal(np.asarray(kept), images[start:])

    def test_memory_of_dropped_batches_reused_right(self, corpus):
        out, _ = corpus
        reader = SplitReader(out, "train")
        addresses = set()
        for epoch in range(4):
            expected = self._reference(out, image_size=12, seed=5, epoch=epoch)
            made = reader.batches(7, image_size=12, seed=5, epoch=epoch, ahead=1)
            for (images, labels), (expected_images, expected_labels) in zip(made, expected):
                addresses.add(images.ctypes.data)
                np.testing.assert_array_equal(labels, expected_labels)
                np.testing.assert_array_equal(images, expected_images)
        # 28 batches of 7 made in at most a few blocks of memory
        assert len(addresses) <= 6


# the first records of a split of 48 drawn from seed 0, epoch 0
EXPECTED_ORDER = [17, 31, 23, 3, 16, 15, 27, 26]


class TestOutputs:
    def test_engine_output_as_read_split(self, tmp_path):
        meta_json, dataset_csv, _ = write_dataset(tmp_path)
        (tmp_path / "out").mkdir()
        engine.convert(meta_json, dataset_csv, str(tmp_path / "out"), num_shards=2, shuffle_seed=1)
        self._same_as_read_split(tmp_path / "out")

    def test_create_tfrecords_output_as_read_split(self, tmp_path):
        meta_json, dataset_csv, _ = write_dataset(tmp_path)
        (tmp_path / "out").mkdir()
        shardsmith.create_tfrecords(meta_json, dataset_csv, str(tmp_path / "out"))
        self._same_as_read_split(tmp_path / "out")

    @staticmethod
    def _same_as_read_split(out):
        for split in ("train", "test"):
            reader = SplitReader(out, split)
            expected = [(image.numpy(), int(label)) for image, label in read_split(out, split)]
            assert len(reader) == len(expected) > 0
            for index, (image, label) in enumerate(expected):
                ours, our_label = reader[index]
                assert our_label == label
                np.testing.assert_array_equal(ours, image)
            assert reader[-1][1] == expected[-1][1]
            with pytest.raises(IndexError):
                reader[len(reader)]

    def test_no_tensorflow_imported(self, corpus):
        out, _ = corpus
        printed = run_fresh(f"""
            import json, sys
            from tavro.data_feeder.reader import SplitReader
            reader = SplitReader({str(out)!r}, "train")
            image, label = reader[5]
            total = sum(len(labels) for _, labels in reader.batches(7, image_size=9))
            print(json.dumps([total, image.shape[2], "tensorflow" in sys.modules]))
        """)
        assert json.loads(printed) == [len(SplitReader(out, "train")), 3, False]


def _damaged(out, mutate):
    """A one-shard split of good records whose third record's bytes `mutate` changes."""
    records = jpeg_records([_pillow()(_photo(20, 20, seed)) for seed in range(6)])
    path, = write_shards(out, [records])
    data = bytearray(path.read_bytes())
    offsets = [0]
    for record in records[:-1]:
        offsets.append(offsets[-1] + 16 + len(record))
    start = offsets[2]
    framed = mutate(bytes(data[start:start + 16 + len(records[2])]), records[2])
    path.write_bytes(bytes(data[:start]) + framed + bytes(data[start + 16 + len(records[2]):]))
    return path, start


def _reframed(message):
    return length_header(len(message)) + message + masked_crc(message)


class TestDamage:
    @pytest.mark.parametrize("mutate, words", [
        (lambda framed, record: framed[:40] + bytes([framed[40] ^ 1]) + framed[41:],
         "corrupt record data"),
        (lambda framed, record: framed[:-1] + bytes([framed[-1] ^ 0x80]), "corrupt record data"),
        (lambda framed, record: _reframed(image_example(_pillow()(_photo(20, 20, 2))[:300], 20, 20)),
         "cannot decode the image: Premature end"),
        (lambda framed, record: _reframed(b"\x0a\x05hello"), "not a tf.train.Example"),
        (lambda framed, record: _reframed(image_example(b"\xff\xd8 not a jpeg", 20, 20)),
         "cannot decode the image"),
        (lambda framed, record: _reframed(image_example(_pillow()(_photo(20, 20, 0)), 20, 21)),
         "shape differs"),
        (lambda framed, record: _reframed(tf.train.Example().SerializeToString()),
         "no feature image_raw"),
    ])
    def test_damaged_record_named(self, tmp_path, mutate, words):
        path, start = _damaged(tmp_path, mutate)
        reader = SplitReader(tmp_path, "train")
        assert reader[1][1] == 1 and reader[3][1] == 3
        pattern = f"{path}: record 2 \\(byte offset {start}\\): .*{words}"
        with pytest.raises(ValueError, match=pattern):
            reader[2]
        batches = reader.batches(2, image_size=8, shuffle=False)
        next(batches)
        with pytest.raises(ValueError, match=pattern):
            next(batches)
        with pytest.raises(StopIteration):
            next(batches)

    def test_damaged_length_refused_on_open(self, tmp_path):
        path, start = _damaged(
            tmp_path, lambda framed, record: bytes([framed[0] ^ 4]) + framed[1:])
        with pytest.raises(ValueError, match=f"{path}: corrupt record length.* {start}$"):
            SplitReader(tmp_path, "train")


class TestFrameworks:
    def test_torch_dataloader_workers(self, corpus):
        pytest.importorskip("torch")
        out, _ = corpus
        printed = run_fresh(f"""
            import json, sys
            import torch
            from torch.utils.data import DataLoader
            from tavro.data_feeder.reader import SplitReader
            reader = SplitReader({str(out)!r}, "train")
            labels = []
            loader = DataLoader(reader, batch_size=None, shuffle=True, num_workers=3,
                                multiprocessing_context="spawn")
            for image, label in loader:
                assert image.dtype == torch.uint8 and image.shape[2] == 3
                labels.append(int(label))
            images, batch_labels = next(iter(reader.batches(4, image_size=8)))
            shared = (torch.from_numpy(images).data_ptr() == images.ctypes.data
                      and torch.from_numpy(batch_labels).data_ptr() == batch_labels.ctypes.data)
            print(json.dumps([sorted(labels), shared, "tensorflow" in sys.modules]))
        """)
        assert json.loads(printed) == [list(range(len(SplitReader(out, "train")))), True, False]

    def test_jax_takes_batches_without_copy(self, corpus):
        jnp = pytest.importorskip("jax.numpy")
        out, _ = corpus
        images, labels = next(iter(SplitReader(out, "train").batches(4, image_size=8)))
        array = jnp.asarray(images)
        assert array.unsafe_buffer_pointer() == images.ctypes.data
        np.testing.assert_array_equal(np.asarray(array), images)


class TestImageDatasetBatchedDecode:
    """image_dataset parses and decodes small images a batch at a time: the
    batches must be those of decoding record by record."""

    @pytest.mark.parametrize("options", [
        dict(image_size=32, batch_size=10, shuffle=False),
        dict(image_size=(20, 30), batch_size=7, seed=5, crop_to_aspect_ratio=True),
        dict(image_size=16, batch_size=9, seed=1, drop_remainder=True, interpolation="area"),
        dict(image_size=(9, 12), batch_size=64, seed=2, interpolation="nearest"),
        dict(image_size=64, batch_size=5, seed=3, interpolation="bicubic", prefetch=False),
    ])
    def test_same_batches_as_record_by_record(self, corpus, monkeypatch, options):
        from tavro.data_feeder import reader

        out, _ = corpus
        batched = [(images.numpy(), labels.numpy())
                   for images, labels in image_dataset(out, "train", **options)]
        monkeypatch.setattr(reader, "_BATCHED_DECODE_PIXELS", 0)
        single = image_dataset(out, "train", **options)
        assert len(single) == len(batched)
        for (images, labels), (their_images, their_labels) in zip(batched, single):
            assert images.dtype == their_images.dtype.as_numpy_dtype
            np.testing.assert_array_equal(labels, their_labels.numpy())
            np.testing.assert_array_equal(images, their_images.numpy())

    def test_stored_shape_still_checked(self, tmp_path):
        data = _pillow()(_photo(20, 20, 0))
        write_shards(tmp_path, [[image_example(data, 20, 20), image_example(data, 20, 21)]])
        with pytest.raises(tf.errors.InvalidArgumentError, match="shape differs"):
            list(image_dataset(tmp_path, "train", image_size=8, batch_size=2))


@pytest.fixture(scope="module")
def one_size_corpus(tmp_path_factory):
    """Mostly 24x32 images of every JPEG kind, with a run of 17x9 ones, in three
    shards: batches of one stored size and batches of two; label = place."""
    encoders = list(CORPUS.values())
    sizes = [(24, 32)] * 30 + [(17, 9)] * 6 + [(24, 32)] * 9
    images = [encoders[number % len(encoders)](_photo(height, width, number))
              for number, (height, width) in enumerate(sizes)]
    records = jpeg_records(images)
    out = tmp_path_factory.mktemp("one-size")
    write_shards(out, [records[:20], records[20:30], records[30:]])
    return out


def _each_route(out, monkeypatch, options):
    """image_dataset's batches by each route: full batches of one size decoded
    side by side, the loop over a batch's records, and record by record."""
    from tavro.data_feeder import reader

    routes = {"side by side": {}, "loop": {"_UNROLLED_BATCH": 0},
              "record by record": {"_BATCHED_DECODE_PIXELS": 0}}
    batches = {}
    for route, settings in routes.items():
        with monkeypatch.context() as patched:
            for name, value in settings.items():
                patched.setattr(reader, name, value)
            dataset = image_dataset(out, "train", **options)
        batches[route] = (dataset.element_spec, len(dataset),
                          [(images.numpy(), labels.numpy()) for images, labels in dataset])
    return batches


class TestImageDatasetRoutes:
    """Every route image_dataset may take gives the same batches, the same
    element types and shapes, and the same length, for images that all share a
    size and for mixed ones."""

    def _assert_same(self, batches):
        elements, length, expected = batches.pop("record by record")
        assert length == len(expected)
        for route, (their_elements, their_length, got) in batches.items():
            assert (their_elements, their_length) == (elements, length), route
            assert len(got) == len(expected), route
            for (images, labels), (their_images, their_labels) in zip(got, expected):
                assert images.dtype == their_images.dtype, route
                np.testing.assert_array_equal(labels, their_labels, err_msg=route)
                np.testing.assert_array_equal(images, their_images, err_msg=route)

    @pytest.mark.parametrize("interpolation", ["bilinear", "nearest", "bicubic", "area",
                                               "lanczos3", "lanczos5", "gaussian",
                                               "mitchellcubic"])
    @pytest.mark.parametrize("image_size", [(24, 32), 12, (30, 40)])
    def test_every_interpolation_and_size(self, one_size_corpus, monkeypatch, interpolation,
                                          image_size):
        self._assert_same(_each_route(one_size_corpus, monkeypatch, dict(
            image_size=image_size, batch_size=8, shuffle=False, interpolation=interpolation)))

    @pytest.mark.parametrize("options", [
        dict(image_size=(24, 32), batch_size=8, seed=4),
        dict(image_size=(24, 32), batch_size=7, seed=5, shuffle_buffer=3),
        dict(image_size=16, batch_size=6, seed=6, crop_to_aspect_ratio=True),
        dict(image_size=(24, 24), batch_size=5, shuffle=False, crop_to_aspect_ratio=True,
             interpolation="area"),
        dict(image_size=(10, 30), batch_size=8, shuffle=False, crop_to_aspect_ratio=True,
             interpolation="nearest"),
        dict(image_size=(24, 32), batch_size=8, seed=7, drop_remainder=True),
        dict(image_size=20, batch_size=10, shuffle=False, drop_remainder=True, prefetch=False),
        dict(image_size=(24, 32), batch_size=1, seed=8),
        dict(image_size=(24, 32), batch_size=45, shuffle=False),
        dict(image_size=(24, 32), batch_size=20, shuffle=False),
        dict(image_size=(24, 32), batch_size=300, seed=9),
    ])
    def test_shuffle_crop_and_batch_options(self, one_size_corpus, monkeypatch, options):
        self._assert_same(_each_route(one_size_corpus, monkeypatch, options))

    @pytest.mark.parametrize("stored, batched", [((24, 32), True), ((80, 80), False)])
    def test_large_stored_images_decode_record_by_record(self, tmp_path, monkeypatch, stored,
                                                         batched):
        # a small target from large images: decoding those side by side is slower
        from tavro.data_feeder import reader

        write_shards(tmp_path, [[image_example(_pillow()(_photo(*stored, 0)), *stored)]])
        routes = []
        monkeypatch.setattr(reader, "_batch_resizer", lambda *args: routes.append(args) or (
            lambda serialized: (tf.zeros([1, 8, 8, 3]), tf.zeros([1], tf.int64))))
        image_dataset(tmp_path, "train", image_size=8, batch_size=2, shuffle=False)
        assert bool(routes) == batched

    def test_stored_shape_checked_in_a_batch_of_one_stored_size(self, tmp_path):
        # both records say 20x20; the second image is 20x21
        records = [image_example(_pillow()(_photo(20, width, 0)), 20, 20) for width in (20, 21)]
        write_shards(tmp_path, [records])
        with pytest.raises(tf.errors.InvalidArgumentError, match="shape differs"):
            list(image_dataset(tmp_path, "train", image_size=8, batch_size=2, shuffle=False))

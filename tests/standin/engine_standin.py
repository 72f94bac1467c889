"""A pure-Python stand-in for the two primitives of tavro.data_feeder.engine
that the Beam pipeline calls, and for its convert, until the native engine is
built. Test use only: its records are not the engine's records."""

import hashlib
import json
import os

import pandas as pd
import struct
from PIL import Image


def read_rows(meta_json, dataset_csv):
    if hasattr(meta_json, "read"):
        meta_info = json.loads(meta_json.read())
    else:
        with open(meta_json, "r") as handle:
            meta_info = json.loads(handle.read())
    meta_info["class_names"].sort()
    rows, unselected = [], []
    for label, row in pd.read_csv(dataset_csv).iterrows():
        flag = row["train_only"]
        if flag == True or flag == False:  # noqa: E712
            rows.append((int(label), row["annotation_name"], row["image_name"], bool(flag)))
        else:
            unselected.append(int(label))
    return meta_info, rows, unselected


def _crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    crc ^= 0xFFFFFFFF
    return ((crc >> 15 | crc << 17) + 0xA282EAD8) & 0xFFFFFFFF


def _frame(record):
    length = struct.pack("<Q", len(record))
    return (length + struct.pack("<I", _crc32c(length)) + record
            + struct.pack("<I", _crc32c(record)))


def convert_block(meta_info, rows, *, num_shards=4):
    labels = {name: position for position, name in enumerate(sorted(meta_info["class_names"]))}
    outputs, dropped = {}, []
    for label, class_name, image_name, train in rows:
        shard = "{}-{:05d}-of-{:05d}.tfrecord".format(
            "train" if train else "test", label % num_shards + 1, num_shards)
        outputs.setdefault(shard, b"")
        statistics = f"statistics/{class_name}.tfrecord"
        if train:
            outputs.setdefault(statistics, b"")
        path = os.path.join(meta_info["dataset_path"], class_name, image_name)
        try:
            with open(path, "rb") as handle:
                data = handle.read()
            with Image.open(path) as image:
                width, height = image.size
            digest = hashlib.sha256(data).hexdigest()
            record = f"{label} {labels[class_name]} {height} {width} {digest}".encode()
        except Exception as error:
            dropped.append((label, f"shardsmith: dropped row {label} ({path}): "
                                   f"{type(error).__name__}: {error}"))
            continue
        outputs[shard] += _frame(record)
        if train:
            outputs[statistics] += _frame(f"{height} {width}".encode())
    return outputs, dropped


def convert(meta_json, dataset_csv, out_path, *, workers=None, num_shards=4):
    meta_info, rows, _ = read_rows(meta_json, dataset_csv)
    os.makedirs(os.path.join(out_path, "tfrecords"), exist_ok=True)
    outputs, _ = convert_block(meta_info, rows, num_shards=num_shards)
    for split in ("train", "test"):
        for shard in range(1, num_shards + 1):
            outputs.setdefault(f"{split}-{shard:05d}-of-{num_shards:05d}.tfrecord", b"")
    for name, data in outputs.items():
        path = os.path.join(out_path, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)
    training = sum(1 for row in rows if row[3])
    meta_info["num_training_images"] = training
    meta_info["num_test_images"] = len(rows) - training
    meta_info["tfrecord_path"] = out_path
    return meta_info

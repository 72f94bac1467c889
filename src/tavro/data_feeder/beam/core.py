"""Every call the pipeline makes into the engine's C++ core, each in one place."""

import inspect

from tavro.data_feeder import engine

# the engine's options that decide how images convert (``memory_budget`` and
# ``follow_outside_links`` aside, they are what the completion record names)
IMAGE_OPTIONS = ("jpeg_quality", "max_image_pixels", "max_image_bytes", "max_jpeg_scans",
                 "memory_budget", "follow_outside_links")
_RECORDED_OPTIONS = ("jpeg_quality", "max_image_pixels", "max_image_bytes", "max_jpeg_scans")


def stage_rows(meta_file, csv_file, write, block_size, shuffle_seed=None):
    return engine.stage_rows(meta_file, csv_file, write, block_size, shuffle_seed=shuffle_seed)


def staged_rows(data):
    return engine.staged_rows(data)


def convert_block(meta_info, rows, num_shards, **image_options):
    return engine.convert_block(meta_info, rows, num_shards=num_shards, **image_options)


def convert_block_bytes(meta_info, rows, images, num_shards, **image_options):
    return engine.convert_block_bytes(meta_info, rows, images, num_shards=num_shards,
                                      **image_options)


def scan_records(name, data):
    return engine.scan_records(name, data=data)


def crc32c(data, value=0):
    return engine.crc32c(data, value)


def decided_image_options(num_shards, image_options):
    """The image options as the completion record names them, the defaults filled in.

    Raises what the engine raises for a bad one, before any output. The engine
    is the one place of their checks and defaults: it checks them on a block of
    no row, and its signature gives the defaults (it offers no other call that
    does either), so that neither is written a second time here.
    """
    unknown = sorted(set(image_options) - set(IMAGE_OPTIONS))
    if unknown:
        raise TypeError(f"convert() got an unexpected keyword argument {unknown[0]!r}")
    engine.convert_block({"dataset_path": "", "class_names": []}, [], num_shards=num_shards,
                         **image_options)
    defaults = inspect.signature(engine.convert_block).parameters
    decided = {name: image_options.get(name, defaults[name].default)
               for name in _RECORDED_OPTIONS}
    if image_options.get("follow_outside_links"):
        decided["follow_outside_links"] = True  # recorded when set, as the engine does
    return decided

"""The conversion as a Beam pipeline: its options, the runners, and the run
from the staged rows to the committed output."""

import errno
import io
import json
import logging
import os
import uuid

import apache_beam as beam
from apache_beam.io.filesystems import FileSystems
from apache_beam.options.pipeline_options import PipelineOptions
from apache_beam.runners.runner import PipelineState

from tavro.data_feeder import layout, naming, objectstore
from tavro.data_feeder.beam import core, dask_runner, files, local, stores, transforms

DEFAULT_BLOCK_SIZE = 1000
_LOGGER = logging.getLogger("tavro.data_feeder.beam")


class ConversionOptions(PipelineOptions):
    """The pipeline's own option, given among the Beam options."""

    @classmethod
    def _add_argparse_args(cls, parser):
        parser.add_argument("--block_size", type=int, default=None,
                            help="rows converted per block (default "
                                 f"{DEFAULT_BLOCK_SIZE})")
        parser.add_argument("--block_workers", type=int, default=1,
                            help="threads converting each block beside the one that "
                                 "feeds them (default 1: the runners here run one block "
                                 "per worker process at a time)")
        parser.add_argument("--store_timeout", type=float, default=None,
                            help="seconds an object store the run uses may go without "
                                 "answering before the run fails (default "
                                 f"{objectstore.DEFAULT_STORE_TIMEOUT:g}); an output's "
                                 "lock there expires after twice that")


def _check_count(value, what, optional=False):
    """Refuse a count that is not a whole number of at least one (None too,
    unless ``optional``)."""
    if optional and value is None:
        return
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{what} must be a positive int, got {value!r}")


def pipeline_options(runner="local", workers=None, beam_args=()):
    """The runner object (or None) and the PipelineOptions for a conversion.

    ``runner="local"`` runs ``workers`` SDK worker processes on this machine
    (default: ``default_workers()``); ``runner="dask"`` runs on the Dask
    scheduler that ``--dask_client_address`` (or ``--dask_scheduler_file``)
    among ``beam_args`` names, or else on a local Dask cluster of ``workers``
    processes that the run starts and closes. Any other runner is Beam's, with
    its own worker options among ``beam_args``.
    """
    beam_args = list(beam_args)
    _check_count(workers, "workers", optional=True)
    if runner == "local":
        return local.runner(workers, beam_args)
    if runner in ("dask", "DaskRunner"):
        return dask_runner.runner_and_options(workers, beam_args)
    if workers is not None:
        raise ValueError("workers applies to the local and dask runners; give a cluster "
                         "runner's own worker options among the Beam options")
    return None, PipelineOptions(beam_args, runner=runner)


def convert(meta_json, dataset_csv, out_path, *, num_shards=4, block_size=None,
            runner="local", workers=None, beam_args=(), shuffle_seed=None,
            report_rows=True, **image_options):
    """Convert a dataset into TFRecord shards with a Beam pipeline.

    Writes exactly what ``engine.convert(meta_json, dataset_csv, out_path,
    num_shards=num_shards, shuffle_seed=shuffle_seed)`` writes (rows in file
    order by default, in the engine's seeded order with ``shuffle_seed``) and
    returns the same dictionary: the meta information with
    "num_training_images" and "num_test_images" (the records stored),
    "num_training_rows" and "num_test_rows" (the rows read) and "tfrecord_path"
    filled in. A missing local ``out_path`` is made with its parents.
    ``runner`` and ``workers`` are as ``pipeline_options`` takes them.
    Once the pipeline is over, each dropped row of the attempts the runner kept
    is logged once (logger ``tavro.data_feeder.beam``, its report line as the
    engine writes it), followed by the engine's summary lines, unless
    ``report_rows`` is false; the dropped-rows file lists them either way.
    ``block_size`` defaults to ``--block_size`` among ``beam_args``, else
    ``DEFAULT_BLOCK_SIZE``; each block converts on ``--block_workers``
    threads (default 1).
    ``image_options`` (``jpeg_quality``, ``max_image_pixels``, ``max_image_bytes``,
    ``max_jpeg_scans``, ``memory_budget``, the last one per block) are the engine's.
    """
    pipeline_runner, options = pipeline_options(runner, workers, beam_args)
    conversion = options.view_as(ConversionOptions)
    if block_size is None:
        block_size = conversion.block_size or DEFAULT_BLOCK_SIZE
    _check_count(num_shards, "num_shards")
    _check_count(block_size, "block_size")
    if conversion.block_workers < 1:
        raise ValueError(f"--block_workers must be at least 1, got {conversion.block_workers}")
    out = os.fspath(out_path)
    if files.is_local(out):
        # made with its parents, as the engine makes it; a file stays refused
        if os.path.exists(out) and not os.path.isdir(out):
            raise NotADirectoryError(errno.ENOTDIR, "output path is not a directory", out)
        os.makedirs(out, exist_ok=True)
        # the workers may run elsewhere than here
        out = os.path.abspath(out)

    # an object store's client comes from the options (credentials, endpoint):
    # set before the launcher's first read
    files.set_file_options(options)
    # a bad image option fails here, not on a worker
    decided = core.decided_image_options(num_shards, image_options)
    arguments = layout.run_arguments(meta_json, dataset_csv, converter="beam",
                                     num_shards=num_shards, shuffle_seed=shuffle_seed,
                                     **decided)
    # as in the engine, the lock is taken before the CSV is read
    with stores.store_watch(out, [meta_json, dataset_csv], options, conversion.store_timeout), \
            _staging(out) as staging:
        meta_info, entries, failed = _run_pipeline(
            staging, meta_json, dataset_csv, shuffle_seed, arguments, num_shards,
            block_size, pipeline_runner, options,
            {**image_options, "workers": conversion.block_workers}, report_rows)
    if report_rows:
        training = meta_info["num_training_images"]
        _report_dropped(entries, failed, training, training + meta_info["num_test_images"])

    meta_info["tfrecord_path"] = out_path
    _count_stored(meta_info, entries)
    return meta_info


def _staging(out):
    """The commit of a run into ``out``: a local folder's, or an object store's."""
    if files.is_local(out):
        return layout.Staging(out)
    return layout.StoreStaging(out, files.StoreFiles())


def _run_pipeline(staging, meta_json, dataset_csv, shuffle_seed, arguments, num_shards,
                  block_size, pipeline_runner, options, image_options, report_rows=True):
    """Stages the rows, runs the pipeline into ``staging`` and commits it; returns
    the meta information with both counts, the files written and the number of
    rows that failed."""
    # the work directory lies among the staged files, so a failed run's goes with them
    work_dir = FileSystems.join(staging.staging, f".beam-{uuid.uuid4().hex}")
    if files.is_local(work_dir):
        FileSystems.mkdirs(work_dir)
    try:
        rows_path = FileSystems.join(work_dir, "rows.staged")
        meta_info, blocks, unselected = transforms.stage_rows(meta_json, dataset_csv, rows_path,
                                                              block_size, shuffle_seed)
        naming.check_class_names(meta_info["class_names"])
        stores.watch_dataset_store(meta_info)
        # files may go under their final names from here on (the inputs are
        # read by now: a run refused for one leaves the earlier output whole)
        staging.begin()
        if report_rows and unselected:
            _LOGGER.warning("%s", layout.unselected_line(unselected))
        entries, dropped_parts = _run_steps(pipeline_runner, options, staging, meta_info,
                                            blocks, rows_path, work_dir, num_shards,
                                            image_options)
        dropped = _gather_dropped(staging, dropped_parts, unselected, report_rows)
        failed = dropped.rows - len(unselected)
        entries.append(dropped.close())
    finally:
        stores.remove_work_dir(work_dir)
    label_map = {name: label for label, name in enumerate(meta_info["class_names"])}
    staging.commit(entries, arguments=arguments, label_map=label_map, dropped_rows=dropped)
    return meta_info, entries, failed


def _run_steps(pipeline_runner, options, staging, meta_info, blocks, rows_path, work_dir,
               num_shards, image_options):
    """Builds and runs the pipeline; returns the file entries and the parts of
    the dropped rows it left in the work directory."""
    is_local = local.is_local_runner(pipeline_runner)
    # among the staged files, where the next run removes it should this one be killed
    launcher = local.LauncherLock(staging.staging if files.is_local(staging.staging) else None) \
        if is_local else None
    try:
        watched = launcher.watched_as() if launcher else None
        shards = [layout.shard_name(split, shard, num_shards)
                  for split in layout.SPLITS for shard in range(1, num_shards + 1)]
        pipeline = beam.Pipeline(runner=pipeline_runner, options=options)
        parts = (pipeline
                 | "Blocks" >> beam.Create(blocks)
                 | "Convert" >> beam.ParDo(transforms.ConvertBlock(
                     meta_info, rows_path, work_dir, num_shards, image_options,
                     file_options=options, launcher=watched)))
        # every shard file exists, also one that no row reaches
        empty = pipeline | "Shards" >> beam.Create([(name, (-1, None, 0, 0, 0))
                                                  for name in shards])
        _ = ((parts, empty)
             | "Outputs" >> beam.Flatten()
             | "ByOutput" >> beam.GroupByKey()
             | "Join" >> beam.ParDo(transforms.JoinParts(staging.staging, work_dir,
                                                         file_options=options,
                                                         launcher=watched)))
        with local.workers_import_installed_package():
            if is_local:
                with local.quiet_worker_relay():
                    _, state = local.run_and_wait(pipeline, check=stores.check_store)
            else:
                state = pipeline.run().wait_until_finish()
    finally:
        if launcher is not None:
            launcher.close()
    if state != PipelineState.DONE:
        raise RuntimeError(f"the conversion pipeline ended in state {state}")
    # the dropped rows travel to the work directory, on every runner
    return transforms.work_results(work_dir)


def _gather_dropped(staging, parts, unselected, report_rows):
    """The dropped rows of the parts, in block order, then the rows in neither pass,
    streamed into the dropped-rows file (written by the launcher itself); each
    failed row is logged as it passes, unless ``report_rows`` is false."""
    dropped = layout.DroppedRows(staging.local_path(layout.DROPPED_ROWS_FILE))
    try:
        for part in parts:
            with files.open_raw(part) as handle:
                for line in io.TextIOWrapper(handle, encoding="utf-8"):
                    outcome = tuple(json.loads(line))
                    dropped.add(outcome)
                    if report_rows:
                        _LOGGER.warning("%s", layout.dropped_row_line(outcome))
        dropped.add_unselected(unselected)
    except BaseException:
        dropped.abandon()
        raise
    return dropped


def _count_stored(meta_info, entries):
    """Sets the counts to the records the shards hold, as the engine does, the
    rows read beside them."""
    stored = _records_by_split(entries)
    meta_info["num_training_rows"] = meta_info["num_training_images"]
    meta_info["num_test_rows"] = meta_info["num_test_images"]
    meta_info["num_training_images"] = stored["train"]
    meta_info["num_test_images"] = stored["test"]


def _records_by_split(entries):
    """{split: records} of the shard files among the entries."""
    stored = {split: 0 for split in layout.SPLITS}
    for entry in entries:
        split = entry["name"].split("-", 1)[0]
        if split in stored and "/" not in entry["name"]:
            stored[split] += entry["records"]
    return stored


def _report_dropped(entries, failed, training, total):
    """The engine's summary of each pass that dropped rows.

    The rows come from the work directory, where the join gathered those of the
    attempts the runner kept: a retried or duplicated block's rows count once,
    and runners that keep no metrics (Dask) report them all the same.
    """
    if not failed:
        return
    written = _records_by_split(entries)
    if not entries:  # nothing recorded the files: one line for both passes
        _LOGGER.warning("shardsmith: dropped %d of %d rows", failed, total)
        return
    for split, rows in (("train", training), ("test", total - training)):
        if rows - written[split]:
            _LOGGER.warning("%s", layout.pass_summary_line(split == "train",
                                                           rows - written[split], rows))

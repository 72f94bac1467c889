"""Convert a dataset with an Apache Beam pipeline, to the engine's very files.

    convert(meta_json, dataset_csv, out_path, *, num_shards=4, block_size=None,
            runner="local", workers=None, beam_args=(), shuffle_seed=None)

The launching process reads the meta file and the dataset CSV and stages the
selected rows in one file; the pipeline converts blocks of consecutive rows
with the engine's per-row core, each block into one part file (the records of
every output it touches, one output after another), and then joins each
output from its byte ranges of the part files in block order. A
TFRecord file is a plain sequence of framed records, so each shard and
statistics file comes out byte-identical to what ``engine.convert`` writes for
the same input and ``num_shards``. With ``shuffle_seed`` the launcher stages the
rows in the engine's seeded order (``engine.stage_rows`` computes it), so the
files are those of ``engine.convert`` with the same seed. The launcher streams
the rows from the CSV to the staged file without holding them and never opens
an image.

``runner="local"`` runs the pipeline on this machine with ``workers`` worker
processes (default: half the usable cores) and downloads nothing;
``runner="dask"`` runs it with Beam's Dask runner on the scheduler that
``--dask_client_address`` names among ``beam_args``, or else on a local Dask
cluster of ``workers`` processes started and closed by the run; any other
runner name (DataflowRunner, FlinkRunner, SparkRunner, ...) is handed to Beam
with ``beam_args``, the runner's own options, unchanged. The block size
(default ``DEFAULT_BLOCK_SIZE`` rows) can also come from ``beam_args`` as
``--block_size N``, and the threads converting each block as
``--block_workers N`` (default 1).

The dropped rows of a block, as values, go to a part file of their own that
travels with the block's results to the join, which lists those of the
attempts the runner kept; the launcher then streams them, in block order, into
the dropped-rows file (the engine's, byte for byte), logging each once, and the
engine's summary of each pass, on every runner.

A local output folder gets the engine's commit protocol (``layout.Staging``):
the lock, every file written under ``.incomplete/`` and renamed into place once
the pipeline has succeeded, and the completion record ``conversion.json``
(naming the same files with the same counts and checksums as the engine's)
written last. An object-store output gets the same commit on a back end that
renames nothing (``layout.StoreStaging``), under a lock object of its own
(``objectstore.Lock``): its earlier completion record is removed first, each
file appears whole under its final name, and the same completion record is
written last (``read_store_completion`` and ``check_store_output`` read it
back).

Paths go through Beam's file systems, so ``gs://`` or ``s3://`` inputs and
outputs work where the matching Beam extra is installed; the file systems take
their options from ``beam_args`` before the launcher's first read, and the
workers from the pipeline. Image files under a local ``dataset_path`` are read
by the engine's core from the local file system of the worker (on a cluster, a
directory every worker sees); under an object-store ``dataset_path`` the
workers read each block's images and the core converts them from memory
(``engine.convert_block_bytes``), to the same records.

The package's modules: ``pipeline`` (the options, the runners and the run),
``transforms`` (the pipeline's steps), ``files`` (paths through Beam's file
systems), ``local`` (the local runner's worker processes, supervised),
``dask_runner``, ``stores`` (an object store's lock and watch, and the check
of an output there) and ``core`` (the calls into the engine).
"""

from tavro.data_feeder.beam.local import WorkerLostError, default_workers
from tavro.data_feeder.beam.pipeline import (DEFAULT_BLOCK_SIZE, ConversionOptions, convert,
                                             pipeline_options)
from tavro.data_feeder.beam.stores import check_store_output, read_store_completion
from tavro.data_feeder.beam.transforms import METRICS_NAMESPACE

__all__ = ["DEFAULT_BLOCK_SIZE", "ConversionOptions", "convert", "pipeline_options",
           "read_store_completion", "check_store_output", "default_workers",
           "WorkerLostError", "METRICS_NAMESPACE"]

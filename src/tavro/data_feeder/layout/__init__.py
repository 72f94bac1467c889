"""Where a conversion puts its files, and how a run makes them appear; no TensorFlow needed.

A reader trusts what the completion record names; an output without one is
incomplete (or written by ``create_tfrecords``, which writes its files under
their final names).

The package's modules: ``names`` (the output's file names, and where they
lie), ``record`` (the completion record, and a reader's checks of an output),
``outcomes`` (the report lines of row outcomes, and the dropped-rows file),
``tree`` (the output folder through descriptors, no symbolic link followed),
``lock`` (the folder's lock, and room for a run's open files), ``commit``
(the commit into a local folder, ``Staging``) and ``store`` (the commit into
an object store, ``StoreStaging``).
"""

from tavro.data_feeder.layout.commit import Staging, forget_completion, refuse_links
from tavro.data_feeder.layout.lock import (
    OutputBusyError, check_not_busy, is_busy, locked, reserve_open_files,
)  # fmt: skip
from tavro.data_feeder.layout.names import (
    COMPLETION_RECORD, DROPPED_ROWS_FILE, LABELS_FILE, LOCK_FILE, SPLITS, STAGING_DIR,
    STATISTICS_DIR, is_output_name, parse_shard_name, shard_name, shard_paths, statistics_class,
    statistics_classes, statistics_name, statistics_path,
)  # fmt: skip
# the reader joins an output's relative names to its folder this way too
from tavro.data_feeder.layout.names import _local  # noqa: F401
from tavro.data_feeder.layout.outcomes import (
    FIRST_PER_CAUSE, UNSELECTED_REASON, DroppedRows, cause_summary, csv_line, drop_cause,
    dropped_row_line, dropped_row_text, pass_summary_line, reason_words, unselected_line,
)  # fmt: skip
from tavro.data_feeder.layout.record import (
    FORMAT_VERSION, IMAGE_FEATURES, STATISTICS_FEATURES, IncompleteOutputError, committed_record,
    completion_record, count_records, label_map, label_names, labels_bytes, parse_completion,
    read_completion, record_bytes, run_arguments, split_paths, stale_staging_note,
    staging_leftovers,
)  # fmt: skip
from tavro.data_feeder.layout.store import StoreStaging
from tavro.data_feeder.layout.tree import OutputLinkError

__all__ = ["SPLITS", "COMPLETION_RECORD", "LABELS_FILE", "FORMAT_VERSION", "OutputBusyError",
           "Staging", "shard_name", "statistics_name", "shard_paths", "split_paths",
           "read_completion", "label_names", "staging_leftovers", "run_arguments",
           "check_not_busy", "is_busy", "locked", "forget_completion", "count_records",
           "drop_cause", "UNSELECTED_REASON", "statistics_path", "statistics_classes",
           "completion_record", "record_bytes", "labels_bytes", "parse_completion",
           "is_output_name", "DROPPED_ROWS_FILE", "DroppedRows", "reason_words",
           "dropped_row_line", "pass_summary_line", "unselected_line", "csv_line",
           "cause_summary", "dropped_row_text",
           "reserve_open_files", "OutputLinkError", "IncompleteOutputError", "refuse_links",
           "committed_record", "parse_shard_name", "statistics_class", "label_map",
           "IMAGE_FEATURES", "STATISTICS_FEATURES", "StoreStaging"]

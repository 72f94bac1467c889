"""The dataset a conversion takes: the meta file and the dataset CSV, read and
checked before any image is, with the messages the commands show.

The meta file is a JSON object with ``dataset_path`` (the folder the CSV's
image names are relative to) and ``class_names``; the CSV has the columns
``image_name``, ``annotation_name`` and ``train_only``, read as the converters
read them: the names as the text the CSV holds (only an empty cell is
missing), ``train_only`` with pandas' own types, a row being selected when it
reads as True or False.
"""

import json
import os
from collections import Counter

from tavro.data_feeder.cli import CommandError

__all__ = ["COLUMNS", "require_file", "read_meta", "class_names", "checked_meta", "check_csv",
           "on_store"]

COLUMNS = ("image_name", "annotation_name", "train_only")


def on_store(path):
    """Whether a path names an object store's (or another remote file system's) file."""
    return "://" in path


def require_file(path, what):
    if not os.path.exists(path):
        raise CommandError(f"{what} not found: {path}")
    if os.path.isdir(path):
        raise CommandError(f"{what} is a directory: {path}")


def read_meta(path):
    """The meta file's JSON object, read as the conversion reads it."""
    require_file(path, "meta file")
    try:
        with open(path, "r") as handle:
            meta = json.loads(handle.read())
    except json.JSONDecodeError as error:
        raise CommandError(f"meta file {path} is not valid JSON: {error}") from error
    except (OSError, UnicodeDecodeError) as error:
        raise CommandError(f"cannot read meta file {path}: {error}") from error
    if not isinstance(meta, dict):
        raise CommandError(f"meta file {path} must hold a JSON object, "
                           f"not {type(meta).__name__}")
    return meta


def class_names(meta, path):
    """The meta file's "class_names", a list of strings (``path`` names the file)."""
    if "class_names" not in meta:
        raise CommandError(f'meta file {path} has no "class_names" entry')
    names = meta["class_names"]
    if not isinstance(names, list):
        raise CommandError(f'"class_names" in meta file {path} must be a list of strings')
    not_strings = [name for name in names if not isinstance(name, str)]
    if not_strings:
        raise CommandError(f'"class_names" in meta file {path} must be a list of strings; '
                           f"not strings: {', '.join(map(repr, not_strings))}")
    return names


def checked_meta(path, *, remote_images=False):
    """The meta file, refusing what the conversion cannot use. With
    ``remote_images`` (a pipeline reads them), ``dataset_path`` may name an
    object store."""
    from tavro.data_feeder.naming import check_class_names

    meta = read_meta(path)
    for key in ("dataset_path", "class_names"):
        if key not in meta:
            raise CommandError(f'meta file {path} has no "{key}" entry')
    names = class_names(meta, path)
    # a repeated name would leave a gap among the labels
    repeated = [name for name, count in Counter(names).items() if count > 1]
    if repeated:
        raise CommandError(f'"class_names" in meta file {path} names a class more than once: '
                           f"{', '.join(map(repr, repeated))}")
    for name in names:
        # a class name is a directory name and a file name in the output
        if name in ("", ".", "..") or os.sep in name or (os.altsep and os.altsep in name):
            raise CommandError(f"class name {name!r} in meta file {path} is not a plain "
                               "directory name")
    try:
        check_class_names(names)
    except ValueError as error:
        raise CommandError(f"{error} (meta file {path})") from None
    dataset_path = meta["dataset_path"]
    if isinstance(dataset_path, str) and on_store(dataset_path):
        if not remote_images:
            raise CommandError(f'"dataset_path" in meta file {path} is on an object store '
                               f"({dataset_path!r}): convert it with --runner")
        return meta
    if not isinstance(dataset_path, str) or not os.path.isdir(dataset_path):
        raise CommandError(f'"dataset_path" in meta file {path} is not a directory: '
                           f"{dataset_path!r}")
    return meta


def _read_column(path, column, **options):
    import pandas as pd

    try:
        return pd.read_csv(path, usecols=[column], **options)[column]
    except (OSError, UnicodeDecodeError, ValueError, pd.errors.ParserError) as error:
        raise CommandError(f"cannot read dataset CSV {path}: {error}") from error


def _check_header(path):
    """Refuse a CSV that cannot be read or lacks a column, from its header alone."""
    import pandas as pd

    require_file(path, "dataset CSV")
    try:
        columns = pd.read_csv(path, nrows=0).columns
    except (OSError, UnicodeDecodeError, ValueError, pd.errors.ParserError) as error:
        raise CommandError(f"cannot read dataset CSV {path}: {error}") from error
    missing = [column for column in COLUMNS if column not in columns]
    if missing:
        raise CommandError(f"dataset CSV {path} lacks column(s) {', '.join(missing)} "
                           f"(has: {', '.join(map(str, columns))})")


def _selected_classes(path):
    """(rows of each class among the selected rows, number of selected rows), the
    columns read as the converters read them."""
    import pandas as pd

    # pandas' own missing values in train_only, on which its types depend
    train_only = _read_column(path, "train_only")
    names = _read_column(path, "annotation_name", dtype=str, keep_default_na=False,
                         na_values=[""])
    selected = (train_only == True) | (train_only == False)  # noqa: E712
    # a name that reads as missing fails in the conversion itself
    rows = Counter(name for name in names[selected] if not pd.isna(name))
    return rows, int(selected.sum())


def check_csv(path, meta=None, meta_path=None):
    """Check the dataset CSV, before any image is read: its columns and, given
    the meta file's dict (read from ``meta_path``), its classes. A class of the
    selected rows missing from "class_names" fails (none of its rows could be
    stored). Returns the classes of "class_names" without a selected row (empty
    when no row is selected, or without ``meta``)."""
    _check_header(path)
    if meta is None:
        return []
    rows, selected = _selected_classes(path)
    names = meta["class_names"]
    known = set(names)
    by_folded = {}
    for name in names:
        by_folded.setdefault(name.casefold(), []).append(name)
    missing = []
    for name, count in sorted(rows.items()):
        if name in known:
            continue
        text = f"{name!r} ({count} row{'s' if count != 1 else ''}"
        like = [other for other in by_folded.get(name.casefold(), []) if other != name]
        if like:
            text += f"; the meta file names {', '.join(map(repr, like))}"
        missing.append(text + ")")
    unused = [name for name in names if name not in rows]
    unused_text = (f'; in "class_names" without a row: {", ".join(map(repr, unused))}'
                   if unused else "")
    if missing:
        raise CommandError(f'dataset CSV {path} has classes not in "class_names" of '
                           f"{meta_path}: {', '.join(missing)}{unused_text}")
    return unused if selected else []

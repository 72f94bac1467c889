"""Which class names an output can hold.

A class name is a line of ``labels.txt`` and, with ``.tfrecord`` appended, the
name of its statistics file: a name with a line break or another control
character would read back as other classes (every later label shifted), and a
name too long for a file name would fail the run once its first row came.
"""

import os
import unicodedata

__all__ = ["STATISTICS_SUFFIX", "NAME_MAX", "class_name_problem", "check_class_names"]

STATISTICS_SUFFIX = ".tfrecord"
# the longest file name, in bytes, of the file systems the outputs go to
NAME_MAX = 255
# control characters, and the separators that str.splitlines breaks at besides them
_BREAKING = {"Cc", "Zl", "Zp"}


def class_name_problem(name):
    """Why ``name`` cannot be a class of an output, in words, or None."""
    if not isinstance(name, str):
        return None
    if any(unicodedata.category(char) in _BREAKING for char in name):
        return "holds a control character or line break, which labels.txt cannot hold"
    try:
        size = len(os.fsencode(name + STATISTICS_SUFFIX))
    except UnicodeEncodeError:
        return None  # its rows fail where their paths are made
    if size > NAME_MAX:
        return (f"is too long: its statistics file name ({STATISTICS_SUFFIX} appended) would be "
                f"{size} bytes, over the limit of {NAME_MAX}")
    return None


def check_class_names(names):
    """Raise ValueError, one line naming the class (escaped), for the first class
    name that an output cannot hold."""
    for name in names:
        problem = class_name_problem(name)
        if problem:
            raise ValueError(f"class name {name!r} {problem}")

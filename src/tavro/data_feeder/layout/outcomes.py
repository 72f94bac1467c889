"""What a run reports of its rows: the report lines of row outcomes, and the
dropped-rows file with its counts by reason and cause."""

import contextlib
import json
import os

from tavro.data_feeder.layout.names import DROPPED_ROWS_FILE
from tavro.data_feeder.layout.tree import _naming

# the reason code of a row whose train_only is neither True nor False
UNSELECTED_REASON = "unselected"
# the dropped rows of each reason and cause that the completion record shows
FIRST_PER_CAUSE = 5


def reason_words(reason):
    """What a reason code says, in the words a report shows."""
    from tavro.data_feeder import engine

    return engine.ROW_REASONS.get(reason, reason)


def drop_cause(reason, cause=None):
    """A reason code and cause in words, such as "cannot read image (FileNotFoundError)"."""
    words = reason_words(reason)
    return words if cause is None else f"{words} ({cause})"


def csv_line(row):
    """The line of the dataset CSV that holds data row ``row`` (from 0), the header
    being line 1; None for a row that is not counted from 0. (A field over several
    lines, or a blank line, puts later rows further down.)"""
    return row + 2 if isinstance(row, int) and not isinstance(row, bool) else None


def _escaped(text):
    """The text with every character that is not printable written as an escape,
    so that a name can neither split a report line nor forge another."""
    if text.isprintable():
        return text
    out = []
    for char in text:
        if char.isprintable():
            out.append(char)
        elif char in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[char])
        else:
            code = ord(char)
            out.append(f"\\x{code:02x}" if code < 0x100 else
                       f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}")
    return "".join(out)


def dropped_row_line(outcome):
    """The report line of a dropped row's outcome (row, image, reason, cause, detail):
    "shardsmith: dropped row 7 (<image>): <reason in words>: <cause>[: <detail>]"."""
    row, image, reason, cause, detail = outcome
    path = "?" if image is None else _escaped(str(image))
    line = f"shardsmith: dropped row {row} ({path}): {reason_words(reason)}: {cause}"
    detail = _escaped(str(detail))
    return f"{line}: {detail}" if detail else line


def cause_summary(cause):
    """One cause of a completion record's dropped rows in words:
    "<reason in words> (<cause>): N rows"."""
    rows = cause["rows"]
    return f"{drop_cause(cause['reason'], cause['cause'])}: {rows} row{'s' if rows != 1 else ''}"


def dropped_row_text(row):
    """One dropped row that a completion record shows, by its CSV line:
    "line 9 (row 7): <image>: <detail>"."""
    where = f"line {row['line']} (row {row['row']})" if row.get("line") else f"row {row['row']}"
    text = where if row.get("image") is None else f"{where}: {_escaped(str(row['image']))}"
    return f"{text}: {_escaped(str(row['detail']))}" if row.get("detail") else text


def pass_summary_line(training, dropped, total):
    """The report line that ends a pass that dropped rows."""
    return (f"shardsmith: {'training' if training else 'test'} pass dropped {dropped} "
            f"of {total} rows")


def unselected_line(rows):
    """The report line of the rows in neither pass: the first ten are listed."""
    count, shown = len(rows), ", ".join(map(str, rows[:10]))
    plural = "" if count == 1 else "s"
    return (f"shardsmith: {count} row{plural} in neither pass, "
            f"{reason_words(UNSELECTED_REASON)}: row{plural} {shown}"
            f"{', ...' if count > 10 else ''}")


def _json_text(value):
    """Text as JSON in UTF-8 can hold it: a name's undecodable bytes escaped."""
    if not isinstance(value, str):
        return value
    try:
        value.encode()
    except UnicodeEncodeError:
        return value.encode("utf-8", "backslashreplace").decode()
    return value


class DroppedRows:
    """The dropped rows of a run, as they come: each is written to ``path`` (when
    given) as one JSON object a line (row, CSV line, image, reason code, cause,
    detail), and counted by reason and cause with the first few of each kept for
    the completion record; the memory they take does not grow with their number.

    ``add`` takes a row's outcome (row, image, reason, cause, detail) as the
    engine gives it; ``add_unselected`` the rows in neither pass; ``close`` ends
    the file and returns its entry among the completion record's files.
    """

    def __init__(self, path=None):
        self.path = path
        self.rows = 0
        self._causes = {}  # (reason, cause) -> [rows, first rows]
        self._handle = None if path is None else open(path, "wb", buffering=1 << 20)
        self._entry = None

    def add(self, outcome):
        row, image, reason, cause, detail = outcome
        row = _plain(row)
        kept = self._causes.get((reason, cause))
        if kept is None:
            kept = self._causes[reason, cause] = [0, []]
        kept[0] += 1
        self.rows += 1
        line, image, detail = csv_line(row), _json_text(image), _json_text(detail)
        if len(kept[1]) < FIRST_PER_CAUSE:
            kept[1].append({"row": row, "line": line, "image": image, "detail": detail})
        if self._handle is not None:
            entry = {"row": row, "line": line, "image": image, "reason": reason, "cause": cause,
                     "detail": detail}
            try:
                self._handle.write(json.dumps(entry, ensure_ascii=False).encode() + b"\n")
            except OSError as error:  # a full disk: the file's own name, not None
                self.abandon()  # the run ends here: the file's space goes with it
                raise OSError(error.errno, error.strerror, self.path) from error

    def add_unselected(self, rows):
        for row in rows:
            self.add((row, None, UNSELECTED_REASON, None, ""))

    def close(self):
        """Ends the file, synced; returns its entry among the files, or None without one."""
        if self._handle is None or self._entry is not None:
            return self._entry
        from tavro.data_feeder import engine

        with _naming(self.path):
            self._handle.flush()
            os.fsync(self._handle.fileno())
            size = os.fstat(self._handle.fileno()).st_size
            self._handle.close()
        self._entry = {"name": DROPPED_ROWS_FILE, "records": self.rows, "bytes": size,
                       "crc32c": f"{engine.file_crc32c(self.path):08x}"}
        return self._entry

    def abandon(self):
        """Closes the file without an entry (the run failed)."""
        if self._handle is not None:
            with contextlib.suppress(OSError):  # what it held back is of no use now
                self._handle.close()

    def summary(self):
        """What the completion record says of the dropped rows."""
        causes = sorted(self._causes.items(),
                        key=lambda item: (-item[1][0], item[0][0], item[0][1] or ""))
        return {"rows": self.rows, "file": None if self.path is None else DROPPED_ROWS_FILE,
                "by_cause": [{"reason": reason, "cause": cause, "rows": rows, "first": first}
                             for (reason, cause), (rows, first) in causes]}


def _plain(value):
    """A value as JSON holds it: numbers and text as they are, anything else as text."""
    if isinstance(value, (bool, int, float, str)) or value is None:
        return value
    if hasattr(value, "item"):  # a NumPy scalar
        return value.item()
    return str(value)

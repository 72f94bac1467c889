"""Value types of the tracking component."""


class SourceType:
    """Where a run's code comes from."""

    NOTEBOOK, JOB, PROJECT, LOCAL, UNKNOWN = range(1, 6)

    _SOURCE_TYPE_TO_STRING = {
        NOTEBOOK: "NOTEBOOK",
        JOB: "JOB",
        PROJECT: "PROJECT",
        LOCAL: "LOCAL",
        UNKNOWN: "UNKNOWN",
    }
    _STRING_TO_SOURCE_TYPE = {name: value for value, name in _SOURCE_TYPE_TO_STRING.items()}

    @staticmethod
    def to_string(source_type):
        try:
            return SourceType._SOURCE_TYPE_TO_STRING[source_type]
        except KeyError:
            raise ValueError("Unknown source type: {!r}".format(source_type)) from None

    @staticmethod
    def from_string(name):
        try:
            return SourceType._STRING_TO_SOURCE_TYPE[name]
        except KeyError:
            raise ValueError("Unknown source type name: {!r}".format(name)) from None

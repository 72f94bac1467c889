"""Keys of the tags that every run carries."""

RUNLOG_USER = "runlog.user"
RUNLOG_SOURCE_NAME = "runlog.source.name"
RUNLOG_SOURCE_TYPE = "runlog.source.type"

"""Exceptions raised by the tracking component."""

from tavro.tracking.protos import quendra_pb2


class RunlogliteException(Exception):
    """An error with a protocol error code attached."""

    def __init__(self, message, error_code=quendra_pb2.INTERNAL_ERROR):
        super().__init__(message)
        self.message = message
        self.error_code = error_code

    def __str__(self):
        return str(self.message)

    def error_code_name(self):
        return quendra_pb2.ErrorCode.Name(self.error_code)

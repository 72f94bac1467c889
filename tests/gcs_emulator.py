"""The local GCS emulator the object-store tests start (``python gcs_emulator.py
PORT``, on 127.0.0.1, in memory), with what these tests need of GCS that it
lacks: the preconditions ``ifGenerationMatch`` / ``ifGenerationNotMatch`` on
writes and deletes (answered 412 as GCS does, which the output's lock relies
on), one thread a connection, and requests that do not interleave."""

import sys
import threading
from http import HTTPStatus

from gcp_storage_emulator import server
from gcp_storage_emulator.exceptions import NotFound
from gcp_storage_emulator.handlers import objects


def _object_name(request):
    if "name" in request.query:
        return request.query["name"][0]
    if request.params.get("object_id"):
        return request.params["object_id"]
    data = request.data
    if isinstance(data, dict):
        return (data.get("meta") or data).get("name")
    return None


def _precondition_failed(request, storage):
    match = request.query.get("ifGenerationMatch")
    not_match = request.query.get("ifGenerationNotMatch")
    if not match and not not_match:
        return False
    try:
        generation = storage.get_file_obj(request.params["bucket_name"],
                                          _object_name(request))["generation"]
    except (NotFound, KeyError):
        generation = "0"
    if match and match[0] != generation:
        return True
    return bool(not_match and not_match[0] == generation)


# The emulator's storage is not made for threads: every request runs alone,
# once it has been read whole, and a precondition and its write are one step.
_STORAGE = threading.RLock()
_CONDITIONAL = (objects.insert, objects.delete, objects.xml_upload)


def _serialized(handler):
    def serialized(request, response, storage, *args, **kwargs):
        request.data  # the whole request is read before the lock is taken
        with _STORAGE:
            if handler in _CONDITIONAL and _precondition_failed(request, storage):
                response.status = HTTPStatus.PRECONDITION_FAILED
                response.json({"error": {"code": 412, "message": "Precondition Failed"}})
                return None
            return handler(request, response, storage, *args, **kwargs)
    return serialized


def main(port):
    wrapped = {}
    for _, handlers in server.HANDLERS:
        for method, handler in handlers.items():
            handlers[method] = wrapped.setdefault(handler, _serialized(handler))
    # the router's fallback for uploads
    objects.insert = wrapped.setdefault(objects.insert, _serialized(objects.insert))
    # one thread a connection, as a store serves many: a client that stops
    # sending holds up no other
    server.server.HTTPServer = server.server.ThreadingHTTPServer
    server.Server("127.0.0.1", port, in_memory=True).run()


if __name__ == "__main__":
    main(int(sys.argv[1]))

"""The local GCS emulator the object-store tests start (``python gcs_emulator.py
PORT``, on 127.0.0.1, in memory), with what these tests need of GCS that it
lacks: the preconditions ``ifGenerationMatch`` / ``ifGenerationNotMatch`` on
writes and deletes (answered 412 as GCS does, which the output's lock relies
on), and one thread a connection."""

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


_WRITES = threading.Lock()  # a precondition and its write are one step


def _guarded(handler):
    def guarded(request, response, storage, *args, **kwargs):
        request.data  # the whole request is read before the lock is taken
        with _WRITES:
            if _precondition_failed(request, storage):
                response.status = HTTPStatus.PRECONDITION_FAILED
                response.json({"error": {"code": 412, "message": "Precondition Failed"}})
                return None
            return handler(request, response, storage, *args, **kwargs)
    return guarded


def main(port):
    guarded = {handler: _guarded(handler)
               for handler in (objects.insert, objects.delete, objects.xml_upload)}
    for _, handlers in server.HANDLERS:
        for method, handler in handlers.items():
            handlers[method] = guarded.get(handler, handler)
    objects.insert = guarded[objects.insert]  # the router's fallback for uploads
    # one thread a connection, as a store serves many: a client that stops
    # sending holds up no other
    server.server.HTTPServer = server.server.ThreadingHTTPServer
    server.Server("127.0.0.1", port, in_memory=True).run()


if __name__ == "__main__":
    main(int(sys.argv[1]))

"""The output lock on an object store against its own watch thread, on an
in-memory store that keeps generations as GCS does and answers slowly, so
that a renew is in flight whenever the run ends."""

import threading
import time

import pytest

from tavro.data_feeder import objectstore


class SlowStore:
    """Conditional create, replace and delete by generation, each taking a
    moment outside the store's own mutex, as a round trip does."""

    def __init__(self, delay):
        self.delay = delay
        self.objects = {}  # path -> (body, generation)
        self._mutex = threading.Lock()
        self._generation = 0

    def _next(self):
        self._generation += 1
        return str(self._generation)

    def create(self, path, body):
        time.sleep(self.delay)
        with self._mutex:
            if path in self.objects:
                return None
            self.objects[path] = (body, self._next())
            return self.objects[path][1]

    def replace(self, path, body, generation):
        time.sleep(self.delay)
        with self._mutex:
            if self.objects.get(path, (None, None))[1] != generation:
                return None
            self.objects[path] = (body, self._next())
            return self.objects[path][1]

    def read(self, path):
        with self._mutex:
            held = self.objects.get(path)
            return None if held is None else (held[0], held[1], 0.0)

    def delete(self, path, generation=None):
        time.sleep(self.delay)
        with self._mutex:
            if path in self.objects and generation in (None, self.objects[path][1]):
                del self.objects[path]


@pytest.mark.parametrize("delay", [0.002, 0.01])
def test_a_run_ends_with_its_lock_gone_whatever_the_watch_is_doing(delay):
    # The watch renews every 0.2 s; ending at every phase of a renew used to
    # leave the lock behind (the release deleted the generation the renew had
    # just replaced), refusing the next run for the lock's whole expiry.
    store = SlowStore(delay)
    for attempt in range(16):
        lock = objectstore.Lock(store, "gs://bucket/out", 120)
        lock.take()
        watch = objectstore.Watch({"gs": store}, 1.2, lock).start()
        time.sleep(0.2 + attempt * 0.0125)  # ends at a different point of a renew each time
        watch.stop()
        lock.release()
        time.sleep(2 * delay + 0.001)  # a renew in flight has landed by now
        assert lock.path not in store.objects, f"attempt {attempt}"
        assert watch.lost is None


def test_a_renew_after_the_release_writes_nothing():
    store = SlowStore(0.0)
    lock = objectstore.Lock(store, "s3://bucket/out", 120)
    lock.take()
    lock.release()
    assert lock.renew()  # not "taken over": the run let it go
    assert store.objects == {}

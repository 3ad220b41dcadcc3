"""Helpers shared by the test files."""
import sys
import threading
import time

import pytest


@pytest.fixture
def counted_while():
    """A function that runs `call` and says how many steps a Python thread made meanwhile."""
    return _counted_while


def _counted_while(call):
    """How many steps a Python thread makes while `call` runs, with no thread switch forced (a
    huge switch interval): the counter runs only while `call` does not hold the GIL."""
    count = 0
    stop = threading.Event()

    def counter():
        nonlocal count
        while not stop.is_set():
            count += 1
            time.sleep(0)  # releases the GIL

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=counter)
    try:
        thread.start()
        before = count
        result = call()
        during = count - before
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    return result, during

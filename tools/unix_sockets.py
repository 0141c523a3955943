"""Unix sockets named by a path of any length, reached as the product reaches them
(src/foundation/platform/linux/unix_socket_address.cpp): sun_path holds at most 107 bytes, and a
root under a long temporary folder passes that, so such a path is reached through its folder,
opened for the call, as /proc/self/fd/<n>/<name>, which names the same socket for bind() and
connect(). Standard library only."""

import contextlib
import os

SUN_PATH_MAX = 107


@contextlib.contextmanager
def _address(path):
    if len(os.fsencode(path)) <= SUN_PATH_MAX:
        yield path
        return
    folder = os.open(os.path.dirname(path) or ".", os.O_PATH | os.O_DIRECTORY)
    try:
        yield "/proc/self/fd/%d/%s" % (folder, os.path.basename(path))
    finally:
        os.close(folder)


def connect(sock, path):
    """sock.connect(path) for a path of any length."""
    with _address(path) as address:
        sock.connect(address)


def bind(sock, path):
    """sock.bind(path) for a path of any length."""
    with _address(path) as address:
        sock.bind(address)

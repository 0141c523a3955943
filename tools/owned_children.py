"""The processes a test tool starts end with it, also when it is killed (kill -9, a ctest time-out):
a broker or service left behind would hold the caller's output open and outlive its folders.

    subprocess.Popen(command, preexec_fn=owned_children.end_with_this_process(), ...)

Each child gets SIGKILL when the thread that started it ends (start it from the main thread), and
ends at once should the tool already be gone. A tool whose owner cannot do that for it (a Windows
test under Wine) ties its own life to the owner's with end_with_owner. Standard library only.
"""

import ctypes
import os
import select
import signal
import threading

PR_SET_PDEATHSIG = 1

# Looked up before any fork: the child runs as little Python as it can.
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
_prctl.restype = ctypes.c_int


def end_with_this_process():
    """A preexec_fn for subprocess.Popen that ties the child's life to this process's."""
    parent = os.getpid()

    def in_child():
        if _prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
            os._exit(127)

    return in_child


def end_with_owner(owner, folder):
    """For a tool whose owner cannot end it (a Windows test under Wine starts a Unix program it has
    no handle to, which Wine leaves to init, holding whatever descriptors Wine held): closes every
    descriptor but the standard three, so that no reader of the owner's output waits for this
    tool, and ends the tool at once when the process `owner` ends or `folder` is gone (the owner's
    test removes it as it ends); either may be None."""
    for name in os.listdir("/proc/self/fd"):
        if int(name) > 2:
            try:
                os.close(int(name))
            except OSError:
                pass
    watched = []
    if owner:
        try:
            watched.append(os.pidfd_open(owner))
        except OSError:  # the owner ended already
            os._exit(0)

    def watch():
        while not select.select(watched, [], [], 0.1)[0] and (folder is None or os.path.isdir(folder)):
            pass
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()

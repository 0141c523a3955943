"""The processes a test tool starts end with it, also when it is killed (kill -9, a ctest time-out):
a broker or service left behind would hold the caller's output open and outlive its folders.

    subprocess.Popen(command, preexec_fn=owned_children.end_with_this_process(), ...)

Each child gets SIGKILL when the thread that started it ends (start it from the main thread), and
ends at once should the tool already be gone. Standard library only.
"""

import ctypes
import os
import signal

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

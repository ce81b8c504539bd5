"""Start the Quillon host server."""
import os
import sys


def _fill_standard_descriptors():
    """A server started with standard descriptors closed (`>&- 2>&-`) would
    get them for the first files and sockets it opens, and then print its
    lines into those (a listening socket on 1): each closed one is
    /dev/null before anything else opens a file, and the streams Python
    left out for them are made."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDONLY if fd == 0 else os.O_WRONLY)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    if sys.stdin is None:
        sys.stdin = open(0, closefd=False)
    if sys.stdout is None:
        sys.stdout = open(1, "w", buffering=1, closefd=False)
    if sys.stderr is None:
        sys.stderr = open(2, "w", buffering=1, errors="backslashreplace", closefd=False)


_fill_standard_descriptors()

import gc  # noqa: E402

# Nearly everything start-up allocates (modules, the routes) lives as long as
# the server: cycle collection during it is wasted time. main() turns it back
# on once the server listens.
gc.disable()

_here = os.path.dirname(os.path.abspath(__file__))
if sys.path[:1] != [_here]:
    sys.path.insert(0, _here)

from quillon_server import main  # noqa: E402

if __name__ == "__main__":
    main()

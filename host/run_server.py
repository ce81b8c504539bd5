"""Start the Quillon host server."""
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
if sys.path[:1] != [_here]:
    sys.path.insert(0, _here)

from quillon_server import main  # noqa: E402

if __name__ == "__main__":
    main()

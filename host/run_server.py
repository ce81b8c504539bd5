"""Start the Quillon host server."""
import os
import sys


# Standard descriptors closed at start are filled when quillon_server is
# imported, before it opens anything (see _fill_standard_descriptors there);
# nothing before that import opens a file.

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

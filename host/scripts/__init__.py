"""Scripts that ship with the server (the git credential helper)."""

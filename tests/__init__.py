"""The route, host and tool tests; each folder below is one suite (see README.md)."""

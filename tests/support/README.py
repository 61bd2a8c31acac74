"""Helpers shared by the tests; imported by module name (tests/support is on sys.path)."""

"""The velk command line: a thin launcher over the _velk_core extension module."""

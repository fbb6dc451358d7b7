"""The velk command line: a thin launcher over the _velk_core extension module.

Kept small on purpose: every `velk` invocation pays for what this file imports, so it takes the
signal functions from the built-in `_signal` (`signal` would load `enum` and more)."""
import sys


def main(argv=None) -> None:
    """Runs `velk` with `argv` (default: the process's arguments); help, version, usage errors
    and failed commands end the process, a successful command returns."""
    import _signal

    import _velk_core  # imported here, so that the package itself loads without the module

    # Ctrl-C ends a command at once; the store's write-ahead log keeps it consistent.
    _signal.signal(_signal.SIGINT, _signal.SIG_DFL)
    _velk_core.cli_main(list(sys.argv if argv is None else argv))


__all__ = ["main"]

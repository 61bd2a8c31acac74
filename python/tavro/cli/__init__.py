"""The ``tavro`` command line.

Each command group lives in its own module of this package and adds itself to
the parser through ``add_parser(subparsers)``; the handler it sets as ``func``
returns the exit status, one of the ``EXIT_*`` codes below, which scripts may
rely on (argparse itself exits with 2 on a wrong command line).

Every command module is imported to build the parser, so a handler imports the
heavy parts it works with (the line with NumPy and OpenCV, the web app, the
native weights module) when it runs: ``tavro --help`` and each command start
without loading the others' libraries.
"""

from __future__ import annotations

import argparse
import http.client
import importlib
import os
import sys
import tarfile
import zipfile

from tavro import __version__
from tavro._streams import tell

# Command modules, in the order they are listed in the help.
_COMMANDS = ("demo", "models", "products", "run", "serve", "teach")


EXIT_OK = 0           # done; everything asked about is there
EXIT_FAILED = 1       # failed; the message says why and what to do next
EXIT_USAGE = 2        # the command line was wrong (argparse's own status)
EXIT_MISSING = 3      # a module asked about lacks files
EXIT_DAMAGED = 4      # a file differs from the manifest
EXIT_LOST = 5         # run: results were lost or not delivered (journal or a sink); the line ran on
EXIT_FAULT = 6        # run: the line stopped by itself on a fault (a journal that cannot be written)
EXIT_INTERRUPTED = 130  # Ctrl-C, as a shell reports a SIGINT

_EXIT_HELP = f"""\
exit status:
  {EXIT_OK}    done
  {EXIT_FAILED}    failed: the message on standard error says why and what to do next
  {EXIT_USAGE}    the command line was wrong
  {EXIT_MISSING}    models status/verify: a module asked about lacks files
  {EXIT_DAMAGED}    models verify: a file differs from the manifest
  {EXIT_LOST}    run: results were lost or not delivered (journal or a sink); standard error says which
  {EXIT_FAULT}    run: the line stopped by itself (the journal could not be written); standard error says why
  {EXIT_INTERRUPTED}  interrupted (Ctrl-C)
"""


class CommandError(Exception):
    """A failure a command reports as one message and a non-zero exit status."""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tavro", description="tavro machine-vision inspection: weights, demo line and web app.",
        epilog=_EXIT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"tavro {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    for name in _COMMANDS:
        modname = f"tavro.cli.{name}"
        try:
            module = importlib.import_module(modname)
        except ModuleNotFoundError as exc:
            if exc.name == modname:
                continue
            raise
        module.add_parser(sub)
    return parser


def _expected_errors() -> tuple[type[BaseException], ...]:
    # Failures a command reports as a message: bad input, files, archives, transfers.
    kinds: list[type[BaseException]] = [
        CommandError, OSError, ValueError, tarfile.TarError, zipfile.BadZipFile, http.client.HTTPException,
    ]
    try:  # the native weights module (heavy to load; absent from a broken build)
        from tavro.weights import WeightsError
    except ImportError:
        pass
    else:
        kinds.append(WeightsError)
    return tuple(kinds)


def _advice(exc: BaseException) -> str:
    """The next step for a failure whose own message cannot know it."""
    text = str(exc)
    if text.startswith("unknown module '") and "tavro models list" not in text:
        return "\n        the modules of the set and their sizes: tavro models list"
    model_dir = os.environ.get("TAVRO_MODEL_DIR")
    if model_dir and " weights are missing: " in text:
        # ensure() never downloads while TAVRO_MODEL_DIR is set.
        return (f"\n        nothing was downloaded because TAVRO_MODEL_DIR is set ({model_dir}): "
                "weights are then maintained by hand"
                "\n        download them anyway with the command above, or unset TAVRO_MODEL_DIR")
    return ""


def _usual_interrupts() -> None:
    """From here on Ctrl-C raises KeyboardInterrupt again (the entry point quietens it while the
    command line loads)."""
    import signal

    import tavro

    if signal.getsignal(signal.SIGINT) is tavro._quiet_interrupt:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def main(argv: list[str] | None = None) -> int:
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        if not getattr(args, "quiet_start", False):  # `run` stays quiet until its line's stop takes over
            _usual_interrupts()
        return int(args.func(args) or EXIT_OK)
    except KeyboardInterrupt:
        tell(sys.stderr, "\ninterrupted" if sys.stderr.isatty() else "interrupted")
        return EXIT_INTERRUPTED
    except _expected_errors() as exc:
        tell(sys.stderr, f"error: {exc}{_advice(exc)}")
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())

"""The ``tavro`` command line.

Each command group lives in its own module of this package and adds itself to
the parser through ``add_parser(subparsers)``; the handler it sets as ``func``
returns the exit status.
"""

from __future__ import annotations

import argparse
import importlib
import sys

# Command modules, in the order they are listed in the help.
_COMMANDS = ("demo", "models", "products", "run", "serve", "teach")


class CommandError(Exception):
    """A failure a command reports as one message and a non-zero exit status."""


def build_parser() -> argparse.ArgumentParser:
    from tavro import __version__

    parser = argparse.ArgumentParser(
        prog="tavro", description="tavro machine-vision inspection: weights, demo line and web app."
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
    import http.client
    import tarfile
    import zipfile

    # Failures a command reports as a message: bad input, files, archives, transfers.
    kinds: list[type[BaseException]] = [
        CommandError, OSError, ValueError, tarfile.TarError, zipfile.BadZipFile, http.client.HTTPException,
    ]
    try:
        from tavro.weights import WeightsError
    except ImportError:
        pass
    else:
        kinds.append(WeightsError)
    return tuple(kinds)


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return int(args.func(args) or 0)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except _expected_errors() as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

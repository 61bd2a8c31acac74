"""``tavro models``: list, download, import, verify, bundle and purge model weights.

Every command works on one model set (``--set``, default the manifest's current
set). Step lines and the progress display go to standard error (the progress
display only on a terminal); results go to standard output.
"""

from __future__ import annotations

import argparse
import http.client
import json
import sys
from pathlib import Path

from tavro.cli import CommandError

_NEEDS = ("inference", "training")


def _weights():
    from tavro import weights

    return weights


def _size(n: int) -> str:
    if n >= 1 << 30:
        return f"{n / (1 << 30):.1f} GB"
    return f"{n / (1 << 20):.1f} MB"


def _int(value) -> int:
    try:
        return int(value)
    except (TypeError, ValueError):
        return 0


def _cmd_list(args: argparse.Namespace) -> int:
    w = _weights()
    names = w.known_modules(args.set)
    if not names:
        print("no modules in this model set")
        return 0
    width = max(len(n) for n in names)
    for name in names:
        files = w.module_files(name, args.set)
        print(f"{name:<{width}}  {len(files):>3} file{'s' if len(files) != 1 else ' '}  "
              f"{_size(w.module_size(name, None, args.set)):>10}")
    return 0


def _cmd_status(args: argparse.Namespace) -> int:
    report = _weights().status(args.set)
    if args.json:
        json.dump(report, sys.stdout, indent=2)
        print()
        return 0
    if not report:
        print("no modules in this model set")
        return 0
    width = max(6, *(len(n) for n in report))
    print(f"{'MODULE':<{width}}  READY  FILES  {'SIZE':>10}")
    for name, entry in report.items():
        rows = entry["files"]
        have = sum(1 for r in rows if r["present"])
        size = sum(_int(r["size"]) for r in rows)
        print(f"{name:<{width}}  {'yes' if entry['ready'] else 'no':<5}  "
              f"{f'{have}/{len(rows)}':>5}  {_size(size):>10}")
        for row in rows:
            if not row["present"]:
                print(f"{'':<{width}}    missing: {row['name']}")
    if not all(entry["ready"] for entry in report.values()):
        print("\nfetch missing weights with: tavro models download --module <module>"
              "\n  or copy them from a folder: tavro models import <folder>")
    return 0


def _cmd_download(args: argparse.Namespace) -> int:
    w = _weights()
    for module in args.module:
        try:
            paths = w.download_module(module, model_set=args.set, force=args.force,
                                      show=not args.quiet, needs=args.needs, mirror_first=args.mirror)
        except http.client.HTTPException as exc:  # a connection cut while the body was read
            raise CommandError(f"the download of '{module}' was cut: {exc!r}\n"
                               "        run the same command again: large files continue where "
                               "they stopped") from exc
        if not args.quiet:
            print(f"{module}: {len(paths)} file{'s' if len(paths) != 1 else ''} ready")
    return 0


def _modules_in(folder: Path, needs: str | None, model_set: str | None) -> list[str]:
    """The known modules of which at least one selected file lies in `folder`."""
    w = _weights()
    found = []
    for module in w.known_modules(model_set):
        names = w.module_files_for(module, needs, model_set)
        if any((folder / n).is_file() or (folder / module / n).is_file() for n in names):
            found.append(module)
    return found


def _cmd_import(args: argparse.Namespace) -> int:
    w = _weights()
    folder = Path(args.folder)
    if not folder.is_dir():
        raise CommandError(f"not a folder: {folder}")
    modules = args.module or _modules_in(folder, args.needs, args.set)
    if not modules:
        raise CommandError(f"no weight files of any known module in {folder}\n"
                           "        expected <folder>/<file> or <folder>/<module>/<file>")
    failed = 0
    for module in modules:
        try:
            paths = w.import_module_files(module, folder, model_set=args.set, force=args.force,
                                          show=not args.quiet, needs=args.needs)
        except w.WeightsError as exc:
            print(f"error: {exc}", file=sys.stderr)
            failed += 1
            continue
        if not args.quiet:
            print(f"{module}: {len(paths)} file{'s' if len(paths) != 1 else ''} imported")
    return 1 if failed else 0


def _cmd_purge(args: argparse.Namespace) -> int:
    freed = _weights().purge(args.module or None, args.set)
    print(f"freed {_size(freed)}")
    return 0


def _cmd_verify(args: argparse.Namespace) -> int:
    w = _weights()
    modules = args.module or w.known_modules(args.set)
    damaged = 0
    for module in modules:
        files = w.module_files(module, args.set)
        good = missing = bad = 0
        for name, meta in files.items():
            candidates = [p for p in w.search_paths(module, name, args.set) if p.is_file()]
            if not candidates:
                missing += 1
                continue
            try:
                w.verify(candidates[0], meta["sha256"], meta.get("size"))
            except w.ChecksumMismatch as exc:
                bad += 1
                print(f"damaged: {candidates[0]}\n        {exc}")
            else:
                good += 1
        damaged += bad
        print(f"{module}: {good} ok, {bad} damaged, {missing} missing")
        if bad:
            print(f"        fix: tavro models download --module {module} --force")
    return 1 if damaged else 0


def _cmd_bundle(args: argparse.Namespace) -> int:
    w = _weights()
    module = args.module
    target = Path(args.folder) / module
    files = w.module_files_for(module, args.needs, args.set)
    for name, meta in files.items():
        src = w.model_path(module, name, args.set)
        if not args.quiet:
            print(f"  {name}  <- {src}", file=sys.stderr)
        try:
            w._place(lambda src=src: open(src, "rb"), target / name, meta["sha256"], meta["size"],
                     None if args.quiet else w._progress(name))
        except w.ChecksumMismatch as exc:
            raise CommandError(f"{src} is damaged: {exc}\n"
                               f"        fix: tavro models download --module {module} --force") from exc
        if not args.quiet:
            print(file=sys.stderr)
    print(f"{module}: {len(files)} verified file{'s' if len(files) != 1 else ''} in {target}\n"
          f"        on the other machine: tavro models import {args.folder}")
    return 0


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "models", help="list, download, import, verify, bundle and purge model weights",
        description="Model weights of the inspection modules: where they are, how to get them.")
    sub = parser.add_subparsers(dest="models_command", metavar="ACTION")
    sub.required = True

    def action(name: str, handler, help_text: str, description: str | None = None):
        p = sub.add_parser(name, help=help_text, description=description or help_text)
        p.add_argument("--set", metavar="S", default=None, help="model set (default: the current one)")
        p.set_defaults(func=handler)
        return p

    action("list", _cmd_list, "list the modules of the model set with their download sizes")

    p = action("status", _cmd_status, "show which modules have all their weights")
    p.add_argument("--json", action="store_true", help="print the full status as JSON")

    p = action("download", _cmd_download, "download a module's weights into the cache",
               "Download a module's weights into the cache, verified by size and SHA-256.")
    p.add_argument("--module", metavar="M", action="append", required=True,
                   help="module to download (repeat for several)")
    p.add_argument("--needs", choices=_NEEDS, help="only the files needed for this purpose")
    p.add_argument("--force", action="store_true", help="download again even if present")
    p.add_argument("--mirror", action="store_true", help="try the project's mirror before the upstream publisher")
    p.add_argument("--quiet", action="store_true", help="print nothing but errors")

    p = action("import", _cmd_import, "copy weights from a folder (USB stick, share) into the cache",
               "Copy weights from a folder into the cache, verified by size and SHA-256. Each file may "
               "lie directly in FOLDER or in FOLDER/<module>/ (the layout 'tavro models bundle' writes). "
               "Without --module, every module that has at least one of its files in FOLDER is "
               "imported, and each of them must then be complete there.")
    p.add_argument("folder", metavar="FOLDER", help="folder holding the weight files")
    p.add_argument("--module", metavar="M", action="append", help="module to import (repeat for several)")
    p.add_argument("--needs", choices=_NEEDS, help="only the files needed for this purpose")
    p.add_argument("--force", action="store_true", help="copy again even if the cache holds the file")
    p.add_argument("--quiet", action="store_true", help="print nothing but errors")

    p = action("purge", _cmd_purge, "delete cached weights (all modules unless --module is given)",
               "Delete cached weights of the model set. Files placed by hand in the weights folder "
               "are never touched.")
    p.add_argument("--module", metavar="M", action="append", help="module to purge (repeat for several)")

    p = action("verify", _cmd_verify, "re-hash every present weight file against the manifest",
               "Re-hash every present weight file against the manifest and report the damaged ones; "
               "the exit status is 1 when any file is damaged.")
    p.add_argument("--module", metavar="M", action="append", help="module to verify (default: all)")

    p = action("bundle", _cmd_bundle, "copy a module's verified weights into FOLDER/<module>/",
               "Copy a module's weights, verified, into FOLDER/<module>/ to carry them to a machine "
               "without internet; there, run 'tavro models import FOLDER'.")
    p.add_argument("folder", metavar="FOLDER", help="folder to write the bundle into")
    p.add_argument("--module", metavar="M", required=True, help="module to bundle")
    p.add_argument("--needs", choices=_NEEDS, help="only the files needed for this purpose")
    p.add_argument("--quiet", action="store_true", help="print nothing but errors")

"""``tavro models``: list, download, import, verify, bundle and purge model weights.

Every command works on one model set (``--set``, default the manifest's current
set). Step lines and the progress display go to standard error (the progress
display only on a terminal); results go to standard output, as JSON with
``--json`` where offered.

The messages of the weights module are passed on as they are; what this module
adds around them is the next step for the user: which command, which
environment variable, which file.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import sys
import textwrap
from collections.abc import Callable
from pathlib import Path
from typing import Any

from tavro.cli import EXIT_DAMAGED, EXIT_FAILED, EXIT_INTERRUPTED, EXIT_MISSING, EXIT_OK, CommandError

_NEEDS = ("inference", "training")
_INDENT = "\n        "
_BASE_URL_VAR = "TAVRO_WEIGHTS_BASE_URL"
# Failures that cut a transfer while the body arrives (the server closed or
# reset the connection, or went silent).
_CUT = (http.client.HTTPException, ConnectionError, TimeoutError)


def _weights() -> Any:
    from tavro import weights  # the native weights module: loaded when a models command runs

    return weights


def _size(n: int) -> str:
    if n >= 1 << 30:
        return f"{n / (1 << 30):.1f} GB"
    return f"{n / (1 << 20):.1f} MB"


def _amount(n: int) -> str:
    """A byte count for a sentence: exact below one MB."""
    return f"{n} bytes" if n < 1 << 20 else _size(n)


def _int(value: object) -> int:
    try:
        return int(value)  # type: ignore[call-overload]
    except (TypeError, ValueError):
        return 0


def _plural(n: int, word: str) -> str:
    return f"{n} {word}{'' if n == 1 else 's'}"


def _emit_json(data: object) -> None:
    json.dump(data, sys.stdout, indent=2)
    print()


# ---------------------------------------------------------------------------
# Module names: positional or --module, checked against the manifest.
# ---------------------------------------------------------------------------

def _unknown_module(name: str, known: list[str]) -> CommandError:
    return CommandError(f"unknown module '{name}'. known: {known}"
                        f"{_INDENT}the modules of the set and their sizes: tavro models list")


def _selected(args: argparse.Namespace, *, required: bool = False) -> list[str]:
    """The modules named on the command line, in order and once each, all known to the set."""
    names = list(dict.fromkeys([*getattr(args, "modules", []), *(args.module_opts or [])]))
    if required and not names:
        args.parser.error("name at least one module (MODULE or --module M); see: tavro models list")
    known = _weights().known_modules(args.set)
    for name in names:
        if name not in known:
            raise _unknown_module(name, known)
    return names


# ---------------------------------------------------------------------------
# Advice added to the weights module's own messages.
# ---------------------------------------------------------------------------

def _base_url_problem() -> str | None:
    """Why TAVRO_WEIGHTS_BASE_URL cannot work, with the value to set instead; None when it can."""
    value = os.environ.get(_BASE_URL_VAR, "")
    if not value or re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", value):
        return None
    folder = Path(value).expanduser().resolve()
    return (f"{_BASE_URL_VAR} names a folder, not a URL: {value}"
            f"{_INDENT}a folder is given as a file:// URL; set:"
            f"{_INDENT}  {_BASE_URL_VAR}={folder.as_uri()}")


def _source_labels(module: str, name: str, urls: list[str], model_set: str | None) -> list[str]:
    """One line per source of the file, saying what each URL is."""
    w = _weights()
    try:
        meta = w.module_files(module, model_set)[name]
    except (w.WeightsError, KeyError, TypeError):
        return []
    base = os.environ.get(_BASE_URL_VAR, "")
    lines = []
    for url in urls:
        if url == meta.get("origin"):
            lines.append(f"{url}: the upstream publisher named in the manifest")
        elif base:
            lines.append(f"{url}: your mirror, from {_BASE_URL_VAR}={base}")
        else:
            lines.append(f"{url}: the project's release ({_BASE_URL_VAR} is not set)")
    return lines


def _fetch_advice(module: str, name: str | None, exc: Exception, args: argparse.Namespace) -> str:
    """The next steps after the file `name` of `module` could be fetched from no source (``exc``
    names the sources tried and the sizes of a source that sent a file of the wrong size)."""
    w = _weights()
    lines = []
    urls = getattr(exc, "sources", None)
    if urls is None and name is not None:
        try:
            urls = w.sources(module, name, args.set, args.mirror)
        except (w.WeightsError, KeyError, TypeError):
            urls = None
    labels = _source_labels(module, name, list(urls), args.set) if urls and name is not None else []
    if labels:
        lines.append("the sources tried:")
        lines += [f"  {label}" for label in labels]
    found, expected = getattr(exc, "found_size", None), getattr(exc, "expected_size", None)
    if found is not None and expected is not None and found < expected:
        lines.append(f"a source sent {found} of {expected} bytes (the transfer was cut): "
                     f"run the same command again")
    problem = _base_url_problem()
    if problem:
        lines.append(problem)
    lines.append(f"to download from another mirror: set {_BASE_URL_VAR} to its URL "
                 f"(a folder as file:///path/to/folder) and run the same command again")
    lines.append("without internet: copy the files from a folder, e.g. a USB stick written by "
                 "'tavro models bundle': tavro models import <folder>")
    return _INDENT + _INDENT.join(lines)


def _first_missing(module: str, args: argparse.Namespace) -> str | None:
    """The file of `module` a download was working on: the first selected one not yet present."""
    w = _weights()
    for name in w.module_files_for(module, args.needs, args.set):
        if not w.available(module, name, args.set):
            return name
    return None


def _interruption(module: str, args: argparse.Namespace) -> str:
    """What arrived of the download that stopped and how to go on."""
    name = _first_missing(module, args)
    if name is None:
        return f"module '{module}'"
    total = _int(_weights().module_files(module, args.set)[name].get("size"))
    kept = _weights().kept_bytes(module, name, args.set)
    if kept:
        arrived = f"{_amount(kept)} of {_amount(total)} arrived and are kept"
    else:
        arrived = f"nothing of its {_amount(total)} was kept; it starts again from the beginning"
    return f"'{name}' of module '{module}': {arrived}"


def _end_progress_line() -> None:
    # The progress display rewrites one line with carriage returns and ends it
    # only when a file is done; an interrupted one is ended here.
    if sys.stderr.isatty():
        print(file=sys.stderr)


# ---------------------------------------------------------------------------
# Commands
# ---------------------------------------------------------------------------

def _cmd_list(args: argparse.Namespace) -> int:
    w = _weights()
    names = w.known_modules(args.set)
    rows = {}
    for name in names:
        files = w.module_files(name, args.set)
        rows[name] = {"files": len(files), "size": w.module_size(name, None, args.set)}
    if args.json:
        _emit_json(rows)
        return EXIT_OK
    if not rows:
        print("no modules in this model set")
        return EXIT_OK
    width = max(len(n) for n in rows)
    for name, row in rows.items():
        files = _plural(row["files"], "file")
        print(f"{name:<{width}}  {files:>9}  {_size(row['size']):>10}")
    return EXIT_OK


def _cmd_status(args: argparse.Namespace) -> int:
    w = _weights()
    wanted = _selected(args)
    report = w.status(args.set)
    if wanted:
        report = {name: report[name] for name in wanted}
    ready = all(entry["ready"] for entry in report.values())
    code = EXIT_OK if ready else EXIT_MISSING
    if args.json:
        _emit_json(report)
        return code
    if not report:
        print("no modules in this model set")
        return code
    width = max(6, *(len(n) for n in report))
    print(f"{'MODULE':<{width}}  READY  FILES  {'SIZE':>10}")
    for name, entry in report.items():
        rows = entry["files"]
        have = sum(1 for r in rows if r["present"])
        size = sum(_int(r["size"]) for r in rows)
        print(f"{name:<{width}}  {'yes' if entry['ready'] else 'no':<5}  "
              f"{f'{have}/{len(rows)}':>5}  {_size(size):>10}")
        names = max((len(r["name"]) for r in rows), default=0)
        for row in rows:
            where = row["path"] if row["present"] else "missing"
            print(f"{'':<{width}}    {row['name']:<{names}}  {where}")
    if not ready:
        print("\nfetch missing weights with: tavro models download <module>"
              "\n  or copy them from a folder: tavro models import <folder>")
        if os.environ.get("TAVRO_MODEL_DIR"):
            print(f"TAVRO_MODEL_DIR is set ({os.environ['TAVRO_MODEL_DIR']}): modules will not download "
                  "missing weights by themselves; download them with the command above, or unset it")
    return code


def _present_before(module: str, args: argparse.Namespace, *, cache_only: bool) -> set[str]:
    """The selected files of `module` that are already there (in the cache only, or anywhere)."""
    w = _weights()
    names = w.module_files_for(module, args.needs, args.set)
    if cache_only:
        cache = w.cache_dir(module, args.set)
        return {n for n in names if (cache / n).is_file()}
    return {n for n in names if w.available(module, n, args.set)}


def _cmd_download(args: argparse.Namespace) -> int:
    w = _weights()
    modules = _selected(args, required=True)
    problem = _base_url_problem()
    if problem:
        raise CommandError(problem)
    for module in modules:
        before = set() if args.force else _present_before(module, args, cache_only=False)
        try:
            paths = w.download_module(module, model_set=args.set, force=args.force,
                                      show=not args.quiet, needs=args.needs, mirror_first=args.mirror)
        except KeyboardInterrupt:
            _end_progress_line()
            print(f"interrupted: the download of {_interruption(module, args)}"
                  f"{_INDENT}run the same command again to resume", file=sys.stderr)
            return EXIT_INTERRUPTED
        except _CUT as exc:
            _end_progress_line()
            raise CommandError(
                f"the download of {_interruption(module, args)}; the connection was lost "
                f"({type(exc).__name__})"
                f"{_INDENT}run the same command again: it continues where it stopped"
                f"{_INDENT}without internet: copy the files from a folder: tavro models import <folder>"
            ) from exc
        except w.WeightsError as exc:
            if getattr(exc, "sources", None) is None:  # not a file that no source could give
                raise
            raise CommandError(str(exc) + _fetch_advice(module, exc.file, exc, args)) from exc
        if not args.quiet:
            fetched = len(paths) - len(before)
            print(f"{module}: {_plural(fetched, 'file')} downloaded, {len(before)} already present")
    return EXIT_OK


def _modules_in(folder: Path, needs: str | None, model_set: str | None) -> list[str]:
    """The known modules of which at least one selected file lies in `folder`."""
    w = _weights()
    found = []
    for module in w.known_modules(model_set):
        names = w.module_files_for(module, needs, model_set)
        if any((folder / n).is_file() or (folder / module / n).is_file() for n in names):
            found.append(module)
    return found


def _import_source(folder: Path, module: str, name: str) -> tuple[Path | None, list[Path]]:
    """Where an import from `folder` takes `name` from: ``<folder>/<name>`` or
    ``<folder>/<module>/<name>``, the first that is a file (None when neither is); and both."""
    places = [folder / name, folder / module / name]
    return next((p for p in places if p.is_file()), None), places


def _damaged_import(exc: Exception, module: str, folder: Path) -> str:
    """The import's checksum failure told with the source file and the way out."""
    name = (getattr(exc, "dest", None) or exc.file).name
    detail = str(exc).partition(": ")[2]
    src = _import_source(folder, module, name)[0] or folder / name
    return (f"{src} is damaged ({detail}); nothing more of module '{module}' was imported, "
            f"and its cache was left as it was"
            f"{_INDENT}fix: copy a good {name} into {src.parent} (on a machine that has it: "
            f"tavro models bundle <folder> {module}) and import again,"
            f"{_INDENT}  or download it here: tavro models download {module}")


def _cmd_import(args: argparse.Namespace) -> int:
    w = _weights()
    folder = Path(args.folder)
    if not folder.is_dir():
        raise CommandError(f"not a folder: {folder}"
                           f"{_INDENT}give the folder that holds the weight files (a USB stick, a share)")
    modules = _selected(args) or _modules_in(folder, args.needs, args.set)
    if not modules:
        raise CommandError(f"no weight files of any known module in {folder}"
                           f"{_INDENT}expected <folder>/<file> or <folder>/<module>/<file>"
                           f"{_INDENT}the files each module needs: tavro models status")
    failed = 0
    for module in modules:
        before = set() if args.force else _present_before(module, args, cache_only=True)
        try:
            paths = w.import_module_files(module, folder, model_set=args.set, force=args.force,
                                          show=not args.quiet, needs=args.needs)
        except w.ChecksumMismatch as exc:
            print(f"error: {_damaged_import(exc, module, folder)}", file=sys.stderr)
            failed += 1
            continue
        except w.WeightsNotFound as exc:
            print(f"error: {exc}{_INDENT}each module is imported complete: put its missing files in "
                  f"the folder, or import only what is there with --needs inference", file=sys.stderr)
            failed += 1
            continue
        except KeyboardInterrupt:
            _end_progress_line()
            print(f"interrupted: module '{module}' is partly imported{_INDENT}"
                  f"run the same command again: files already copied are kept", file=sys.stderr)
            return EXIT_INTERRUPTED
        if not args.quiet:
            copied = len(paths) - len(before)
            print(f"{module}: {_plural(copied, 'file')} copied, {len(before)} already present")
    return EXIT_FAILED if failed else EXIT_OK


def _cmd_purge(args: argparse.Namespace) -> int:
    modules = _selected(args)
    freed = _weights().purge(modules or None, args.set)
    if args.json:
        _emit_json({"freed": freed, "modules": modules or _weights().known_modules(args.set)})
    else:
        print(f"freed {_size(freed)}")
    return EXIT_OK


def _check_file(module: str, name: str, meta: dict[str, Any], args: argparse.Namespace) -> dict[str, Any]:
    """One file's verdict: ok, damaged (with the reason) or missing, and where it lies."""
    w = _weights()
    try:
        found = w.model_path(module, name, args.set)
    except w.WeightsNotFound:
        return {"name": name, "path": None, "state": "missing"}
    row: dict[str, Any] = {"name": name, "path": str(found)}
    try:
        w.verify(found, meta["sha256"], meta.get("size"))
    except w.ChecksumMismatch as exc:
        in_cache = found.parent == w.cache_dir(module, args.set)
        return {**row, "state": "damaged", "error": str(exc), "in_cache": in_cache}
    return {**row, "state": "ok"}


def _repair(module: str, rows: list[dict[str, Any]], args: argparse.Namespace) -> None:
    """Replaces the damaged cache files of `module`, and only those, from the network or a folder."""
    w = _weights()
    damaged = [r for r in rows if r["state"] == "damaged" and r["in_cache"]]
    if not damaged:
        return
    files = w.module_files(module, args.set)
    for row in damaged:
        name, dest = row["name"], Path(row["path"])
        if args.from_folder is not None:
            folder = Path(args.from_folder)
            src, places = _import_source(folder, module, name)
            if src is None:
                raise CommandError(f"'{module}' file not found: {name}{_INDENT}looked in: "
                                   f"{places[0]} · {places[1]}")
            print(f"  {name}  <- {src}", file=sys.stderr)
            try:
                w.copy_verified(module, name, src, dest, args.set)
            except w.ChecksumMismatch as exc:
                raise CommandError(_damaged_import(exc, module, folder)) from exc
            w.unpack(module, name, dest, args.set)
        else:
            # The damaged copy steps aside, so that the download fetches this one
            # missing file; it comes back if the download fails.
            aside = dest.with_name(dest.name + ".damaged")
            dest.replace(aside)
            try:
                _download_one(module, name, args)
            except BaseException:
                if not dest.exists():
                    aside.replace(dest)
                raise
            aside.unlink()
        print(file=sys.stderr)
        row.update(_check_file(module, name, files[name], args))


def _download_one(module: str, name: str, args: argparse.Namespace) -> None:
    """Downloads the one file `name` of `module` (which is missing), leaving its other files alone."""
    w = _weights()
    meta = w.module_files(module, args.set)[name]
    needs = meta.get("needs") or None
    others = [n for n in w.module_files_for(module, needs, args.set) if n != name]
    missing = [n for n in others if not w.available(module, n, args.set)]
    if missing:
        # A download would fetch these too; the module's own fetch cannot be narrowed further.
        raise CommandError(f"'{module}' also lacks {', '.join(missing)}; --fix replaces damaged files "
                           f"only{_INDENT}fetch the whole module: tavro models download {module}")
    ns = argparse.Namespace(set=args.set, needs=needs, mirror=False, force=False, quiet=False,
                            modules=[module], module_opts=[])
    try:
        w.download_module(module, model_set=args.set, needs=needs)
    except w.WeightsError as exc:
        raise CommandError(str(exc) + _fetch_advice(module, name, exc, ns)) from exc


def _cmd_verify(args: argparse.Namespace) -> int:
    w = _weights()
    modules = _selected(args) or w.known_modules(args.set)
    report: dict[str, Any] = {}
    for module in modules:
        rows = [_check_file(module, name, meta, args) for name, meta in w.module_files(module, args.set).items()]
        if args.fix or args.from_folder is not None:
            _repair(module, rows, args)
        counts = {s: sum(1 for r in rows if r["state"] == s) for s in ("ok", "damaged", "missing")}
        report[module] = {**counts, "files": rows}
    damaged = sum(r["damaged"] for r in report.values())
    missing = sum(r["missing"] for r in report.values())
    code = EXIT_DAMAGED if damaged else EXIT_MISSING if missing else EXIT_OK
    if args.json:
        _emit_json(report)
        return code
    for module, result in report.items():
        for row in result["files"]:
            if row["state"] == "damaged":
                print(f"damaged: {row['path']}{_INDENT}{row['error']}")
        print(f"{module}: {result['ok']} ok, {result['damaged']} damaged, {result['missing']} missing")
        if result["damaged"]:
            print(_verify_advice(module, result["files"]))
    if missing and not damaged:
        print("\nfetch missing weights with: tavro models download <module>"
              "\n  or copy them from a folder: tavro models import <folder>")
    return code


def _verify_advice(module: str, rows: list[dict[str, Any]]) -> str:
    lines = []
    if any(r["state"] == "damaged" and r["in_cache"] for r in rows):
        lines += [f"fix: tavro models verify {module} --fix                   "
                  "(downloads the damaged files again, and only those)",
                  f"  or tavro models verify {module} --fix --from <folder>   "
                  "(offline: copies them from a bundle or USB stick)"]
    for r in rows:
        if r["state"] == "damaged" and not r["in_cache"]:
            lines.append(f"{r['path']} was placed by hand and is searched before the cache: "
                         "replace it with a good copy, or remove it and run: "
                         f"tavro models download {module}")
    return "        " + _INDENT.join(lines)


def _cmd_bundle(args: argparse.Namespace) -> int:
    w = _weights()
    for module in _selected(args, required=True):
        target = Path(args.folder) / module
        files = w.module_files_for(module, args.needs, args.set)
        for name in files:
            src = w.model_path(module, name, args.set)
            if not args.quiet:
                print(f"  {name}  <- {src}", file=sys.stderr)
            try:
                w.copy_verified(module, name, src, target / name, args.set, show=not args.quiet)
            except w.ChecksumMismatch as exc:
                raise CommandError(f"{src} is damaged: {exc}"
                                   f"{_INDENT}fix: tavro models verify {module} --fix") from exc
            if not args.quiet:
                print(file=sys.stderr)
        print(f"{module}: {_plural(len(files), 'verified file')} in {target}"
              f"{_INDENT}on the other machine: tavro models import {args.folder}")
    return EXIT_OK


def _cmd_build(args: argparse.Namespace) -> int:
    from tavro.inspection import registry

    w = _weights()
    known = w.known_modules(args.set)
    if args.module not in known:
        raise _unknown_module(args.module, known)
    try:
        build = registry.weights_builder(args.module)
    except LookupError:
        build = None
    if build is None:
        raise CommandError(f"'{args.module}' weights are not built here; they are downloaded or imported"
                           f"{_INDENT}fix: tavro models download {args.module}")
    try:
        written = build(Path(args.folder))
    except (ImportError, FileNotFoundError) as exc:
        raise CommandError(f"cannot build '{args.module}': {exc}") from exc
    listed = w.module_files(args.module, args.set)
    for path in written:
        if not args.quiet:
            print(f"  {path.name}  -> {path}", file=sys.stderr)
    print(f"{args.module}: {_plural(len(written), 'file')} in {Path(args.folder) / args.module}"
          f"{_INDENT}next: tavro models import {args.folder} {args.module}")
    missing = [name for name in listed if name not in {p.name for p in written}]
    if missing:
        raise CommandError(f"the build made no {', '.join(missing)}, which the manifest lists")
    return EXIT_OK


_EXIT_HELP = f"""\
exit status:
  {EXIT_OK}    done; every module asked about has all its files (and, for verify, intact)
  {EXIT_FAILED}    failed: the message on standard error says why and what to do next
  2    the command line was wrong (unknown option, missing argument)
  {EXIT_MISSING}    status, verify: a module asked about lacks files
  {EXIT_DAMAGED}    verify: a file differs from the manifest (damaged or another file)
  {EXIT_INTERRUPTED}  interrupted (Ctrl-C): run the same command again to continue
"""


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "models", help="list, download, import, verify, bundle and purge model weights",
        description="Model weights of the inspection modules: where they are, how to get them.",
        epilog=_EXIT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="models_command", metavar="ACTION")
    sub.required = True

    def action(name: str, handler: Callable[[argparse.Namespace], int], help_text: str,
               description: str | None = None, *, json_out: bool = False) -> argparse.ArgumentParser:
        # The epilog's table keeps its lines; the description is wrapped here.
        p = sub.add_parser(name, help=help_text, description=textwrap.fill(description or help_text, 78),
                           epilog=_EXIT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
        p.add_argument("--set", metavar="S", default=None, help="model set (default: the current one)")
        if json_out:
            p.add_argument("--json", action="store_true", help="print the result as JSON on standard output")
        p.set_defaults(func=handler, parser=p)
        return p

    def modules(p: argparse.ArgumentParser, what: str, positional: bool = True) -> None:
        if positional:
            p.add_argument("modules", nargs="*", metavar="MODULE", help=f"module to {what}")
        p.add_argument("--module", dest="module_opts", metavar="M", action="append", default=[],
                       help=f"module to {what} (repeat for several)")

    def fetching(p: argparse.ArgumentParser, force_help: str) -> None:
        p.add_argument("--needs", choices=_NEEDS, help="only the files needed for this purpose")
        p.add_argument("--force", action="store_true", help=force_help)
        p.add_argument("--quiet", action="store_true", help="print nothing but errors")

    action("list", _cmd_list, "list the modules of the model set with their download sizes", json_out=True)

    p = action("status", _cmd_status, "show which modules have all their weights and where each file is",
               "Show which modules have all their weights and where each file was found. "
               "Only checks that the files exist; 'verify' re-hashes them.", json_out=True)
    modules(p, "show (default: all)")

    p = action("download", _cmd_download, "download a module's weights into the cache",
               "Download a module's weights into the cache, verified by size and SHA-256. "
               f"Sources: the upstream publisher and the project's release, or the mirror that "
               f"{_BASE_URL_VAR} names (a folder as file:///path). An interrupted download continues "
               "where it stopped when run again.")
    modules(p, "download")
    fetching(p, "download again even if present")
    p.add_argument("--mirror", action="store_true", help="try the mirror before the upstream publisher")

    p = action("import", _cmd_import, "copy weights from a folder (USB stick, share) into the cache",
               "Copy weights from a folder into the cache, verified by size and SHA-256. Each file may "
               "lie directly in FOLDER or in FOLDER/<module>/ (the layout 'tavro models bundle' writes). "
               "Without modules named, every module that has at least one of its files in FOLDER is "
               "imported, and each of them must then be complete there.")
    p.add_argument("folder", metavar="FOLDER", help="folder holding the weight files")
    modules(p, "import")
    fetching(p, "copy again even if the cache holds the file")

    p = action("purge", _cmd_purge, "delete cached weights (all modules unless modules are named)",
               "Delete cached weights of the model set. Files placed by hand in the weights folder "
               "are never touched.", json_out=True)
    modules(p, "purge")

    p = action("verify", _cmd_verify, "re-hash every present weight file against the manifest",
               "Re-hash every present weight file against the manifest and report the damaged and "
               "missing ones. With --fix, damaged files in the cache are fetched again (only those), "
               "or copied from a folder with --from.", json_out=True)
    modules(p, "verify (default: all)")
    p.add_argument("--fix", action="store_true", help="replace the damaged files of the cache")
    p.add_argument("--from", dest="from_folder", metavar="FOLDER",
                   help="replace the damaged files by copies from this folder instead of downloading them")

    p = action("bundle", _cmd_bundle, "copy a module's verified weights into FOLDER/<module>/",
               "Copy a module's weights, verified, into FOLDER/<module>/ to carry them to a machine "
               "without internet; there, run 'tavro models import FOLDER'.")
    p.add_argument("folder", metavar="FOLDER", help="folder to write the bundle into")
    modules(p, "bundle")
    p.add_argument("--needs", choices=_NEEDS, help="only the files needed for this purpose")
    p.add_argument("--quiet", action="store_true", help="print nothing but errors")

    p = action("build", _cmd_build, "build a module's weight files from sources installed here",
               "Build a module's weight files into FOLDER/<module>/ from sources installed on this "
               "machine (for patchcore: pip install 'tavro[convert]'), byte for byte the files the "
               "manifest lists; then run 'tavro models import FOLDER MODULE'.")
    p.add_argument("module", metavar="MODULE", help="module whose files to build")
    p.add_argument("folder", metavar="FOLDER", help="folder to write FOLDER/<module>/ into")
    p.add_argument("--quiet", action="store_true", help="print nothing but errors")


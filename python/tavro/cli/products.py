"""``tavro products list|show|delete``: the taught products of a data folder."""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

from tavro import userdirs
from tavro.cli import CommandError
from tavro.cli.run import load_config


def add_parser(subparsers: argparse._SubParsersAction) -> None:
    p = subparsers.add_parser(
        "products",
        help="list, show or delete taught products",
        description="The products of a data folder (the per-user data folder, the folder a line file's "
        "[line] data names with --config, or --root): taught model and journal.",
    )
    sub = p.add_subparsers(dest="action", metavar="ACTION")
    sub.required = True

    def common(q: argparse.ArgumentParser) -> None:
        where = q.add_mutually_exclusive_group()
        where.add_argument("--root", type=Path, default=None, help="data folder holding products/<id>")
        where.add_argument("--config", metavar="FILE", default=None, help="take the data folder from this line file")

    q = sub.add_parser("list", help="the products and whether they are taught")
    common(q)
    q.add_argument("--json", action="store_true", help="print JSON")
    q.set_defaults(func=run_list)
    q = sub.add_parser("show", help="one product's model and journal")
    q.add_argument("product")
    common(q)
    q.add_argument("--json", action="store_true", help="print JSON")
    q.set_defaults(func=run_show)
    q = sub.add_parser("delete", help="delete a product: its model, journal and images",
                       description="Delete a product: its model, journal and images. Asks first on a terminal; "
                       "refused while a line runs the product. Symbolic links are removed, never followed.")
    q.add_argument("product")
    common(q)
    q.add_argument("--yes", "-y", action="store_true", help="do not ask for confirmation")
    q.set_defaults(func=run_delete)


def _store(args: argparse.Namespace):
    from tavro.line.store import ProductStore  # NumPy: loaded when the command runs

    if args.config:
        return ProductStore(load_config(args.config).root)
    return ProductStore(args.root if args.root is not None else userdirs.data_dir())


def _when(ts: float | None) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(ts)) if ts else "-"


def run_list(args: argparse.Namespace) -> int:
    store = _store(args)
    infos = store.list()
    if args.json:
        print(json.dumps([i.to_json() for i in infos], indent=2))
        return 0
    if not infos:
        print(f"no products in {store.root / 'products'}")
        return 0
    print(f"{'product':24} {'taught':7} {'module':10} {'threshold':>10}  {'taught at':19}  results")
    for i in infos:
        threshold = f"{i.threshold:.4f}" if i.threshold is not None else "-"
        taught = "yes" if i.taught else ("BAD" if i.error else "no")
        print(f"{i.product_id:24} {taught:7} {i.module or '-':10} {threshold:>10}  {_when(i.taught_at):19}  {i.results}")
    return 0


def _info(args: argparse.Namespace):
    store = _store(args)
    try:
        return store, store.info(args.product)
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    except KeyError:
        raise CommandError(f"unknown product '{args.product}' in {store.root / 'products'}; "
                           "`tavro products list` shows the products") from None


def run_show(args: argparse.Namespace) -> int:
    store, info = _info(args)
    if args.json:
        print(json.dumps(info.to_json(), indent=2))
        return 0
    print(f"product    {info.product_id}")
    print(f"folder     {store.root / 'products' / info.product_id}")
    if info.taught:
        print(f"module     {info.module}")
        print(f"threshold  {info.threshold:.6g}")
        print(f"taught     {_when(info.taught_at)} from {info.frames} frames of {info.source}")
        for key, value in (info.params or {}).items():
            print(f"  {key:18} {value}")
    else:
        print(f"taught     no{' (' + info.error + ')' if info.error else ''}")
    print(f"results    {info.results} journaled")
    return 0


def run_delete(args: argparse.Namespace) -> int:
    from tavro.line.lock import ProductBusy
    from tavro.line.removal import UnsafePath

    store, info = _info(args)
    what = f"product '{info.product_id}' in {store.root / 'products'} (model and {info.results} journaled results)"
    if not args.yes:
        if not sys.stdin.isatty():
            raise CommandError(f"deleting {what} needs confirmation: add --yes")
        try:
            answer = input(f"delete {what}? [y/N] ")
        except EOFError:
            answer = ""
        if answer.strip().lower() not in ("y", "yes"):
            print("nothing deleted")
            return 1
    try:
        store.delete(info.product_id)
    except (ProductBusy, UnsafePath) as exc:
        raise CommandError(str(exc)) from None
    print(f"deleted {what}")
    return 0

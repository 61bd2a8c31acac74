"""One line per product, and deletions that stay inside the data folder and never leave half a product."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from tavro.line.lock import ProductBusy, ProductLock
from tavro.line.removal import UnsafePath, clear_logs, delete_product


def _product(root, pid="board-a"):
    folder = root / "products" / pid
    (folder / "logs").mkdir(parents=True)
    (folder / "model.npz").write_bytes(b"model")
    (folder / "logs" / "results.jsonl").write_text('{"verdict": "OK"}\n')
    (folder / "logs" / "1700000000000_1_NG.jpg").write_bytes(b"jpg")
    return folder


def test_lock_refuses_a_second_holder_and_names_the_first(tmp_path):
    _product(tmp_path)
    code = textwrap.dedent(f"""
        import sys, time
        from tavro.line.lock import ProductLock
        lock = ProductLock({str(tmp_path)!r}, "board-a", "tavro run --config line.toml").acquire()
        print("held", flush=True)
        sys.stdin.read()
    """)
    holder = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        with pytest.raises(ProductBusy) as info:
            ProductLock(tmp_path, "board-a").acquire()
        assert f"process {holder.pid}" in str(info.value) and "tavro run --config line.toml" in str(info.value)
        for action in (lambda: delete_product(tmp_path, "board-a"), lambda: clear_logs(tmp_path, "board-a")):
            with pytest.raises(ProductBusy):
                action()
        assert (tmp_path / "products" / "board-a" / "logs" / "results.jsonl").is_file()
    finally:
        holder.stdin.close()
        holder.wait(10)
        holder.stdout.close()
    # The lock died with its process: the product can be taken again.
    with ProductLock(tmp_path, "board-a"):
        pass


@pytest.mark.parametrize("link", ["products", "product", "logs"])
def test_deletion_never_follows_a_link_out_of_the_data_root(tmp_path, link):
    root = tmp_path / "data"
    outside = tmp_path / "outside"
    victim = _product(outside, "board-a")  # what a link points at: must survive
    if link == "products":
        root.mkdir()
        os.symlink(outside / "products", root / "products")
    elif link == "product":
        (root / "products").mkdir(parents=True)
        os.symlink(victim, root / "products" / "board-a")
    else:
        (root / "products" / "board-a").mkdir(parents=True)
        os.symlink(victim / "logs", root / "products" / "board-a" / "logs")
    with pytest.raises(UnsafePath):
        delete_product(root, "board-a")
    with pytest.raises(UnsafePath):
        clear_logs(root, "board-a")
    assert sorted(p.name for p in (victim / "logs").iterdir()) == ["1700000000000_1_NG.jpg", "results.jsonl"]
    assert (victim / "model.npz").is_file()


def test_delete_removes_links_inside_but_not_their_targets(tmp_path):
    root = tmp_path / "data"
    folder = _product(root)
    outside = tmp_path / "keep"
    outside.mkdir()
    (outside / "precious.txt").write_text("x")
    os.symlink(outside, folder / "logs" / "sub")
    os.symlink(outside / "precious.txt", folder / "logs" / "x.jpg")
    assert clear_logs(root, "board-a") >= 1
    assert (outside / "precious.txt").is_file()
    assert delete_product(root, "board-a") is True
    assert not (root / "products" / "board-a").exists()
    assert (outside / "precious.txt").is_file()
    assert not any((root / ".trash").iterdir())
    assert delete_product(root, "board-a") is False

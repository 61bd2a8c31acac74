"""The product store: taught models survive on disk, writes are atomic, and the products commands."""

from __future__ import annotations

import json
import os

import numpy as np
import pytest

from tavro.cli import main
from tavro.inspection.base import ModelState
from tavro.line.store import FORMAT_VERSION, ProductNotTaught, ProductStore, StoreError


def _state(product="p", threshold=0.25):
    return ModelState(module="presence", product_id=product, threshold=threshold,
                      params={"template_size": 64, "sigma": np.float64(3.0), "n_good": 5},
                      arrays={"template": np.arange(64 * 64, dtype=np.float32).reshape(64, 64)})


def test_a_saved_model_loads_back_equal(tmp_path):
    store = ProductStore(tmp_path)
    path = store.save(_state(), source="folder x", frames=5)
    assert path == tmp_path / "products" / "p" / "model.npz"
    loaded = ProductStore(tmp_path).load("p")
    assert (loaded.module, loaded.product_id, loaded.threshold) == ("presence", "p", 0.25)
    assert loaded.params == {"template_size": 64, "sigma": 3.0, "n_good": 5}
    assert np.array_equal(loaded.arrays["template"], _state().arrays["template"])
    assert loaded.arrays["template"].dtype == np.float32
    assert sorted(os.listdir(path.parent)) == ["model.npz"]  # no temporary file left


def test_a_failed_write_keeps_the_old_model(tmp_path, monkeypatch):
    store = ProductStore(tmp_path)
    store.save(_state(threshold=0.1))

    def broken_replace(src, dst):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", broken_replace)
    with pytest.raises(OSError, match="No space"):
        store.save(_state(threshold=0.9))
    monkeypatch.undo()
    assert store.load("p").threshold == 0.1
    assert sorted(os.listdir(tmp_path / "products" / "p")) == ["model.npz"]


def test_untaught_damaged_and_foreign_models_are_refused_with_the_next_step(tmp_path):
    store = ProductStore(tmp_path)
    with pytest.raises(ProductNotTaught, match="not taught"):
        store.load("p")
    path = store.save(_state())
    path.write_bytes(b"garbage")
    with pytest.raises(StoreError, match="teach the product again"):
        store.load("p")
    # A model of another format version.
    meta = json.dumps({"format": FORMAT_VERSION + 1, "arrays": []}).encode()
    np.savez(path.with_suffix(".tmp.npz"), meta=np.frombuffer(meta, np.uint8))
    os.replace(path.with_suffix(".tmp.npz"), path)
    with pytest.raises(StoreError, match=f"format {FORMAT_VERSION + 1}.*teach the product again"):
        store.load("p")
    with pytest.raises(ValueError):
        store.load("../escape")


def test_products_list_show_delete(tmp_path, capsys):
    store = ProductStore(tmp_path)
    store.save(_state("taught-one"), source="camera (synthetic)", frames=5)
    (tmp_path / "products" / "only-logs" / "logs").mkdir(parents=True)
    (tmp_path / "products" / "only-logs" / "logs" / "results.jsonl").write_text('{"a": 1}\n{"a": 2}\n')

    assert main(["products", "list", "--root", str(tmp_path), "--json"]) == 0
    listed = {p["product_id"]: p for p in json.loads(capsys.readouterr().out)}
    assert listed["taught-one"]["taught"] and listed["taught-one"]["threshold"] == 0.25
    assert not listed["only-logs"]["taught"] and listed["only-logs"]["results"] == 2

    assert main(["products", "show", "taught-one", "--root", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert "module     presence" in out and "from 5 frames of camera (synthetic)" in out

    assert main(["products", "show", "nosuch", "--root", str(tmp_path)]) == 1
    assert "unknown product 'nosuch'" in capsys.readouterr().err

    assert main(["products", "delete", "only-logs", "--root", str(tmp_path), "--yes"]) == 0
    assert "2 journaled results" in capsys.readouterr().out
    assert not (tmp_path / "products" / "only-logs").exists()
    assert (tmp_path / "products" / "taught-one" / "model.npz").is_file()

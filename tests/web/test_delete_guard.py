"""DELETE /products/{id}/logs: refused under a running line and through a symbolic link, as the command is."""

from __future__ import annotations

import os

from tavro.line.lock import ProductLock


def test_clearing_logs_is_refused_while_a_line_runs_and_through_a_link(client, root, product, journaled, tmp_path):
    logs = root / "products" / product / "logs"
    with ProductLock(root, product, "the line 'line-1'"):
        answer = client.delete(f"/products/{product}/logs")
    assert answer.status_code == 409 and "in use by the line 'line-1'" in answer.json()["detail"]
    assert (logs / "results.jsonl").is_file()

    outside = tmp_path.parent / f"{tmp_path.name}-outside"
    (outside / "logs").mkdir(parents=True)
    (outside / "logs" / "results.jsonl").write_text("{}\n")
    (outside / "logs" / "keep.jpg").write_bytes(b"jpg")
    os.symlink(outside, root / "products" / "linked")
    answer = client.delete("/products/linked/logs")
    assert answer.status_code == 409 and "symbolic link" in answer.json()["detail"]
    assert sorted(p.name for p in (outside / "logs").iterdir()) == ["keep.jpg", "results.jsonl"]

    assert client.delete(f"/products/{product}/logs").json()["removed"] >= 1
    assert not (logs / "results.jsonl").exists()

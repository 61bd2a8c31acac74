"""The patchcore module: teach, inspect, calibrate, the stored model, the provider, the line."""

from __future__ import annotations

import base64
import json

import cv2
import numpy as np
import pytest

pytest.importorskip("onnxruntime")

from tavro.schemas.common import Verdict  # noqa: E402


@pytest.fixture
def inspector():
    from tavro.inspection.modules.patchcore.inspector import PatchcoreInspector

    return PatchcoreInspector()


@pytest.fixture
def taught(patchcore_weights, inspector, brick):
    return inspector.teach([brick.shot(i) for i in range(12)], {"product_id": "wall"})


def test_good_shots_pass_and_each_surface_defect_is_found_with_its_heat_map(inspector, taught, brick):
    assert taught.module == "patchcore" and taught.product_id == "wall"
    bank = taught.arrays["bank"]
    assert bank.dtype == np.float32 and 0 < bank.shape[0] <= taught.params["bank_size"] <= 2048
    assert taught.params["good_score_max"] <= taught.threshold
    for i in range(100, 106):
        result = inspector.inspect(brick.shot(i), taught, with_overlay=False)
        assert result.verdict == Verdict.OK, result
        assert result.overlay is None and result.details["reason"] == "normal"
    for kind in ("scratch", "stain", "foreign", "texture"):
        result = inspector.inspect(brick.shot(200, kind), taught)
        assert result.verdict == Verdict.NG, (kind, result.score, result.threshold)
        assert result.details["reason"] == "anomalous" and result.details["ratio_over_threshold"] > 1
        heat = cv2.imdecode(np.frombuffer(base64.b64decode(result.overlay), np.uint8), cv2.IMREAD_COLOR)
        assert heat is not None and max(heat.shape[:2]) <= 400
        # As the line asks: the heat-map of an NG result from the one inspection, none for an OK one.
        assert inspector.inspect(brick.shot(200, kind), taught, with_overlay="ng").overlay == result.overlay
    assert inspector.inspect(brick.shot(100), taught, with_overlay="ng").overlay is None


def test_the_peak_of_the_anomaly_map_is_where_the_defect_is(patchcore_weights, inspector, taught, brick):
    shot = brick.shot(300)
    x, y = 900, 300
    shot[y - 25:y + 25, x - 25:x + 25] = (40, 200, 40)  # a green label stuck on the wall
    peak = inspector.inspect(shot, taught, with_overlay=False).details["peak"]
    assert abs(peak["x"] - x) <= 48 and abs(peak["y"] - y) <= 48


def test_the_taught_model_survives_the_product_store(tmp_path, inspector, taught, brick):
    from tavro.line.store import ProductStore

    store = ProductStore(tmp_path)
    store.save(taught, source="test", frames=12)
    loaded = store.load("wall")
    assert loaded.params["format"] == taught.params["format"]
    shot = brick.shot(7, "stain")
    assert inspector.inspect(shot, loaded, with_overlay=False).score == inspector.inspect(shot, taught, with_overlay=False).score
    assert store.info("wall").module == "patchcore"


def test_untaught_or_foreign_models_give_an_error_result_without_looking_at_the_image(inspector, taught):
    from tavro.inspection.base import ModelState

    from tavro.inspection.modules.patchcore.inspector import FORMAT

    # The format before: its threshold was set on another score.
    old = ModelState(module="patchcore", product_id="wall", threshold=1.0, params={**taught.params, "format": FORMAT - 1},
                     arrays=dict(taught.arrays))
    cases = [(None, "not taught yet"), (ModelState("patchcore", "wall", 1.0, {}, {}), "not taught yet"),
             (old, "teach it again")]
    for state, message in cases:
        result = inspector.inspect("not an image", state)
        assert result.verdict == Verdict.ERROR and result.module == "patchcore"
        assert message in result.details["error"]


def test_calibration_with_shots_of_the_fault_moves_the_threshold_and_keeps_the_old_params(inspector, taught, brick):
    before = taught.params
    threshold = taught.threshold
    good = [brick.shot(400 + i) for i in range(6)]
    defects = [brick.shot(500 + i, kind) for i, kind in enumerate(("scratch", "stain", "foreign", "texture"))]
    state = inspector.calibrate_threshold(taught, good, defects)
    assert state is taught and state.threshold != threshold
    assert state.params["n_defect"] == 4 and state.params["calibration"]["tpr_in_sample"] == 1.0
    assert "calibration" not in before
    json.dumps(state.params)


def test_the_status_report_names_the_provider_the_sessions_run_on(inspector, taught, brick):
    from tavro.api import system

    inspector.inspect(brick.shot(1), taught, with_overlay=False)
    report = system._onnx_device()
    assert (report["device"], report["provider"]) == ("cpu", "CPUExecutionProvider")


def test_the_status_report_names_the_provider_of_a_line_s_worker_processes(taught, brick):
    """A running line's sessions live in its inspection worker processes, not in the line's own."""
    from tavro.api import system
    from tavro.inspection.modules.patchcore import backbone
    from tavro.line import process_workers as pw

    backbone._CACHE.clear()  # this test process's own sessions are not the line's
    setup = pw.Setup(("tavro.inspection.modules.patchcore.inspector", "PatchcoreInspector"), taught,
                     "patchcore", None, False)
    pool = pw.WorkerPool(setup, 1)
    pool.start()
    try:
        assert system._onnx_device()["provider"] == ""
        place, _ = pool.take(brick.shot(1))
        result, _ = pool.workers[0].inspect(place, 1)
        assert result.verdict == Verdict.OK
        report = system._onnx_device()
        assert (report["device"], report["provider"]) == ("cpu", "CPUExecutionProvider")
    finally:
        pool.close()
    assert system._onnx_device()["provider"] == "" and not backbone._CACHE


def test_without_weights_the_module_says_how_to_get_them(inspector, brick):
    import tavro.weights as weights

    with pytest.raises(weights.WeightsNotFound, match="tavro models download --module patchcore"):
        inspector.teach([brick.shot(0)], {})


def test_teach_and_run_a_patchcore_line_from_the_command_line(patchcore_weights, tmp_path, capsys, brick):
    from tavro.cli import main

    good, shots = tmp_path / "good", tmp_path / "shots"
    good.mkdir()
    shots.mkdir()
    for i in range(8):
        cv2.imwrite(str(good / f"{i:02d}.png"), brick.shot(i))
    for i, kind in enumerate([None, "scratch", None, "foreign"]):
        cv2.imwrite(str(shots / f"{i:02d}.png"), brick.shot(600 + i, kind))
    line = tmp_path / "line.toml"
    line.write_text(f'[line]\nproduct = "wall"\nmodule = "patchcore"\nworkers = 2\ndata = "{tmp_path / "data"}"\n'
                    f'[teach]\nbank_size = 1024\n[io.camera]\ndriver = "folder"\npath = "{shots}"\n', encoding="utf-8")
    assert main(["teach", "--config", str(line), "--from", str(good)]) == 0
    assert "(patchcore)" in capsys.readouterr().out
    from tavro.line.store import ProductStore

    assert ProductStore(tmp_path / "data").info("wall").params["bank_size"] == 1024
    assert main(["run", "--config", str(line), "--frames", "4"]) == 0
    journal = tmp_path / "data" / "products" / "wall" / "logs" / "results.jsonl"
    verdicts = [json.loads(line)["verdict"] for line in journal.read_text().splitlines()]
    assert verdicts == ["OK", "NG", "OK", "NG"]


def test_a_worker_opens_the_sessions_before_its_first_frame(taught):
    from tavro.inspection import registry
    from tavro.inspection.modules.patchcore import backbone

    backbone._CACHE.clear()  # as in a new worker process
    registry.preparer("patchcore")(taught)
    assert len(backbone._CACHE) == 2  # the feature extractor and the nearest-neighbour search

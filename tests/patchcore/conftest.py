"""Fixtures of the patchcore tests: the module's weight files built once, served from a local mirror."""

from __future__ import annotations

import pytest


@pytest.fixture(scope="session")
def built_weights(tmp_path_factory):
    """The folder ``<tmp>/patchcore`` holding the converter's output (built once per session)."""
    pytest.importorskip("onnx", reason="the converter needs the onnx package (the test extra)")
    from tavro.inspection.modules.patchcore import convert

    try:
        convert.checkpoint_path()
    except FileNotFoundError as exc:
        pytest.skip(str(exc))
    folder = tmp_path_factory.mktemp("mirror")
    convert.build(folder)
    return folder / "patchcore"


@pytest.fixture
def patchcore_weights(built_weights, monkeypatch):
    """The patchcore weights downloaded into this test's cache from the local mirror."""
    import tavro.weights as weights

    monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", built_weights.as_uri())
    return weights.download_module("patchcore", show=False)


@pytest.fixture(scope="session")
def brick():
    """A scene of real brick wall shots (scikit-image's photograph)."""
    pytest.importorskip("skimage", reason="the sample photographs come from scikit-image (the test extra)")
    from surface_scenes import SurfaceScene

    return SurfaceScene("brick", seed=1)


@pytest.fixture(autouse=True)
def _fresh_sessions():
    """Sessions opened by a test are dropped after it: the status report of later tests must not
    see a provider that only this test's models recorded."""
    from tavro.inspection.modules.patchcore import backbone

    before = dict(backbone._CACHE)
    yield
    backbone._CACHE.clear()
    backbone._CACHE.update(before)

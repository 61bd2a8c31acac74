"""The converted backbone: the same network as the checkpoint, the same bytes on every build."""

from __future__ import annotations

import hashlib
import io
import pickle

import cv2
import numpy as np
import pytest

onnx = pytest.importorskip("onnx", reason="the converter needs the onnx package (the test extra)")
ort = pytest.importorskip("onnxruntime")

from tavro.inspection.modules.patchcore import convert  # noqa: E402

# -- an independent forward pass in NumPy, from the checkpoint's own tensors (BN not folded) -------


def _same_pad(x, k, s):
    _, h, w = x.shape
    pads = []
    for n in (h, w):
        out = -(-n // s)
        total = max((out - 1) * s + k - n, 0)
        pads.append((total // 2, total - total // 2))
    return np.pad(x, ((0, 0), *pads)), -(-h // s), -(-w // s)


def _conv(x, w, s, groups_depthwise=False):
    """x: C x H x W; w: O x I x k x k; TensorFlow SAME padding."""
    k = w.shape[-1]
    xp, oh, ow = _same_pad(x, k, s)
    out = np.zeros((w.shape[0], oh, ow), np.float64)
    for i in range(k):
        for j in range(k):
            patch = xp[:, i:i + (oh - 1) * s + 1:s, j:j + (ow - 1) * s + 1:s]
            if groups_depthwise:
                out += patch * w[:, 0, i, j][:, None, None]
            else:
                out += np.tensordot(w[:, :, i, j], patch, axes=(1, 0))
    return out


def _bn(x, st, name):
    g, b, m, v = (st[f"{name}.{p}"].astype(np.float64) for p in ("weight", "bias", "running_mean", "running_var"))
    return ((x - m[:, None, None]) / np.sqrt(v[:, None, None] + 1e-3)) * g[:, None, None] + b[:, None, None]


def _relu6(x):
    return np.clip(x, 0, 6)


STRIDE2 = {1, 3, 5, 11}


def reference(st, bgr):
    """Stage 3, stage 5 and the logits of EfficientNet-Lite0 for one BGR uint8 image."""
    rgb = bgr[..., ::-1].astype(np.float64) / 255.0
    x = ((rgb - [0.485, 0.456, 0.406]) / [0.229, 0.224, 0.225]).transpose(2, 0, 1)
    x = _relu6(_bn(_conv(x, st["_conv_stem.weight"], 2), st, "_bn0"))
    stages = {}
    for i in range(16):
        p = f"_blocks.{i}."
        inp = x
        if p + "_expand_conv.weight" in st:
            x = _relu6(_bn(_conv(x, st[p + "_expand_conv.weight"], 1), st, p + "_bn0"))
        x = _relu6(_bn(_conv(x, st[p + "_depthwise_conv.weight"], 2 if i in STRIDE2 else 1, True), st, p + "_bn1"))
        x = _bn(_conv(x, st[p + "_project_conv.weight"], 1), st, p + "_bn2")
        if i not in STRIDE2 and x.shape == inp.shape:
            x = x + inp
        if i == 4:
            stages[3] = x
        if i == 10:
            stages[5] = x
    x = _relu6(_bn(_conv(x, st["_conv_head.weight"], 1), st, "_bn1"))
    logits = st["_fc.weight"] @ x.mean(axis=(1, 2)) + st["_fc.bias"]
    return stages[3], stages[5], logits


def _aggregate(f):
    """3 x 3 mean over the neighbours a position has."""
    c, h, w = f.shape
    fp = np.pad(f, ((0, 0), (1, 1), (1, 1)))
    ones = np.pad(np.ones((h, w)), 1)
    total = sum(fp[:, i:i + h, j:j + w] for i in range(3) for j in range(3))
    count = sum(ones[i:i + h, j:j + w] for i in range(3) for j in range(3))
    return total / count


def _upsample(f, h, w):
    """Bilinear, half-pixel centres, edges clamped."""
    def axis(n_in, n_out):
        x = np.clip((np.arange(n_out) + 0.5) * n_in / n_out - 0.5, 0, n_in - 1)
        x0 = np.floor(x).astype(int)
        return x0, np.minimum(x0 + 1, n_in - 1), x - x0
    y0, y1, fy = axis(f.shape[1], h)
    x0, x1, fx = axis(f.shape[2], w)
    rows = f[:, y0] * (1 - fy)[None, :, None] + f[:, y1] * fy[None, :, None]
    return rows[:, :, x0] * (1 - fx) + rows[:, :, x1] * fx


@pytest.fixture(scope="module")
def state():
    try:
        return convert.read_checkpoint(convert.checkpoint_path())
    except FileNotFoundError as exc:
        pytest.skip(str(exc))


def _photo(name, size):
    skdata = pytest.importorskip("skimage.data", reason="sample photographs come from scikit-image")
    return cv2.resize(cv2.cvtColor(getattr(skdata, name)(), cv2.COLOR_RGB2BGR), size, interpolation=cv2.INTER_AREA)


def test_the_feature_extractor_computes_the_checkpoints_network(state, built_weights):
    bgr = _photo("astronaut", (96, 80))
    s3, s5, _ = reference(state, bgr)
    feats = np.concatenate([_aggregate(s3), _upsample(_aggregate(s5), *s3.shape[1:])]).transpose(1, 2, 0)
    session = ort.InferenceSession(str(built_weights / convert.ONNX_NAME), providers=["CPUExecutionProvider"])
    x = bgr.transpose(2, 0, 1)[None].astype(np.float32)
    o3, o5, of = session.run(["stage3", "stage5", "features"], {"image": x})
    for got, want in ((o3[0], s3), (o5[0], s5), (of[0], feats)):
        assert got.shape == want.shape
        assert np.abs(got - want).max() <= 1e-3 * max(1.0, np.abs(want).max())


@pytest.mark.parametrize("photo, classes", [
    ("chelsea", {281, 282, 283, 284, 285}),  # the cats: tabby, tiger, Persian, Siamese, Egyptian
    ("coffee", {504, 967, 968}),  # coffee mug, espresso, cup
])
def test_the_checkpoint_read_without_torch_recognises_photographs(state, photo, classes):
    bgr = _photo(photo, (224, 224))
    *_, logits = reference(state, bgr)
    assert int(np.argmax(logits)) in classes
    model = convert.build_model(state, classifier=True)
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    (got,) = session.run(["logits"], {"image": bgr.transpose(2, 0, 1)[None].astype(np.float32)})
    assert int(np.argmax(got[0])) == int(np.argmax(logits))


def test_models_build_gives_the_bytes_the_manifest_lists_and_import_takes_them(built_weights, tmp_path, capsys):
    import tavro.weights as weights
    from tavro.cli import main

    assert main(["models", "build", "patchcore", str(tmp_path), "--quiet"]) == 0
    assert main(["models", "import", str(tmp_path), "patchcore", "--quiet"]) == 0
    assert main(["models", "status", "patchcore"]) == 0
    again = sorted((tmp_path / "patchcore").iterdir())
    listed = weights.module_files("patchcore")
    assert all(weights.available("patchcore", name) for name in listed)
    assert [p.name for p in again] == sorted(listed)
    for path in again:
        data = path.read_bytes()
        assert data == (built_weights / path.name).read_bytes()
        assert (hashlib.sha256(data).hexdigest(), len(data)) == (listed[path.name]["sha256"], listed[path.name]["size"])


class _Evil:
    def __reduce__(self):
        import os

        return (os.system, ("touch pwned",))


def _legacy_file(payload) -> bytes:
    buf = io.BytesIO()
    for obj in (convert._MAGIC, 1001, {"little_endian": True}, payload, []):
        pickle.dump(obj, buf, protocol=2)
    return buf.getvalue()


@pytest.mark.parametrize("content, message", [
    (_legacy_file({"w": _Evil()}), "posix.system"),
    (b"\x80\x02K\x05.", "wrong magic number"),
    (_legacy_file({"w": 3}), "not a tensor"),
    (_legacy_file({"w": 3})[:30], "damaged"),
])
def test_the_checkpoint_reader_refuses_what_a_weights_file_is_not(tmp_path, monkeypatch, content, message):
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "bad.pth"
    path.write_bytes(content)
    with pytest.raises(convert.CheckpointError, match=message):
        convert.read_checkpoint(path)
    assert not (tmp_path / "pwned").exists()

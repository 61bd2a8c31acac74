"""Image work of the anomaly (PatchCore) inspection: patch features, the memory bank, distances.

A shot is reduced (area averaging, keeping its aspect) so that its longer side
is ``INPUT_SIZE`` pixels, both sides a multiple of 16, and handed to the
feature extractor (``backbone``): an ImageNet network whose two middle stages,
each averaged over the 3 x 3 neighbourhood of a position and brought to one
grid of stride 8, describe every patch of the shot by ``FEATURE_DIM`` numbers
(the finer stage weighted more, ``FINE_WEIGHT``).
At 1280 x 1024 a shot becomes 40 x 32 patches of 32 x 32 pixels, each seeing
its neighbours too.

Teaching keeps a memory bank: the patches of all good shots, reduced by greedy
coreset selection (each next patch is the one farthest from those already
chosen, distances measured in a random projection to ``PROJECTION``
dimensions) to at most ``BANK_SIZE`` patches that cover all the others. A
patch of a new shot is as anomalous as it is far from its nearest patch in the
bank; the anomaly map is that distance on the grid of patches, and the score
of the shot is the largest value of the map smoothed over half a patch
(which takes the edge off a single noisy patch without spreading a small
defect's peak over its good neighbours). The nearest-neighbour search is an
ONNX model too, so one runtime and its thread settings do all the arithmetic
of an inspection.

The search compares a patch with every patch of the bank wherever it lay, so a
shot that shifts or turns a little matches as well as an aligned one: there is
no registration step.
"""

from __future__ import annotations

import threading
import weakref
from typing import Any

import cv2
import numpy as np

from tavro.inspection.modules.patchcore import backbone

#: Longer side of the network's input, in pixels.
INPUT_SIZE = 320
#: Largest number of patches in a memory bank.
BANK_SIZE = 2048
#: Dimensions of the random projection in which the coreset is selected.
PROJECTION = 32
#: Largest number of patches the coreset is selected from (a random subset of the good shots' patches).
POOL_MAX = 32768
#: Seed of the projection and of the subset: teaching the same shots gives the same bank.
SEED = 0
#: Numbers per patch: the channels of the two stages (40 + 112).
FEATURE_DIM = 152
#: Stride of the patch grid, in pixels of the network's input.
STRIDE = 8


def _bgr(image: np.ndarray) -> np.ndarray:
    if image.ndim == 2 or image.shape[2] == 1:
        return cv2.cvtColor(image.reshape(image.shape[:2]), cv2.COLOR_GRAY2BGR)
    if image.shape[2] == 4:
        return cv2.cvtColor(image, cv2.COLOR_BGRA2BGR)
    if image.shape[2] == 3:
        return image
    raise ValueError(f"image must be grey, BGR or BGRA, not of shape {image.shape}")


def input_shape(height: int, width: int, size: int) -> tuple[int, int]:
    """Height and width of the network's input for a shot: longer side ``size``, multiples of 16."""
    scale = float(size) / max(height, width)
    return (max(16, int(round(height * scale / 16.0)) * 16), max(16, int(round(width * scale / 16.0)) * 16))


def network_input(image: np.ndarray, size: int = INPUT_SIZE) -> np.ndarray:
    """The shot as the feature extractor takes it: 1 x 3 x H x W float32, BGR, 0 to 255."""
    bgr = _bgr(image)
    h, w = input_shape(bgr.shape[0], bgr.shape[1], size)
    small = cv2.resize(bgr, (w, h), interpolation=cv2.INTER_AREA)
    return np.ascontiguousarray(small.transpose(2, 0, 1)[None], dtype=np.float32)


#: Channels of the finer stage (stride 8), first in the extractor's features.
FINE_CHANNELS = 40
#: Weight of the finer stage's channels in the distances. Both stages have features of about the
#: same norm, so unweighted the coarser stage (112 channels of stride 16, each describing a larger
#: neighbourhood) decided most distances: on surfaces whose grain differs from piece to piece its view
#: of a whole neighbourhood is new in most good shots too, while a scratch or a stain shows in the
#: finer stage. Four times the weight let the finer stage lead and kept what the coarser one adds.
FINE_WEIGHT = 4.0


def features(image: np.ndarray, size: int = INPUT_SIZE) -> np.ndarray:
    """Patch features of a shot: grid height x grid width x FEATURE_DIM, float32 (the finer stage's
    channels weighted by FINE_WEIGHT)."""
    runner, _ = backbone.runners()
    (out,) = runner.run({"image": network_input(image, size)}, ["features"])
    feats = out[0]
    feats[..., :FINE_CHANNELS] *= np.float32(FINE_WEIGHT)
    return feats


class Bank:
    """A memory bank ready for the search: transposed, with the squared norms of its patches."""

    __slots__ = ("bank_t", "bank_sq", "__weakref__")

    def __init__(self, bank: np.ndarray) -> None:
        bank = np.asarray(bank, dtype=np.float32)
        if bank.ndim != 2 or bank.shape[0] == 0:
            raise ValueError(f"a memory bank must be a non-empty matrix, not of shape {bank.shape}")
        self.bank_t = np.ascontiguousarray(bank.T)
        self.bank_sq = np.einsum("ij,ij->i", bank, bank, dtype=np.float32)[None, :].copy()


_BANKS: dict[int, tuple[Any, Bank]] = {}
_BANKS_LOCK = threading.Lock()


def prepared(bank: np.ndarray) -> Bank:
    """The prepared form of ``bank``, made once per bank array while the array lives."""
    key = id(bank)
    with _BANKS_LOCK:
        hit = _BANKS.get(key)
        if hit is not None and hit[0]() is bank:
            return hit[1]
    made = Bank(bank)
    try:
        ref = weakref.ref(bank, lambda _r, key=key: _BANKS.pop(key, None))
    except TypeError:  # not weakly referable: prepared on every call
        return made
    with _BANKS_LOCK:
        _BANKS[key] = (ref, made)
    return made


def distances(patches: np.ndarray, bank: Bank) -> np.ndarray:
    """Distance of each patch (P x D) to its nearest patch of the bank: P float32 values."""
    _, nearest = backbone.runners()
    query = np.ascontiguousarray(patches.reshape(-1, patches.shape[-1]), dtype=np.float32)
    (out,) = nearest.run({"query": query, "bank_t": bank.bank_t, "bank_sq": bank.bank_sq}, ["distance"])
    return out


#: Smoothing of the anomaly map before its largest value is taken (Gaussian, in patches; 0: none).
#: Half a patch: a scratch or a small object lights one or two patches, and a blur over a whole
#: patch averaged that peak with its good neighbours until surfaces whose grain differs from piece
#: to piece scored their own novelties as high (``bench/patchcore_bench.py`` compares).
SMOOTHING = 0.5
#: Rings of patches along the frame's edge that the score leaves out (the heat-map still shows
#: them). Near the edge the network sees its own padding, so a surface that lies at the edge in
#: this shot but lay inside the frame in the good shots looks new there: on pieces whose pattern
#: differs from piece to piece the edge would decide every score. A region of interest with a
#: margin around the part keeps defects out of this band.
MARGIN = 2


def image_score(heat: np.ndarray) -> float:
    """The score of a shot: the largest value of its (smoothed) anomaly map inside the margin."""
    if SMOOTHING > 0:
        heat = cv2.GaussianBlur(heat, (0, 0), SMOOTHING, borderType=cv2.BORDER_REPLICATE)
    h, w = heat.shape
    m = min(MARGIN, (h - 1) // 2, (w - 1) // 2)
    return float(heat[m:h - m, m:w - m].max()) if m > 0 else float(heat.max())


def anomaly_map(image: np.ndarray, bank: np.ndarray, size: int = INPUT_SIZE) -> np.ndarray:
    """The anomaly map of a shot against a bank: grid height x grid width, float32."""
    feats = features(image, size)
    return distances(feats, prepared(bank)).reshape(feats.shape[:2])


def coreset(pool: np.ndarray, count: int, seed: int = SEED) -> np.ndarray:
    """Indices of at most ``count`` patches of ``pool`` chosen by greedy coreset selection.

    The first patch is the one farthest from the pool's mean; each next one is the patch farthest
    from every patch chosen so far. Distances are taken in a random projection of the features
    to PROJECTION dimensions, which keeps them to within a few per cent. The arithmetic is done by
    ``einsum`` on the calling thread: the linear-algebra library would start a thread per core for
    each of the ``count`` small steps, which costs more than the step on a loaded machine.
    """
    n = pool.shape[0]
    if n <= count:
        return np.arange(n)
    rng = np.random.default_rng(seed)
    proj = (rng.standard_normal((pool.shape[1], PROJECTION)) / np.sqrt(PROJECTION)).astype(np.float32)
    # Projected patches as columns (dimensions x patches): a step reads them row by row.
    zt = np.ascontiguousarray(np.einsum("ij,jk->ki", pool, proj, dtype=np.float32))
    zsq = np.einsum("ji,ji->i", zt, zt)
    centre = zt.mean(axis=1)
    nearest = np.einsum("ji,ji->i", zt - centre[:, None], zt - centre[:, None])
    chosen = np.empty(count, dtype=np.int64)
    current = int(np.argmax(nearest))
    nearest[:] = np.inf
    d = np.empty(n, dtype=np.float32)
    for i in range(count):
        chosen[i] = current
        # Squared distance to the chosen patch: |z|^2 - 2 z.c + |c|^2 (einsum runs on this thread).
        np.einsum("ji,j->i", zt, zt[:, current] * np.float32(-2.0), out=d)
        d += zsq
        d += zsq[current]
        np.minimum(nearest, d, out=nearest)
        current = int(np.argmax(nearest))
    return chosen

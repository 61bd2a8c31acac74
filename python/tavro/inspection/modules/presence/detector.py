"""Image work of the presence inspection: preprocessing, the model of good shots, and scores.

The inspector hands every shot to ``preprocess``, builds the model of the good
shots with ``build_template`` and judges a shot by ``defect_score`` (larger
means further from the good shots); ``similarity`` is only reported. What each
step does, and why:

Working resolution. A shot is reduced by a whole factor, chosen from the image
so that the smallest part that must be seen (``MIN_PART_FRACTION`` of the
frame, 0.3 %: about 63 x 63 pixels at 1280 x 1024) still spans at least
``PART_SPAN`` working pixels. The factor is a power of two, because halving
with area averaging has a fast path (one reduction by 8 with area averaging
takes twice as long as three halvings, a box filter with sub-sampling three
times): a 1280 x 1024 shot is worked on at 160 x 128, keeping its aspect.
Reading the shot is what a reduction costs most, so from a factor of
``ROW_STEP_FROM`` (8) on only every other row is read: a working pixel then
averages 32 pixels of the shot instead of 64, which still brings sensor noise
down more than five-fold, and the parts that must be seen span dozens of rows.
The price is paid by glints and spots narrower than two rows: whether such a
spot falls on a row that is read changes from shot to shot, so shiny parts
score a little higher on good shots. ``ROW_STEP_FROM = 0`` reads every row, at
about a quarter more time per inspection. The last halving, along the rows
alone, is the mean of each pair of columns. A positive ``size`` (the teach
setting "template_size") instead asks for the longer side of the working
picture, in pixels.

Channels and lighting. The working picture holds the logarithm of the grey
level (the usual BGR-to-grey weights) and, for colour shots, two logarithmic
colour ratios (red against green, blue against red and green): one conversion
to floating point with the offset added, one linear mix for the grey level and
one logarithm of all channels. (The weighted mean of the channels' logarithms
would save the mix, but it lets glints on coloured parts vary much more.) In
the logarithm a change of brightness, or a lighting gradient across the frame,
is an added offset, and a change of gamma multiplies every channel by one
factor. After alignment, each shot is therefore brought to the template's
lighting by fitting, robustly (twice, the second time without the outlying
tenth of the pixels; on a regular grid of about ``FIT_POINTS`` of them), a
tone curve F plus a smooth offset (a quadratic surface in x and y) to the grey
channel; the colour channels are scaled by the curve's slope F' at each pixel
and shifted by one constant each (a white-balance shift, the median over every
other pixel of the grid). F follows the camera (see ``_tone_basis``): the
template's grey level moved by multiples of what a change of gamma and what a
change of gain or black level do to it, the second orthogonalised against the
first and both held by a small ridge (``TONE_RIDGE``). Unlike a polynomial, it
cannot bend between or beyond the grey levels a shot happens to show (a dark
part alone at its level, a dark table out of view); beyond the levels of the
pixels the fit covered it is continued by its tangent, and the band widens
with the distance (``EXTRAPOLATION``). The curve and its slope are sums of
planes kept per template, the smooth offset an outer product of powers of y
and of x. A missing part covers too little of the frame to bend the tone curve
or the surface. Colour ratios do not change under white light of any strength,
so a part that differs from its background only in colour stays visible in
them. A grey shot is compared with a colour template on the grey channel
alone. The working picture is smoothed by ``SMOOTHING`` pixels, so that a thin
line looks alike wherever it falls between two working pixels.

Registration. Before comparing, every shot is aligned to the template by a
similarity transform (shift, rotation and a small change of scale), estimated
by Gauss-Newton steps of the inverse-compositional kind on a band-passed grey
channel (which ignores lighting gradients), first at half the working
resolution, then at the working resolution. Those steps find a shot only
within a few pixels of where they start: a shot that, left in place,
correlates poorly with the template (below ``COARSE_BELOW``) is first placed
by phase correlation at half the working size, which finds a shift of up to
half the picture, and then gets ``FAR_STEPS`` steps at the working resolution
(a repeating print can hold the first step a period away). Near the frame's
edges the band-pass sees what lies beyond them, which differs between a shot
and the template as far as the shot moved: a shot whose centre lies
``SHIFTED`` pixels of a level or more away is stepped on the part of the grid
both see alike (``_covered_step``), which keeps a far shot's scale and turn
true. The correlation of the aligned shot with the template is reported as the
registration's match, and the registration as unsure below ``MATCH_SURE`` or
when the aligned shot may lie a repeat of the pattern off (``_one_place``).
Teach shots are aligned in the same way to the one nearest the middle of them
all, and the template is made in their median place and turn, so shots that
differ by as much as a shift on the line make a sound model; where a teach
shot did not cover the template, the shots that did stand in for it. The template's gradients and the
inverse of the normal matrix are computed once per template (and kept while
the template lives), folded into one 4 x N map, so a step is a warp of only
the pixels it samples (every other one at the working resolution), a mean and
a spread, one product and a few operations on four numbers. Half resolution
ends as soon as a step moves no pixel by more than ``ALIGN_SETTLED`` of its
pixels (a quarter): the step at full resolution corrects what is left, to
within a tenth of a pixel of the shot. The lighting fit's normal equations for
the pixels a shot covers are kept per template as well, so a fit costs a
product and, for the second pass, the normal equations less those of the
dropped tenth. The estimated shift (in pixels of the shot), rotation (degrees,
counter-clockwise as seen in the image) and scale are available from
``registration`` and are printed on the overlay, so the operator sees a
drifting fixture first.

The model of good shots. The template holds, per working pixel and channel,
the mean of the aligned and lighting-corrected good shots, the sum of their
squared departures from it, their two lowest and two highest values and which
shots gave the lowest and highest, plus a small header. A new shot may vary,
per pixel, within a band that is the widest of:

* the mean plus or minus ``TOLERANCE`` spreads; the spread is the larger of
  the pixel's own and its 3 x 3 neighbourhood's (pooling makes ten shots say
  more), shrunk toward a floor with the weight of ``PRIOR_WEIGHT`` shots (a
  few shots say little about spread) and scaled by (1 + 1/n) for a new shot
  against a mean of n;
* the range of the good shots, extended by ``ENVELOPE`` times that range on
  both sides: glints and shiny spots vary in a skewed way that a spread from
  a few shots does not describe;

widened by a share (``RESAMPLING``: less with more good shots, whose own
range shows how their sampling varied) of the pixel's local range in the
template (a thin line or an edge that falls half a pixel elsewhere changes by
up to half its contrast, whatever the registration). So edges, texture and shiny spots
do not raise alarms while flat regions stay sensitive. The departure beyond
the band, in units of the image's spread (the standard deviation of the
template's grey channel), is summed over the channels (the colour channels
count only where neither the shot nor the good shots reach white, since
clipped channels change colour ratios) and averaged over a ``WINDOW`` x
``WINDOW`` window. The defect score is the largest windowed departure: a part
that is missing departs over a connected area, sensor noise and JPEG
artefacts do not. ``departure_map`` is that windowed departure on the
template's grid, which the overlay draws.

Weight where the good shots are steady. The threshold keeps a smallest margin
above the good shots' scores (the threshold module's smallest spread) for the
rare good shot that ten shots cannot show: a glint caught at its brightest.
That margin would bury a small, faint part that the model plainly separates.
So the departure counts ``GAIN`` times where the good shots show no sign of
such shots (see ``_gain``): their range stays within ``GLINT`` of the image's
spread beyond what texture explains, and none reached white. Near glints and
shiny spots the weight stays 1 and the margin keeps its full protection.

Saturated pixels. A working pixel whose brightest channel reaches
``SATURATED`` is known only to be at least that bright: when such pixels are
more than ``SATURATED_SHARE`` of a shot, they are left out of the lighting fit
(a straight tone curve in the grey level when they are more than a tenth of its
points, fitted on every pixel not clipped when nearly all of them are), only a
departure upwards counts there, and their colour is not measured. In the
teach shots they count as unknown (the others' mean in their place). Their
share is reported with the result (``result_details``).

Honest teach scores. The template keeps a fingerprint of every shot it was
built from (the CRC-32 of its working reduction, and its shape). Such a shot
is scored against the model without it: its mean and spread are removed from
the template's sums exactly before the comparison. So the scores of the teach
shots, from which the inspector sets its threshold, are held-out scores and
not the optimistic in-sample ones. A shot that was not taught is scored
against the full model.

Cost (``bench/presence_speed.py``). Intermediate results live in buffers kept
per thread between shots (fresh memory pages cost more than the arithmetic on
them); the score is the square root of the largest windowed squared departure,
and the departure map itself is only made when the overlay asks for it.
"""

from __future__ import annotations

import math
import threading
import weakref
import zlib
from dataclasses import dataclass, field
from typing import Any, Sequence

import cv2
import numpy as np

#: Default for the working picture's longer side; 0 chooses it from the image (see the notes).
TEMPLATE_SIZE = 0

#: Area of the smallest part that must be seen, as a share of the frame.
MIN_PART_FRACTION = 0.003

#: Working pixels that the side of the smallest part should span at least.
PART_SPAN = 6.0

#: From this reduction on, only every other row of the shot is read (see the notes); 0: never.
ROW_STEP_FROM = 8

#: Grey levels added before taking the logarithm, which keeps dark pixels from dominating.
LOG_OFFSET = 8.0

#: Standard deviation of the smoothing of the working picture, in working pixels.
SMOOTHING = 0.6

#: Side of the window over which the departure is averaged, in working pixels.
WINDOW = 3

#: A pixel departs when it differs from the mean by more than this many spreads.
TOLERANCE = 3.0

#: Share of a pixel's local range (the largest difference to its 8 neighbours in the
#: template) added to the band: a thin line or an edge sampled elsewhere between two
#: working pixels changes by a share of its contrast, whatever the registration. The
#: first share holds from five good shots on, whose own range already shows how much
#: their sampling varied; the second for a single shot, with the shares between.
RESAMPLING = (0.25, 0.6)

#: The band also reaches this share of the good shots' range beyond their lowest and
#: highest value: a shiny spot or a glint varies in a skewed way that the spread
#: alone, from a few shots, does not cover.
ENVELOPE = 1.0

#: Smallest spread of a pixel, as a share of the image's spread.
SPREAD_FLOOR = 0.03

#: Weight of the floor in the spread of a pixel, in shots.
PRIOR_WEIGHT = 2.0

#: Pixels, about, on which the lighting is fitted (a regular grid).
FIT_POINTS = 400

#: Gauss-Newton steps at half and at full working resolution.
ALIGN_STEPS = (8, 1)

#: A shot whose centre lies this many pixels (of a level of the registration) or more from the
#: template's is registered on the part of the grid that the template's and the shot's band-passes
#: see alike (see _covered_step); nearer, on the whole grid with the step prepared per template.
SHIFTED = 1.5

#: The band-pass of registration takes off the mean over a box of this share (1 / BAND_SHARE) of
#: the picture's shorter side: lighting gradients go, edges and print stay.
BAND_SHARE = 6

#: Beyond the grey levels the lighting fit saw, the band widens by this share of the distance (in
#: the logarithm): the tone curve is only continued there (see _Model.fit).
EXTRAPOLATION = 0.3

#: Steps at full working resolution for a shot first placed by phase correlation (see COARSE_FROM).
FAR_STEPS = 3

#: A level ends early when a step moves no pixel of it by more than this (in its pixels); at
#: half resolution the step at full resolution corrects what is left.
ALIGN_SETTLED = (0.25, 0.02)

#: A departure counts this many times more where the good shots show no glint (see _gain).
GAIN = 2.0

#: Good shots whose range at a pixel exceeds this share of the image's spread mark a glint,
#: a shiny spot or an unsteady edge there (see _gain).
GLINT = 0.45

#: A shot is first placed by phase correlation at half the working size when it lies this
#: many working pixels or more from the template; nearer, the fine steps find it alone.
COARSE_FROM = 3.0

#: Phase correlation is tried only for a shot whose band-passed grey, left in place, correlates
#: with the template's less than this at half the working size.
COARSE_BELOW = 0.7

#: Below this correlation of the aligned shot's band-passed grey with the template's, the
#: registration is reported as unsure.
MATCH_SURE = 0.5

#: Ridge on the tone curve's two coefficients (gamma, then what gain and black level do to dark
#: pixels beyond it; see _tone_basis), per point of the lighting fit: the curve stays near the
#: template's own where the grey levels a shot shows cannot tell them apart (a white product whose
#: dark belt lies out of view).
TONE_RIDGE = (0.001, 0.01)

#: Bounds of the tone curve's slope: gamma and exposure changes a line sees stay well within,
#: and a curve fitted badly (few grey levels in view) cannot blow a pixel's departure up.
SLOPE = (0.5, 2.0)

#: The registration is unsure when the aligned shot's phase correlation with the template has a peak
#: away from no shift of at least this share of the one at no shift (see _one_place).
SECOND_PEAK = 0.5

#: A working pixel whose brightest channel reaches this level (of 255) is taken as saturated.
SATURATED = 248

#: Saturated pixels are handled as such only when they are more than this share of the shot.
SATURATED_SHARE = 0.002

_FORMAT = 1
_WHITE = math.log(255.0 + LOG_OFFSET)  # the grey channel of a white pixel
_WHITE_SPAN = _WHITE - math.log(215.0 + LOG_OFFSET)  # colour is trusted fully below 215 grey levels
_HEADER = 9  # format, n, channels, factor, height, width, image spread, fingerprints, spare
_EPS = 1e-6


# -- preprocessing ------------------------------------------------------------


class Picture:
    """A shot reduced to the working resolution, in logarithmic channels.

    ``data`` is a float32 array of height x width x channels (1 for grey shots,
    3 for colour); ``factor`` is the reduction from the shot; ``stages`` are
    the 8-bit reductions made on the way, as (vertical factor, horizontal
    factor, image), from which ``display`` gives the overlay its picture.
    Comparisons with a template are remembered, so the similarity, the score
    and the overlay of one inspection align the shot only once.
    """

    __slots__ = ("data", "factor", "stages", "fingerprint", "saturated", "_memo")

    def __init__(self, data: np.ndarray, factor: int, stages: list[tuple[int, int, np.ndarray]],
                 fingerprint: int, saturated: np.ndarray | None = None) -> None:
        self.data = data
        self.factor = int(factor)
        self.stages = stages
        self.fingerprint = int(fingerprint)
        self.saturated = saturated  # float32 h x w, 1 where the shot clipped; None when nowhere
        self._memo: tuple[Any, Any] | None = None

    @property
    def shape(self) -> tuple[int, ...]:
        return self.data.shape

    def __array__(self, dtype=None, copy=None):
        return self.data if dtype is None else self.data.astype(dtype)

    def __repr__(self) -> str:
        h, w, c = self.data.shape
        return f"Picture({w} x {h} x {c}, factor {self.factor})"

    def display(self, max_side: int) -> tuple[np.ndarray, int, int] | None:
        """An 8-bit reduction of the shot for drawing: (image, vertical factor, horizontal factor).

        The reduction kept by preprocessing with the smallest vertical factor
        that fits ``max_side`` (the working one when none does); its horizontal
        factor is the vertical one or half of it. ``None`` for a picture made
        without them.
        """
        if not self.stages:
            return None
        height, width = self.stages[0][2].shape[:2]
        for fy, fx, image in self.stages:
            if (fy == fx or fy == 2 * fx) and (max(height // fy, width // fy) <= max_side or fy >= self.factor):
                return image, fy, fx
        fy, fx, image = self.stages[-1]
        return image, fy, fx


_SCRATCH = threading.local()


def _scratch(name: str, shape: tuple[int, ...]) -> np.ndarray:
    """A float32 buffer of this thread for intermediate results, kept between shots (no fresh pages each time)."""
    buffers = getattr(_SCRATCH, "buffers", None)
    if buffers is None:
        buffers = _SCRATCH.buffers = {}
    buf = buffers.get(name)
    if buf is None or buf.shape != shape:
        buf = buffers[name] = np.empty(shape, np.float32)
    return buf


def _as_8bit(image: np.ndarray) -> np.ndarray:
    if image.dtype == np.uint8:
        return image
    if image.dtype == np.uint16:
        return (image >> 8).astype(np.uint8)
    return np.clip(image.astype(np.float32), 0, 255).astype(np.uint8)


def _factor(height: int, width: int, size: int) -> int:
    if size > 0:
        return max(1, -(-max(height, width) // size))
    side = math.sqrt(MIN_PART_FRACTION * height * width) / PART_SPAN
    factor = 1
    while factor * 2 <= side and min(height, width) // (factor * 2) >= 16:
        factor *= 2
    return factor


def preprocess(image: np.ndarray, size: int) -> Picture:
    """Reduce ``image`` (grey, BGR or BGRA) to the working picture; see the module's notes.

    ``size`` is the longer side of the working picture in pixels, or 0 to
    choose it from the image.
    """
    size = int(size)
    if size < 0 or size > 8192:
        raise ValueError(f"template size must be 0 (automatic) or between 1 and 8192, not {size}")
    image = np.asarray(image)
    if image.ndim == 3 and image.shape[2] == 1:
        image = image[:, :, 0]
    if image.ndim not in (2, 3) or image.size == 0:
        raise ValueError(f"image must be a non-empty 2-D or 3-D array, not of shape {image.shape}")
    if image.ndim == 3 and image.shape[2] not in (3, 4):
        raise ValueError(f"image must have 1, 3 or 4 channels, not {image.shape[2]}")
    image = _as_8bit(image)
    if image.ndim == 3 and image.shape[2] == 4:
        image = cv2.cvtColor(image, cv2.COLOR_BGRA2BGR)
    height, width = image.shape[:2]
    factor = _factor(height, width, size)
    h, w = height // factor, width // factor
    if h < 8 or w < 8:
        raise ValueError(f"image of {width} x {height} is too small for a working picture (at least 8 x 8)")
    stages = _reduce(image[:h * factor, :w * factor], factor)
    level = stages[-1][2]
    buf = memoryview(np.ascontiguousarray(level)).cast("B")
    # A shot is recognised by the CRC of its working reduction and its shape: two shots of a camera
    # never share their noise, and a false match only scores a shot against the model less one shot.
    fingerprint = zlib.crc32(buf) | (((h * 131 + w) * (level.ndim * 17 + factor)) << 32)
    saturated = None
    if cv2.minMaxLoc(level.reshape(h, -1))[1] >= SATURATED:
        brightest = level if level.ndim == 2 else cv2.max(cv2.max(level[:, :, 0], level[:, :, 1]), level[:, :, 2])
        clipped = cv2.compare(brightest, SATURATED - 1, cv2.CMP_GT)
        # A few clipped pixels (a glint, a bright mark) are left to the band of good shots.
        if cv2.countNonZero(clipped) > SATURATED_SHARE * h * w:
            saturated = cv2.multiply(clipped, 1.0 / 255.0, dtype=cv2.CV_32F)
    logs = _scratch("logs", level.shape)
    cv2.add(level, (float(LOG_OFFSET),) * 4, dst=logs, dtype=cv2.CV_32F)  # a scalar for every channel
    if level.ndim == 2:
        data = cv2.log(logs, dst=logs)[:, :, None]
    else:
        # Grey from the linear levels (the weights add up to 1, so the offset stays), then the colour
        # ratios as differences of the channels' logarithms.
        grey = cv2.transform(logs, _GREY_MIX, dst=_scratch("grey", level.shape[:2]))
        cv2.log(logs, dst=logs)
        data = cv2.transform(logs, _RATIO_MIX, dst=_scratch("mixed", logs.shape))
        cv2.insertChannel(cv2.log(grey, dst=grey), data, 0)
    if SMOOTHING > 0:
        # The kernel reaches 1.6 standard deviations: what lies beyond weighs under 1 %.
        k = 2 * max(1, int(math.ceil(1.6 * SMOOTHING))) + 1
        data = cv2.GaussianBlur(data, (k, k), SMOOTHING, borderType=cv2.BORDER_REFLECT).reshape(data.shape)
    else:
        data = data.copy()  # the picture keeps its data; the scratch buffers are reused
    return Picture(data, factor, stages, fingerprint & 0xFFFF_FFFF_FFFF_FFFF, saturated)


def _reduce(image: np.ndarray, factor: int) -> list[tuple[int, int, np.ndarray]]:
    """Reductions of ``image`` on the way to one by ``factor``: (vertical factor, horizontal factor, image).

    Area averaging, halving while it can (that has a fast path). From a factor
    of ``ROW_STEP_FROM`` on only every other row is read (see the module's notes).
    """
    level = image
    stages = [(1, 1, level)]
    fy = fx = 1
    if 0 < ROW_STEP_FROM <= factor and factor & (factor - 1) == 0:
        level = level[::2]
        fy = 2
        stages.append((fy, fx, level))
    while fy < factor and (factor // fy) % 2 == 0 and (factor // fx) % 2 == 0:
        level = cv2.resize(level, (level.shape[1] // 2, level.shape[0] // 2), interpolation=cv2.INTER_AREA)
        fy, fx = fy * 2, fx * 2
        stages.append((fy, fx, level))
    if (fy, fx) != (factor, factor):
        h, w = image.shape[0] // factor, image.shape[1] // factor
        # Halving along the rows alone: linear interpolation at the midpoints is the mean of each pair.
        how = cv2.INTER_LINEAR if (fy, 2 * fx) == (factor, factor) else cv2.INTER_AREA
        level = cv2.resize(level, (w, h), interpolation=how)
        stages.append((factor, factor, level))
    return stages


# BGR -> grey, and log BGR -> (nothing, red - green, blue - the mean of red and green)
_GREY_MIX = np.float32([[0.114, 0.587, 0.299]])
_RATIO_MIX = np.float32([[0, 0, 0], [0, -1, 1], [1, -0.5, -0.5]])


def _picture(pre: Any) -> Picture:
    if isinstance(pre, Picture):
        return pre
    data = np.asarray(pre, dtype=np.float32)
    if data.ndim == 2:
        data = data[:, :, None]
    if data.ndim != 3 or data.shape[2] not in (1, 3):
        raise ValueError(f"a preprocessed image must come from preprocess, not an array of shape {data.shape}")
    return Picture(np.ascontiguousarray(data), 1, [], zlib.crc32(data.tobytes()))


# -- the template: layout -----------------------------------------------------


def _fingerprint_cells(fp: int) -> list[float]:
    return [float((fp >> s) & 0xFFFF) for s in (0, 16, 32, 48)]


#: The planes of a template, each of ``channels`` planes, then one header plane.
_PLANES = ("mean", "m2", "lo1", "lo2", "hi1", "hi2", "argmin", "argmax")


def _stats(shots: np.ndarray) -> dict[str, np.ndarray]:
    """Per-pixel statistics of aligned shots (n x h x w x c): mean, squared departures, two extremes each side."""
    n = shots.shape[0]
    mean = shots.mean(axis=0, dtype=np.float64)
    m2 = ((shots - mean) ** 2).sum(axis=0)
    order = np.argsort(shots, axis=0)
    first, last = order[0], order[-1]
    second, before = (order[1], order[-2]) if n > 1 else (first, last)
    pick = lambda idx: np.take_along_axis(shots, idx[None], axis=0)[0]  # noqa: E731
    return {"mean": mean, "m2": m2, "lo1": pick(first), "lo2": pick(second), "hi1": pick(last),
            "hi2": pick(before), "argmin": first, "argmax": last}


def _pack(stats: dict[str, np.ndarray], n: int, factor: int, sigma: float, fingerprints: list[int]) -> np.ndarray:
    h, w, c = stats["mean"].shape
    k = len(_PLANES)
    out = np.zeros((k * c + 1, h, w), np.float32)
    for i, name in enumerate(_PLANES):
        out[i * c:(i + 1) * c] = np.moveaxis(stats[name], 2, 0)
    header = out[k * c].reshape(-1)
    room = (header.size - _HEADER) // 4
    kept = fingerprints[:room]
    header[:_HEADER] = [_FORMAT, n, c, factor, h, w, sigma, len(kept), 0]
    for i, fp in enumerate(kept):
        header[_HEADER + 4 * i:_HEADER + 4 * i + 4] = _fingerprint_cells(fp)
    return out


@dataclass
class _Level:
    shape: tuple[int, int]
    scale: tuple  # level coordinates -> working coordinates (see _affine_mul)
    margin: int  # the pixels used lie this far inside the level's edges ...
    stride: int  # ... every stride-th of them in x and y ...
    roi: tuple[int, int]  # ... making a grid of this width and height
    # A step is inverse(H) @ steepest.T @ ((v - mean(v)) / sd(v) - t) for the warped values v and the
    # template's standardised values t; the standardisation is applied after the product.
    project: np.ndarray  # inverse(H) @ steepest.T, 4 x N, float32
    project_sum: tuple  # its rows' sums (4)
    project_target: tuple  # inverse(H) @ steepest.T @ t (4)
    centre: tuple[float, float]
    steps: int
    settled: float  # see ALIGN_SETTLED
    target: np.ndarray  # the template's standardised values on the grid (N), for the match of a shot
    steep: np.ndarray  # steepest.T, 4 x N, float32: for a step on the part of the grid a shot covers
    edge: float  # how far in from the picture's edges its band-pass sees beyond them (in its pixels)


@dataclass
class _Fit:
    """The pixels of the lighting fit that a shot covers, and what the fit needs of them."""

    flat: np.ndarray  # flat indices
    design: np.ndarray  # N x 9: the lighting model's basis there
    normal: np.ndarray  # 9 x 9: design.T @ design (with a touch of ridge)
    projection: np.ndarray  # 9 x N: the least-squares solution as a linear map of the shot's values
    slope_at: np.ndarray  # N x 3: the slope basis there
    colour_at: np.ndarray  # (c - 1) x N: the colour channels of the mean there
    grey_at: np.ndarray  # N: the grey channel of the mean there
    tone: tuple[np.ndarray, ...]  # h x w each: the tone curve's basis, within the grey levels of these pixels
    tone_slope: tuple[np.ndarray, ...]  # h x w each: its slope there
    beyond: np.ndarray | None  # h x w: how far the grey mean lies beyond those levels (None: nowhere)


@dataclass
class _Model:
    n: int
    channels: int
    factor: int
    shape: tuple[int, int]
    sigma: float
    mean: np.ndarray  # h x w x c
    stats: dict[str, np.ndarray]  # see _PLANES
    local_range: np.ndarray  # see _local_range, h x w x c
    lower: np.ndarray  # the band a new shot may vary in, h x w x c
    upper: np.ndarray
    fingerprints: dict[int, int]
    levels: list[_Level]
    rows: np.ndarray  # the pixels of the lighting fit
    cols: np.ndarray
    flat: np.ndarray  # the same pixels as flat indices
    mean_at: np.ndarray  # N x c: the mean there
    slope_at: np.ndarray  # 3 x N: the slope basis there
    grey_mean: np.ndarray  # h x w, contiguous
    design: np.ndarray  # N x 8: the lighting model's basis there
    # The lighting model's basis is g and b (see _tone_basis) and 1, u, v, u2, uv, v2 (u, v: the pixel's
    # place, from -1 to 1); the tone curve's slope is 1 + its coefficients times g' and b'.
    tone: tuple[np.ndarray, np.ndarray]  # h x w each: g and b
    tone_slope: tuple[np.ndarray, np.ndarray]  # h x w each: g' and b'
    tone_norm: tuple  # the centres and scales of g and b (see _tone_basis)
    line: tuple[np.ndarray, np.ndarray]  # the tone basis of a shot clipped widely: t (scaled), and 0
    line_slope: tuple[np.ndarray, np.ndarray]
    line_centre: float
    line_scale: float
    v_powers: np.ndarray  # h x 3: 1, v, v2
    u_powers: np.ndarray  # 3 x w: 1, u, u2
    trust: np.ndarray  # h x w: how far colour is measured, by the good shots' highest grey level (see _heat)
    gain: np.ndarray  # h x w: the squared weight of a departure, by how steady the good shots are there (see _gain)
    coarse: tuple[np.ndarray, np.ndarray] | None  # the band at a quarter of the working size and its window
    views: dict[int, tuple[np.ndarray, np.ndarray]] = field(default_factory=dict)  # channels -> (centre, half)
    fits: dict[int, _Fit] = field(default_factory=dict)  # margin -> the lighting fit's pixels
    spreads: dict[int, tuple[float, float]] = field(default_factory=dict)  # margin -> grey mean's mean and sd
    peaks: dict[int, tuple[np.ndarray, np.ndarray]] = field(default_factory=dict)  # see _one_place

    def first(self, channels: int) -> tuple[np.ndarray, np.ndarray]:
        """The band's centre and half-width for the first ``channels`` channels, contiguous."""
        hit = self.views.get(channels)
        if hit is None:
            lower, upper = self.lower[:, :, :channels], self.upper[:, :, :channels]
            hit = _centre_half(lower, upper)
            self.views[channels] = hit
        return hit

    def fit(self, margin: int) -> _Fit:
        hit = self.fits.get(margin)
        if hit is None:
            h, w = self.shape
            rows, cols = self.rows, self.cols
            inside = (rows >= margin) & (rows < h - margin) & (cols >= margin) & (cols < w - margin)
            fallback = inside.sum() < 32
            if fallback:
                inside[:] = True
            design = np.ascontiguousarray(self.design[inside])
            ridge = np.full(design.shape[1], 1e-9)
            ridge[:len(TONE_RIDGE)] += np.float64(TONE_RIDGE) * design.shape[0]
            normal = design.T @ design + np.diag(ridge)
            try:
                projection = np.linalg.solve(normal, design.T)
            except np.linalg.LinAlgError:
                projection = np.full((design.shape[1], design.shape[0]), np.nan)
            # Beyond the grey levels of the pixels a shot covers, the tone curve is continued by its
            # tangent at the nearer end (see _compare): a dark table along the frame's edge, left out of
            # the fit for a shot that moved, is not judged by a curve that nothing there measured.
            grey_at = np.ascontiguousarray(self.mean_at[inside, 0])
            tone, tone_slope, beyond = self.tone, self.tone_slope, None
            if not fallback and not inside.all():
                within = np.clip(self.grey_mean, np.float32(grey_at.min()), np.float32(grey_at.max()))
                if np.any(within != self.grey_mean):
                    tone, tone_slope, _ = _tone_basis(within, self.tone_norm)
                    beyond = np.ascontiguousarray(self.grey_mean - within, dtype=np.float32)
            hit = _Fit(self.flat[inside], design, normal, projection,
                       np.ascontiguousarray(self.slope_at[:, inside].T),
                       np.ascontiguousarray(self.mean_at[inside, 1:].T), grey_at, tone, tone_slope, beyond)
            if len(self.fits) < 64:
                self.fits[margin] = hit
        return hit


def _centre_half(lower: np.ndarray, upper: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The centre and half-width of the band (h x w x c) as planes (c x h x w)."""
    lower, upper = lower.transpose(2, 0, 1), upper.transpose(2, 0, 1)
    centre = (lower + upper) * np.float32(0.5)
    half = (upper - lower) * np.float32(0.5)
    return np.ascontiguousarray(centre), np.ascontiguousarray(half)


_MODELS: dict[int, tuple[Any, _Model]] = {}


def _model(template: Any) -> _Model:
    key = id(template)
    hit = _MODELS.get(key)
    if hit is not None and hit[0]() is template:
        return hit[1]
    model = _unpack(template)
    try:
        ref = weakref.ref(template)
    except TypeError:
        return model
    if len(_MODELS) > 64:
        for k, (r, _) in list(_MODELS.items()):
            if r() is None:
                _MODELS.pop(k, None)
        if len(_MODELS) > 64:
            _MODELS.clear()
    _MODELS[key] = (ref, model)
    return model


def _unpack(template: Any) -> _Model:
    arr = np.asarray(template, dtype=np.float32)
    k = len(_PLANES)
    if arr.ndim != 3 or arr.shape[0] not in (k + 1, 3 * k + 1):
        raise ValueError("the template was not made by this detector's build_template; teach the product again")
    c = (arr.shape[0] - 1) // k
    header = arr[k * c].reshape(-1)
    if header.size < _HEADER or int(header[0]) != _FORMAT or int(header[2]) != c:
        raise ValueError("the template was not made by this detector's build_template; teach the product again")
    n, factor, h, w = (int(v) for v in header[[1, 3, 4, 5]])
    if (h, w) != arr.shape[1:] or n < 1 or factor < 1:
        raise ValueError("the template's header does not match its size; teach the product again")
    sigma = float(header[6])
    count = int(header[7])
    fps = {}
    for i in range(count):
        cells = header[_HEADER + 4 * i:_HEADER + 4 * i + 4].astype(np.int64)
        fps[int(cells[0] | (cells[1] << 16) | (cells[2] << 32) | (cells[3] << 48))] = i
    stats = {name: np.ascontiguousarray(np.moveaxis(arr[i * c:(i + 1) * c], 0, 2)) for i, name in enumerate(_PLANES)}
    return _derive(stats, n, factor, sigma, fps)


def _local_range(mean: np.ndarray) -> np.ndarray:
    """Per pixel and channel, the largest difference to a neighbour in the 3 x 3 window."""
    kernel = np.ones((3, 3), np.uint8)
    high = cv2.dilate(mean, kernel, borderType=cv2.BORDER_REPLICATE).reshape(mean.shape)
    low = cv2.erode(mean, kernel, borderType=cv2.BORDER_REPLICATE).reshape(mean.shape)
    return np.maximum(high - mean, mean - low)


def _limits(stats: dict[str, np.ndarray], n: int, local_range: np.ndarray, sigma: float,
            leave: int | None = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(mean, lower, upper): the band a new shot may vary in, per pixel and channel (see the module's notes).

    With ``leave`` the statistics are those of the shots without shot number ``leave``.
    """
    mean, m2, lo, hi = stats["mean"], stats["m2"], stats["lo1"], stats["hi1"]
    if leave is not None and n >= 2:
        full = mean
        x = stats["x"]
        mean = (np.float32(n) * full - x) * np.float32(1.0 / (n - 1))
        m2 = m2 - (x - full) * (x - mean) if n > 2 else np.zeros_like(m2)
        lo = np.where(stats["argmin"] == leave, stats["lo2"], lo)
        hi = np.where(stats["argmax"] == leave, stats["hi2"], hi)
        n -= 1
    dof = n - 1
    floor2 = np.float32((SPREAD_FLOOR * sigma) ** 2)
    if dof > 0:
        var = np.maximum(m2, 0) / np.float32(dof)
        pooled = np.maximum(var, cv2.blur(var, (3, 3), borderType=cv2.BORDER_REFLECT).reshape(var.shape))
        shrunk = (np.float32(dof) * pooled + np.float32(PRIOR_WEIGHT) * floor2) / np.float32(dof + PRIOR_WEIGHT)
    else:
        shrunk = np.full(m2.shape, floor2, np.float32)
    band = np.sqrt(shrunk * np.float32(1.0 + 1.0 / n)) * np.float32(TOLERANCE)
    reach = np.float32(ENVELOPE) * (hi - lo)
    share = RESAMPLING[0] + (RESAMPLING[1] - RESAMPLING[0]) * min(1.0, max(0.0, (5 - n) / 4.0))
    slack = np.float32(share) * local_range
    upper = np.maximum(mean + band, hi + reach) + slack
    lower = np.minimum(mean - band, lo - reach) - slack
    return mean.astype(np.float32), lower.astype(np.float32), upper.astype(np.float32)


def _band_reach(h: int, w: int) -> float:
    """How far in from the edges of an h x w picture ``_band`` depends on what lies beyond them."""
    return max(3, (min(h, w) // BAND_SHARE) | 1) // 2 + 3.0


def _band(grey: np.ndarray, scratch: bool = False) -> np.ndarray:
    """The grey channel without its slow variations (lighting), lightly smoothed, for registration.

    With ``scratch`` the result lives in this thread's scratch buffers (valid until the next call).
    """
    h, w = grey.shape
    k = max(3, (min(h, w) // BAND_SHARE) | 1)  # see _band_reach
    low = _scratch("low", grey.shape) if scratch else None
    low = cv2.blur(grey, (k, k), dst=low, borderType=cv2.BORDER_REFLECT)
    cv2.subtract(grey, low, dst=low)
    out = _scratch("band", grey.shape) if scratch else None
    return cv2.GaussianBlur(low, (7, 7), 1.0, dst=out, borderType=cv2.BORDER_REFLECT)


def _half(band: np.ndarray, scratch: bool = False) -> np.ndarray:
    h, w = band.shape
    out = _scratch("half", (h // 2, w // 2)) if scratch else None
    return cv2.resize(band[:h // 2 * 2, :w // 2 * 2], (w // 2, h // 2), dst=out, interpolation=cv2.INTER_AREA)


def _centred_grid(h: int, w: int) -> tuple[np.ndarray, np.ndarray, tuple[float, float]]:
    cx, cy = (w - 1) / 2.0, (h - 1) / 2.0
    v, u = np.mgrid[0:h, 0:w].astype(np.float32)
    return u - np.float32(cx), v - np.float32(cy), (cx, cy)


def _level(band: np.ndarray, scale: np.ndarray, steps: int, stride: int, settled: float, edge: float) -> _Level | None:
    h, w = band.shape
    margin = max(2, int(round(0.06 * min(h, w))))
    if h - 2 * margin < 6 or w - 2 * margin < 6:
        return None
    u, v, centre = _centred_grid(h, w)
    gx = cv2.Sobel(band, cv2.CV_32F, 1, 0, ksize=3, scale=0.125)
    gy = cv2.Sobel(band, cv2.CV_32F, 0, 1, ksize=3, scale=0.125)
    mask = np.zeros((h, w), bool)
    mask[margin:h - margin:stride, margin:w - margin:stride] = True
    idx = np.flatnonzero(mask)
    roi = (-(-(w - 2 * margin) // stride), -(-(h - 2 * margin) // stride))
    t = band.reshape(-1)[idx]
    sd = float(t.std())
    if sd < 1e-7:
        return None
    t = (t - t.mean()) / np.float32(sd)
    gx, gy = gx.reshape(-1)[idx] / np.float32(sd), gy.reshape(-1)[idx] / np.float32(sd)
    uu, vv = u.reshape(-1)[idx], v.reshape(-1)[idx]
    steep = np.stack([gx, gy, gx * uu + gy * vv, gy * uu - gx * vv]).astype(np.float32)
    hess = np.einsum("in,jn->ij", steep, steep, dtype=np.float64)
    if np.linalg.cond(hess) > 1e8:
        return None
    project = np.linalg.inv(hess) @ steep.astype(np.float64)
    return _Level((h, w), tuple(scale[:2].ravel().tolist()), margin, stride, roi,
                  np.ascontiguousarray(project, dtype=np.float32), tuple(project.sum(axis=1).tolist()),
                  tuple((project @ t.astype(np.float64)).tolist()), centre, steps, settled,
                  np.ascontiguousarray(t, dtype=np.float32), np.ascontiguousarray(steep, dtype=np.float32), edge)


def _trust(grey: np.ndarray) -> np.ndarray:
    """The weight of the colour channels at grey level ``grey``: 1 well below white, 0 at white."""
    trust = np.clip((np.float32(_WHITE) - grey) * np.float32(1.0 / _WHITE_SPAN), 0.0, 1.0)
    return np.ascontiguousarray(trust, dtype=np.float32)


def _gain(stats: dict[str, np.ndarray], n: int, sigma: float, local_range: np.ndarray) -> np.ndarray:
    """The squared weight of a departure per pixel: GAIN squared, but 1 where a glint was seen.

    The threshold keeps a smallest margin above the good shots' scores for the
    rare good shot that a few shots cannot show: a glint, a shiny spot caught
    at its brightest. Where the good shots show no sign of that (their range
    stays within ``GLINT`` of the image's spread plus the pixel's local range,
    which texture sampled elsewhere between pixels explains, and none reaches
    white), that margin is worth
    less: a departure there counts GAIN times, so a small or faint part that
    the model plainly separates is not buried under it. Near a glint (within a
    window) and where a shot reached white, the weight stays 1. Few shots tell
    little: the weight grows from 1 at two shots to GAIN at five.
    """
    lo, hi = (stats[k][:, :, 0].astype(np.float32) for k in ("lo1", "hi1"))
    # Texture and edges sampled elsewhere between pixels vary with their contrast; a glint does not.
    clipped = np.float32(math.log(SATURATED + LOG_OFFSET))
    glint = ((hi - lo) > np.float32(GLINT * sigma) + local_range[:, :, 0]) | (hi >= clipped)
    glint = cv2.dilate(glint.astype(np.uint8), np.ones((WINDOW + 4, WINDOW + 4), np.uint8)) > 0
    top = 1.0 + (GAIN - 1.0) * min(1.0, max(0.0, (n - 2) / 3.0))
    weight = np.where(glint, np.float32(1.0), np.float32(top * top))
    return np.ascontiguousarray(weight, dtype=np.float32)


def _coarse_reference(band: np.ndarray) -> tuple[np.ndarray, np.ndarray] | None:
    """The template's band-passed grey at half the working size and a Hann window, for phase correlation."""
    half = _half(band)
    if min(half.shape) < 8:
        return None
    return np.ascontiguousarray(half), cv2.createHanningWindow(half.shape[::-1], cv2.CV_32F)


def _tone_basis(grey: np.ndarray, norm: tuple | None = None) -> tuple[tuple, tuple, tuple]:
    """The tone curve's basis at the template's grey channel ``grey`` (log of level + offset), and its slope.

    A camera's gain (or exposure) k and gamma p take a level x to k x^p; in the
    working picture's logarithm, t = log(x + o), that moves t by about
    w (log k + (p - 1) log x), with w = x / (x + o) = 1 - o e^-t (first order; within 0.01 of
    the image's spread for the gains and gammas a line sees). A small change of the black level
    moves t by e^-t times it. So the curve is t plus a multiple of g = w log x (gamma) and of
    b = e^-t (gain and black level; the gain's constant part is the smooth offset's). Unlike a
    polynomial in t, this curve cannot bend between or beyond the grey levels the fit happened to
    see (a dark part alone at its level, a dark table left out of view), and it follows the
    camera's response to the darkest pixels. Both are centred and scaled on the template (the
    offset absorbs the centre); the slopes are d/dt of the scaled forms.
    """
    b = np.exp(-grey)
    level = np.maximum(np.exp(grey) - np.float32(LOG_OFFSET), np.float32(1.0))
    log_level = np.log(level)
    w = np.clip(np.float32(1.0) - np.float32(LOG_OFFSET) * b, 0.0, 1.0)
    g = w * log_level
    dg = np.float32(LOG_OFFSET) * b * log_level + np.float32(1.0)  # w' log x + w (log x)', (log x)' = 1 / w
    if norm is None:
        gc, gs = float(g.mean()), 1.0 / max(float(g.std()), 1e-6)
        bc, bs = float(b.mean()), 1.0 / max(float(b.std()), 1e-6)
        gn, bn = (g - gc) * gs, (b - bc) * bs
        beta = float((gn * bn).mean())
        rest = 1.0 / max(float((bn - beta * gn).std()), 1e-3)
        norm = (gc, gs, bc, bs, beta, rest)
    gc, gs, bc, bs, beta, rest = (np.float32(v) for v in norm)
    gn, dgn = (g - gc) * gs, dg * gs
    bn, dbn = (b - bc) * bs, -b * bs
    tone = (gn, (bn - beta * gn) * rest)
    slope = (dgn, (dbn - beta * dgn) * rest)
    return (tuple(np.ascontiguousarray(p, dtype=np.float32) for p in tone),
            tuple(np.ascontiguousarray(p, dtype=np.float32) for p in slope), norm)


def _derive(stats: dict[str, np.ndarray], n: int, factor: int, sigma: float, fps: dict[int, int]) -> _Model:
    mean = stats["mean"]
    h, w, c = mean.shape
    local_range = _local_range(mean)
    band = _band(np.ascontiguousarray(mean[:, :, 0]))
    levels = []
    if min(h, w) >= 32:
        coarse = _level(_half(band), np.array([[2, 0, 0.5], [0, 2, 0.5], [0, 0, 1]]), ALIGN_STEPS[0], 1,
                        ALIGN_SETTLED[0], _band_reach(h, w) / 2.0)
        if coarse is not None:
            levels.append(coarse)
    fine = _level(band, np.eye(3), ALIGN_STEPS[1], 2 if min(h, w) >= 64 else 1, ALIGN_SETTLED[1], _band_reach(h, w))
    if fine is not None:
        levels.append(fine)
    u, v, _ = _centred_grid(h, w)
    u /= np.float32(max(1.0, w / 2.0))
    v /= np.float32(max(1.0, h / 2.0))
    grey = np.ascontiguousarray(mean[:, :, 0], dtype=np.float32)
    tone, tone_slope, tone_norm = _tone_basis(grey)
    line_centre, line_scale = float(grey.mean()), 1.0 / max(float(grey.std()), 1e-3)
    zeros = np.zeros_like(grey)
    line = (np.ascontiguousarray((grey - np.float32(line_centre)) * np.float32(line_scale)), zeros)
    line_slope = (np.full_like(grey, line_scale), zeros)
    basis = np.stack([*tone, np.ones_like(u), u, v, u * u, u * v, v * v])
    slope_basis = np.stack([np.ones_like(grey), *tone_slope])
    v_powers = np.ascontiguousarray(np.stack([np.ones(h), v[:, 0], v[:, 0] ** 2], axis=1), dtype=np.float32)
    u_powers = np.ascontiguousarray(np.stack([np.ones(w), u[0], u[0] ** 2]), dtype=np.float32)
    step = max(1, int(math.sqrt(h * w / FIT_POINTS)))
    rows, cols = np.mgrid[1:max(2, h - 1):step, 1:max(2, w - 1):step]
    rows, cols = rows.ravel(), cols.ravel()
    design = basis[:, rows, cols].T.astype(np.float64)
    _, lower, upper = _limits(stats, n, local_range, sigma)
    flat = rows * w + cols
    mean_at = mean.reshape(-1, c)[flat].astype(np.float64)
    slope_at = slope_basis.reshape(len(slope_basis), -1)[:, flat].astype(np.float64)
    return _Model(n, c, factor, (h, w), sigma, mean, stats, local_range, lower, upper, fps, levels, rows, cols,
                  flat, mean_at, slope_at, grey, design, tone, tone_slope, tone_norm, line, line_slope, line_centre,
                  line_scale, v_powers, u_powers,
                  _trust(stats["hi1"][:, :, 0]), _gain(stats, n, sigma, local_range), _coarse_reference(band))


# -- registration and lighting ------------------------------------------------


def _affine_mul(a: tuple, b: tuple) -> tuple:
    """Product of two affine maps given as (a00, a01, a02, a10, a11, a12)."""
    return (a[0] * b[0] + a[1] * b[3], a[0] * b[1] + a[1] * b[4], a[0] * b[2] + a[1] * b[5] + a[2],
            a[3] * b[0] + a[4] * b[3], a[3] * b[1] + a[4] * b[4], a[3] * b[2] + a[4] * b[5] + a[5])


def _affine_inv(a: tuple) -> tuple:
    det = a[0] * a[4] - a[1] * a[3]
    i00, i01, i10, i11 = a[4] / det, -a[1] / det, -a[3] / det, a[0] / det
    return (i00, i01, -(i00 * a[2] + i01 * a[5]), i10, i11, -(i10 * a[2] + i11 * a[5]))


def _step(dp: Sequence[float], centre: tuple[float, float]) -> tuple:
    """The small similarity transform of one Gauss-Newton step, about ``centre``."""
    tx, ty, a, b = dp
    cx, cy = centre
    return (1 + a, -b, tx + cx - (1 + a) * cx + b * cy, b, 1 + a, ty + cy - b * cx - (1 + a) * cy)


def _match_in_place(src: np.ndarray, lvl: _Level) -> float:
    """The correlation of ``src`` with the template at ``lvl``'s grid, without moving it (1: alike)."""
    if src.shape != lvl.shape:
        return -1.0
    m, s = lvl.margin, lvl.stride
    cols, rows = lvl.roi
    view = src[m:m + rows * s:s, m:m + cols * s:s]
    if view.shape != (rows, cols):
        return -1.0
    if s > 1:
        view = np.ascontiguousarray(view)
    sd = float(cv2.meanStdDev(view)[1][0, 0])
    if sd <= 1e-7:
        return 0.0
    # The target is standardised (mean 0), so the view's own mean drops out of the product.
    return float(cv2.sumElems(cv2.multiply(view, lvl.target.reshape(rows, cols)))[0]) / (sd * view.size)


def _covered_step(vals: np.ndarray, matrix: np.ndarray, lvl: _Level, h: int, w: int) -> tuple[list | None, float]:
    """A Gauss-Newton step (and the match) on the grid samples that ``matrix`` maps within the shot."""
    cols, rows = lvl.roi
    i = np.arange(cols, dtype=np.float64)[None, :]
    j = np.arange(rows, dtype=np.float64)[:, None]
    x = matrix[0, 0] * i + matrix[0, 1] * j + matrix[0, 2]
    y = matrix[1, 0] * i + matrix[1, 1] * j + matrix[1, 2]
    r = lvl.edge
    tx = lvl.margin + i * lvl.stride + 0 * j
    ty = lvl.margin + j * lvl.stride + 0 * i
    inside = ((x >= r) & (x <= w - 1 - r) & (y >= r) & (y <= h - 1 - r) &
              (tx >= r) & (tx <= w - 1 - r) & (ty >= r) & (ty <= h - 1 - r)).reshape(-1)
    if inside.sum() < max(32, inside.size // 4):
        return None, 0.0
    v = vals[inside].astype(np.float64)
    t = lvl.target[inside].astype(np.float64)
    v -= v.mean()
    t -= t.mean()
    sd, st = float(np.sqrt((v * v).mean())), float(np.sqrt((t * t).mean()))
    if sd < 1e-7 or st < 1e-7:
        return None, 0.0
    match = float(v @ t) / (v.size * sd * st)
    steep = lvl.steep[:, inside].astype(np.float64)
    try:
        dp = np.linalg.solve(steep @ steep.T, steep @ (v * (st / sd) - t))
    except np.linalg.LinAlgError:
        return None, match
    return dp.tolist(), match


def _register(band: np.ndarray, model: _Model) -> tuple[np.ndarray, float]:
    """Affine map (3 x 3) from template working coordinates to the shot's (similarity transform), and the match.

    The match is the correlation of the shot's band-passed grey with the
    template's at the last step (1: alike); 0 when registration failed and the
    shot is compared unaligned.
    """
    warp = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0)
    sources = {model.shape: band}
    far = False
    if model.coarse is not None:
        # A shot far from the template is first placed by phase correlation at half size: the fine
        # steps find a shot only within a few pixels of where they start.
        # Only when the shot, left where it is, matches the template poorly: most shots lie near.
        reference, window = model.coarse
        half = _half(band, scratch=True)
        if half.shape == reference.shape and model.levels:
            sources[half.shape] = half
            if _match_in_place(half, model.levels[0]) < COARSE_BELOW:
                (sx, sy), _ = cv2.phaseCorrelate(reference, half, window)
                if math.isfinite(sx) and math.isfinite(sy) and math.hypot(sx, sy) * 2 >= COARSE_FROM:
                    warp = (1.0, 0.0, 2.0 * sx, 0.0, 1.0, 2.0 * sy)
                    far = True
    match = 0.0
    for lvl in model.levels:
        src = sources.get(lvl.shape)
        if src is None:
            src = _half(band, scratch=True)
            if src.shape != lvl.shape:
                continue
            sources[lvl.shape] = src
        scale = lvl.scale
        inv_scale = _affine_inv(scale)
        a = _affine_mul(_affine_mul(inv_scale, warp), scale)
        h, w = lvl.shape
        m, s = float(lvl.margin), float(lvl.stride)
        reach = math.hypot(*lvl.centre)  # the farthest pixel from the centre of rotation and scale
        matrix = np.empty((2, 3))
        cols, rows = lvl.roi
        for _ in range(max(lvl.steps, FAR_STEPS) if far else lvl.steps):
            # Only the pixels used are warped: a grid of step s whose origin lies at (m, m).
            matrix[:] = ((a[0] * s, a[1] * s, a[2] + m * (a[0] + a[1])), (a[3] * s, a[4] * s, a[5] + m * (a[3] + a[4])))
            vals = cv2.warpAffine(src, matrix, lvl.roi, flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                                  borderMode=cv2.BORDER_REPLICATE).reshape(-1)
            ci, cj = (cols - 1) / 2.0, (rows - 1) / 2.0  # the grid's centre: how far the shot lies off
            moved = abs(matrix[0, 0] * ci + matrix[0, 1] * cj + matrix[0, 2] - (m + ci * s)) + \
                abs(matrix[1, 0] * ci + matrix[1, 1] * cj + matrix[1, 2] - (m + cj * s))
            if moved < SHIFTED:
                mu, sd = cv2.meanStdDev(vals)
                mu, sd = float(mu[0, 0]), float(sd[0, 0])
                if sd < 1e-7:
                    match = 0.0
                    break
                match = float(lvl.target @ vals) / (sd * lvl.target.size)  # the target's mean is 0
                dp = [(p - mu * q) / sd - r for p, q, r in zip((lvl.project @ vals).tolist(), lvl.project_sum,
                                                               lvl.project_target)]
            else:
                # A shot far off: near the edges of the template and of the shot, their band-passes
                # saw different things beyond the edge (and part of the grid may fall beyond the
                # shot): the step and the match are measured on the part both see alike.
                dp, match = _covered_step(vals, matrix, lvl, h, w)
                if dp is None:
                    break
            if not all(map(math.isfinite, dp)) or abs(dp[0]) > w or abs(dp[1]) > h:
                break
            a = _affine_mul(a, _affine_inv(_step(dp, lvl.centre)))
            if abs(dp[0]) + abs(dp[1]) + (abs(dp[2]) + abs(dp[3])) * reach < lvl.settled:
                break
        warp = _affine_mul(_affine_mul(scale, a), inv_scale)
    # A transform far beyond what a line sees means registration failed: compare unaligned.
    if not all(map(math.isfinite, warp)) or abs(math.hypot(warp[0], warp[3]) - 1) > 0.2 \
            or abs(warp[2]) > model.shape[1] / 4 or abs(warp[5]) > model.shape[0] / 4:
        return np.eye(3), 0.0
    return np.array([warp[:3], warp[3:], (0.0, 0.0, 1.0)]), max(-1.0, min(1.0, match))


@dataclass
class _Comparison:
    warp: np.ndarray
    planes: np.ndarray  # c x h x w: the aligned shot in the template's lighting, one plane per channel
    margin: int  # pixels at each edge that the shot does not cover
    channels: int
    match: float = 1.0  # see _register
    saturated: np.ndarray | None = None  # h x w bool on the template's grid: where the shot clipped
    energy: np.ndarray | None = None  # the windowed squared departure (see _heat)
    score: float | None = None
    heat: np.ndarray | None = None  # its square root in units of the image's spread, made when asked
    beyond: np.ndarray | None = None  # h x w: how far the grey mean lies beyond the levels the lighting fit saw

    @property
    def grey(self) -> np.ndarray:
        return self.planes[0]

    @property
    def aligned(self) -> np.ndarray:
        """The same as h x w x c."""
        return np.ascontiguousarray(self.planes.transpose(1, 2, 0))


def _robust_fit(fit: _Fit, y: np.ndarray, unknown: np.ndarray | None = None) -> np.ndarray:
    """Least squares, then again without the tenth of the points that fit worst.

    Points flagged ``unknown`` (saturated in the shot, at most a tenth of
    them: see _compare for more) are left out of the second pass.
    """
    design = fit.design
    coef = fit.projection @ y
    resid = np.abs(y - design @ coef)
    if unknown is not None:
        resid[unknown] = np.inf
    k = int(0.9 * (resid.size - 1))
    worst = np.argpartition(resid, k)[k + 1:]
    if worst.size == 0:
        return coef
    # The normal equations without the worst points: the full ones less theirs.
    d = design[worst]
    ok, solution = cv2.solve(fit.normal - d.T @ d, (fit.normal @ coef - d.T @ y[worst]).reshape(-1, 1),
                             flags=cv2.DECOMP_CHOLESKY)
    return solution.reshape(-1) if ok else coef


def _dense_fit(model: _Model, tone: tuple, grey: np.ndarray, saturated: np.ndarray, margin: int) -> np.ndarray:
    """The lighting fit on the pixels within ``margin`` of the edges that did not clip (at most a few
    thousand of them, evenly spread); NaN when fewer than the fit needs."""
    h, w = model.shape
    known = ~saturated
    known[:margin] = False
    known[h - margin:] = False
    known[:, :margin] = False
    known[:, w - margin:] = False
    flat = np.flatnonzero(known)
    if flat.size > 4 * FIT_POINTS:
        flat = flat[::flat.size // (4 * FIT_POINTS)]
    columns = model.design.shape[1]
    if flat.size < 4 * columns:
        return np.full(columns, np.nan)
    rows, cols = np.divmod(flat, w)
    u, v = model.u_powers[1, cols], model.v_powers[rows, 1]
    design = np.stack([*(p.reshape(-1)[flat] for p in tone), np.ones_like(u), u, v, u * u, u * v, v * v],
                      axis=1).astype(np.float64)
    return _line_fit(design, grey.reshape(-1)[flat].astype(np.float64) - model.grey_mean.reshape(-1)[flat])


def _line_fit(design: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Least squares, then again without the tenth of the points that fit worst (columns that are 0
    throughout get 0)."""
    a, b = design, y
    for _ in range(2):
        sol = np.linalg.lstsq(a, b, rcond=None)[0]
        resid = np.abs(b - a @ sol)
        keep = resid <= np.quantile(resid, 0.9)
        a, b = a[keep], b[keep]
    return sol


def _medians(rows: np.ndarray) -> np.ndarray:
    """The median of each row."""
    n = rows.shape[1]
    k = n // 2
    if n % 2:
        return np.partition(rows, k, axis=1)[:, k]
    part = np.partition(rows, (k - 1, k), axis=1)
    return (part[:, k - 1] + part[:, k]) * 0.5


def _compare(pic: Picture, template: Any) -> _Comparison:
    memo = pic._memo
    if memo is not None and memo[0] is template:
        return memo[1]
    if tuple(np.shape(template)[-2:]) != pic.data.shape[:2]:
        raise ValueError(f"image and template must give pictures of the same shape, not {pic.data.shape[:2]} and "
                         f"{tuple(np.shape(template)[-2:])}; teach the product again with shots of this camera")
    model = _model(template)
    h, w = model.shape
    if pic.data.shape[:2] != (h, w) or (pic.stages and pic.factor != model.factor):
        raise ValueError(
            f"image and template must give pictures of the same shape: {pic.data.shape[1]} x {pic.data.shape[0]} "
            f"(factor {pic.factor}) against {w} x {h} (factor {model.factor}); teach the product again "
            f"with shots of this camera")
    channels = min(model.channels, pic.data.shape[2])
    data = pic.data if pic.data.shape[2] == channels else np.ascontiguousarray(pic.data[:, :, :channels])
    grey = cv2.extractChannel(data, 0) if channels > 1 else data.reshape(h, w)
    warp, match = _register(_band(grey, scratch=True), model)
    (a00, a01, a02), (a10, a11, a12) = warp[:2].tolist()
    moved = max(max(abs((a00 - 1) * x + a01 * y + a02), abs(a10 * x + (a11 - 1) * y + a12))
                for x in (0, w - 1) for y in (0, h - 1))
    margin = min(int(math.ceil(moved)) + 1, max(1, min(h, w) // 4))
    saturated = pic.saturated
    if moved >= 1e-6:
        data = cv2.warpAffine(data, warp[:2], (w, h), dst=_scratch("warped", data.shape),
                              flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP, borderMode=cv2.BORDER_REPLICATE)
        if saturated is not None:
            saturated = cv2.warpAffine(saturated, warp[:2], (w, h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                                       borderMode=cv2.BORDER_REPLICATE)
    if saturated is not None:
        saturated = saturated.reshape(h, w) >= 0.5
    # Per-channel work below is on planes: contiguous, and a plane broadcasts over all of them.
    planes = np.empty((channels, h, w), np.float32)
    planes[:] = data.reshape(h, w, channels).transpose(2, 0, 1)
    # Lighting: grey = the mean moved by a tone curve (see _tone_basis) and a smooth offset; colour =
    # F' * mean + offset.
    fit = model.fit(margin)
    shot = planes.reshape(channels, -1).take(fit.flat, axis=1).astype(np.float64)
    unknown = None if saturated is None else saturated.reshape(-1)[fit.flat]
    tone_planes, tone_slopes, beyond, slope_basis = fit.tone, fit.tone_slope, fit.beyond, fit.slope_at
    if unknown is not None and unknown.mean() > 0.1:
        # Clipped on more than a tenth of the fit: the grey levels left may not tell gamma from gain,
        # and the brightest of them are averages of clipped and unclipped points of the shot. The
        # tone curve is then a straight line in the grey level, fitted on the points not clipped.
        tone_planes, tone_slopes, beyond = model.line, model.line_slope, None
        slope_basis = np.ascontiguousarray(np.stack([np.ones_like(fit.grey_at), np.full_like(fit.grey_at, model.line_scale),
                                                     np.zeros_like(fit.grey_at)], axis=1))
        if (~unknown).sum() < 4 * fit.design.shape[1]:
            # Clipped almost everywhere on the grid: every pixel not clipped is fitted instead.
            coef = _dense_fit(model, model.line, planes[0], saturated, margin)
        else:
            design = fit.design.copy()
            design[:, 0] = (fit.grey_at - model.line_centre) * model.line_scale
            design[:, 1] = 0.0
            coef = _line_fit(design[~unknown], (shot[0] - fit.grey_at)[~unknown])
    else:
        coef = _robust_fit(fit, shot[0] - fit.grey_at, unknown)
    if not all(map(math.isfinite, coef.tolist())):
        coef = np.zeros(model.design.shape[1])  # the template's own lighting
    k = len(fit.tone)
    tone_coef = coef[:k].tolist()
    c2, c3, c4, c5, c6, c7 = coef[k:].tolist()
    slope_coef = np.float64([1.0, *tone_coef])
    # The shot's grey is predicted as the template's, moved by the tone curve (see _tone_basis) and a
    # smooth offset, (1, v, v2) @ C @ (1, u, u2).
    smooth = np.float32([[c2, c3, c5], [c4, c6, 0.0], [c7, 0.0, 0.0]])
    predicted = np.matmul(model.v_powers @ smooth, model.u_powers, out=_scratch("predicted", (h, w)))
    predicted += model.grey_mean
    slope = _scratch("slope", (h, w))
    slope[:] = 1.0
    for plane, d, c in zip(tone_planes, tone_slopes, tone_coef):
        if c != 0.0:
            predicted += np.multiply(plane, np.float32(c), out=_scratch("tone", (h, w)))
            slope += np.multiply(d, np.float32(c), out=_scratch("tone", (h, w)))
    cv2.max(slope, SLOPE[0], dst=slope)
    cv2.min(slope, SLOPE[1], dst=slope)
    if beyond is not None:
        predicted += np.multiply(slope - np.float32(1.0), beyond, out=_scratch("tone", (h, w)))
    inverse = cv2.divide(1.0, slope, dst=_scratch("inverse", (h, w)))
    planes[0] -= predicted
    if channels > 1:
        # The white-balance shift: the median over every other pixel of the fit is plenty.
        slope_at = slope_basis[::2] @ slope_coef
        np.maximum(slope_at, SLOPE[0], out=slope_at)
        np.minimum(slope_at, SLOPE[1], out=slope_at)
        # The colour channels are scaled by the curve's median slope, one number: scaled per pixel,
        # the colour ratios of the darkest pixels (noisy, and steeply scaled) spread good shots out.
        offsets = _medians(shot[1:, ::2] - slope_at * fit.colour_at[:channels - 1, ::2])
        planes[1:] -= offsets.astype(np.float32)[:, None, None]
    planes *= inverse
    planes[0] += model.grey_mean
    comp = _Comparison(warp, planes, margin, channels, match, saturated)
    comp.beyond = beyond
    pic._memo = (template, comp)
    return comp


def _heat(pic: Picture, template: Any) -> _Comparison:
    comp = _compare(pic, template)
    if comp.energy is not None:
        return comp
    model = _model(template)
    c = comp.channels
    h, w = model.shape
    centre, half = model.first(c)
    slot = model.fingerprints.get(pic.fingerprint) if pic.stages else None
    if slot is not None and model.n >= 2:
        # A shot the model was built from: judge it against the model without it.
        stats = {k: v[:, :, :c] for k, v in model.stats.items()}
        x = comp.aligned
        if comp.saturated is not None:
            # Where this shot clipped, the model holds the others' mean in its place (_unknown_clipped).
            x = np.where(comp.saturated[:, :, None], stats["mean"], x)
        stats["x"] = x
        _, lower, upper = _limits(stats, model.n, model.local_range[:, :, :c], model.sigma, leave=slot)
        centre, half = _centre_half(lower, upper)
    # The departure beyond the band [lower, upper]: |x - centre| - half, where positive.
    diff = cv2.absdiff(comp.planes.reshape(c * h, w), centre.reshape(c * h, w), dst=_scratch("diff", (c * h, w)))
    cv2.subtract(diff, half.reshape(c * h, w), dst=diff)
    if comp.beyond is not None and EXTRAPOLATION > 0:
        # Grey levels the lighting fit did not see (a dark table at the frame's edge): the curve is
        # only continued there, and the more so the further, so the band widens with the distance.
        grey_diff = diff[:h]
        grey_diff -= np.abs(comp.beyond) * np.float32(EXTRAPOLATION)
    if comp.saturated is not None:
        # A clipped pixel is known only to be at least as bright as it reads: only a departure
        # upwards counts there, and its colour is not measured.
        grey_diff = diff[:h]
        grey_diff[comp.saturated & (comp.planes[0] < centre[0])] = 0
        for k in range(1, c):
            diff[k * h:(k + 1) * h][comp.saturated] = 0
    cv2.threshold(diff, 0, 0, cv2.THRESH_TOZERO, dst=diff)
    d2 = cv2.multiply(diff, diff, dst=diff).reshape(c, h, w)
    if c > 1:
        planes = list(d2)
        # Colour is not measured where the shot or the good shots reach white: a clipped
        # channel changes the colour ratios of a glint or a bright spot from shot to shot.
        trust = cv2.addWeighted(comp.grey, -1.0 / _WHITE_SPAN, comp.grey, 0.0, _WHITE / _WHITE_SPAN,
                                dst=_scratch("trust", (h, w)))
        cv2.min(trust, model.trust, dst=trust)  # the good shots' own, already within [0, 1]
        cv2.max(trust, 0.0, dst=trust)
        cv2.multiply(trust, trust, dst=trust)
        d2 = planes[1]
        for plane in planes[2:]:
            d2 += plane
        d2 *= trust
        d2 += planes[0]
    else:
        d2 = d2[0]
    d2 *= model.gain
    m = comp.margin
    d2[:m] = 0
    d2[h - m:] = 0
    d2[:, :m] = 0
    d2[:, w - m:] = 0
    energy = cv2.blur(d2, (WINDOW, WINDOW), borderType=cv2.BORDER_REFLECT)
    comp.energy = energy
    comp.score = math.sqrt(max(cv2.minMaxLoc(energy)[1], 0.0)) / max(model.sigma, _EPS)
    return comp


# -- the public steps ---------------------------------------------------------


def build_template(pre_list: Sequence[Any]) -> np.ndarray:
    """The model of the good shots (mean and spread per pixel, aligned and lighting-corrected).

    All pictures must come from shots of one size. The shots are aligned to
    the first (or, when they lie far apart, to the one nearest to the middle
    of them all), averaged, then aligned again to that average; the template
    is made of the last pass. Pixels where a shot clipped count as unknown.
    """
    pics = [_picture(p) for p in pre_list]
    if not pics:
        raise ValueError("build_template: at least one preprocessed image is required")
    first = pics[0]
    for p in pics[1:]:
        if p.data.shape[:2] != first.data.shape[:2] or p.factor != first.factor:
            raise ValueError(f"preprocessed images differ in shape: {p.data.shape[:2]} and {first.data.shape[:2]}"
                             f"; teach from shots of one camera and size")
    channels = min(p.data.shape[2] for p in pics)
    grey = first.data[:, :, 0]
    h, w = grey.shape
    inner = grey[1:h - 1, 1:w - 1] if h > 2 and w > 2 else grey
    sigma = max(float(inner.std()), 1e-3)
    fps = [p.fingerprint for p in pics]
    n = len(pics)

    def fresh(p: Picture) -> Picture:
        return Picture(p.data, p.factor, p.stages, p.fingerprint, p.saturated)

    reference = np.ascontiguousarray(first.data[:, :, :channels])
    empty = np.zeros_like(reference)
    passes = ["first", "mean"]
    while passes:
        step = passes.pop(0)
        stats = {"mean": reference, "m2": empty, "lo1": reference, "lo2": reference, "hi1": reference,
                 "hi2": reference, "argmin": empty, "argmax": empty}
        template = _pack(stats, 1, first.factor, sigma, [])
        comps = [_compare(fresh(p), template) for p in pics]
        _MODELS.pop(id(template), None)
        if step == "first" and n >= 3:
            # Shots far apart on the line: the model is made in the place of the shot nearest to
            # the middle of them all, so that no shot lies twice the play away from it.
            # (The shift of the picture's centre: a rotation moves the corner the warp is given at.)
            poses = _poses(comps, h, w)
            reach = math.hypot(w, h) / 2.0
            off = np.abs(poses - np.median(poses, axis=0))
            middle = int(np.argmin(off[:, 0] + off[:, 1] + off[:, 2] * reach))
            if np.abs(poses[middle, :2]).max() >= COARSE_FROM:
                reference = np.ascontiguousarray(pics[middle].data[:, :, :channels])
                passes.insert(0, "middle")
                continue
        aligned = np.stack([c.aligned for c in comps])
        _uncovered(aligned, [_outside(c, h, w) for c in comps])
        _unknown_clipped(aligned, [c.saturated for c in comps])
        reference = aligned.mean(axis=0)
        if n >= 3 and passes:
            # The model is made in the median place and turn of the shots: a template turned by the
            # turn of one shot samples the straight edges of a product obliquely, which widens the band.
            reference = _to_median_pose(reference, comps, h, w)
    return _pack(_stats(aligned), n, first.factor, sigma, fps)


def _poses(comps: list, h: int, w: int) -> np.ndarray:
    """Per comparison: the shift of the picture's centre (x, y, working pixels) and the turn (radians)."""
    cx, cy = (w - 1) / 2.0, (h - 1) / 2.0
    return np.array([(c.warp[0] @ (cx, cy, 1.0) - cx, c.warp[1] @ (cx, cy, 1.0) - cy,
                      math.atan2(c.warp[1, 0], c.warp[0, 0])) for c in comps])


def _to_median_pose(reference: np.ndarray, comps: list, h: int, w: int) -> np.ndarray:
    """``reference`` (h x w x c) moved to where and as turned as the median of the compared shots lie."""
    sx, sy, angle = np.median(_poses(comps, h, w), axis=0).tolist()
    if abs(sx) < 0.05 and abs(sy) < 0.05 and abs(angle) < 1e-4:
        return reference
    cx, cy = (w - 1) / 2.0, (h - 1) / 2.0
    ca, sa = math.cos(angle), math.sin(angle)
    # P(x) = R (x - c) + c + s maps the reference's place to the median shot's; dst(y) = src(P^-1 y).
    inverse = np.array([[ca, sa, 0.0], [-sa, ca, 0.0]])
    inverse[:, 2] = np.array([cx, cy]) - inverse[:, :2] @ np.array([cx + sx, cy + sy])
    c = reference.shape[2]
    moved = cv2.warpAffine(np.ascontiguousarray(reference, dtype=np.float32), inverse, (w, h),
                           flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP, borderMode=cv2.BORDER_REPLICATE)
    return np.ascontiguousarray(moved.reshape(h, w, c))


def _outside(comp: "_Comparison", h: int, w: int) -> np.ndarray | None:
    """Where an aligned teach shot did not cover the template (its edge, repeated by the alignment);
    None when nowhere."""
    if comp.margin <= 0 or np.allclose(comp.warp, np.eye(3)):
        return None
    inside = cv2.warpAffine(np.ones((h, w), np.float32), comp.warp[:2], (w, h),
                            flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP, borderMode=cv2.BORDER_CONSTANT,
                            borderValue=0.0)
    outside = inside < 0.999
    return outside if outside.any() else None


def _uncovered(aligned: np.ndarray, outside: list[np.ndarray | None]) -> None:
    """Where a teach shot did not cover the template, it says nothing: its value is replaced, in place,
    by that of one of the shots that covered the pixel, taken in turn, so that the spread and the range
    there stay those of the shots that saw it (kept where none did)."""
    if all(o is None for o in outside):
        return
    n, h, w = aligned.shape[:3]
    missing = np.stack([np.zeros((h, w), bool) if o is None else o for o in outside])
    seen = ~missing
    count = seen.sum(axis=0)
    rank = np.cumsum(seen, axis=0) - 1  # of each shot that saw the pixel, among them
    for i in range(n):
        todo = missing[i] & (count > 0)
        if not todo.any():
            continue
        want = i % np.maximum(count, 1)
        for j in range(n):
            take = todo & seen[j] & (rank[j] == want)
            if take.any():
                aligned[i][take] = aligned[j][take]


def _unknown_clipped(aligned: np.ndarray, saturated: list[np.ndarray | None]) -> None:
    """Where a good shot clipped, its value says only "at least white": it is replaced, in place, by
    the mean of the shots that did not clip there (kept where all did), so that it widens neither the
    spread nor the range of the good shots."""
    if all(s is None for s in saturated):
        return
    h, w = aligned.shape[1:3]
    clipped = np.stack([np.zeros((h, w), bool) if s is None else s for s in saturated])
    known = ~clipped
    count = known.sum(axis=0)
    total = np.where(known[..., None], aligned, 0).sum(axis=0)
    fill = total / np.maximum(count, 1)[..., None]
    replace = clipped & (count > 0)[None]
    aligned[replace] = np.broadcast_to(fill[None], aligned.shape)[replace]


def similarity(pre: Any, template: Any) -> float:
    """Pearson's correlation of the aligned, lighting-corrected grey channel with the template's, in [-1, 1]."""
    pic = _picture(pre)
    comp = _compare(pic, template)
    model = _model(template)
    h, w = model.shape
    m = comp.margin
    if h - 2 * m < 2 or w - 2 * m < 2:
        return 0.0
    a = comp.grey[m:h - m, m:w - m]
    b = model.grey_mean[m:h - m, m:w - m]
    ma, sa = (float(v[0, 0]) for v in cv2.meanStdDev(a))
    spread = model.spreads.get(m)
    if spread is None:
        spread = model.spreads[m] = tuple(float(v[0, 0]) for v in cv2.meanStdDev(b))
    mb, sb = spread
    if sa * sb <= 1e-12:
        return 1.0 if float(cv2.norm(a, b, cv2.NORM_INF)) <= 1e-6 else 0.0
    cov = float(cv2.mean(cv2.multiply(a, b))[0]) - ma * mb
    return max(-1.0, min(1.0, cov / (sa * sb)))


def defect_score(pre: Any, template: Any) -> float:
    """The largest windowed departure of the shot from the good shots (see the module's notes).

    0 for a shot within the band of good shots everywhere; in units of the
    image's spread. A shot the template was built from is scored held out.
    """
    pic = _picture(pre)
    score = _heat(pic, template).score
    _LAST_SCORED.shot = (pic, template)
    return score


# The shot most recently scored on each thread, so that the run engine can report
# where it sat (``last_registration``) without registering it a second time.
_LAST_SCORED = threading.local()


def last_registration() -> dict[str, float] | None:
    """``registration`` of the shot most recently scored by ``defect_score`` on this thread, once.

    The comparison is kept with the shot, so this costs no second registration. ``None``
    when nothing was scored on this thread since the last call.
    """
    last = getattr(_LAST_SCORED, "shot", None)
    _LAST_SCORED.shot = None
    return None if last is None else registration(*last)


def departure_map(pre: Any, template: Any) -> np.ndarray:
    """The windowed departure per working pixel, on the template's (aligned) grid; float32."""
    comp = _heat(_picture(pre), template)
    if comp.heat is None:
        heat = cv2.max(comp.energy, 0.0)
        cv2.sqrt(heat, dst=heat)
        heat *= np.float32(1.0 / max(_model(template).sigma, _EPS))
        comp.heat = heat
    return comp.heat


def registration(pre: Any, template: Any) -> dict[str, float]:
    """The shot's position against the template: shift in pixels of the shot, rotation in degrees, scale."""
    pic = _picture(pre)
    comp = _compare(pic, template)
    model = _model(template)
    f = float(pic.factor)
    (a00, a01, a02), (a10, a11, a12) = comp.warp[:2].tolist()
    h, w = model.shape
    cx, cy = (w - 1) / 2.0, (h - 1) / 2.0
    px = a00 * cx + a01 * cy + a02
    py = a10 * cx + a11 * cy + a12
    return {"dx": round((px - cx) * f, 2), "dy": round((py - cy) * f, 2),
            "rotation": round(-math.degrees(math.atan2(a10, a00)), 3), "scale": round(math.hypot(a00, a10), 4)}


def _one_place(comp: _Comparison, model: _Model) -> bool:
    """Whether the aligned shot fits the template in one place only.

    The phase correlation of the aligned shot's band-passed grey with the
    template's, at half the working size and on the part both cover, peaks
    at no shift for a shot placed right. A repeating print lets the steps of
    the registration lock a repeat away, where the shot still matches well:
    the peak then lies away from no shift, or another peak (a placement a
    repeat off that fits nearly as well) reaches ``SECOND_PEAK`` of it.
    """
    if model.coarse is None:
        return True
    window = model.coarse[1]
    # The band-pass taken at half the working size (cheaper than halving the band-passed picture).
    band = _band(_half(comp.grey, scratch=True), scratch=True)
    if band.shape != window.shape:
        return True
    h, w = band.shape
    m = (comp.margin + 1) // 2 + 1
    if h - 2 * m < 8 or w - 2 * m < 8:
        return True
    hit = model.peaks.get(m)
    if hit is None:
        covered = np.zeros((h, w), np.float32)
        covered[m:h - m, m:w - m] = window[m:h - m, m:w - m]
        reference = _band(_half(model.grey_mean))
        hit = model.peaks[m] = (covered, cv2.dft(reference * covered, flags=cv2.DFT_COMPLEX_OUTPUT))
    covered, spectrum = hit
    cross = cv2.mulSpectrums(spectrum, cv2.dft(band * covered, flags=cv2.DFT_COMPLEX_OUTPUT), 0, conjB=True)
    re, im = cv2.split(cross)
    size = cv2.magnitude(re, im)
    cv2.max(size, 1e-12, dst=size)
    surface = cv2.idft(cv2.merge((cv2.divide(re, size), cv2.divide(im, size))), flags=cv2.DFT_REAL_OUTPUT)
    # No shift and its neighbours, at the corners: the surface wraps round.
    corners = (surface[:2, :2], surface[:2, -1:], surface[-1:, :2], surface[-1:, -1:])
    centre = max(float(c.max()) for c in corners)
    for c in corners:
        c[...] = -np.inf
    return float(surface.max()) < SECOND_PEAK * centre


def result_details(pre: Any, template: Any) -> dict[str, Any]:
    """What an inspection reports beside its score: where the shot sat and how much of it clipped.

    "position": ``registration`` with "match" (the correlation of the
    aligned shot with the template, see ``_register``) and "sure" (false when
    the match is below ``MATCH_SURE``, when the shot had to be compared
    unaligned, or when the aligned shot may lie a repeat of the product's
    pattern off, see ``_one_place``: its score may then be a misplacement
    and not a fault);
    "saturated": the share of the shot's working pixels that reached white,
    which are judged only for departures upwards.
    """
    pic = _picture(pre)
    comp = _compare(pic, template)
    placed = registration(pic, template)
    placed["match"] = round(comp.match, 3)
    placed["sure"] = bool(comp.match >= MATCH_SURE and _one_place(comp, _model(template)))
    share = 0.0 if pic.saturated is None else float(cv2.mean(pic.saturated)[0])
    return {"position": placed, "saturated": round(share, 4)}

"""Quality of the presence inspection on generated shots of a product.

For each product (seed), the inspector is taught from 10 good shots; held-out
good shots and shots with one part missing (parts of 0.5 % to 8 % of the image)
are then inspected. Printed per size of the missing part: the AUROC of the
defect score (NG shots against held-out good shots) and the NG detection rate at
the taught automatic threshold; and the false-alarm rate on held-out good shots.

Targets: AUROC >= 0.99 for a missing part of at least 2 % of the region, false
alarms <= 1 %.

    python bench/presence_quality.py [--seeds 1 2] [--good 200] [--per-part 25]
"""

from __future__ import annotations

import argparse
import time
from collections import defaultdict

import numpy as np

from tavro.inspection.modules.presence.inspector import PresenceInspector
from tavro.schemas.common import Verdict
from tavro.synthetic import SyntheticProduct

N_TEACH = 10


def auroc(negatives: list[float], positives: list[float]) -> float:
    """P(positive score > negative score), ties counting half (Mann-Whitney U)."""
    neg, pos = np.asarray(negatives), np.asarray(positives)
    greater = (pos[:, None] > neg[None, :]).sum()
    ties = (pos[:, None] == neg[None, :]).sum()
    return float((greater + 0.5 * ties) / (pos.size * neg.size))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--good", type=int, default=200, help="held-out good shots per product")
    ap.add_argument("--per-part", type=int, default=25, help="NG shots per missing part and product")
    args = ap.parse_args()

    inspector = PresenceInspector()
    started = time.perf_counter()
    good_scores: list[float] = []
    false_alarms = 0
    ng_scores: dict[str, list[float]] = defaultdict(list)   # missing part -> scores
    detected: dict[str, int] = defaultdict(int)
    area: dict[str, float] = {}

    for seed in args.seeds:
        product = SyntheticProduct(seed)
        state = inspector.teach([product.good(i).image for i in range(N_TEACH)], {"product_id": f"seed{seed}"})
        seed_good = []
        for i in range(N_TEACH, N_TEACH + args.good):
            result = inspector.inspect(product.good(i).image, state, with_overlay=False)
            seed_good.append(result.score)
            false_alarms += result.verdict != Verdict.OK
        good_scores += seed_good
        for part in product.parts:
            area[part.name] = part.area_fraction
            for i in range(args.per_part):
                result = inspector.inspect(product.missing_part(i, part.name).image, state, with_overlay=False)
                ng_scores[part.name].append(result.score)
                detected[part.name] += result.verdict == Verdict.NG
        print(f"seed {seed}: threshold {state.threshold:.4f} (good scores taught: mean "
              f"{state.params['good_score_mean']:.4f}, max {state.params['good_score_max']:.4f}); "
              f"held-out good: max {max(seed_good):.4f}")

    print(f"\n{'missing part':<14}{'area':>7}{'shots':>7}{'AUROC':>9}{'NG rate':>9}{'min score':>11}")
    for name in sorted(ng_scores, key=area.get):
        scores = ng_scores[name]
        print(f"{name:<14}{area[name]:>7.1%}{len(scores):>7}{auroc(good_scores, scores):>9.4f}"
              f"{detected[name] / len(scores):>9.1%}{min(scores):>11.4f}")
    large = [name for name in ng_scores if area[name] >= 0.0199]
    big = [s for name in large for s in ng_scores[name]]
    n_big = sum(detected[name] for name in large)
    print(f"\nparts >= 2 %: AUROC {auroc(good_scores, big):.4f}, NG detection rate {n_big / len(big):.1%} "
          f"({len(big)} shots)   [target AUROC >= 0.99]")
    print(f"false alarms on held-out good shots: {false_alarms}/{len(good_scores)} = "
          f"{false_alarms / len(good_scores):.2%}   [target <= 1 %]")
    print(f"({time.perf_counter() - started:.0f} s)")


if __name__ == "__main__":
    main()

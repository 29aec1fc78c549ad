"""Last-round refinement of multi-class XGBoost boosters.
The rows of bench/run.py whose id holds xgb-round.

    python bench/bench_xgb_round.py [--quick] [--threads N] [--json FILE]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import run  # noqa: E402

if __name__ == "__main__":
    sys.argv[1:1] = ["--only", "xgb-round"]
    sys.exit(run.main())

"""Last-tree refinement of XGBoost boosters and the split-condition access.
The rows of bench/run.py whose id holds xgb-last or xgb-get or xgb-set.

    python bench/bench_xgb.py [--quick] [--threads N] [--json FILE]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import run  # noqa: E402

if __name__ == "__main__":
    sys.argv[1:1] = ["--only", "xgb-last,xgb-get,xgb-set"]
    sys.exit(run.main())

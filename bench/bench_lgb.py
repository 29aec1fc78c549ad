"""Last-tree refinement of LightGBM boosters.
The rows of bench/run.py whose id holds lgb.

    python bench/bench_lgb.py [--quick] [--threads N] [--json FILE]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import run  # noqa: E402

if __name__ == "__main__":
    sys.argv[1:1] = ["--only", "lgb"]
    sys.exit(run.main())

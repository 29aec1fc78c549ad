"""Decision-tree refinement (sklearn).
The rows of bench/run.py whose id holds tree.

    python bench/bench_tree.py [--quick] [--threads N] [--json FILE]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import run  # noqa: E402

if __name__ == "__main__":
    sys.argv[1:1] = ["--only", "tree"]
    sys.exit(run.main())

"""The C++ sources' include graph: every include runs to a lower layer or
within a unit's own directory, no family reaches into another, and no two
units include each other."""

import os
import re

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
# Lower numbers are lower layers: plain C++ first, then the ownership layer,
# the module frame and the row glue, then the model families.
LAYERS = {"kernels": 0, "rules": 0, "py": 1, "frame": 2, "rows": 2, "xgb": 3, "lgb": 3, "sklearn": 3, "exact": 3, "": 3}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources():
    for root, _, files in os.walk(SRC):
        for f in files:
            if f.endswith((".cpp", ".h")):
                path = os.path.join(root, f)
                yield os.path.relpath(path, SRC).replace(os.sep, "/")


def includes(rel):
    text = open(os.path.join(SRC, rel), encoding="utf-8").read()
    here = os.path.dirname(rel)
    for name in INCLUDE.findall(text):
        # Includes name a path from src/, or a file beside the includer.
        local = os.path.normpath(os.path.join(here, name)).replace(os.sep, "/")
        yield local if os.path.exists(os.path.join(SRC, local)) else name


def directory(rel):
    return rel.split("/")[0] if "/" in rel else ""


def unit(rel):
    return rel.rsplit(".", 1)[0]


def test_includes_run_downwards_and_never_in_a_circle():
    edges = {}
    upward, sideways = [], []
    for rel in sources():
        for inc in includes(rel):
            assert os.path.exists(os.path.join(SRC, inc)), (rel, inc)
            a, b = directory(rel), directory(inc)
            if a != b:
                if LAYERS[b] > LAYERS[a]:
                    upward.append((rel, inc))
                elif LAYERS[b] == LAYERS[a] and LAYERS[a] == 3:
                    sideways.append((rel, inc))
            if unit(rel) != unit(inc):
                edges.setdefault(unit(rel), set()).add(unit(inc))
    mutual = sorted({tuple(sorted((u, v))) for u, vs in edges.items() for v in vs if u in edges.get(v, ())})
    assert upward == []
    assert sideways == []
    assert mutual == []

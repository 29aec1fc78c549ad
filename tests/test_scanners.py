"""The JSON and binary model scanners against the parsers whose place they take.

Both scanners decide when the module reads or patches a model without parsing
it into Python objects, so whatever they accept must be exactly what the parser
would have seen: json.loads for the JSON text, and for the binary format a small
reference decoder below (checked against what XGBoost itself loads). They are
plain C++ without Python.h, so they are compiled here with a tiny C shim and
driven through ctypes. Skipped when no C++ compiler is available.

With the AddressSanitizer runtime loaded into the interpreter (LD_PRELOAD), or
with QV_SCAN_SANITIZE=1, the shim is built with -fsanitize=address,undefined and
every document is scanned from an exact-size heap copy, so a read past its end
is reported.
"""

import ctypes
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time
from dataclasses import dataclass, field

import numpy as np
import pytest

xgb = pytest.importorskip("xgboost")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KERNELS = os.path.join(ROOT, "src", "kernels")

SHIM = r"""
#include "json_scan.h"
#include "ubj_scan.h"
#include <cstring>
#include <memory>
#include <vector>
using namespace qv::kern;
extern "C" {
// Each document is scanned from a copy of exactly its size, so that a read
// past the end lands in the sanitizer's red zone rather than in Python's buffer.
long long scan_json(const char* d, size_t n, unsigned long long* out, size_t cap) {
    std::unique_ptr<char[]> buf(new char[n]);
    std::memcpy(buf.get(), d, n);
    std::vector<TreeConditions> t;
    if (!scan_split_conditions(buf.get(), n, t)) return -1;
    for (size_t k = 0; k < t.size() && k < cap; ++k) {
        out[3 * k] = t[k].array.begin;
        out[3 * k + 1] = t[k].array.end;
        out[3 * k + 2] = t[k].count;
    }
    return (long long)t.size();
}
long long scan_ubj(const unsigned char* d, size_t n, unsigned long long* out, size_t cap) {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[n]);
    std::memcpy(buf.get(), d, n);
    std::vector<UbjConditions> t;
    if (!scan_ubj_split_conditions(buf.get(), n, t)) return -1;
    for (size_t k = 0; k < t.size() && k < cap; ++k) {
        out[2 * k] = t[k].data;
        out[2 * k + 1] = t[k].count;
    }
    return (long long)t.size();
}
}
"""


def _asan_loaded():
    try:
        with open("/proc/self/maps") as f:
            return "libasan" in f.read()
    except OSError:
        return False


@pytest.fixture(scope="module")
def lib(tmp_path_factory):
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if not cxx:
        pytest.skip("no C++ compiler")
    sanitize = os.environ.get("QV_SCAN_SANITIZE") == "1" or _asan_loaded()
    if sanitize and not _asan_loaded():
        pytest.fail(
            "QV_SCAN_SANITIZE=1 needs the sanitizer runtimes preloaded: "
            'LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"'
        )
    d = tmp_path_factory.mktemp("scanners")
    shim = d / "shim.cpp"
    shim.write_text(SHIM)
    so = d / "scanners_shim.so"
    flags = (
        ["-O1", "-g", "-fno-omit-frame-pointer", "-fsanitize=address,undefined", "-fno-sanitize-recover=all"]
        if sanitize
        else ["-O3"]
    )
    subprocess.run(
        [
            cxx,
            "-std=c++20",
            *flags,
            "-shared",
            "-fPIC",
            "-I",
            KERNELS,
            os.path.join(KERNELS, "json_scan.cpp"),
            os.path.join(KERNELS, "ubj_scan.cpp"),
            str(shim),
            "-o",
            str(so),
        ],
        check=True,
    )
    lib = ctypes.CDLL(str(so))
    for name in ("scan_json", "scan_ubj"):
        f = getattr(lib, name)
        f.restype = ctypes.c_longlong
        f.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
    return lib


def _scan(f, width, doc):
    cap = 16
    while True:
        out = (ctypes.c_ulonglong * (width * cap))()
        n = f(doc, len(doc), out, cap)
        if n < 0:
            return None
        if n <= cap:
            return [tuple(out[width * k : width * k + width]) for k in range(n)]
        cap = n


def scan_json(lib, doc):
    """[(begin, end, count)] per tree, or None when the scan refuses."""
    return _scan(lib.scan_json, 3, doc)


def scan_ubj(lib, doc):
    """[(data offset, count)] per tree, or None when the scan refuses."""
    return _scan(lib.scan_ubj, 2, doc)


# ---- models XGBoost writes ----


@pytest.fixture(scope="module")
def model():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((80, 3))
    y = X[:, 0] - 0.5 * X[:, 1] + 0.1 * rng.standard_normal(80)
    b = xgb.train({"max_depth": 2, "nthread": 1, "seed": 0}, xgb.DMatrix(X, y), num_boost_round=3)
    # A string with multi-byte UTF-8 somewhere off the path.
    b.set_attr(note="caf\u00e9 \u20ac \U0001f600")
    js = bytes(b.save_raw("json"))
    ubj = bytes(b.save_raw("ubj"))
    assert b'"feature_names":[]' in js and js.count(b'"split_conditions":[') == 3
    return js, ubj


@pytest.fixture(scope="module")
def js(model):
    return model[0]


@pytest.fixture(scope="module")
def ubj(model):
    return model[1]


# ---- the JSON scanner against json.loads ----


def canon(x):
    """A text that tells apart every value json.loads can make (types, -0.0, NaN)."""
    return json.dumps(x)


def json_trees(parsed):
    """The tree objects on learner -> gradient_booster -> model -> trees, each with a
    split_conditions list, or None where the document has no such path."""
    node = parsed
    for key in ("learner", "gradient_booster", "model"):
        if not isinstance(node, dict) or key not in node:
            return None
        node = node[key]
    if not isinstance(node, dict) or not isinstance(node.get("trees"), list):
        return None
    trees = node["trees"]
    for tree in trees:
        if not isinstance(tree, dict) or not isinstance(tree.get("split_conditions"), list):
            return None
    return trees


def check_json(lib, doc):
    """Scans `doc` and holds the result against json.loads: a refusal where json.loads
    refuses or the path is not there, else (when the scan accepts) spans holding exactly
    the text of every split_conditions array json.loads sees. Returns the spans or None."""
    got = scan_json(lib, doc)
    try:
        parsed = json.loads(doc)
    except (ValueError, RecursionError):
        assert got is None
        return None
    trees = json_trees(parsed)
    if trees is None:
        assert got is None
        return None
    if got is None:
        return None
    assert len(got) == len(trees)
    prev = 0
    for (begin, end, count), tree in zip(got, trees):
        assert prev <= begin < end <= len(doc)
        assert doc[begin : begin + 1] == b"[" and doc[end - 1 : end] == b"]"
        sc = tree["split_conditions"]
        assert count == len(sc)
        span = json.loads(doc[begin:end])
        assert [type(v) for v in span] == [type(v) for v in sc]
        assert canon(span) == canon(sc)
        prev = end
    # The spans are those arrays where they stand: each one replaced by a marker, the
    # document parses to the same model with the markers in their trees.
    marked = bytearray()
    pos = 0
    for k, (begin, end, _) in enumerate(got):
        marked += doc[pos:begin] + b'"qv-span-%d"' % k
        pos = end
    marked += doc[pos:]
    for k, tree in enumerate(trees):
        tree["split_conditions"] = f"qv-span-{k}"
    assert canon(json.loads(bytes(marked))) == canon(parsed)
    return got


def sub(old, new, nth=0):
    """A document edit: the nth occurrence of `old` replaced by `new`."""

    def edit(doc):
        pos = -1
        for _ in range(nth + 1):
            pos = doc.index(old, pos + 1)
        return doc[:pos] + new + doc[pos + len(old) :]

    return edit


def off_path(text):
    """A value put off the path, as the model's feature_names."""
    return sub(b'"feature_names":[]', b'"feature_names":' + text)


def in_string(raw):
    """Raw bytes put inside a string off the path."""
    return off_path(b'["a' + raw + b'b"]')


_SC = re.compile(rb'"split_conditions":\[[^\]]*\]')


def conditions(text, nth=0):
    """Tree nth's split_conditions value replaced by `text`."""

    def edit(doc):
        m = list(_SC.finditer(doc))[nth]
        return doc[: m.start()] + b'"split_conditions":' + text + doc[m.end() :]

    return edit


def at_end(text):
    """`text` put before the closing brace of the root object."""
    return lambda doc: doc[:-1] + text + b"}"


ACCEPT, REFUSE, EITHER = "accept", "refuse", "either"


def either(why):
    """The expectation of a document the scan may accept or refuse: a refusal
    only costs speed (the module then reads the model through the parser), and
    check_json / check_ubj hold every acceptance against the parser all the
    same, so neither answer can be wrong. `why` says what leaves it open."""
    assert why
    return EITHER


JSON_CASES = [
    # As written, and whitespace json.loads allows.
    ("as written", lambda d: d, ACCEPT),
    ("indented", lambda d: json.dumps(json.loads(d), indent=2, ensure_ascii=False).encode(), ACCEPT),
    ("tabs and CRLF", lambda d: json.dumps(json.loads(d), indent="\t").replace("\n", "\r\n").encode(), ACCEPT),
    (
        "space around every separator",
        lambda d: json.dumps(json.loads(d), ensure_ascii=False, separators=(" \r\n\t, \t", "\n\t: \r")).encode(),
        ACCEPT,
    ),
    ("leading and trailing whitespace", lambda d: b" \n\t\r" + d + b"\r\n\t ", ACCEPT),
    ("form feed as whitespace", lambda d: d[:1] + b"\x0c" + d[1:], REFUSE),
    ("vertical tab as whitespace", lambda d: d[:1] + b"\x0b" + d[1:], REFUSE),
    ("no-break space as whitespace", lambda d: d[:1] + b"\xc2\xa0" + d[1:], REFUSE),
    ("ideographic space as whitespace", lambda d: d[:1] + "\u3000".encode() + d[1:], REFUSE),
    ("trailing garbage", lambda d: d + b"x", REFUSE),
    ("two documents", lambda d: d + d, REFUSE),
    ("trailing NUL", lambda d: d + b"\x00", REFUSE),
    ("empty", lambda d: b"", REFUSE),
    # Byte order marks: json.loads of bytes even accepts the UTF-8 one.
    ("UTF-8 BOM", lambda d: b"\xef\xbb\xbf" + d, REFUSE),
    ("UTF-16 text", lambda d: d.decode().encode("utf-16"), REFUSE),
    ("UTF-16-LE text", lambda d: d.decode().encode("utf-16-le"), REFUSE),
    ("UTF-32 text", lambda d: d.decode().encode("utf-32"), REFUSE),
    # Duplicate keys: json.loads keeps the last one.
    ("learner twice, last empty", at_end(b',"learner":{"gradient_booster":{"model":{"trees":[]}}}'), REFUSE),
    (
        "gradient_booster twice, first empty",
        sub(b'"gradient_booster":{', b'"gradient_booster":{"model":{"trees":[]}},"gradient_booster":{'),
        REFUSE,
    ),
    ("model twice", sub(b'"model":{', b'"model":{"trees":[]},"model":{'), REFUSE),
    ("trees twice, first empty", sub(b'"trees":[', b'"trees":[],"trees":['), REFUSE),
    ("trees twice, last empty", sub(b'"tree_info":', b'"trees":[],"tree_info":'), REFUSE),
    (
        "split_conditions twice, first other",
        sub(b'"split_conditions":', b'"split_conditions":[9.5],"split_conditions":'),
        REFUSE,
    ),
    (
        "split_conditions twice, last other",
        sub(b'"split_indices":', b'"split_conditions":[9.5],"split_indices":'),
        REFUSE,
    ),
    ("duplicate off-path key in a tree", sub(b'"split_indices":', b'"id":7,"split_indices":'), REFUSE),
    ("duplicate off-path key at the root", at_end(b',"version":[1],"version":[2]'), REFUSE),
    ("duplicate key deep off the path", off_path(b'[{"a":{"b":1,"b":2}}]'), REFUSE),
    ("keys differing only by length", off_path(b'[{"a":1,"aa":2,"":3}]'), ACCEPT),
    # Escaped keys, which json.loads unescapes.
    ("escaped learner", sub(b'"learner":', b'"le\\u0061rner":'), REFUSE),
    ("escaped trees", sub(b'"trees":', b'"tr\\u0065es":'), REFUSE),
    ("escaped split_conditions", sub(b'"split_conditions":', b'"split\\u005fconditions":'), REFUSE),
    ("escaped key shadowing trees", sub(b'"trees":[', b'"tr\\u0065es":[],"trees":['), REFUSE),
    ("escaped key overriding trees", sub(b'"tree_info":', b'"tr\\u0065es":[],"tree_info":'), REFUSE),
    ("escaped key off the path", off_path(b'[{"a\\/b":1}]'), REFUSE),
    ("escaped off-path key at the root", at_end(b',"v\\u0065rsion":[1]'), REFUSE),
    # Missing keys and other kinds of value on the path.
    ("no learner", sub(b'"learner":', b'"learnex":'), REFUSE),
    ("no gradient_booster", sub(b'"gradient_booster":', b'"gradient_boostex":'), REFUSE),
    ("no model", sub(b'"model":{', b'"modex":{'), REFUSE),
    ("no trees", sub(b'"trees":', b'"treex":'), REFUSE),
    ("tree without split_conditions", sub(b'"split_conditions":', b'"split_conditionx":', 1), REFUSE),
    ("root an array", lambda d: b"[" + d + b"]", REFUSE),
    ("root a number", lambda d: b"1", REFUSE),
    ("learner an array", lambda d: b'{"learner":[' + d + b"]}", REFUSE),
    ("learner null", lambda d: b'{"learner":null}', REFUSE),
    ("learner empty", lambda d: b'{"learner":{}}', REFUSE),
    ("trees an object", sub(b'"trees":[', b'"trees":{"0":['), REFUSE),
    ("trees null", lambda d: b'{"learner":{"gradient_booster":{"model":{"trees":null}}}}', REFUSE),
    ("trees a string", lambda d: b'{"learner":{"gradient_booster":{"model":{"trees":"[]"}}}}', REFUSE),
    ("tree an array", sub(b'"trees":[', b'"trees":[[],'), REFUSE),
    ("tree null", sub(b'"trees":[', b'"trees":[null,'), REFUSE),
    ("tree a number", sub(b'"trees":[', b'"trees":[0,'), REFUSE),
    ("tree empty", sub(b'"trees":[', b'"trees":[{},'), REFUSE),
    ("split_conditions null", conditions(b"null"), REFUSE),
    ("split_conditions a string", conditions(b'"[1.0]"'), REFUSE),
    ("split_conditions an object", conditions(b'{"0":1.0}'), REFUSE),
    ("split_conditions a number", conditions(b"1.0"), REFUSE),
    # What the path may hold.
    ("no trees at all", lambda d: b'{"learner":{"gradient_booster":{"model":{"trees":[]}}}}', ACCEPT),
    (
        "minimal model",
        lambda d: b'{"learner":{"gradient_booster":{"model":{"trees":[{"split_conditions":[1]}]}}}}',
        ACCEPT,
    ),
    ("empty split_conditions", conditions(b"[]"), ACCEPT),
    ("empty split_conditions with space", conditions(b"[ \n ]"), ACCEPT),
    (
        "split_conditions of every kind",
        conditions(
            b"[1, -0, 0.0, -0.0, 1e400, -1e400, 1E-400, NaN, Infinity, -Infinity, true, false, null, "
            b'"]", "\\"],[", [1, [2, []]], {"a": [3]}, {}]'
        ),
        ACCEPT,
    ),
    (
        "path keys reordered",
        lambda d: json.dumps(
            {"version": [1], "learner": {"gradient_booster": json.loads(d)["learner"]["gradient_booster"]}}
        ).encode(),
        ACCEPT,
    ),
    (
        "trees in a nested off-path trees",
        off_path(b'[{"learner":{"gradient_booster":{"model":{"trees":[1]}}}}]'),
        ACCEPT,
    ),
    # Numbers.
    ("1e400 off the path", off_path(b"[1e400, -1e400, 1e-400]"), ACCEPT),
    ("-0 and friends", off_path(b"[-0, -0.0, 0e0, 0E+0, 1e-5, 1.5E+5, 12.25e2]"), ACCEPT),
    ("huge exponent", off_path(b"[1e99999999999999999999, 1e-99999999999999999999]"), ACCEPT),
    ("NaN and infinities off the path", off_path(b"[NaN, Infinity, -Infinity]"), ACCEPT),
    ("01", off_path(b"[01]"), REFUSE),
    ("-01", off_path(b"[-01]"), REFUSE),
    ("00", off_path(b"[00]"), REFUSE),
    ("1.e5", off_path(b"[1.e5]"), REFUSE),
    ("1.", off_path(b"[1.]"), REFUSE),
    (".5", off_path(b"[.5]"), REFUSE),
    ("1e", off_path(b"[1e]"), REFUSE),
    ("1e+", off_path(b"[1e+]"), REFUSE),
    ("1.5e5.3", off_path(b"[1.5e5.3]"), REFUSE),
    ("+1", off_path(b"[+1]"), REFUSE),
    ("--1", off_path(b"[--1]"), REFUSE),
    ("lone minus", off_path(b"[-]"), REFUSE),
    ("0x10", off_path(b"[0x10]"), REFUSE),
    ("1_000", off_path(b"[1_000]"), REFUSE),
    ("-NaN", off_path(b"[-NaN]"), REFUSE),
    ("+Infinity", off_path(b"[+Infinity]"), REFUSE),
    ("nan", off_path(b"[nan]"), REFUSE),
    ("infinity", off_path(b"[infinity]"), REFUSE),
    ("-Inf", off_path(b"[-Inf]"), REFUSE),
    ("NaN in split_conditions", conditions(b"[NaN, -Infinity, 1.0]"), ACCEPT),
    ("01 in split_conditions", conditions(b"[01]"), REFUSE),
    # Literals and structure.
    ("true false null", off_path(b"[true, false, null]"), ACCEPT),
    ("True", off_path(b"[True]"), REFUSE),
    ("truncated literal", off_path(b"[tru]"), REFUSE),
    ("trailing comma in an array", off_path(b"[1,]"), REFUSE),
    ("trailing comma in an object", off_path(b'[{"a":1,}]'), REFUSE),
    ("trailing comma at the root", at_end(b","), REFUSE),
    ("missing comma", off_path(b"[1 2]"), REFUSE),
    ("missing colon", off_path(b'[{"a" 1}]'), REFUSE),
    ("double colon", off_path(b'[{"a"::1}]'), REFUSE),
    ("single quotes", off_path(b"['a']"), REFUSE),
    ("unquoted key", off_path(b"[{a:1}]"), REFUSE),
    ("number as key", off_path(b"[{1:1}]"), REFUSE),
    ("unclosed array", off_path(b"[[1]"), REFUSE),
    ("unbalanced brackets", off_path(b"[1}"), REFUSE),
    # Strings.
    ("escapes json.loads knows", in_string(b'\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20AC\\ud83d\\ude00'), ACCEPT),
    ("lone surrogate escapes", in_string(b"\\ud800 \\udfff \\udc00\\ud800"), ACCEPT),
    ("escape \\x", in_string(b"\\x41"), REFUSE),
    ("escape \\U", in_string(b"\\U0041"), REFUSE),
    ("escape \\0", in_string(b"\\0"), REFUSE),
    ("escape \\'", in_string(b"\\'"), REFUSE),
    ("short \\u", in_string(b"\\u12"), REFUSE),
    ("bad hex in \\u", in_string(b"\\u12G4"), REFUSE),
    ("backslash at the end of a string", off_path(b'["a\\"]'), REFUSE),
    ("unterminated string", off_path(b'["a]'), REFUSE),
    ("DEL in a string", in_string(b"\x7f"), ACCEPT),
    *[
        (f"control character {c:#04x} in a string", in_string(bytes([c])), REFUSE)
        for c in (0x00, 0x01, 0x09, 0x0A, 0x0D, 0x1F)
    ],
    ("control character in a key", off_path(b'[{"a\x01":1}]'), REFUSE),
    # UTF-8.
    ("valid multi-byte UTF-8", in_string("\u00e9\u07ff\u0800\u20ac\uffff\ue000\U00010000\U0010ffff".encode()), ACCEPT),
    ("multi-byte UTF-8 in a key", off_path('[{"\u00e9\u20ac\U0001f600":1}]'.encode()), ACCEPT),
    *[
        (f"bad UTF-8 {raw.hex()}", in_string(raw), REFUSE)
        for raw in (
            b"\xc0\xaf",
            b"\xc1\xbf",
            b"\xe0\x80\xaf",
            b"\xe0\x9f\xbf",
            b"\xf0\x80\x80\xaf",
            b"\xf0\x8f\xbf\xbf",
            b"\xed\xa0\x80",
            b"\xed\xbf\xbf",
            b"\xed\xa0\xbd\xed\xb8\x80",
            b"\x80",
            b"\xbf",
            b"\x80\x80",
            b"\xf4\x90\x80\x80",
            b"\xf5\x80\x80\x80",
            b"\xf7\xbf\xbf\xbf",
            b"\xf8\x88\x80\x80\x80",
            b"\xfe",
            b"\xff",
            b"\xc2",
            b"\xe2\x82",
            b"\xf0\x9f\x98",
            b"\xc2A",
            b"\xe2\x82A",
            b"\xe2A\xac",
        )
    ],
    ("bad UTF-8 in a key", off_path(b'[{"\xc0\xaf":1}]'), REFUSE),
    ("bad UTF-8 outside strings", off_path(b"[1\x80]"), REFUSE),
    ("truncated UTF-8 at the end", lambda d: d + b"\xe2\x82", REFUSE),
    # Integers around int()'s default digit limit, and floats past it.
    *[
        (
            f"{n}-digit integer",
            off_path(b"[" + b"7" * n + b"]"),
            ACCEPT if n <= 640 else either("json.loads takes it unless int()'s digit limit is set lower"),
        )
        for n in (20, 640, 641, 4299, 4300)
    ],
    *[(f"{n}-digit integer", off_path(b"[" + b"7" * n + b"]"), REFUSE) for n in (4301, 4302, 10000)],
    ("negative 4301-digit integer", off_path(b"[-" + b"7" * 4301 + b"]"), REFUSE),
    ("4301-digit integer in split_conditions", conditions(b"[" + b"7" * 4301 + b"]"), REFUSE),
    ("5000-digit float", off_path(b"[" + b"7" * 5000 + b".5]"), ACCEPT),
    ("5000-digit float with exponent", off_path(b"[" + b"7" * 5000 + b"e-5]"), ACCEPT),
    ("5000-digit fraction", off_path(b"[0." + b"7" * 5000 + b"]"), ACCEPT),
]


@pytest.mark.parametrize("edit,expect", [pytest.param(e, x, id=i) for i, e, x in JSON_CASES])
def test_json_crafted_documents(lib, js, edit, expect):
    doc = edit(js)
    got = check_json(lib, doc)
    if expect == ACCEPT:
        assert got is not None
    elif expect == REFUSE:
        assert got is None
    else:
        assert expect == EITHER


@pytest.mark.parametrize("kind", ["arrays", "objects"])
@pytest.mark.parametrize("depth", [1, 10, 100, 390, 394, 395, 396, 400, 500, 990, 1000, 1100, 5000, 200000])
def test_json_nesting_depth(lib, js, kind, depth):
    # Off the path, within a tree; json.loads' recursion limit refuses the deepest.
    nested = (b"[" * depth + b"]" * depth) if kind == "arrays" else (b'{"a":' * depth + b"1" + b"}" * depth)
    doc = sub(b'"split_indices":', b'"deep":' + nested + b',"split_indices":')(js)
    got = check_json(lib, doc)
    if depth <= 100:
        assert got is not None
    if depth >= 1000:
        assert got is None


def test_json_nesting_depth_on_the_path(lib, js):
    # split_conditions itself holding nested arrays.
    for depth in (1, 50, 300, 1000, 5000):
        got = check_json(lib, conditions(b"[" * depth + b"]" * depth)(js))
        assert (got is not None) == (depth <= 300), depth


@pytest.mark.parametrize("limit", [640, 1000, 4300, 0])
def test_json_integers_under_any_digit_limit(lib, js, limit):
    # The digits json.loads takes follow sys.set_int_max_str_digits (640 at the
    # least, 0 for none): the scan must refuse whatever json.loads would at that setting.
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(limit)
    try:
        for n in (639, 640, 641, 999, 1000, 1001, 4300, 4301, 6000):
            for text in (b"7" * n, b"-" + b"7" * n):
                check_json(lib, off_path(b"[" + text + b"]")(js))
                check_json(lib, conditions(b"[" + text + b"]")(js))
    finally:
        sys.set_int_max_str_digits(old)


@pytest.mark.parametrize("dup", [None, (0, 1), (0, 99999), (50000, 50001), (99998, 99999)])
def test_json_object_of_many_keys(lib, js, dup):
    # A model may carry a great many attributes: the duplicate test must find a key
    # twice wherever it stands, in time that does not grow with the square of the keys.
    keys = [f"k{i:05d}" for i in range(100000)]
    if dup:
        keys[dup[1]] = keys[dup[0]]
    obj = "{" + ",".join(f'"{k}":"v"' for k in reversed(keys)) + "}"
    doc = sub(b'"feature_names":[]', b'"feature_names":[' + obj.encode() + b"]")(js)
    start = time.perf_counter()
    scan_json(lib, doc)
    assert time.perf_counter() - start < 2.0
    assert (check_json(lib, doc) is None) == bool(dup)


def test_json_every_truncation_is_refused(lib, js):
    for n in range(len(js)):
        assert check_json(lib, js[:n]) is None, n


def test_json_spans_are_the_written_arrays(lib, js):
    got = check_json(lib, js)
    trees = json.loads(js)["learner"]["gradient_booster"]["model"]["trees"]
    assert [js[b:e] for b, e, _ in got] == [m.group()[len(b'"split_conditions":') :] for m in _SC.finditer(js)]
    assert [c for _, _, c in got] == [len(t["split_conditions"]) for t in trees]


# ---- the binary scanner against a reference decoder ----


class UbjError(ValueError):
    pass


INT_MARKERS = {"i": (1, True), "U": (1, False), "I": (2, True), "l": (4, True), "L": (8, True)}
SCALAR_WIDTH = {"i": 1, "U": 1, "C": 1, "I": 2, "l": 4, "d": 4, "L": 8, "D": 8}


@dataclass
class Scalar:
    raw: bytes  # marker and payload, as written


@dataclass
class Typed:
    type: str
    count: int
    count_raw: bytes  # the length marker and its value
    payload: bytes
    offset: int = 0


@dataclass
class Arr:
    items: list
    count_raw: bytes = None  # '#' form when set, else closed by ']'


@dataclass
class Obj:
    items: list = field(default_factory=list)  # [(length raw, key, value)] in order, duplicates kept

    def values(self, key):
        return [v for _, k, v in self.items if k == key]


def _int(doc, pos):
    if pos >= len(doc) or chr(doc[pos]) not in INT_MARKERS:
        raise UbjError("integer marker", pos)
    width, signed = INT_MARKERS[chr(doc[pos])]
    if len(doc) - pos - 1 < width:
        raise UbjError("truncated integer", pos)
    end = pos + 1 + width
    return end, int.from_bytes(doc[pos + 1 : end], "big", signed=signed), doc[pos:end]


def _length(doc, pos):
    end, v, raw = _int(doc, pos)
    if v < 0:
        raise UbjError("negative length", pos)
    return end, v, raw


def _value(doc, pos):
    """One value at pos, as (end, node); the whole grammar in one frame per level."""
    if pos >= len(doc):
        raise UbjError("truncated", pos)
    m = chr(doc[pos])
    pos += 1
    if m in "ZTF":
        return pos, Scalar(doc[pos - 1 : pos])
    if m in "SH":
        end, n, _ = _length(doc, pos)
        if len(doc) - end < n:
            raise UbjError("truncated string", pos)
        return end + n, Scalar(doc[pos - 1 : end + n])
    if m in SCALAR_WIDTH:
        end = pos + SCALAR_WIDTH[m]
        if end > len(doc):
            raise UbjError("truncated scalar", pos)
        return end, Scalar(doc[pos - 1 : end])
    if m == "[":
        if doc[pos : pos + 1] == b"$":
            if len(doc) - pos < 3 or doc[pos + 2 : pos + 3] != b"#":
                raise UbjError("typed array header", pos)
            t = chr(doc[pos + 1])
            if t not in SCALAR_WIDTH:
                raise UbjError("typed array type", pos)
            end, n, raw = _length(doc, pos + 3)
            if (len(doc) - end) // SCALAR_WIDTH[t] < n:
                raise UbjError("truncated typed array", pos)
            stop = end + n * SCALAR_WIDTH[t]
            return stop, Typed(t, n, raw, doc[end:stop], end)
        if doc[pos : pos + 1] == b"#":
            pos, n, raw = _length(doc, pos + 1)
            items = []
            for _ in range(n):
                pos, v = _value(doc, pos)
                items.append(v)
            return pos, Arr(items, raw)
        items = []
        while True:
            if pos >= len(doc):
                raise UbjError("unclosed array", pos)
            if doc[pos] == ord("]"):
                return pos + 1, Arr(items)
            pos, v = _value(doc, pos)
            items.append(v)
    if m == "{":
        obj = Obj()
        while True:
            if pos >= len(doc):
                raise UbjError("unclosed object", pos)
            if doc[pos] == ord("}"):
                return pos + 1, obj
            end, n, raw = _length(doc, pos)
            if len(doc) - end < n:
                raise UbjError("truncated key", pos)
            key = doc[end : end + n]
            pos, v = _value(doc, end + n)
            obj.items.append((raw, key, v))
    raise UbjError("unknown marker", pos - 1)


def ubj_decode(doc):
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(max(old, 3000))
    try:
        end, node = _value(doc, 0)
    finally:
        sys.setrecursionlimit(old)
    if end != len(doc):
        raise UbjError("trailing bytes", end)
    return node


def ubj_encode(node):
    if isinstance(node, Scalar):
        return node.raw
    if isinstance(node, Typed):
        return b"[$" + node.type.encode() + b"#" + node.count_raw + node.payload
    if isinstance(node, Arr):
        body = b"".join(ubj_encode(v) for v in node.items)
        return b"[#" + node.count_raw + body if node.count_raw is not None else b"[" + body + b"]"
    return b"{" + b"".join(raw + k + ubj_encode(v) for raw, k, v in node.items) + b"}"


def L(n):
    """A length as XGBoost writes it."""
    return b"L" + n.to_bytes(8, "big", signed=True)


def ubj_trees(root):
    """The split_conditions typed arrays on learner -> gradient_booster -> model -> trees,
    or None where the path is not there or is ambiguous (a key on it twice)."""
    node = root
    for key in (b"learner", b"gradient_booster", b"model", b"trees"):
        if not isinstance(node, Obj):
            return None
        found = node.values(key)
        if len(found) != 1:
            return None
        node = found[0]
    if not isinstance(node, Arr):
        return None
    out = []
    for tree in node.items:
        if not isinstance(tree, Obj):
            return None
        found = tree.values(b"split_conditions")
        if len(found) != 1 or not isinstance(found[0], Typed) or found[0].type != "d":
            return None
        out.append(found[0])
    return out


def check_ubj(lib, doc):
    """Scans `doc` and holds the result against the reference decoder: a refusal where
    the decoder refuses or the path is not there, else (when the scan accepts) each
    tree's float32 array where the decoder finds it. Returns the result or None."""
    got = scan_ubj(lib, doc)
    try:
        root = ubj_decode(doc)
    except UbjError:
        assert got is None
        return None
    arrays = ubj_trees(root)
    if arrays is None:
        assert got is None
        return None
    if got is not None:
        assert got == [(a.offset, a.count) for a in arrays]
    return got


def tree_objs(root):
    return root.values(b"learner")[0].values(b"gradient_booster")[0].values(b"model")[0].values(b"trees")[0]


def path_obj(root, depth):
    """The object `depth` keys down the path: root, learner, booster, model."""
    node = root
    for key in (b"learner", b"gradient_booster", b"model")[:depth]:
        node = node.values(key)[0]
    return node


def node_edit(change):
    """A document edit made on the decoded tree: change(root) edits it in place."""

    def edit(doc):
        root = ubj_decode(doc)
        change(root)
        return ubj_encode(root)

    return edit


def add_key(depth, key, value, first=False):
    def change(root):
        obj = path_obj(root, depth)
        item = (L(len(key)), key, value)
        if first:
            obj.items.insert(0, item)
        else:
            obj.items.append(item)

    return node_edit(change)


def in_tree(change, k=0):
    return node_edit(lambda root: change(tree_objs(root).items[k]))


def drop_key(key, k=0):
    def change(tree):
        tree.items = [(r, name, v) for r, name, v in tree.items if name != key]

    return in_tree(change, k)


def replace_value(depth, key, value):
    def change(root):
        obj = path_obj(root, depth)
        obj.items = [(r, k, value if k == key else v) for r, k, v in obj.items]

    return node_edit(change)


def set_conditions(value, k=0):
    def change(tree):
        tree.items = [(r, key, value if key == b"split_conditions" else v) for r, key, v in tree.items]

    return in_tree(change, k)


def rename(depth, old, new):
    def change(root):
        obj = path_obj(root, depth)
        obj.items = [(L(len(new)), new, v) if k == old else (r, k, v) for r, k, v in obj.items]

    return node_edit(change)


def relength(depth, key, raw):
    """The length of `key` written with another integer marker."""

    def change(root):
        obj = path_obj(root, depth)
        obj.items = [(raw, k, v) if k == key else (r, k, v) for r, k, v in obj.items]

    return node_edit(change)


def trees_as(make):
    """The trees array rebuilt from its items."""

    def change(root):
        model = path_obj(root, 3)
        model.items = [(r, k, make(v.items) if k == b"trees" else v) for r, k, v in model.items]

    return node_edit(change)


def off_path_ubj(raw):
    """A raw value put off the path, under a new key of the model object."""
    return add_key(3, b"qv_extra", Scalar(raw))


def f32s(*values):
    return Typed("d", len(values), L(len(values)), struct.pack(f">{len(values)}f", *values))


def first_conditions_header(doc):
    """Offset of the first split_conditions typed array's count value (after '#')."""
    pos = doc.index(b"split_conditions[$d#")
    return pos + len(b"split_conditions[$d#")


def set_first_count(raw):
    def edit(doc):
        pos = first_conditions_header(doc)
        return doc[:pos] + raw + doc[pos + 9 :]

    return edit


def shift_first_count(delta):
    def edit(doc):
        pos = first_conditions_header(doc)
        return set_first_count(L(int.from_bytes(doc[pos + 1 : pos + 9], "big") + delta))(doc)

    return edit


def set_length_before(marker_text, raw):
    """Replaces the 9-byte length written before the first `marker_text`."""

    def edit(doc):
        pos = doc.index(marker_text)
        return doc[: pos - 9] + raw + doc[pos:]

    return edit


UBJ_CASES = [
    ("as written", lambda d: d, ACCEPT),
    ("re-encoded", node_edit(lambda root: None), ACCEPT),
    ("trailing byte", lambda d: d + b"\x00", REFUSE),
    ("trailing end marker", lambda d: d + b"}", REFUSE),
    ("trailing value", lambda d: d + b"Z", REFUSE),
    ("two documents", lambda d: d + d, REFUSE),
    ("empty", lambda d: b"", REFUSE),
    ("root an array", lambda d: b"[" + d + b"]", REFUSE),
    ("root a scalar", lambda d: b"Z", REFUSE),
    # Markers.
    ("no-op marker", off_path_ubj(b"N"), REFUSE),
    ("unknown marker", off_path_ubj(b"X"), REFUSE),
    ("NUL marker", off_path_ubj(b"\x00"), REFUSE),
    (
        "every scalar marker",
        off_path_ubj(
            b"[ZTFi\x80U\xffI\x80\x00l\x80\x00\x00\x00L"
            + b"\xff" * 8
            + b"d"
            + b"\x7f\xc0\x00\x00D"
            + b"\x00" * 8
            + b"Cx]"
        ),
        ACCEPT,
    ),
    ("strings and high-precision numbers", off_path_ubj(b"[SU\x03abcHi\x021.SL" + b"\x00" * 8 + b"]"), ACCEPT),
    ("string lengths of every width", off_path_ubj(b"[Si\x01aSI\x00\x01aSl\x00\x00\x00\x01aSU\x00]"), ACCEPT),
    ("bytes off UTF-8 in a string", off_path_ubj(b"[SU\x02\xc0\xff]"), ACCEPT),
    ("string with negative length", off_path_ubj(b"Si\xff"), REFUSE),
    ("string with huge length", off_path_ubj(b"SL\x7f" + b"\xff" * 7), REFUSE),
    ("string with length 2^64-1", off_path_ubj(b"SL" + b"\xff" * 8), REFUSE),
    ("string length with a bad marker", off_path_ubj(b"Sd\x00\x00\x00\x01a"), REFUSE),
    ("string length as a string", off_path_ubj(b"SS"), REFUSE),
    ("key with negative length", set_length_before(b"learner{", b"L" + b"\xff" * 8), REFUSE),
    ("key with huge length", set_length_before(b"learner{", b"L\x7f" + b"\xff" * 7), REFUSE),
    ("key length misaligned", set_length_before(b"learner{", b"U\x07" + b"\x00" * 7), REFUSE),
    ("key length as U, rewritten", relength(0, b"learner", b"U\x07"), ACCEPT),
    ("key length as i on the path", relength(1, b"gradient_booster", b"i\x10"), ACCEPT),
    # Optimised containers.
    (
        "typed arrays of every scalar type",
        off_path_ubj(
            b"[" + b"".join(b"[$" + t.encode() + b"#U\x02" + b"\x01" * (2 * w) for t, w in SCALAR_WIDTH.items()) + b"]"
        ),
        ACCEPT,
    ),
    ("empty typed array", off_path_ubj(b"[$d#L" + b"\x00" * 8), ACCEPT),
    ("typed array of strings", off_path_ubj(b"[$S#U\x01U\x01a"), REFUSE),
    ("typed array of nulls", off_path_ubj(b"[$Z#U\x02"), REFUSE),
    ("typed array of arrays", off_path_ubj(b"[$[#U\x01]"), REFUSE),
    ("typed array without count", off_path_ubj(b"[$d\x00\x00\x00\x00]"), REFUSE),
    ("typed array with negative count", off_path_ubj(b"[$d#i\xff"), REFUSE),
    ("typed array count past the end", off_path_ubj(b"[$d#U\x02\x00\x00\x00\x00"), REFUSE),
    ("counted array", off_path_ubj(b"[#U\x03ZTF"), ACCEPT),
    ("counted array short of items", off_path_ubj(b"[#U\x04ZTF"), REFUSE),
    ("counted array with huge count", off_path_ubj(b"[#L\x7f" + b"\xff" * 7 + b"Z"), REFUSE),
    ("counted array with negative count", off_path_ubj(b"[#L" + b"\xff" * 8), REFUSE),
    ("optimised object", off_path_ubj(b"{$U#U\x01U\x01a\x01"), REFUSE),
    ("counted object", off_path_ubj(b"{#U\x01U\x01aZ"), REFUSE),
    ("unclosed off-path array", lambda d: d[:-1] + b"[", REFUSE),
    # split_conditions itself.
    ("split_conditions float64", set_conditions(Typed("D", 1, L(1), b"\x00" * 8)), REFUSE),
    ("split_conditions int32", set_conditions(Typed("l", 1, L(1), b"\x00" * 4)), REFUSE),
    ("split_conditions int8", set_conditions(Typed("i", 4, L(4), b"\x00" * 4)), REFUSE),
    ("split_conditions an array of floats", set_conditions(Arr([Scalar(b"d\x00\x00\x00\x00")])), REFUSE),
    ("split_conditions a counted array of floats", set_conditions(Arr([Scalar(b"d\x00\x00\x00\x00")], L(1))), REFUSE),
    ("split_conditions null", set_conditions(Scalar(b"Z")), REFUSE),
    ("split_conditions an object", set_conditions(Obj()), REFUSE),
    ("split_conditions empty", set_conditions(f32s()), ACCEPT),
    ("split_conditions counted with U", set_conditions(Typed("d", 2, b"U\x02", b"\x00" * 8)), ACCEPT),
    ("split_conditions count 2^62", set_first_count(b"L\x40" + b"\x00" * 7), REFUSE),
    ("split_conditions count 2^62 + 1", set_first_count(b"L\x40" + b"\x00" * 6 + b"\x01"), REFUSE),
    ("split_conditions count 2^63 - 1", set_first_count(b"L\x7f" + b"\xff" * 7), REFUSE),
    ("split_conditions count -1", set_first_count(b"L" + b"\xff" * 8), REFUSE),
    ("split_conditions count -2^63", set_first_count(b"L\x80" + b"\x00" * 7), REFUSE),
    ("split_conditions count as a float", set_first_count(b"d\x40\x00\x00\x00\x00\x00\x00\x00"), REFUSE),
    ("split_conditions count one more", shift_first_count(1), REFUSE),
    ("split_conditions count one less", shift_first_count(-1), REFUSE),
    # Duplicate keys.
    ("learner twice", add_key(0, b"learner", Obj()), REFUSE),
    ("learner twice, first other", add_key(0, b"learner", Scalar(b"Z"), first=True), REFUSE),
    ("gradient_booster twice", add_key(1, b"gradient_booster", Obj(), first=True), REFUSE),
    ("model twice", add_key(2, b"model", Obj()), REFUSE),
    ("trees twice", add_key(3, b"trees", Arr([], L(0))), REFUSE),
    ("split_conditions twice", in_tree(lambda t: t.items.append((L(16), b"split_conditions", f32s(1.0)))), REFUSE),
    (
        "split_conditions twice in the last tree",
        in_tree(lambda t: t.items.insert(0, (L(16), b"split_conditions", f32s(1.0))), k=-1),
        REFUSE,
    ),
    # Another key twice in an object on the path.
    ("another key twice in the model", add_key(3, b"tree_info", Scalar(b"Z")), either("the path is not in doubt")),
    ("another key twice at the root", add_key(0, b"version", Scalar(b"Z")), either("the path is not in doubt")),
    ("duplicate key deep off the path", off_path_ubj(b"{U\x01aZU\x01aT}"), ACCEPT),
    # Missing keys and other kinds on the path.
    ("no learner", rename(0, b"learner", b"learnex"), REFUSE),
    ("no gradient_booster", rename(1, b"gradient_booster", b"gradient_boostex"), REFUSE),
    ("no model", rename(2, b"model", b"modex"), REFUSE),
    ("no trees", rename(3, b"trees", b"treex"), REFUSE),
    ("key a prefix of learner", rename(0, b"learner", b"learne"), REFUSE),
    ("tree without split_conditions", drop_key(b"split_conditions", k=1), REFUSE),
    ("trees an object", trees_as(lambda items: Obj([(L(1), b"0", items[0])])), REFUSE),
    ("trees a typed array", trees_as(lambda items: Typed("U", 1, L(1), b"\x00")), REFUSE),
    ("trees closed by an end marker", trees_as(lambda items: Arr(items)), ACCEPT),
    ("trees counted with U", trees_as(lambda items: Arr(items, b"U" + bytes([len(items)]))), ACCEPT),
    ("no trees at all", trees_as(lambda items: Arr([], L(0))), ACCEPT),
    ("trees count one more", trees_as(lambda items: Arr(items, L(len(items) + 1))), REFUSE),
    ("trees count one less", trees_as(lambda items: Arr(items, L(len(items) - 1))), REFUSE),
    ("trees count 2^63 - 1", trees_as(lambda items: Arr(items, b"L\x7f" + b"\xff" * 7)), REFUSE),
    ("tree null", trees_as(lambda items: Arr([Scalar(b"Z")] + items)), REFUSE),
    ("tree an array", trees_as(lambda items: Arr([Arr([])] + items)), REFUSE),
    ("tree a typed array", trees_as(lambda items: Arr([f32s(1.0)] + items)), REFUSE),
    ("tree empty", trees_as(lambda items: Arr([Obj()] + items)), REFUSE),
    ("learner an array", replace_value(0, b"learner", Arr([])), REFUSE),
    ("learner null", lambda d: b"{" + L(7) + b"learnerZ}", REFUSE),
    ("learner empty", lambda d: b"{" + L(7) + b"learner{}}", REFUSE),
    (
        "minimal model",
        lambda d: (
            b"{"
            + L(7)
            + b"learner{"
            + L(16)
            + b"gradient_booster{"
            + L(5)
            + b"model{"
            + L(5)
            + b"trees[{"
            + L(16)
            + b"split_conditions[$d#"
            + L(1)
            + b"\x3f\x80\x00\x00}]}}}}"
        ),
        ACCEPT,
    ),
]


@pytest.mark.parametrize("edit,expect", [pytest.param(e, x, id=i) for i, e, x in UBJ_CASES])
def test_ubj_crafted_documents(lib, ubj, edit, expect):
    doc = edit(ubj)
    got = check_ubj(lib, doc)
    if expect == ACCEPT:
        assert got is not None
    elif expect == REFUSE:
        assert got is None
    else:
        assert expect == EITHER


def test_ubj_reference_decoder_reads_what_xgboost_writes(ubj):
    # The decoder's view of XGBoost's own output: every byte accounted for, and
    # each tree's split_conditions the float32 values XGBoost reports.
    root = ubj_decode(ubj)
    assert ubj_encode(root) == ubj
    arrays = ubj_trees(root)
    booster = xgb.Booster(model_file=bytearray(ubj))
    trees = json.loads(bytes(booster.save_raw("json")))["learner"]["gradient_booster"]["model"]["trees"]
    assert len(arrays) == len(trees) == 3
    for a, t in zip(arrays, trees):
        assert np.array_equal(np.frombuffer(a.payload, ">f4"), np.float32(t["split_conditions"]))


@pytest.mark.parametrize("kind", ["arrays", "objects"])
@pytest.mark.parametrize("depth", [1, 100, 396, 397, 398, 400, 1000, 200000])
def test_ubj_nesting_depth(lib, ubj, kind, depth):
    # Off the path in the model object. The scan's own limit on nesting keeps its
    # stack bounded; the reference decoder has none.
    nested = b"[" * depth + b"]" * depth if kind == "arrays" else b"{U\x01a" * depth + b"Z" + b"}" * depth
    if depth > 2000:
        # Too deep for the reference decoder, and for the scan too.
        doc = off_path_ubj(b"Z")(ubj)
        doc = doc.replace(b"qv_extraZ", b"qv_extra" + nested)
        assert scan_ubj(lib, doc) is None
        return
    got = check_ubj(lib, off_path_ubj(nested)(ubj))
    if depth <= 100:
        assert got is not None
    if depth >= 1000:
        assert got is None


def test_ubj_every_truncation_is_refused(lib, ubj):
    for n in range(len(ubj)):
        assert scan_ubj(lib, ubj[:n]) is None, n


XGB_VARIANTS = [
    ("as written", lambda d: d),
    ("trees closed by an end marker", trees_as(lambda items: Arr(items))),
    (
        "duplicate key off the path",
        add_key(3, b"qv_extra", Obj([(L(1), b"a", Scalar(b"Z")), (L(1), b"a", Scalar(b"T"))])),
    ),
    ("off-path typed array", add_key(3, b"qv_extra", Typed("d", 2, L(2), b"\x00" * 8))),
]


@pytest.mark.parametrize("edit", [pytest.param(e, id=i) for i, e in XGB_VARIANTS])
def test_ubj_patch_at_found_offsets_is_what_xgboost_loads(lib, ubj, edit):
    # The module patches the float32 values at the offsets found in place and has
    # XGBoost load the result: XGBoost must then see exactly those values.
    doc = bytearray(edit(ubj))
    got = check_ubj(lib, bytes(doc))
    assert got is not None
    want = []
    for k, (offset, count) in enumerate(got):
        values = np.float32(np.arange(count) * 0.25 + k + 0.125)
        doc[offset : offset + 4 * count] = values.astype(">f4").tobytes()
        want.append(values)
    booster = xgb.Booster(model_file=doc)
    trees = json.loads(bytes(booster.save_raw("json")))["learner"]["gradient_booster"]["model"]["trees"]
    assert len(trees) == len(want)
    for t, values in zip(trees, want):
        assert np.array_equal(np.float32(t["split_conditions"]), values)


# ---- random mutations of both documents ----

JSON_BYTES = b'{}[],:"\\ \t\n0123456789-+.eEaNIfinty\x00\x01\x7f\x80\xbf\xc0\xc2\xe2\xed\xf0\xf4\xf5\xff'
LENGTHS = [0, 1, 2, 3, 4, 7, 8, 255, 2**31 - 1, 2**31, 2**32, 2**61 + 1, 2**62, 2**63 - 1, 2**63, 2**64 - 1, 2**64 - 4]


def mutate(rng, doc, alphabet, ubj):
    doc = bytearray(doc)
    for _ in range(rng.choice((1, 1, 1, 2, 3))):
        if not doc:
            doc += bytes([rng.choice(alphabet)])
        op = rng.randrange(7 if ubj else 6)
        pos = rng.randrange(len(doc))
        if op == 0:  # a byte changed
            doc[pos] = rng.choice(alphabet) if rng.random() < 0.7 else rng.randrange(256)
        elif op == 1:  # bytes inserted
            doc[pos:pos] = bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 4)))
        elif op == 2:  # bytes deleted
            del doc[pos : pos + rng.randint(1, 8)]
        elif op == 3:  # truncated
            del doc[pos:]
        elif op == 4:  # a piece of the document copied elsewhere
            a = rng.randrange(len(doc))
            piece = doc[a : a + rng.randint(1, 64)]
            doc[pos:pos] = piece
        elif op == 5:  # a piece moved over another
            a = rng.randrange(len(doc))
            piece = doc[a : a + rng.randint(1, 32)]
            doc[pos : pos + len(piece)] = piece
        else:  # a length overwritten with a value at some edge
            starts = [m.start() for m in re.finditer(rb"L", doc) if m.start() + 9 <= len(doc)]
            if starts:
                p = rng.choice(starts)
                v = (
                    rng.choice(LENGTHS)
                    if rng.random() < 0.7
                    else int.from_bytes(doc[p + 1 : p + 9], "big") + rng.choice((-1, 1))
                )
                doc[p + 1 : p + 9] = (v % 2**64).to_bytes(8, "big")
    return bytes(doc)


@pytest.fixture(scope="module")
def documents(model):
    """Both documents as written and as other writers might lay the JSON out."""
    js, ubj = model
    pretty = json.dumps(json.loads(js), indent=1).encode()
    return [js, pretty], [ubj]


@pytest.mark.parametrize("fmt", ["json", "ubj"])
def test_mutations(lib, documents, figures, fmt):
    rng = random.Random(20251224 if fmt == "json" else 4096)
    bases = documents[0] if fmt == "json" else documents[1]
    check = check_json if fmt == "json" else check_ubj
    alphabet = JSON_BYTES if fmt == "json" else b"{}[]$#ZTFSHNiUIlLdDC\x00\x01\x07\x10\x7f\x80\xff"
    cases = 3000
    accepted = 0
    for case in range(cases):
        doc = mutate(rng, rng.choice(bases), alphabet, fmt == "ubj")
        try:
            accepted += check(lib, doc) is not None
        except AssertionError as e:
            raise AssertionError(f"case {case}: {doc!r}") from e
    # Some mutations keep a document valid; the properties were held on those too.
    assert accepted > 0
    figures["fuzz cases run"] = figures.get("fuzz cases run", 0) + cases

#include "rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "frame/originals.h"
#include "rules/callbacks.h"

namespace qv::rows {

namespace {

/// How numpy sums an array already of the sum's type: not yet asked, in
/// pieces of its buffer, as one piece, or neither of these.
enum class SameMode { unknown, buffer, whole, other };
SameMode g_same = SameMode::unknown;
/// Whether a cast input is summed in pieces of the buffer (asked together with g_same).
bool g_cast_buffer = false;

/// n values of random mantissas and signs, of magnitudes 2**-e to 2**e, from
/// seed `seed`: normal and far from overflow (also as float32), so that
/// summing them raises nothing numpy would report.
template <class T>
std::vector<T> probe_values(std::size_t n, int e, std::uint64_t seed) {
    std::vector<T> v(n);
    std::uint64_t s = seed * 0x9e3779b97f4a7c15u;
    for (T& x : v) {
        s += 0x9e3779b97f4a7c15u;
        std::uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        z ^= z >> 31;
        const double mant = 1.0 + double(z >> 12) * 0x1p-52;
        const int k = int(z % unsigned(2 * e + 1)) - e;
        x = static_cast<T>(((z >> 6) & 1 ? -mant : mant) * std::ldexp(1.0, k));
    }
    return v;
}

/// numpy.add.reduce(numpy.frombuffer(data, dtype), **{"dtype": sum_dtype}) as a double.
template <class T>
double numpy_reduce(const std::vector<T>& data, const char* dtype, const char* sum_dtype) {
    PyObject* np = numpy_module();
    Ref buf = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), Py_ssize_t(data.size() * sizeof(T))));
    Ref dt = py_str(dtype);
    Ref arr = call(Ref::borrow(np).attr("frombuffer"_s), {buf.get()}, {Kw("dtype"_s, dt)});
    Ref reduce = Ref::borrow(np).attr("add"_s).attr("reduce"_s);
    Ref r = sum_dtype ? call(reduce, {arr.get()}, {Kw("dtype"_s, py_str(sum_dtype))}) : call(reduce, {arr.get()});
    const double d = PyFloat_AsDouble(r.get());
    if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return d;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/// How numpy cuts one kind of sum with a buffer of `b` elements: 1 in pieces
/// of the buffer, 2 whole, 0 neither. The sum of float values of type T
/// (float32, or float64 with the widest range) as type S, over a little more
/// than two buffers; values are drawn again until the two cuts differ.
template <class T, class S>
int numpy_cut(std::size_t b, int e, const char* dtype, const char* sum_dtype) {
    const std::size_t n = 2 * b + 1003;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        const std::vector<T> x = probe_values<T>(n, e, seed);
        std::vector<S> xs(x.begin(), x.end());
        const double by_buffer = kern::np_sum(xs.data(), n, b);
        const double whole = kern::np_sum(xs.data(), n, kern::whole);
        if (same_bits(by_buffer, whole)) continue;
        const double got = numpy_reduce(x, dtype, sum_dtype);
        return same_bits(got, by_buffer) ? 1 : same_bits(got, whole) ? 2 : 0;
    }
    return 0;
}

/// Asks numpy how it sums with a buffer of `b` elements: float64 and float32
/// arrays summed as they are, and float32 summed as float64.
void probe(std::size_t b) {
    const int d = numpy_cut<double, double>(b, 32, "float64", nullptr);
    const int f = numpy_cut<float, float>(b, 6, "float32", nullptr);
    const int c = numpy_cut<float, double>(b, 32, "float32", "float64");
    g_same = d == 1 && f == 1 ? SameMode::buffer : d == 2 && f == 2 ? SameMode::whole : SameMode::other;
    g_cast_buffer = c == 1;
}

}  // namespace

bool column(const ArrayView& v, kern::Column& c) {
    if (!numeric(v.dtype())) return false;
    c = {v.data(), v.stride(), v.dtype()};
    return true;
}

bool group(const ArrayView& ids, std::size_t nkeys, kern::Groups& g) {
    const char* d = ids.data();
    const auto n = static_cast<std::ptrdiff_t>(ids.size());
    const std::ptrdiff_t s = ids.stride();
    switch (ids.dtype()) {
        case Dtype::f32:
            if (nkeys > (std::size_t{1} << 24)) return false;
            kern::group_rows<float>(d, n, s, nkeys, g);
            return true;
        case Dtype::f64:
            if (nkeys > (std::size_t{1} << 53)) return false;
            kern::group_rows<double>(d, n, s, nkeys, g);
            return true;
        case Dtype::i32: kern::group_rows<std::int32_t>(d, n, s, nkeys, g); return true;
        case Dtype::i64: kern::group_rows<std::int64_t>(d, n, s, nkeys, g); return true;
        default: return false;
    }
}

Ref as_array(const std::int64_t* rows, std::size_t n) {
    void* p = nullptr;
    Ref a = new_array("int64", static_cast<Py_ssize_t>(n), &p);
    if (n) std::copy_n(rows, n, static_cast<std::int64_t*>(p));
    return a;
}

Ref as_array(const kern::Groups& g, std::size_t k) {
    return as_array(g.begin(k), static_cast<std::size_t>(g.count(k)));
}

bool numpy_pieces(kern::Pieces& out) {
    PyObject* getbufsize = original(Original::numpy_getbufsize);
    if (!getbufsize) return false;
    Ref size = call(getbufsize, {});
    const long long b = PyLong_AsLongLong(size.get());
    if (b == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (b < 16) return false;
    const auto buffer = static_cast<std::size_t>(b);
    // The probe needs arrays of a few buffers; with a very large buffer set, it
    // waits for a call made with a smaller one.
    if (g_same == SameMode::unknown && buffer <= (std::size_t{1} << 20)) probe(buffer);
    if (g_same != SameMode::buffer && g_same != SameMode::whole) return false;
    if (!g_cast_buffer) return false;
    out.same = g_same == SameMode::whole ? kern::whole : buffer;
    out.cast = buffer;
    return true;
}

Ref soft_threshold(PyObject* s, PyObject* alpha) {
    if (compare(s, alpha, Py_GT).truthy()) return sub(s, alpha);
    if (compare(s, neg(alpha).get(), Py_LT).truthy()) return add(s, alpha);
    // Inside the band: (s + alpha) - (s + alpha) is +0.0 in the promoted type
    // (NaN stays NaN, as s + alpha would give it).
    Ref w = add(s, alpha);
    return sub(w.get(), w.get());
}

void check_refinement_steps(PyObject* steps) {
    if (PyUnicode_Check(steps)) {
        if (compare_true(steps, "all"_s, Py_EQ)) return;
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(steps, &n);
        if (!text) throw PyErrorSet{};
        const std::string msg = rules::steps_text_message(std::string_view(text, static_cast<std::size_t>(n)));
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        throw PyErrorSet{};
    }
    bool number = !PyBool_Check(steps) && (PyLong_Check(steps) || PyFloat_Check(steps) || PyIndex_Check(steps));
    if (!number && !PyBool_Check(steps)) {
        Ref numpy = Ref::borrow(original(Original::numpy));
        for (PyObject* kind : {"integer"_s, "floating"_s}) {
            Ref cls = getattr_optional(numpy.get(), kind);
            if (cls && check(PyObject_IsInstance(steps, cls.get()))) number = true;
        }
    }
    if (number) return;
    const std::string msg = rules::steps_type_message(Py_TYPE(steps)->tp_name);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw PyErrorSet{};
}

}  // namespace qv::rows

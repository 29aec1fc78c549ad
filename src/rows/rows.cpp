#include "rows.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "frame/originals.h"

namespace qv::rows {

namespace {

/// How numpy sums an array already of the sum's type: not yet asked, in
/// pieces of its buffer, as one piece, or neither of these.
enum class SameMode { unknown, buffer, whole, other };
SameMode g_same = SameMode::unknown;
/// Whether a cast input is summed in pieces of the buffer (asked together with g_same).
bool g_cast_buffer = false;

/// n doubles of wide, scattered magnitudes and both signs, all normal and far
/// from overflow, so that summing them raises nothing numpy would report and
/// almost every change in the order of additions changes the result.
std::vector<double> probe_values(std::size_t n) {
    std::vector<double> v(n);
    std::uint64_t s = 0x9e3779b97f4a7c15u;
    for (double& x : v) {
        s += 0x9e3779b97f4a7c15u;
        std::uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        z ^= z >> 31;
        const double mant = 1.0 + double(z >> 12) * 0x1p-52;
        const int e = int(z & 31) - 16;
        x = ((z >> 5) & 1 ? -mant : mant) * std::ldexp(1.0, e);
    }
    return v;
}

/// numpy.add.reduce(numpy.frombuffer(data, dtype), **{"dtype": sum_dtype}) as a double.
double numpy_reduce(const void* data, std::size_t bytes, const char* dtype, const char* sum_dtype) {
    PyObject* np = numpy_module();
    Ref buf = Ref::steal(PyBytes_FromStringAndSize(static_cast<const char*>(data), Py_ssize_t(bytes)));
    Ref dt = py_str(dtype);
    Ref arr = call(Ref::borrow(np).attr("frombuffer"_s), {buf.get()}, {Kw("dtype"_s, dt)});
    Ref reduce = Ref::borrow(np).attr("add"_s).attr("reduce"_s);
    Ref r = sum_dtype ? call(reduce, {arr.get()}, {Kw("dtype"_s, py_str(sum_dtype))}) : call(reduce, {arr.get()});
    const double d = PyFloat_AsDouble(r.get());
    if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return d;
}

/// Asks numpy how it sums, with a buffer of `b` elements: arrays just over
/// two buffers long, of float64 and of float32 summed as they are, and of
/// float32 summed as float64, each compared with the two ways the kernels
/// can cut them.
void probe(std::size_t b) {
    const std::size_t n = 2 * b + 3;
    const std::vector<double> d = probe_values(n);
    std::vector<float> f(n);
    std::vector<double> fd(n);
    for (std::size_t i = 0; i < n; ++i) {
        f[i] = static_cast<float>(d[i]);
        fd[i] = static_cast<double>(f[i]);
    }
    const double got_d = numpy_reduce(d.data(), n * sizeof(double), "float64", nullptr);
    const double got_f = numpy_reduce(f.data(), n * sizeof(float), "float32", nullptr);
    const double got_c = numpy_reduce(f.data(), n * sizeof(float), "float32", "float64");
    auto cut = [&](auto tag, std::size_t piece) {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, float>)
            return static_cast<double>(kern::np_sum(f.data(), n, piece));
        else
            return kern::np_sum(d.data(), n, piece);
    };
    auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const bool d_buffer = same(got_d, cut(0.0, b)), d_whole = same(got_d, cut(0.0, kern::whole));
    const bool f_buffer = same(got_f, cut(0.0f, b)), f_whole = same(got_f, cut(0.0f, kern::whole));
    // The two cuts must tell numpy's ways apart for the answer to mean anything.
    const bool told = !same(cut(0.0, b), cut(0.0, kern::whole)) && !same(cut(0.0f, b), cut(0.0f, kern::whole));
    if (!told)
        g_same = SameMode::other;
    else if (d_buffer && f_buffer)
        g_same = SameMode::buffer;
    else if (d_whole && f_whole)
        g_same = SameMode::whole;
    else
        g_same = SameMode::other;
    g_cast_buffer = same(got_c, kern::np_sum(fd.data(), n, b)) && !same(got_c, kern::np_sum(fd.data(), n, kern::whole));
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

}  // namespace qv::rows

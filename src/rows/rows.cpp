#include "rows.h"

#include <algorithm>

namespace qv::rows {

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

}  // namespace qv::rows

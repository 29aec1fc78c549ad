// Position lookup: for every value of b, its index in a, or -1.
//
// Everything goes through numpy, looked up in the module namespace when used:
// one argsort of a and one searchsorted of all of b, no loop over elements.
// numpy's own exceptions (incomparable dtypes, a scalar b) pass through as
// they arise.
#include "frame/api.h"
#include "frame/originals.h"

namespace qv {

namespace {

/// np.<name>, with the global `np` looked up now: new reference.
Ref np_attr(PyObject* name) { return global("np"_s).attr(name); }

}  // namespace

Ref find_positions_in_array(const CallArgs& args) {
    // 1. Both inputs as arrays.
    Ref a = np_attr("asarray"_s)(Ref::borrow(args[0]));
    Ref b = np_attr("asarray"_s)(Ref::borrow(args[1]));

    // 2-3. One sort of a.
    Ref sorted_idx = np_attr("argsort"_s)(a);
    Ref sorted_a = a.item(sorted_idx.get());

    // 4. One bisection per value of b: the first position whose element is not
    // less than the value, len(a) when every element is less.
    Ref sorted_positions = np_attr("searchsorted"_s)(sorted_a, b);

    // 5. An insertion point past the end means "not in a". Indexing sorted_idx
    // with it would raise IndexError (and every point is past the end of an
    // empty a), so sorted_idx gets one trailing -1 that such points pick up.
    Ref minus_one = py_int(-1);
    Ref extended = np_attr("append"_s)(sorted_idx, minus_one);
    Ref positions = extended.item(sorted_positions.get());

    // Then every value that is not the element found is marked -1. A -1 from
    // above indexes a's last element here; whatever that comparison says, the
    // entry stays -1. An empty a has nothing to compare with: all entries are
    // already -1. A scalar b leaves positions a numpy scalar, and the marking
    // fails with the interpreter's TypeError, as it would for any lookup.
    Ref n = py_len(a.get());
    if (compare(n.get(), py_int(0).get(), Py_EQ).truthy()) {
        positions.set_item(Py_Ellipsis, minus_one.get());
    } else {
        Ref found = a.item(positions.get());
        Ref differs = compare(b.get(), found.get(), Py_NE);
        positions.set_item(differs.get(), minus_one.get());
    }

    // 6. Return the positions.
    return positions;
}

}  // namespace qv

// The C boundary of the _exact module's functions.
#pragma once

#include <new>

#include "py/ref.h"

namespace qv {

/// Runs a body at the C boundary: no C++ exception crosses into CPython.
template <class F>
PyObject* boundary(F body) noexcept {
    try {
        return body().release();
    } catch (const PyErrorSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

}  // namespace qv

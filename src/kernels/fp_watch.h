// The floating-point conditions numpy reports, watched over a stretch of
// native arithmetic. Plain C++, no Python.h.
//
// numpy reports division by zero, overflow, underflow and invalid operations
// of its loops (as warnings or errors, by np.seterr / np.errstate); inexact it
// never reports. A native stand-in for a numpy expression whose arithmetic
// raised any of the four must hand the case to numpy itself, so that the
// report is numpy's own. The watch leaves the thread's flags as it found them.
#pragma once

#include <cfenv>

namespace qv::kern {

/// The four conditions numpy's ufunc loops report.
inline constexpr int numpy_reported_fp = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

/// Watches the arithmetic done while it lives: saves the thread's flags and
/// clears the four numpy reports on construction, restores the saved flags on
/// destruction.
class FpWatch {
public:
    // Reading the flags is cheap, writing them is not (the x87 environment is
    // stored and reloaded): they are written only where they need to change.
    FpWatch() : set_(std::fetestexcept(FE_ALL_EXCEPT)) {
        std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
        if (set_ & numpy_reported_fp) std::feclearexcept(numpy_reported_fp);
    }
    ~FpWatch() {
        if (std::fetestexcept(FE_ALL_EXCEPT) != set_) std::fesetexceptflag(&saved_, FE_ALL_EXCEPT);
    }
    FpWatch(const FpWatch&) = delete;
    FpWatch& operator=(const FpWatch&) = delete;

    /// True when the arithmetic since construction raised a condition numpy reports.
    bool raised() const { return std::fetestexcept(numpy_reported_fp) != 0; }

private:
    int set_;  // the flags set on construction
    std::fexcept_t saved_;
};

}  // namespace qv::kern

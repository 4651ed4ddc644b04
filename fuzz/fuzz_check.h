// What every fuzz target asserts with: a broken invariant stops the run where libFuzzer sees it.
#pragma once

namespace vyn::fuzz {

inline void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace vyn::fuzz

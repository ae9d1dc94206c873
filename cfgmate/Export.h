// Helpers for the exported RM... functions: no exception leaves the C interface.
#pragma once

#include "cfgmate/cfgmate.h"

#include <cstdint>
#include <new>

namespace cfgmate {

// Runs body and turns an escaping exception into a result code: an allocation failure
// is RM_ERR_NO_RESOURCES, anything else RM_ERR_SYSTEM.
template <class Body>
std::int32_t Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return RM_ERR_NO_RESOURCES;
    } catch (...) {
        return RM_ERR_SYSTEM;
    }
}

}  // namespace cfgmate

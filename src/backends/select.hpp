#pragma once
// The choice of the charge-limit back-end from the maker's name, once at start-up.

#include <string_view>

#include "backends/backend.hpp"

namespace velmora {

// Lenovo when the name holds "lenovo" in any ASCII letter case, else ASUS when
// it holds "asus", else the generic back-end. The model plays no part.
SharedBackend select_backend(std::string_view manufacturer);

}

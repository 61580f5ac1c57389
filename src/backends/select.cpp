/*
 * Picks the back-end from the maker's name after lowering its ASCII letters.
 */
#include "backends/select.hpp"

#include <string>

#include "backends/asus.hpp"
#include "backends/generic.hpp"
#include "backends/lenovo.hpp"

namespace velmora {

SharedBackend select_backend(std::string_view manufacturer)
{
    // Only A to Z are lowered: the firmware names are ASCII.
    std::string lower(manufacturer);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // Lenovo is tested first, so a name that holds both words gets the Lenovo back-end.
    if (lower.find("lenovo") != std::string::npos)
        return std::make_shared<const LenovoBackend>();
    if (lower.find("asus") != std::string::npos)
        return std::make_shared<const AsusBackend>();
    return std::make_shared<const GenericBackend>();
}

}

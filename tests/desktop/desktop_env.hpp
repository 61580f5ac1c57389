#pragma once

namespace velmora::testing {
// Set when the process runs with no session bus to reach (--no-bus).
extern bool g_without_bus;
}

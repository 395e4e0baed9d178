/*
 * Reads the steady clock, which wall-clock changes do not move.
 */
#include "phase_timer.h"

#include <chrono>

namespace velora {

int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace velora

// Timers over the configuration's monotonic clock.
#include "utils/q8z_timer.h"

#include "tls/q8z_config.h"

extern "C" {

// Stores a reading of the configured monotonic clock in the timer and gets durations by
// subtracting it from a later one, so a timer must be started before it is measured or reset.
int q8z_timer_start(q8z_config *config, q8z_timer *timer) {
    if (config == nullptr || timer == nullptr || config->monotonic_clock == nullptr) {
        return -1;
    }
    if (config->monotonic_clock(config->monotonic_clock_ctx, &timer->time) < 0) {
        return -1;
    }
    return 0;
}

int q8z_timer_elapsed(q8z_config *config, q8z_timer *timer, uint64_t *nanoseconds) {
    if (config == nullptr || timer == nullptr || nanoseconds == nullptr || config->monotonic_clock == nullptr) {
        return -1;
    }
    uint64_t now = 0;
    if (config->monotonic_clock(config->monotonic_clock_ctx, &now) < 0) {
        return -1;
    }
    *nanoseconds = now - timer->time;
    return 0;
}

int q8z_timer_reset(q8z_config *config, q8z_timer *timer, uint64_t *nanoseconds) {
    if (nanoseconds == nullptr || timer == nullptr) {
        return -1;
    }
    // Saved first because q8z_timer_start overwrites it: with 500 stored and the clock now at 800,
    // the caller gets 300 and 800 becomes the new start.
    const uint64_t previous = timer->time;
    if (q8z_timer_start(config, timer) < 0) {
        return -1;
    }
    *nanoseconds = timer->time - previous;
    return 0;
}

}  // extern "C"

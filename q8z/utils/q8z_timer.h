// Timers over a configuration's monotonic clock (nanoseconds). A failing clock fails the call
// without an error of its own. Private to q8z.
#pragma once

#include <cstdint>

extern "C" {

struct q8z_config;

struct q8z_timer {
    uint64_t time;
};

int q8z_timer_start(struct q8z_config *config, struct q8z_timer *timer);
// Nanoseconds since the start; the timer keeps running.
int q8z_timer_elapsed(struct q8z_config *config, struct q8z_timer *timer, uint64_t *nanoseconds);
// Restarts the timer; nanoseconds receives the time between the two starts.
int q8z_timer_reset(struct q8z_config *config, struct q8z_timer *timer, uint64_t *nanoseconds);

}  // extern "C"

#include "common/MessagePump.h"

namespace {
// Only the thread that owns the window has a pump.
thread_local PumpHook t_pumpHook;
}

void SetThreadPumpHook(PumpHook hook) { t_pumpHook = std::move(hook); }

void PumpMessages() {
    if (t_pumpHook) t_pumpHook(false);
}

void PumpPaintAndTimer() {
    if (t_pumpHook) t_pumpHook(true);
}

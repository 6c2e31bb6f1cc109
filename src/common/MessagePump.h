#pragma once
// Keeps the window alive while a thread waits: the thread that owns the window
// registers a pump for itself; on every other thread pumping does nothing.
#include <functional>

// paintAndTimerOnly: handle only repaint and timer work, leave input events queued.
using PumpHook = std::function<void(bool paintAndTimerOnly)>;

// Registers (or, with an empty hook, removes) the pump of the calling thread.
void SetThreadPumpHook(PumpHook hook);
// Handles every pending window event of the calling thread.
void PumpMessages();
// Handles only pending repaint and timer work of the calling thread.
void PumpPaintAndTimer();

/*
 * Keeps one process-wide factory behind a mutex. Create copies it under the lock, calls it
 * outside, and uses NullAudioReceiver when no factory is installed or it returns null.
 */
#include "receiver/render/AudioReceiver.h"

#include <mutex>

#include "receiver/render/NullAudioReceiver.h"

namespace {
std::mutex g_factoryLock;
AudioReceiver::Factory g_factory;
}  // namespace

std::unique_ptr<AudioReceiver> AudioReceiver::Create() {
    Factory f;
    {
        std::lock_guard<std::mutex> g(g_factoryLock);
        f = g_factory;
    }
    std::unique_ptr<AudioReceiver> made;
    if (f) made = f();
    if (!made) made = std::make_unique<NullAudioReceiver>();
    return made;
}

void AudioReceiver::InstallFactory(Factory factory) {
    std::lock_guard<std::mutex> g(g_factoryLock);
    g_factory = std::move(factory);
}

/*
 * Refuses every stream, reporting -ENODEV for the audio output.
 */
#include "receiver/render/NullAudioReceiver.h"

#include <cerrno>

int32_t NullAudioReceiver::Start(int) { return SetError(-ENODEV, "audio output"); }

#pragma once
// Installs the recording render fakes for the life of the object: every
// FrameBuf call goes to `frameBuf`, and every AudioReceiver the receiver
// creates is a RecordingAudioReceiver (the last one made is `audio`).
#include <memory>

#include "receiver/render/AudioReceiver.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/RecordingAudioReceiver.h"
#include "receiver/render/RecordingFrameBuf.h"

class RenderFakes {
public:
    explicit RenderFakes(bool audioUsable = true) {
        FrameBuf::Install(&frameBuf);
        AudioReceiver::InstallFactory([this, audioUsable]() -> std::unique_ptr<AudioReceiver> {
            auto a = std::make_unique<RecordingAudioReceiver>();
            a->SetUsable(audioUsable);
            audio = a.get();
            return a;
        });
    }
    ~RenderFakes() {
        AudioReceiver::InstallFactory({});
        FrameBuf::Install(nullptr);
    }
    RenderFakes(const RenderFakes&) = delete;
    RenderFakes& operator=(const RenderFakes&) = delete;

    RecordingFrameBuf frameBuf;
    RecordingAudioReceiver* audio = nullptr;
};

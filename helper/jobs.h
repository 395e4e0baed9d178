// Items that the main thread hands to the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "helper/channel.h"
#include "helper/protocol.h"

namespace vorn {

// An item of a live channel: audio, the end of the session, or its abort with a message.
struct LiveMsg {
    struct Pcm {
        std::vector<float> samples;
    };
    struct End {};
    struct Abort {
        std::string message;
    };
    std::variant<Pcm, End, Abort> value;
};

// Raised by a cancel naming its run and at shutdown; each transcription has its own.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// An item of the job channel, taken by the worker strictly in arrival order.
struct Job {
    using Load = ToHelper::Load;     // the command's fields, copied
    using Unload = ToHelper::Unload; // role and slot
    struct Transcribe {
        uint64_t run = 0;
        CancelFlag cancel; // this run's own, never null
        TranscribeOptions options;
        bool preview = false;
        std::vector<float> pcm;
    };
    struct LiveStart {
        uint64_t run = 0;
        std::optional<std::string> language;
        Receiver<LiveMsg> live;
    };
    std::variant<Load, Unload, Transcribe, LiveStart> value;
};

} // namespace vorn

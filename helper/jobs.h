// Items that the main thread hands to the worker, and the state the two threads share.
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

// An item of the job channel, taken by the worker strictly in arrival order.
struct Job {
    using Load = ToHelper::Load;     // the command's fields, copied
    using Unload = ToHelper::Unload; // role and slot
    struct Transcribe {
        uint64_t run = 0;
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

// Raised by a matching cancel and at shutdown, lowered when a transcribe or live start is dispatched.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// The run the application last started; 0 = none.
using CurrentRun = std::shared_ptr<std::atomic<uint64_t>>;

// Clears the current run when it still names `run` (a newer run number is left alone).
inline void clear_current_run(std::atomic<uint64_t> &current, uint64_t run) {
    uint64_t expected = run;
    current.compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_acquire);
}

} // namespace vorn

// The worker's model slots and the small helpers its jobs share. Only the worker's own files
// include this.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/bindings/diarize.h"
#include "helper/bindings/model.h"
#include "helper/bindings/session.h"
#include "helper/protocol.h"
#include "helper/worker.h"

namespace vorn {

// A speech-to-text slot. Members are released in reverse order: the session before the model.
struct SttSlot {
    std::string id;
    velora::model::Model model; // shared with the other speech-to-text slot when the ids match
    velora::session::Session session;
    uint64_t size_bytes = 0; // the application's figure
};

struct DiarizerSlot {
    std::string id;
    velora::model::Model model;
    velora::diarize::DiarizeSession session;
    uint64_t size_bytes = 0;
};

struct Worker::Slots {
    std::optional<SttSlot> user;
    std::optional<SttSlot> dictation;
    std::optional<DiarizerSlot> diarizer;

    // Empties the user, dictation and diarizer slots, in this order.
    void release() {
        user.reset();
        dictation.reset();
        diarizer.reset();
    }
};

using Clock = std::chrono::steady_clock;

// The protocol level of a library timestamp kind: none; auto and segment; word and token.
TimestampLevel level_of_kind(int32_t kind);
// The library timestamp kind that asks for a level.
int32_t library_kind(TimestampLevel level);

// The model's capabilities as the status reports them; nothing when the query fails.
std::optional<SttCapabilities> capabilities_of(const velora::model::Model &model);

// The session's maximum audio length; nothing when the limits query fails.
std::optional<int64_t> session_max_ms(const velora::session::Session &session);

// A piece too short for the model holds no speech: its "input too short" error becomes an empty
// transcript.
velora::Result<velora_types::result::Transcript>
silent_if_too_short(velora::Result<velora_types::result::Transcript> transcript);

// Whole milliseconds since `start` (0 if the clock went backwards).
uint64_t whole_ms_since(Clock::time_point start);

// `v` with a fixed number of decimals, e.g. "1.5".
std::string fixed(double v, int decimals);

// The texts joined with one blank between them.
std::string join_texts(const std::vector<std::string> &texts);

} // namespace vorn

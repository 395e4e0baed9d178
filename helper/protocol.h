// The JSON messages between the application and the helper: commands (ToHelper), messages of the
// helper (FromHelper) and the records inside them. Reading and writing are in protocol_read.cpp
// and protocol_write.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn {

enum class SpeechRole { stt, diarizer };
enum class SpeechSlot { user, dictation };
// In rising order of granularity.
enum class TimestampLevel { none, segment, word };

const char *to_string(SpeechRole v);
const char *to_string(SpeechSlot v);
const char *to_string(TimestampLevel v);

struct TranscribeOptions {
    std::optional<std::string> language;
    std::optional<std::string> task;
    bool diarize = false;
    SpeechSlot slot = SpeechSlot::user;
    std::optional<TimestampLevel> timestamps;
    std::optional<std::string> expect_model_id;
};

// A command of the application.
struct ToHelper {
    struct Load {
        std::string id;
        std::string path;
        SpeechRole role = SpeechRole::stt;
        uint64_t size_bytes = 0;
        SpeechSlot slot = SpeechSlot::user;
    };
    struct Unload {
        SpeechRole role = SpeechRole::stt;
        SpeechSlot slot = SpeechSlot::user;
    };
    struct Transcribe {
        uint64_t run = 0;
        TranscribeOptions options;
        bool preview = false;
    };
    struct LiveStart {
        uint64_t run = 0;
        std::optional<std::string> language;
    };
    struct LiveEnd {};
    struct LiveAbort {
        std::string message;
    };
    struct Cancel {
        uint64_t run = 0;
    };

    std::variant<Load, Unload, Transcribe, LiveStart, LiveEnd, LiveAbort, Cancel> value;
};

struct SttCapabilities {
    std::vector<std::string> languages;
    bool supports_language_detect = false;
    bool supports_translate = false;
    bool supports_streaming = false;
    TimestampLevel timestamps = TimestampLevel::none;
};

struct SpeechStatus {
    std::optional<std::string> stt_model_id;
    std::optional<SttCapabilities> stt;
    std::optional<std::string> diarizer_model_id;
    std::optional<std::string> dictation_model_id;
    std::optional<SttCapabilities> dictation;
    uint64_t resident_bytes = 0;
};

// Segments and words share one shape; times in seconds from the start of the recording.
struct TranscriptSegment {
    double start = 0;
    double end = 0;
    std::string text;
    std::optional<uint32_t> speaker; // 0-based; left out of the JSON when absent
};
using TranscriptWord = TranscriptSegment;

struct SpeakerSpan {
    double start = 0;
    double end = 0;
    uint32_t speaker = 0;
};

struct TranscribeStats {
    double audio_seconds = 0;
    uint64_t duration_ms = 0;
    double realtime_factor = 0;
    uint64_t diarize_ms = 0;
};

struct TranscribeResult {
    std::string text;
    std::optional<std::string> language;
    TimestampLevel timestamps = TimestampLevel::none;
    std::vector<TranscriptSegment> segments;
    std::vector<TranscriptWord> words;
    std::vector<SpeakerSpan> speakers;
    uint32_t speaker_count = 0;
    TranscribeStats stats;
};

// Events of an offline transcription, tagged by "t".
struct TranscribeEvent {
    struct Progress {
        double processed_seconds = 0;
        double total_seconds = 0;
    };
    struct Partial {
        std::vector<TranscriptSegment> segments;
        std::vector<TranscriptWord> words;
    };
    struct Stage {
        std::string stage;
    };
    struct Done {
        TranscribeResult result;
    };
    struct Error {
        std::string message;
    };

    std::variant<Progress, Partial, Stage, Done, Error> value;
};

// Events of a live session, tagged by "t".
struct LiveEvent {
    struct Started {};
    struct Level {
        float rms = 0;
    };
    struct Text {
        std::string committed;
        std::string tentative;
        double elapsed_seconds = 0;
    };
    struct Warning {
        std::string message;
    };
    struct Done {
        TranscribeResult result;
    };
    struct Error {
        std::string message;
    };

    std::variant<Started, Level, Text, Warning, Done, Error> value;
};

// The error of a reply, tagged by "code".
struct ReplyError {
    struct Cancelled {};
    struct NoSpeechModel {};
    struct NoDiarizer {};
    struct Speech {
        std::string message;
    };

    std::variant<Cancelled, NoSpeechModel, NoDiarizer, Speech> value;

    static ReplyError speech(std::string message) { return ReplyError{Speech{std::move(message)}}; }
};

// A message of the helper, tagged by "op".
struct FromHelper {
    struct Ready {
        std::string engine;
    };
    struct Status {
        SpeechStatus status;
    };
    struct Event {
        TranscribeEvent event;
    };
    struct Live {
        LiveEvent event;
    };
    struct Reply {
        std::optional<ReplyError> error; // absent: success, written as null
    };

    std::variant<Ready, Status, Event, Live, Reply> value;
};

// Reading one command. Lenient about unknown keys, strict about everything else: a repeated key, a
// missing required key, a wrong JSON type or an unknown enumeration string refuses the command.
struct DecodedCommand {
    std::optional<ToHelper> command;
    std::string error; // the refusal text when command is empty
};
DecodedCommand decode_command(std::string_view body);

// Compact JSON of one message, keys in the protocol's order.
std::string encode_message(const FromHelper &message);

} // namespace vorn

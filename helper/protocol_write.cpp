// Writing the helper's messages: compact JSON, "op" and the other tags first, keys in fixed order.
#include "helper/json_out.h"
#include "helper/overload.h"
#include "helper/protocol.h"

namespace vorn {
namespace {

void optional_string(json::Writer &w, const std::optional<std::string> &s) {
    if (s)
        w.string(*s);
    else
        w.null();
}

void item(json::Writer &w, const TranscriptSegment &s) {
    w.begin_object();
    w.key("start");
    w.f64(s.start);
    w.key("end");
    w.f64(s.end);
    w.key("text");
    w.string(s.text);
    if (s.speaker) {
        w.key("speaker");
        w.u64(*s.speaker);
    }
    w.end_object();
}

void items(json::Writer &w, const std::vector<TranscriptSegment> &list) {
    w.begin_array();
    for (const auto &s : list)
        item(w, s);
    w.end_array();
}

void capabilities(json::Writer &w, const std::optional<SttCapabilities> &c) {
    if (!c) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("languages");
    w.begin_array();
    for (const auto &l : c->languages)
        w.string(l);
    w.end_array();
    w.key("supportsLanguageDetect");
    w.boolean(c->supports_language_detect);
    w.key("supportsTranslate");
    w.boolean(c->supports_translate);
    w.key("supportsStreaming");
    w.boolean(c->supports_streaming);
    w.key("timestamps");
    w.string(to_string(c->timestamps));
    w.end_object();
}

void status(json::Writer &w, const SpeechStatus &s) {
    w.begin_object();
    w.key("sttModelId");
    optional_string(w, s.stt_model_id);
    w.key("stt");
    capabilities(w, s.stt);
    w.key("diarizerModelId");
    optional_string(w, s.diarizer_model_id);
    w.key("dictationModelId");
    optional_string(w, s.dictation_model_id);
    w.key("dictation");
    capabilities(w, s.dictation);
    w.key("residentBytes");
    w.u64(s.resident_bytes);
    w.end_object();
}

void result(json::Writer &w, const TranscribeResult &r) {
    w.begin_object();
    w.key("text");
    w.string(r.text);
    w.key("language");
    optional_string(w, r.language);
    w.key("timestamps");
    w.string(to_string(r.timestamps));
    w.key("segments");
    items(w, r.segments);
    w.key("words");
    items(w, r.words);
    w.key("speakers");
    w.begin_array();
    for (const auto &s : r.speakers) {
        w.begin_object();
        w.key("start");
        w.f64(s.start);
        w.key("end");
        w.f64(s.end);
        w.key("speaker");
        w.u64(s.speaker);
        w.end_object();
    }
    w.end_array();
    w.key("speakerCount");
    w.u64(r.speaker_count);
    w.key("stats");
    w.begin_object();
    w.key("audioSeconds");
    w.f64(r.stats.audio_seconds);
    w.key("durationMs");
    w.u64(r.stats.duration_ms);
    w.key("realtimeFactor");
    w.f64(r.stats.realtime_factor);
    w.key("diarizeMs");
    w.u64(r.stats.diarize_ms);
    w.end_object();
    w.end_object();
}

void tag(json::Writer &w, const char *key, const char *value) {
    w.key(key);
    w.string(value);
}

void message_field(json::Writer &w, const std::string &message) {
    w.key("message");
    w.string(message);
}

void transcribe_event(json::Writer &w, const TranscribeEvent &e) {
    w.begin_object();
    std::visit(Overload{
                   [&](const TranscribeEvent::Progress &p) {
                       tag(w, "t", "progress");
                       w.key("processedSeconds");
                       w.f64(p.processed_seconds);
                       w.key("totalSeconds");
                       w.f64(p.total_seconds);
                   },
                   [&](const TranscribeEvent::Partial &p) {
                       tag(w, "t", "partial");
                       w.key("segments");
                       items(w, p.segments);
                       w.key("words");
                       items(w, p.words);
                   },
                   [&](const TranscribeEvent::Stage &s) {
                       tag(w, "t", "stage");
                       w.key("stage");
                       w.string(s.stage);
                   },
                   [&](const TranscribeEvent::Done &d) {
                       tag(w, "t", "done");
                       w.key("result");
                       result(w, d.result);
                   },
                   [&](const TranscribeEvent::Error &x) {
                       tag(w, "t", "error");
                       message_field(w, x.message);
                   },
               },
               e.value);
    w.end_object();
}

void live_event(json::Writer &w, const LiveEvent &e) {
    w.begin_object();
    std::visit(Overload{
                   [&](const LiveEvent::Started &) { tag(w, "t", "started"); },
                   [&](const LiveEvent::Level &l) {
                       tag(w, "t", "level");
                       w.key("rms");
                       w.f32(l.rms);
                   },
                   [&](const LiveEvent::Text &t) {
                       tag(w, "t", "text");
                       w.key("committed");
                       w.string(t.committed);
                       w.key("tentative");
                       w.string(t.tentative);
                       w.key("elapsedSeconds");
                       w.f64(t.elapsed_seconds);
                   },
                   [&](const LiveEvent::Warning &x) {
                       tag(w, "t", "warning");
                       message_field(w, x.message);
                   },
                   [&](const LiveEvent::Done &d) {
                       tag(w, "t", "done");
                       w.key("result");
                       result(w, d.result);
                   },
                   [&](const LiveEvent::Error &x) {
                       tag(w, "t", "error");
                       message_field(w, x.message);
                   },
               },
               e.value);
    w.end_object();
}

void reply_error(json::Writer &w, const std::optional<ReplyError> &e) {
    if (!e) {
        w.null();
        return;
    }
    w.begin_object();
    std::visit(Overload{
                   [&](const ReplyError::Cancelled &) { tag(w, "code", "cancelled"); },
                   [&](const ReplyError::NoSpeechModel &) { tag(w, "code", "no_speech_model"); },
                   [&](const ReplyError::NoDiarizer &) { tag(w, "code", "no_diarizer"); },
                   [&](const ReplyError::Speech &s) {
                       tag(w, "code", "speech");
                       message_field(w, s.message);
                   },
               },
               e->value);
    w.end_object();
}

} // namespace

std::string encode_message(const FromHelper &message) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    std::visit(Overload{
                   [&](const FromHelper::Ready &r) {
                       tag(w, "op", "ready");
                       w.key("engine");
                       w.string(r.engine);
                   },
                   [&](const FromHelper::Status &s) {
                       tag(w, "op", "status");
                       w.key("status");
                       status(w, s.status);
                   },
                   [&](const FromHelper::Event &e) {
                       tag(w, "op", "event");
                       w.key("event");
                       transcribe_event(w, e.event);
                   },
                   [&](const FromHelper::Live &l) {
                       tag(w, "op", "live");
                       w.key("event");
                       live_event(w, l.event);
                   },
                   [&](const FromHelper::Reply &r) {
                       tag(w, "op", "reply");
                       w.key("error");
                       reply_error(w, r.error);
                   },
               },
               message.value);
    w.end_object();
    return out;
}

} // namespace vorn

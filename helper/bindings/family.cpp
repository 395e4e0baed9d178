// Family extension builders.
#include "helper/bindings/family.h"
#include "helper/overload.h"

#include "helper/bindings/convert.h"

namespace velora::family {
namespace {

// An unset option leaves the field as the family's initialiser filled it, so the initialiser has
// to run first.
template <class T, class U> void set_if(T &field, const std::optional<U> &value) {
    if (value) field = *value;
}

} // namespace

// Returns the address of the active record inside this object. Moving or copying the object gives
// the record another address, so call this once the object is in its final place, and keep it
// alive while the library uses the pointer.
const void *StreamExtRaw::ext() const {
    return std::visit([](const auto &r) -> const void * { return &r; }, record_);
}

// The same address rule as for StreamExtRaw::ext(); DiarizeSession::run therefore keeps the object
// in a local for the whole call.
const void *DiarizeExtRaw::ext() const {
    return std::visit([](const auto &r) -> const void * { return &r; }, record_);
}

// Builds the Whisper record on the heap, together with the prompt it points to, so both pointers
// survive the move into the Result and on to the caller.
Result<RunExtRaw> materialize(const velora_types::family::RunExtension &ext) {
    const auto &w = std::get<velora_types::family::WhisperRun>(ext);
    RunExtRaw raw;
    raw.whisper_ = std::make_unique<velora_whisper_run_ext>();
    // Fills in the defaults; running it after the assignments below would overwrite them.
    velora_whisper_run_ext_init(raw.whisper_.get());
    auto &r = *raw.whisper_;
    if (w.initial_prompt) {
        // Checked before c_str() is used, since the library would read the prompt only up to the
        // first NUL.
        if (auto e = types::check_c_string(*w.initial_prompt)) return std::move(*e);
        // Owned through a pointer because moving a short std::string moves its characters too,
        // which would leave r.initial_prompt dangling.
        raw.initial_prompt_ = std::make_unique<std::string>(*w.initial_prompt);
        r.initial_prompt = raw.initial_prompt_->c_str();
    }
    set_if(r.condition_on_prev_tokens, w.condition_on_prev_tokens);
    set_if(r.temperature, w.temperature);
    set_if(r.temperature_inc, w.temperature_inc);
    set_if(r.compression_ratio_threshold, w.compression_ratio_threshold);
    set_if(r.logprob_threshold, w.logprob_threshold);
    set_if(r.no_speech_threshold, w.no_speech_threshold);
    set_if(r.max_prompt_tokens, w.max_prompt_tokens);
    set_if(r.seed, w.seed);
    set_if(r.max_initial_timestamp, w.max_initial_timestamp);
    return Result<RunExtRaw>(std::move(raw));
}

StreamExtRaw materialize(const velora_types::streaming::StreamExtension &ext) {
    using namespace velora_types::streaming;
    StreamExtRaw raw;
    // Each handler initialises a local record, applies the set options and then assigns it, which
    // also switches record_ to the matching alternative. ext() later returns the address of
    // whichever one is active.
    std::visit(vorn::Overload{
                   [&](const ParakeetCacheAware &o) {
                       velora_parakeet_stream_ext r;
                       velora_parakeet_stream_ext_init(&r);
                       // With att_context_right unset, the record keeps the value from
                       // velora_parakeet_stream_ext_init.
                       set_if(r.att_context_right, o.att_context_right);
                       raw.record_ = r;
                   },
                   [&](const ParakeetBuffered &o) {
                       velora_parakeet_buffered_stream_ext r;
                       velora_parakeet_buffered_stream_ext_init(&r);
                       set_if(r.left_context_ms, o.left_context_ms);
                       set_if(r.chunk_ms, o.chunk_ms);
                       set_if(r.right_context_ms, o.right_context_ms);
                       raw.record_ = r;
                   },
                   [&](const MoonshineStreaming &o) {
                       velora_moonshine_streaming_stream_ext r;
                       velora_moonshine_streaming_stream_ext_init(&r);
                       set_if(r.update_interval_ms, o.update_interval_ms);
                       raw.record_ = r;
                   },
                   [&](const VoxtralRealtime &o) {
                       velora_voxtral_realtime_stream_ext r;
                       velora_voxtral_realtime_stream_ext_init(&r);
                       set_if(r.delay, o.delay);
                       set_if(r.update_interval_ms, o.update_interval_ms);
                       raw.record_ = r;
                   },
               },
               ext);
    return raw;
}

DiarizeExtRaw materialize(const velora_types::family::DiarizeExtension &ext) {
    using namespace velora_types::family;
    DiarizeExtRaw raw;
    std::visit(vorn::Overload{
                   [&](const SortformerDiarize &o) {
                       velora_sortformer_diarize_ext r;
                       velora_sortformer_diarize_ext_init(&r);
                       // A preset above the highest known one is ignored without an error, and the
                       // initialiser's preset stays.
                       if (o.preset <= VELORA_SORTFORMER_PRESET_LOW_LATENCY) r.preset = o.preset;
                       raw.record_ = r;
                   },
                   [&](const Nemotron3Diarize &o) {
                       velora_nemotron3_diar_diarize_ext r;
                       velora_nemotron3_diar_diarize_ext_init(&r);
                       // The same rule for this family; the comparison comes before the cast to
                       // the record's int32_t.
                       if (o.preset <= VELORA_NEMOTRON3_DIAR_PRESET_ULTRA_LOW_LATENCY)
                           r.preset = static_cast<int32_t>(o.preset);
                       raw.record_ = r;
                   },
               },
               ext);
    return raw;
}

} // namespace velora::family

/*
 * Converts sample counts to audio token counts and lays those tokens out as prompt ids with their
 * positions. build_audio_span alone decides the layout: build_prompt_tokens shifts its positions
 * past the prefix, and moss_max_audio_ms measures candidate lengths by building them, so the limit
 * follows the layout actually used. No state is kept between calls.
 */
#include "arch/moss/audio_span.h"

#include <string>

namespace velora {
namespace moss {

namespace {

constexpr int64_t k_generation_reserve = 256;

// The literal widens the product to 64 bits before multiplying; hop 160 and merge 4 give 1280
// samples.
int64_t samples_per_token(const MossHParams &hp) { return int64_t{2} * hp.frontend.hop_length * hp.audio_merge_size; }

// Span length for n tokens without building it.
int64_t span_length(const MossHParams &hp, int32_t n) {
    std::vector<int32_t> span, positions;
    build_audio_span(hp, n, span, positions);
    return static_cast<int64_t>(span.size());
}

} // namespace

int32_t audio_token_length(int64_t samples, const MossHParams &hp) {
    const int64_t per = samples_per_token(hp);
    if (samples <= 0 || per <= 0) return 0;
    // A ceiling without the overflow risk of samples + per - 1: at 1280 per token, 1280 samples
    // give 1 and 1281 give 2.
    return static_cast<int32_t>((samples - 1) / per + 1);
}

void build_audio_span(const MossHParams &hp, int32_t n_tokens, std::vector<int32_t> &span,
                      std::vector<int32_t> &positions) {
    span.clear();
    positions.clear();
    if (n_tokens <= 0) return;
    span.reserve(static_cast<size_t>(n_tokens));
    positions.reserve(static_cast<size_t>(n_tokens));
    int32_t emitted = 0;
    // count is a running total, not an increment, and n_tokens caps it, so markers never add
    // placeholders.
    auto placeholders_up_to = [&](int64_t count) {
        while (emitted < count && emitted < n_tokens) {
            positions.push_back(static_cast<int32_t>(span.size()));
            span.push_back(hp.audio_token_id);
            ++emitted;
        }
    };
    const int32_t every = hp.time_marker_every_seconds;
    // Single precision, truncated: markers drift against real time for a fractional rate.
    const float rate = hp.audio_tokens_per_second;
    // Rate 12.5 with a marker every 5 s gives trunc(62.5) = 62: 150 tokens last 12 s, so "5"
    // follows 62 placeholders, "10" follows 124, and the last 26 come after the loop.
    const int64_t per_interval = every >= 1 ? static_cast<int64_t>(rate * static_cast<float>(every)) : 0;
    if (hp.enable_time_marker && every >= 1 && per_interval >= 1 && rate > 0.0f && hp.digit_tokens.size() == 10) {
        const int64_t seconds = static_cast<int64_t>(static_cast<float>(n_tokens) / rate);
        for (int64_t k = 1; k * every <= seconds; ++k) {
            placeholders_up_to(k * per_interval);
            for (char c : std::to_string(k * every))
                span.push_back(hp.digit_tokens[static_cast<size_t>(c - '0')]);
        }
    }
    placeholders_up_to(n_tokens);
}

int64_t moss_max_audio_ms(const MossHParams &hp) {
    if (hp.dec_max_positions <= 0 || hp.frontend.hop_length <= 0 || hp.frontend.sample_rate <= 0) return 0;
    int64_t B = int64_t{hp.dec_max_positions} - static_cast<int64_t>(hp.prompt_prefix.size()) -
                static_cast<int64_t>(hp.prompt_suffix.size());
    if (B < k_generation_reserve + 1) return 0;
    B -= k_generation_reserve;
    int64_t lo = 0, hi = B;
    while (lo < hi) {
        // Rounding up is what ends the search: with lo 4 and hi 5, a mid of 4 that fits would
        // leave lo unchanged. The search relies on the span never shrinking as n grows.
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (span_length(hp, static_cast<int32_t>(mid)) > B)
            hi = mid - 1;
        else
            lo = mid;
    }
    const double ms_per_token = static_cast<double>(samples_per_token(hp)) * 1000.0 / hp.frontend.sample_rate;
    return static_cast<int64_t>(static_cast<double>(lo) * ms_per_token);
}

void build_prompt_tokens(const MossHParams &hp, int32_t audio_tokens, std::vector<int32_t> &tokens,
                         std::vector<int32_t> &audio_positions, const std::vector<int32_t> *suffix_override) {
    std::vector<int32_t> span;
    build_audio_span(hp, audio_tokens, span, audio_positions);
    const int32_t prefix = static_cast<int32_t>(hp.prompt_prefix.size());
    tokens = hp.prompt_prefix;
    tokens.insert(tokens.end(), span.begin(), span.end());
    const std::vector<int32_t> &suffix = suffix_override != nullptr ? *suffix_override : hp.prompt_suffix;
    tokens.insert(tokens.end(), suffix.begin(), suffix.end());
    for (int32_t &p : audio_positions)
        p += prefix;
}

} // namespace moss
} // namespace velora

/*
 * Turns a stream's optional extension record into context sizes counted in encoder frames,
 * starting from the model's own values and letting the record override them. Both resolvers have
 * the record's kind and size checked before casting it. They differ in their outputs on refusal:
 * the cache-aware one has already stored the defaults, while the buffered one writes its outputs
 * only on success. The stream hooks resolve the geometry at validation, so a refusal surfaces
 * before a stream begins.
 */
#include "arch/parakeet/stream_geometry.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "log.h"
#include "records.h"

namespace velora {
namespace parakeet {
namespace {

// Used for the message text; the check below computes its limit from its own 120, so the two must
// change together.
constexpr double k_buffered_window_limit_s = 120.0;

// Missing parameters and parameters without a record both mean the model's defaults.
const void *stream_ext(const velora_stream_params *sp) { return sp != nullptr ? sp->ext : nullptr; }

// An empty menu gives 0, which is acceptable for left and right but fails the chunk test unless
// the record sets a chunk.
int32_t largest(const std::vector<int32_t> &menu) {
    int32_t v = 0;
    for (int32_t x : menu)
        v = std::max(v, x);
    return v;
}

bool contains(const std::vector<int32_t> &menu, int32_t v) {
    return std::find(menu.begin(), menu.end(), v) != menu.end();
}

std::string menu_text(const ParakeetHParams &hp) {
    std::string t;
    auto add = [&](const char *label, const std::vector<int32_t> &menu) {
        t += label;
        for (int32_t v : menu)
            t += std::to_string(v) + ",";
    };
    add("L=", hp.att_chunk_left_choices);
    add(" C=", hp.att_chunk_chunk_choices);
    add(" R=", hp.att_chunk_right_choices);
    return t;
}

} // namespace

velora_status resolve_cache_aware_stream_geom(const ParakeetModel &m, const velora_stream_params *sp, int32_t &left,
                                              int32_t &right) {
    const ParakeetHParams &hp = m.hparams;
    const void *ext = stream_ext(sp);
    // The cast further down relies on this check of kind and size, so it has to come first.
    if (velora_status st = velora_ext_check(ext, ext_kind("PKST"), sizeof(velora_parakeet_stream_ext))) return st;
    left = hp.att_context_left;
    right = hp.att_context_right;
    if (ext == nullptr) return VELORA_OK;
    const int32_t want = static_cast<const velora_parakeet_stream_ext *>(ext)->att_context_right;
    if (want == -1) return VELORA_OK;
    if (want < -1) {
        log_msg(VELORA_LOG_ERROR,
                "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry "
                "from the model's training menu",
                want);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    // The left context is not chosen separately: it comes with the first pair whose right value
    // matches. With pairs (70, 13) and (70, 1), asking for 1 gives left 70 and right 1.
    for (const auto &pair : hp.att_context_size_choices)
        if (pair.second == want) {
            left = pair.first;
            right = pair.second;
            return VELORA_OK;
        }
    std::string list;
    for (const auto &pair : hp.att_context_size_choices)
        list += std::to_string(pair.second) + " ";
    log_msg(VELORA_LOG_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
            want, list.c_str());
    return VELORA_ERR_INVALID_ARGUMENT;
}

// With subsampling 8, hop 160 and 16000 Hz a frame is 8 * 160 * 1000 / 16000 = 80 ms. The rate
// fallback avoids a zero divisor here, and the minimum of 1 avoids one in the buffered resolver's
// remainder test.
int32_t encoder_frame_ms(const ParakeetModel &m) {
    const ParakeetHParams &hp = m.hparams;
    const int64_t rate = hp.frontend.sample_rate < 2 ? 1 : hp.frontend.sample_rate;
    const int64_t ms = static_cast<int64_t>(hp.subsampling_factor) * hp.frontend.hop_length * 1000 / rate;
    return static_cast<int32_t>(std::max<int64_t>(ms, 1));
}

velora_status resolve_buffered_stream_geom(const ParakeetModel &m, const velora_stream_params *sp, int32_t &left,
                                           int32_t &chunk, int32_t &right, bool menu_notice) {
    const ParakeetHParams &hp = m.hparams;
    int32_t L = largest(hp.att_chunk_left_choices), C = largest(hp.att_chunk_chunk_choices),
            R = largest(hp.att_chunk_right_choices);
    const int32_t frame_ms = encoder_frame_ms(m);
    const void *ext = stream_ext(sp);
    if (velora_status st = velora_ext_check(ext, ext_kind("PKBS"), sizeof(velora_parakeet_buffered_stream_ext)))
        return st;
    if (ext != nullptr) {
        const auto &e = *static_cast<const velora_parakeet_buffered_stream_ext *>(ext);
        const int32_t ms[3] = {e.left_context_ms, e.chunk_ms, e.right_context_ms};
        int32_t *out[3] = {&L, &C, &R};
        for (int i = 0; i < 3; ++i) {
            if (ms[i] == -1) continue;
            // With 80 ms frames, 5600 ms becomes 70 frames, while 100 ms is refused because 20 ms
            // is left over. Values are not rounded.
            if (ms[i] < -1 || ms[i] % frame_ms != 0) {
                log_msg(VELORA_LOG_ERROR,
                        "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                        "select the model default; otherwise the value must be 0 or a positive exact multiple of the "
                        "%d ms encoder frame.",
                        ms[0], ms[1], ms[2], frame_ms);
                return VELORA_ERR_INVALID_ARGUMENT;
            }
            *out[i] = ms[i] / frame_ms;
        }
    }
    // A chunk of 0 ms passes the loop above, so it is caught here, as is the default from an empty
    // chunk menu.
    if (C < 1) {
        log_msg(VELORA_LOG_ERROR,
                "parakeet buffered: requested chunk = %d encoder frames (%d ms); the chunk must be at least one %d ms "
                "encoder frame",
                C, C * frame_ms, frame_ms);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int64_t frame_samples = static_cast<int64_t>(hp.subsampling_factor) * hp.frontend.hop_length;
    // At 16000 Hz and 1280 samples per frame the limit is 1500 frames. The sum is taken in 64 bits
    // so that large requests cannot wrap below it.
    const int64_t limit = frame_samples > 0 ? static_cast<int64_t>(hp.frontend.sample_rate) * 120 / frame_samples : 0;
    if (frame_samples <= 0 || static_cast<int64_t>(L) + C + R > limit) {
        log_msg(VELORA_LOG_ERROR,
                "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames spans more than the %.0f s "
                "buffered-window limit (left + chunk + right)",
                L, C, R, k_buffered_window_limit_s);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    // Being outside the menus is reported, not refused. Validation passes false and so stays
    // silent.
    if (menu_notice && (!contains(hp.att_chunk_left_choices, L) || !contains(hp.att_chunk_chunk_choices, C) ||
                        !contains(hp.att_chunk_right_choices, R)))
        log_msg(VELORA_LOG_INFO,
                "parakeet buffered: (L, C, R) = (%d, %d, %d) encoder frames is outside the training menu (%s); running "
                "it as requested",
                L, C, R, menu_text(hp).c_str());
    left = L;
    chunk = C;
    right = R;
    return VELORA_OK;
}

} // namespace parakeet
} // namespace velora

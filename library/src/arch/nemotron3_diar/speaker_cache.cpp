/*
 * Connects this family's stream state to the shared speaker cache. After each chunk
 * streaming_update translates the parameters through cache_params, takes the selection rules from
 * compression_rules and lets the shared code update the cache and FIFO in place. Those rules carry
 * reference_picks as a hook, which under debugging can overwrite the chosen frames with values
 * that read_npy_1d loads from disk.
 */
#include "arch/nemotron3_diar/speaker_cache.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "arch/nemotron3_diar/topk.h"
#include "debug_dump.h"
#include "env.h"

namespace velora {
namespace nemotron3_diar {
namespace {

// Replaces the picks with those of the reference directory when both of its files hold C values.
void reference_picks(int32_t compression, std::vector<int32_t> &frames, std::vector<bool> &disabled) {
    if (!debug::enabled()) return;
    const char *dir = env::str("VELORA_NEMOTRON3_DIAR_COMPRESS_FROM_REF");
    if (dir == nullptr) return;
    char stem[64];
    // Compression 7 gives "/compress.007.", completed below to names such as
    // "compress.007.topk_indices.npy".
    std::snprintf(stem, sizeof stem, "/compress.%03d.", compression);
    const std::string base = std::string(dir) + stem;
    std::vector<int64_t> idx, flags;
    const size_t C = frames.size();
    // Both files are read into local vectors and must match the number of picks, so a missing or
    // mismatched file leaves the computed picks as they were.
    if (!read_npy_1d(base + "topk_indices.npy", idx) || !read_npy_1d(base + "is_disabled.npy", flags) ||
        idx.size() != C || flags.size() != C) {
        std::fprintf(stderr, "nemotron3_diar: COMPRESS_FROM_REF: no usable reference picks for compression %d\n",
                     compression);
        return;
    }
    // The shared cache treats a frame outside its rows as disabled.
    for (size_t i = 0; i < C; ++i) {
        const int64_t f = idx[i];
        // The range test comes before narrowing: 2^33 would otherwise wrap to 0 and name a real
        // frame.
        frames[i] = f < 0 || f > INT32_MAX ? -1 : static_cast<int32_t>(f);
        disabled[i] = flags[i] != 0;
    }
}

uint32_t little_endian(const unsigned char *b, int n) {
    // Starts at the highest byte, so the result does not depend on the host's byte order: bytes
    // 0x76, 0x00 give 118. n may be at most 4.
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | b[i];
    return v;
}

} // namespace

diar::SpeakerCacheParams cache_params(const StreamParams &p) {
    diar::SpeakerCacheParams c;
    c.chunk_len = p.chunk_len;
    c.lc = p.chunk_left_context;
    c.rc = p.chunk_right_context;
    c.fifo_len = p.fifo_len;
    c.spkcache_len = p.spkcache_len;
    c.spkcache_update_period = p.spkcache_update_period;
    c.silence_slots_per_speaker = p.spkcache_sil_frames_per_spk;
    c.score_prob_floor = p.pred_score_threshold;
    c.recent_frame_bonus = p.scores_boost_latest;
    c.strong_boost_share = p.strong_boost_rate;
    c.weak_boost_share = p.weak_boost_rate;
    c.min_positive_share = p.min_pos_scores_rate;
    c.disabled_index = p.max_index;
    return c;
}

diar::CompressionRules compression_rules(const std::vector<float> &sil_emb) {
    diar::CompressionRules r;
    // Selection goes through the ATen-style top-k, so that ties and ordering follow that routine
    // and not the shared default.
    r.select = aten_topk_indices;
    r.single_precision_scores = true;
    r.single_precision_counts = true;
    r.silence_emb = &sil_emb;
    r.placeholder_above_indices = true;
    r.disabled_frame = 0;
    r.dump_switch = "VELORA_NEMOTRON3_DIAR_COMPRESS_DUMP";
    r.dump_frames_name = "topk_indices";
    r.override_picks = reference_picks;
    return r;
}

void streaming_update(StreamState &state, const StreamParams &p, int S, int D, const std::vector<float> &chunk_embs,
                      int T_enc, const std::vector<float> &preds, int lc, int rc, const std::vector<float> &sil_emb) {
    // Counted before the update changes the cache and FIFO sizes, because preds was computed for
    // the old layout. With 188 cached, 40 queued and 14 window frames, preds holds 242 rows of S.
    const int32_t total = state.cache.spkcache_frames + state.cache.fifo_frames + T_enc;
    diar::streaming_update_sync(state.cache, cache_params(p), S, D, chunk_embs.data(), T_enc, preds.data(), total, lc,
                                rc, compression_rules(sil_emb));
    // The output rows are the upsampled ones the chunk loop keeps; the frame-rate rows are not used.
    state.cache.pending_preds.clear();
}

// On false, out may be partly filled, so callers must discard it. The reader walks the prefix, the
// header length, the header text and then the values.
bool read_npy_1d(const std::string &path, std::vector<int64_t> &out) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char *>(head), 8)) return false;
    // Byte 0 of the magic is a non-text byte and is skipped; bytes 6 and 7 hold the format
    // version.
    if (std::string(reinterpret_cast<char *>(head) + 1, 5) != "NUMPY") return false;
    // Format version 1 stores the header length in 2 bytes, later versions in 4.
    const int width = head[6] == 1 ? 2 : 4;
    unsigned char len_bytes[4];
    if (!in.read(reinterpret_cast<char *>(len_bytes), width)) return false;
    const uint32_t header_len = little_endian(len_bytes, width);
    // Caps the header at 1 MiB, so a corrupt length cannot cause a huge allocation.
    if (header_len > (1u << 20)) return false;
    std::string header(header_len, '\0');
    if (!in.read(&header[0], header_len)) return false;
    const std::string shape_key = "'shape': (";
    const size_t at = header.find(shape_key);
    if (at == std::string::npos) return false;
    char *end = nullptr;
    // "(12,)" yields 12. For a scalar's "()" no digit is consumed, end stays at the start and the
    // file is refused.
    const long long n = std::strtoll(header.c_str() + at + shape_key.size(), &end, 10);
    if (end == header.c_str() + at + shape_key.size() || n < 0 || n > (1ll << 31)) return false;
    out.assign(static_cast<size_t>(n), 0);
    if (header.find("'<i8'") != std::string::npos) {
        for (auto &v : out) {
            unsigned char b[8];
            if (!in.read(reinterpret_cast<char *>(b), 8)) return false;
            // Assembled unsigned, as shifting a negative signed value is best avoided; the final
            // cast restores the sign.
            uint64_t u = 0;
            for (int i = 7; i >= 0; --i)
                u = (u << 8) | b[i];
            v = static_cast<int64_t>(u);
        }
        return true;
    }
    if (header.find("'|b1'") != std::string::npos) {
        for (auto &v : out) {
            char b = 0;
            if (!in.read(&b, 1)) return false;
            v = static_cast<unsigned char>(b);
        }
        return true;
    }
    return false;
}

} // namespace nemotron3_diar
} // namespace velora

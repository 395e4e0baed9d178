/*
 * Builds one parameter struct in layers, so the last writer of a field wins. apply() overwrites
 * five fields at once and override_field() at most one, which is why presets run before the
 * single-field overrides. A preset has no lc, so that field keeps the value SortformerStreamParams
 * starts with unless its own override is set.
 */
#include "common/sortformer_core/stream_params.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "env.h"
#include "log.h"

namespace velora {
namespace sortformer {

// The first three rows are reached by number as preset - 1, so their order has to match the
// VELORA_SORTFORMER_PRESET constants; "small" can be chosen by name only.
const StreamPreset k_presets[4] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

namespace {

constexpr long k_max_override = k_max_stream_frames;

// Exact, case-sensitive match; on null the caller keeps the parameters it has.
const StreamPreset *preset_named(const char *name) {
    for (const StreamPreset &p : k_presets)
        if (std::strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

void apply(const StreamPreset &p, SortformerStreamParams &s) {
    s.chunk_len = p.chunk_len;
    s.rc = p.rc;
    s.fifo_len = p.fifo_len;
    s.spkcache_update_period = p.spkcache_update_period;
    s.spkcache_len = p.spkcache_len;
}

// A base-10 integer with leading blanks and a sign, trailing text ignored; nothing parsed leaves
// the field. A value below `min` (negative contexts, an empty cache or chunk) or above the cap is
// ignored with a warning.
void override_field(const char *name, long min, int32_t &field) {
    const char *v = env::str(name);
    if (v == nullptr) return;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good value.
    errno = 0;
    const long x = std::strtol(v, &end, 10);
    if (end == v) return;
    if (errno == ERANGE || x < min || x > k_max_override) {
        log_msg(VELORA_LOG_WARNING, "sortformer: ignoring %s=\"%s\" (want %ld to %ld)", name, v, min, k_max_override);
        return;
    }
    field = static_cast<int32_t>(x);
}

} // namespace

SortformerStreamParams resolve_stream_params(const SortformerHParams &hp, uint32_t preset) {
    SortformerStreamParams s;
    // A zero or negative model value falls back to 188; fifo_len is copied as it stands, since 0
    // is a valid length there.
    s.chunk_len = hp.chunk_len > 0 ? hp.chunk_len : 188;
    s.fifo_len = hp.fifo_len;
    s.spkcache_len = hp.spkcache_len > 0 ? hp.spkcache_len : 188;
    s.spkcache_update_period = hp.spkcache_update_period > 0 ? hp.spkcache_update_period : 188;
    if (preset >= VELORA_SORTFORMER_PRESET_VERY_HIGH_LATENCY && preset <= VELORA_SORTFORMER_PRESET_LOW_LATENCY)
        apply(k_presets[preset - 1], s);
    if (const char *name = env::str("VELORA_SORTFORMER_STREAM_PRESET"))
        if (const StreamPreset *p = preset_named(name)) apply(*p, s);
    override_field("VELORA_SORTFORMER_STREAM_CHUNK_LEN", 1, s.chunk_len);
    override_field("VELORA_SORTFORMER_STREAM_FIFO_LEN", 0, s.fifo_len);
    override_field("VELORA_SORTFORMER_STREAM_SPKCACHE_LEN", 1, s.spkcache_len);
    override_field("VELORA_SORTFORMER_STREAM_UPDATE_PERIOD", 1, s.spkcache_update_period);
    override_field("VELORA_SORTFORMER_STREAM_RC", 0, s.rc);
    override_field("VELORA_SORTFORMER_STREAM_LC", 0, s.lc);
    return s;
}

} // namespace sortformer
} // namespace velora

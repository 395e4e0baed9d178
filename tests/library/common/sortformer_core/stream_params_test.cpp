// The stream parameters: the model's defaults, the requested presets, the environment's preset and
// per-field overrides with their parsing and range rules.
#include <gtest/gtest.h>

#include "common/sortformer_core/stream_params.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using velora::sortformer::resolve_stream_params;
using velora::sortformer::SortformerHParams;
using velora::sortformer::SortformerStreamParams;
using velora_test::LogCapture;
using velora_test::ScopedEnv;

// Checks how stream settings are settled from the model's own numbers, the preset passed in the
// call, and environment variables. The tests resolve a model built by model() and flatten the
// result through row(), so one comparison covers six fields and a failure prints them all.
// Environment variables are process-wide, so each override is held by a scoped object that must
// still be alive when resolve_stream_params runs.
SortformerHParams model(int chunk, int cache, int fifo, int period) {
    SortformerHParams hp;
    hp.chunk_len = chunk;
    hp.spkcache_len = cache;
    hp.fifo_len = fifo;
    hp.spkcache_update_period = period;
    return hp;
}

struct Row {
    int chunk, lc, rc, fifo, cache, period;
};

// The initialisers must follow Row's declaration order: all members are int, so a swapped pair
// would still compile.
Row row(const SortformerStreamParams &p) {
    return {p.chunk_len, p.lc, p.rc, p.fifo_len, p.spkcache_len, p.spkcache_update_period};
}

bool operator==(const Row &a, const Row &b) {
    return a.chunk == b.chunk && a.lc == b.lc && a.rc == b.rc && a.fifo == b.fifo && a.cache == b.cache &&
           a.period == b.period;
}

// GoogleTest uses this operator to print a Row when EXPECT_EQ fails; without it the output would
// be raw bytes.
std::ostream &operator<<(std::ostream &os, const Row &r) {
    return os << "{chunk " << r.chunk << ", lc " << r.lc << ", rc " << r.rc << ", fifo " << r.fifo << ", cache "
              << r.cache << ", period " << r.period << "}";
}

TEST(SortformerStreamParams, ModelDefaultsAndRequestedPresets) {
    const SortformerHParams hp = model(0, -1, 7, 0);
    struct Case {
        uint32_t preset;
        Row want;
    };
    // Under preset 0 the model's chunk 0, cache -1 and period 0 each become 188, while its fifo of
    // 7 is kept. Presets 1 to 3 replace that fifo too, and the unknown preset 9 acts like 0.
    for (const Case &c :
         {Case{0, {188, 1, 1, 7, 188, 188}}, Case{1, {340, 1, 40, 40, 188, 300}}, Case{2, {124, 1, 1, 124, 188, 124}},
          Case{3, {6, 1, 7, 188, 188, 144}}, Case{9, {188, 1, 1, 7, 188, 188}}}) {
        SCOPED_TRACE(c.preset);
        EXPECT_EQ(row(resolve_stream_params(hp, c.preset)), c.want);
    }
    // Four distinct numbers show where each one lands: model() takes cache before fifo but Row
    // lists fifo first, so 30 and 5 change places.
    const SortformerStreamParams p = resolve_stream_params(model(12, 30, 5, 9), 0);
    EXPECT_EQ(row(p), (Row{12, 1, 1, 5, 30, 9}));
    EXPECT_EQ(p.silence_slots_per_speaker, 3);
    EXPECT_FLOAT_EQ(p.silence_sum_threshold, 0.2f);
    EXPECT_FLOAT_EQ(p.score_prob_floor, 0.25f);
    EXPECT_FLOAT_EQ(p.recent_frame_bonus, 0.05f);
    EXPECT_EQ(p.disabled_index, 99999);
    EXPECT_EQ(p.first_chunk_mel_frames, 0);
}

TEST(SortformerStreamParams, EnvironmentPresetWinsOverTheRequest) {
    {
        ScopedEnv env("VELORA_SORTFORMER_STREAM_PRESET", "small");
        EXPECT_EQ(row(resolve_stream_params(model(0, 0, 0, 0), 0)), (Row{20, 1, 1, 10, 24, 20}));
        EXPECT_EQ(row(resolve_stream_params(model(0, 0, 0, 0), 2)), (Row{20, 1, 1, 10, 24, 20}));
    }
    // The preset name is case-sensitive: "SMALL" matches nothing, so the requested preset 2
    // stands.
    ScopedEnv env("VELORA_SORTFORMER_STREAM_PRESET", "SMALL");
    EXPECT_EQ(row(resolve_stream_params(model(0, 0, 0, 0), 2)), (Row{124, 1, 1, 124, 188, 124}));
}

TEST(SortformerStreamParams, FieldOverridesParseLeadingIntegers) {
    struct Case {
        const char *var;
        const char *value;
        Row want;
        bool warns;
    };
    // An all-zero model under preset 0: chunk, cache and period fall back to 188, but 0 is a valid
    // fifo length and stays.
    const Row base{188, 1, 1, 0, 188, 188};
    // Text without a leading number is ignored silently, whereas a number out of range is ignored
    // with a warning. 99999999999 does not fit a 32-bit int and counts as out of range instead of
    // wrapping.
    const std::vector<Case> cases = {
        {"VELORA_SORTFORMER_STREAM_CHUNK_LEN", "12abc", {12, 1, 1, 0, 188, 188}, false},
        {"VELORA_SORTFORMER_STREAM_CHUNK_LEN", "abc", base, false},
        {"VELORA_SORTFORMER_STREAM_CHUNK_LEN", "  +7", {7, 1, 1, 0, 188, 188}, false},
        {"VELORA_SORTFORMER_STREAM_FIFO_LEN", "0", base, false},
        {"VELORA_SORTFORMER_STREAM_FIFO_LEN", "64", {188, 1, 1, 64, 188, 188}, false},
        {"VELORA_SORTFORMER_STREAM_SPKCACHE_LEN", "40", {188, 1, 1, 0, 40, 188}, false},
        {"VELORA_SORTFORMER_STREAM_UPDATE_PERIOD", "10", {188, 1, 1, 0, 188, 10}, false},
        {"VELORA_SORTFORMER_STREAM_RC", "0", {188, 1, 0, 0, 188, 188}, false},
        {"VELORA_SORTFORMER_STREAM_LC", "3", {188, 3, 1, 0, 188, 188}, false},
        // Out of range: ignored with a warning.
        {"VELORA_SORTFORMER_STREAM_LC", "-2", base, true},
        {"VELORA_SORTFORMER_STREAM_RC", "-1", base, true},
        {"VELORA_SORTFORMER_STREAM_SPKCACHE_LEN", "0", base, true},
        {"VELORA_SORTFORMER_STREAM_CHUNK_LEN", "0", base, true},
        {"VELORA_SORTFORMER_STREAM_UPDATE_PERIOD", "-5", base, true},
        {"VELORA_SORTFORMER_STREAM_FIFO_LEN", "-1", base, true},
        {"VELORA_SORTFORMER_STREAM_CHUNK_LEN", "99999999999", base, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        ScopedEnv env(c.var, c.value);
        LogCapture log;
        EXPECT_EQ(row(resolve_stream_params(model(0, 0, 0, 0), 0)), c.want);
        // A fresh capture per row makes this an exact count, so a duplicate warning fails as well.
        EXPECT_EQ(log.count_at(VELORA_LOG_WARNING), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_TRUE(log.contains(std::string("sortformer: ignoring ") + c.var));
        }
    }
}

} // namespace

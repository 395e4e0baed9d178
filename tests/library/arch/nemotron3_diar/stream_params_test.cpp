// The stream geometry: the file's values, the four presets of the extension, the environment's named
// preset on top, and the switch test of the family's environment variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "arch/nemotron3_diar/stream_params.h"
#include "support/scoped_env.h"

namespace {

using velora::nemotron3_diar::Nemotron3DiarHParams;
using velora::nemotron3_diar::resolve_stream_params;
using velora::nemotron3_diar::StreamParams;
using velora_test::ScopedEnv;

// The five sizes differ from those of every preset used below, and the silence count and max_index
// differ from the built-in values, so a wrong source shows up in the comparison.
Nemotron3DiarHParams file_values() {
    Nemotron3DiarHParams hp;
    hp.chunk_len = 50;
    hp.chunk_right_context = 5;
    hp.fifo_len = 30;
    hp.spkcache_len = 100;
    hp.spkcache_update_period = 60;
    hp.spkcache_sil_frames_per_spk = 2;
    hp.pred_score_threshold = 0.3f;
    hp.max_index = 12345;
    return hp;
}

// The braced rows in the tests follow this order: chunk, right context, FIFO, cache, update
// period.
struct Sizes {
    int chunk, rc, fifo, cache, period;
};

// The left context has no column in Sizes because it is expected to be 0 whichever source the
// sizes come from.
void expect_sizes(const StreamParams &p, const Sizes &s) {
    EXPECT_EQ(p.chunk_len, s.chunk);
    EXPECT_EQ(p.chunk_right_context, s.rc);
    EXPECT_EQ(p.fifo_len, s.fifo);
    EXPECT_EQ(p.spkcache_len, s.cache);
    EXPECT_EQ(p.spkcache_update_period, s.period);
    EXPECT_EQ(p.chunk_left_context, 0);
}

TEST(Nemotron3StreamParams, PresetsOverTheFileValues) {
    // A preset named in the environment wins over the argument, so one left over in the caller's
    // shell would change every row.
    unsetenv("VELORA_NEMOTRON3_DIAR_PRESET");
    struct Case {
        int preset;
        Sizes sizes;
    };
    // Preset 0 keeps the file's sizes, and so do 7 and -1: resolving falls back to the file for an
    // unknown number instead of failing. Presets 1 to 4 replace all five sizes.
    const Case cases[] = {
        {0, {50, 5, 30, 100, 60}},  {1, {340, 40, 40, 264, 300}}, {2, {9, 4, 264, 264, 222}},
        {3, {6, 2, 264, 264, 222}}, {4, {3, 1, 264, 264, 222}},   {7, {50, 5, 30, 100, 60}},
        {-1, {50, 5, 30, 100, 60}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.preset);
        const StreamParams p =
            resolve_stream_params(file_values(), static_cast<velora_nemotron3_diar_preset>(c.preset));
        expect_sizes(p, c.sizes);
        // The compression values always come from the file.
        EXPECT_EQ(p.spkcache_sil_frames_per_spk, 2);
        EXPECT_FLOAT_EQ(p.pred_score_threshold, 0.3f);
        EXPECT_EQ(p.max_index, 12345);
    }
}

TEST(Nemotron3StreamParams, EnvironmentPresetAppliesLast) {
    struct Case {
        const char *value;
        bool small;
    };
    // The name must match exactly, including case. An unknown or empty value is ignored and leaves
    // the choice to the argument.
    const Case cases[] = {{"small", true}, {"Small", false}, {"SMALL", false}, {"fast", false}, {"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv env("VELORA_NEMOTRON3_DIAR_PRESET", c.value);
        // One argument that keeps the file's sizes and one that replaces them: "small" must
        // override both, and an ignored value must leave each as it was.
        for (int preset : {0, 4}) {
            const StreamParams p =
                resolve_stream_params(file_values(), static_cast<velora_nemotron3_diar_preset>(preset));
            if (c.small)
                expect_sizes(p, {20, 2, 10, 24, 20});
            else if (preset == 4)
                expect_sizes(p, {3, 1, 264, 264, 222});
            else
                expect_sizes(p, {50, 5, 30, 100, 60});
        }
    }
    {
        // The argument asks for the opposite end of the latency range, yet the sizes are those of
        // preset 4, so the environment decides.
        ScopedEnv env("VELORA_NEMOTRON3_DIAR_PRESET", "ultra_low_latency");
        expect_sizes(resolve_stream_params(file_values(), VELORA_NEMOTRON3_DIAR_PRESET_VERY_HIGH_LATENCY),
                     {3, 1, 264, 264, 222});
    }
}

// A default-constructed StreamParams has the same five sizes as preset 1 in the table above.
TEST(Nemotron3StreamParams, BuiltInValues) {
    const StreamParams p;
    expect_sizes(p, {340, 40, 40, 264, 300});
    EXPECT_EQ(p.spkcache_sil_frames_per_spk, 1);
    EXPECT_FLOAT_EQ(p.scores_boost_latest, 0.05f);
    EXPECT_FLOAT_EQ(p.strong_boost_rate, 0.75f);
    EXPECT_FLOAT_EQ(p.weak_boost_rate, 1.5f);
    EXPECT_FLOAT_EQ(p.min_pos_scores_rate, 0.5f);
    EXPECT_EQ(p.max_index, 99999);
}

// Unlike resolve_stream_params, which accepts any number, preset_is_valid rejects values outside 0
// to 4.
TEST(Nemotron3StreamParams, PresetRangeAndStreamChecks) {
    for (int v : {0, 1, 4})
        EXPECT_TRUE(velora::nemotron3_diar::preset_is_valid(v)) << v;
    for (int v : {-1, 5, 1 << 30})
        EXPECT_FALSE(velora::nemotron3_diar::preset_is_valid(v)) << v;
    StreamParams p;
    EXPECT_EQ(velora::nemotron3_diar::check_stream_params(p), VELORA_OK);
    p.chunk_len = 0;
    EXPECT_EQ(velora::nemotron3_diar::check_stream_params(p), VELORA_ERR_INVALID_ARGUMENT);
    // The chunk length goes back to a positive value so that the negative right context is the
    // only reason left for the error.
    p.chunk_len = 1;
    p.chunk_right_context = -1;
    EXPECT_EQ(velora::nemotron3_diar::check_stream_params(p), VELORA_ERR_INVALID_ARGUMENT);
}

TEST(Nemotron3StreamParams, EnvSwitchValues) {
    const char *name = "VELORA_NEMOTRON3_DIAR_TEST_SWITCH";
    unsetenv(name);
    EXPECT_FALSE(velora::nemotron3_diar::env_set(name));
    struct Case {
        const char *value;
        bool set;
    };
    // Only an unset variable, an empty value and exactly "0" count as off. The text is not
    // interpreted further, so "00", "no" and even "false" switch the variable on.
    const Case cases[] = {{"", false}, {"0", false}, {"00", true}, {"1", true}, {"no", true}, {"false", true}};
    for (const Case &c : cases) {
        ScopedEnv env(name, c.value);
        EXPECT_EQ(velora::nemotron3_diar::env_set(name), c.set) << c.value;
    }
}

} // namespace

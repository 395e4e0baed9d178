// The encoder record's reader under a family's own key prefix: the keys are the family's, the
// refusals name the family and its keys, and the checks hold the geometry the graphs build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fastconformer/hparams.h"
#include "gguf.h"
#include "support/log_capture.h"

namespace {

namespace fc = velora::fastconformer;

// An in-memory key-value record that starts out readable: the constructor writes eight encoder
// sizes under the prefix, a test then adds, replaces or removes keys, and read runs the reader on
// the result. It owns the gguf context.
struct Keys {
    // These eight sizes are enough for read to succeed without further keys, so a refusal after an
    // edit comes from that edit.
    explicit Keys(const std::string &prefix) : prefix(prefix), ctx(gguf_init_empty()) {
        const std::pair<const char *, uint32_t> sizes[] = {{"n_layers", 2},
                                                           {"d_model", 16},
                                                           {"n_heads", 2},
                                                           {"d_ff", 32},
                                                           {"conv_kernel", 9},
                                                           {"subsampling_factor", 8},
                                                           {"subsampling_channels", 8},
                                                           {"pos_emb_max_len", 5000}};
        for (const auto &s : sizes)
            u32(std::string("encoder.") + s.first, s.second);
    }
    ~Keys() { gguf_free(ctx); }
    // Joins without a separator, so the prefix must end in its own dot: "stt.fam." and
    // "encoder.d_ff" give "stt.fam.encoder.d_ff".
    std::string key(const std::string &suffix) const { return prefix + suffix; }
    void u32(const std::string &suffix, uint32_t v) { gguf_set_val_u32(ctx, key(suffix).c_str(), v); }
    void i32(const std::string &suffix, int32_t v) { gguf_set_val_i32(ctx, key(suffix).c_str(), v); }
    void str(const std::string &suffix, const char *v) { gguf_set_val_str(ctx, key(suffix).c_str(), v); }
    // gguf copies the array into the context, so a temporary vector may be passed. Its length is
    // stored as given, which lets a case write an odd number of values.
    void ints(const std::string &suffix, const std::vector<int32_t> &v) {
        gguf_set_arr_data(ctx, key(suffix).c_str(), GGUF_TYPE_INT32, v.data(), v.size());
    }
    // The key prefix and the family name are separate arguments: the prefix selects the keys,
    // while "fam" opens the error lines.
    velora_status read(fc::EncoderHParams &hp) const {
        return fc::read_encoder_hparams(ctx, prefix.c_str(), "fam", hp);
    }

    std::string prefix;
    gguf_context *ctx;
};

TEST(FastConformerHParams, KeysAreReadUnderTheFamilyPrefix) {
    Keys k("stt.fam.");
    k.i32("encoder.att_context_left", 70);
    k.i32("encoder.att_context_right", 13);
    k.str("encoder.att_context_style", "chunked_limited");
    k.str("encoder.conv_norm_type", "layer_norm");
    k.i32("encoder.streaming.pre_encode_cache_size", 9);
    // Another family's key is not this family's.
    gguf_set_val_i32(k.ctx, "stt.parakeet.encoder.conv_context_left", 3);
    fc::EncoderHParams hp;
    // The capture starts before read so that a failed assertion can print the first logged line;
    // the check for an empty list covers a failure that logged nothing.
    velora_test::LogCapture log;
    ASSERT_EQ(k.read(hp), VELORA_OK) << (log.lines().empty() ? "" : log.lines()[0].text);
    EXPECT_EQ(hp.n_layers, 2);
    EXPECT_EQ(hp.d_model, 16);
    EXPECT_EQ(hp.pos_emb_max_len, 5000);
    EXPECT_EQ(hp.att_context_left, 70);
    EXPECT_EQ(hp.att_context_right, 13);
    EXPECT_EQ(hp.att_context_style, fc::att_chunked_limited);
    EXPECT_EQ(hp.conv_norm_type, fc::conv_norm_layer);
    EXPECT_EQ(hp.pre_encode_cache_size, 9);
    // The left convolution context was set only under the other prefix, so it keeps the value it
    // has when its key is absent, -1.
    EXPECT_EQ(hp.conv_context_left, -1);
    // No list of size choices was written, so the single entry is built from the separate left and
    // right values, 70 and 13.
    ASSERT_EQ(hp.att_context_size_choices.size(), 1u);
    EXPECT_EQ(hp.att_context_size_choices[0], std::make_pair(70, 13));
    // Chunked-limited stages are causal: 100 mel frames give 51, 26, 14.
    EXPECT_EQ(hp.subsampled_length(100), 14);
    EXPECT_EQ(fc::check_encoder_sizes(hp, "fam"), VELORA_OK);
    EXPECT_EQ(fc::check_encoder_geometry(hp, "fam"), VELORA_OK);
}

TEST(FastConformerHParams, RefusalsNameTheFamilyAndItsKeys) {
    struct Case {
        const char *name;
        void (*edit)(Keys &);
        const char *want; // a fragment of the one error line
    };
    // Each edit spoils one key of an otherwise readable record: it removes it, gives it a value of
    // the wrong type or length, or names an unknown choice. The lambdas capture nothing, which
    // lets them convert to the plain function pointer in Case.
    const Case cases[] = {
        {"a missing size", [](Keys &k) { gguf_remove_key(k.ctx, k.key("encoder.d_ff").c_str()); },
         "stt.fam.encoder.d_ff"},
        {"size choices of odd length",
         [](Keys &k) {
             k.ints("encoder.att_context_size_choices", {1, 2, 3});
         },
         "fam: stt.fam.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        {"chunk choices of another type", [](Keys &k) { k.str("encoder.att_chunk_left_choices", "x"); },
         "fam: stt.fam.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
        {"an unknown style", [](Keys &k) { k.str("encoder.att_context_style", "banded"); },
         "fam: unsupported att_context_style \"banded\""},
        {"an unknown norm", [](Keys &k) { k.str("encoder.conv_norm_type", "group_norm"); },
         "fam: unsupported conv_norm_type \"group_norm\""},
    };
    for (const Case &c : cases) {
        Keys k("stt.fam.");
        c.edit(k);
        fc::EncoderHParams hp;
        velora_test::LogCapture log;
        EXPECT_EQ(k.read(hp), VELORA_ERR_GGUF_LOAD) << c.name;
        EXPECT_TRUE(log.contains(c.want))
            << c.name << ": " << (log.lines().empty() ? "(no line)" : log.lines()[0].text);
    }
}

TEST(FastConformerHParams, ChecksHoldTheGeometryTheGraphsBuild) {
    // The two checks are independent: each spoiled case fails exactly one of them and still passes
    // the other, so a rule moved from one check to the other would show up here.
    struct Case {
        const char *name;
        void (*edit)(fc::EncoderHParams &);
        bool sizes_ok, geometry_ok;
    };
    // The numbers sit against the sizes written by Keys: 3 heads do not divide a width of 16, and
    // contexts of 4 and 5 around the current frame span 10 frames where the kernel has 9.
    const Case cases[] = {
        {"as read", [](fc::EncoderHParams &) {}, true, true},
        {"heads that do not divide the width", [](fc::EncoderHParams &h) { h.n_heads = 3; }, false, true},
        {"no layers", [](fc::EncoderHParams &h) { h.n_layers = 0; }, false, true},
        {"subsampling 4", [](fc::EncoderHParams &h) { h.subsampling_factor = 4; }, true, false},
        {"convolution context that misses the kernel",
         [](fc::EncoderHParams &h) { h.conv_context_left = 4, h.conv_context_right = 5; }, true, false},
        {"an attention context past the cap", [](fc::EncoderHParams &h) { h.att_context_left = 8193; }, true, false},
        {"a negative streaming constant", [](fc::EncoderHParams &h) { h.drop_extra_pre_encoded = -1; }, true, false},
    };
    for (const Case &c : cases) {
        Keys k("stt.fam.");
        fc::EncoderHParams hp;
        // The record has to read cleanly first. The edit then changes the struct itself, so the
        // values reach the checks without passing through the reader.
        ASSERT_EQ(k.read(hp), VELORA_OK);
        c.edit(hp);
        velora_test::LogCapture log;
        // Comparing with VELORA_OK reduces the result to accepted or refused; the particular error
        // code is not pinned.
        EXPECT_EQ(fc::check_encoder_sizes(hp, "fam") == VELORA_OK, c.sizes_ok) << c.name;
        EXPECT_EQ(fc::check_encoder_geometry(hp, "fam") == VELORA_OK, c.geometry_ok) << c.name;
        // Holds for whatever was logged, and passes trivially when a case logs nothing.
        for (const auto &line : log.lines())
            EXPECT_EQ(line.text.rfind("fam: ", 0), 0u) << c.name << ": " << line.text;
    }
}

} // namespace

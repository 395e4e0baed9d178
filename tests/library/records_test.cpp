// Public records: initialisers, the struct_size rule and extension checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "records.h"
#include "velora.h"

namespace {

// The records are filled with 0xAB first, so a field that the initialiser forgets shows up as
// garbage. The sizes are literals and not sizeof, so a change of layout fails here.
TEST(Records, InitialisersSetSizeAndDefaults) {
    velora_model_load_params lp;
    std::memset(&lp, 0xAB, sizeof lp);
    velora_model_load_params_init(&lp);
    EXPECT_EQ(lp.struct_size, 32u);
    EXPECT_EQ(lp.backend, 0);
    EXPECT_EQ(lp.device, nullptr);
    EXPECT_FALSE(lp.no_mmap);
    EXPECT_FALSE(lp.metadata_only);

    velora_session_params sp;
    std::memset(&sp, 0xAB, sizeof sp);
    velora_session_params_init(&sp);
    EXPECT_EQ(sp.struct_size, 24u);
    EXPECT_EQ(sp.n_threads, 0);
    EXPECT_EQ(sp.kv_type, 0);
    EXPECT_EQ(sp.n_ctx, 0);

    velora_run_params rp;
    std::memset(&rp, 0xAB, sizeof rp);
    velora_run_params_init(&rp);
    EXPECT_EQ(rp.struct_size, 112u);
    EXPECT_EQ(rp.task, 0);
    EXPECT_EQ(rp.timestamps, VELORA_TIMESTAMPS_AUTO);
    EXPECT_EQ(rp.pnc, 0);
    EXPECT_EQ(rp.itn, 0);
    EXPECT_EQ(rp.diarize, 0);
    EXPECT_EQ(rp.language, nullptr);
    EXPECT_EQ(rp.target_language, nullptr);
    EXPECT_FALSE(rp.keep_special_tokens);
    EXPECT_EQ(rp.ext, nullptr);
    // One of the defaults that clearing the record to zero would not give.
    EXPECT_EQ(rp.speculative_draft_count, -1);
    EXPECT_EQ(rp.vocabulary, nullptr);
    EXPECT_EQ(rp.n_vocabulary, 0);
    EXPECT_EQ(rp.prompt, nullptr);
    EXPECT_EQ(rp.prefix, nullptr);
    EXPECT_EQ(rp.transcript_style, 0);

    velora_stream_params st;
    std::memset(&st, 0xAB, sizeof st);
    velora_stream_params_init(&st);
    EXPECT_EQ(st.struct_size, 24u);
    EXPECT_EQ(st.ext, nullptr);
    EXPECT_EQ(st.text_policy, 0);
    EXPECT_EQ(st.agreement_window, 0);

    velora_diarize_session_params dsp;
    velora_diarize_session_params_init(&dsp);
    EXPECT_EQ(dsp.struct_size, 16u);
    EXPECT_EQ(dsp.n_threads, 0);
    velora_diarize_params dp;
    velora_diarize_params_init(&dp);
    EXPECT_EQ(dp.struct_size, 16u);
    EXPECT_EQ(dp.ext, nullptr);
}

// Result records: size set, everything else zero.
template <class T> void expect_zeroed_with_size(void (*init)(T *), size_t size) {
    // The type is deduced from the initialiser passed in, so a caller supplies just the function
    // and the expected size.
    T rec;
    std::memset(&rec, 0xCD, sizeof rec);
    init(&rec);
    EXPECT_EQ(rec.struct_size, size);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&rec);
    // Skips struct_size, which is the first field. Going byte by byte also covers padding, so the
    // initialiser has to clear the record as a whole.
    for (size_t i = sizeof(size_t); i < sizeof rec; ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i << " of size " << size;
    init(nullptr); // ignored
}

// Literal sizes again, since these records are shared with separately built callers.
TEST(Records, ResultInitialisersClearEverything) {
    expect_zeroed_with_size(velora_capabilities_init, 56);
    expect_zeroed_with_size(velora_session_limits_init, 32);
    expect_zeroed_with_size(velora_timings_init, 24);
    expect_zeroed_with_size(velora_segment_init, 56);
    expect_zeroed_with_size(velora_word_init, 48);
    expect_zeroed_with_size(velora_token_init, 48);
    expect_zeroed_with_size(velora_speaker_segment_init, 32);
    expect_zeroed_with_size(velora_stream_update_init, 48);
    expect_zeroed_with_size(velora_stream_text_init, 64);
}

// There is nothing to check afterwards: the test passes if the calls return.
TEST(Records, InitialisersIgnoreNull) {
    velora_model_load_params_init(nullptr);
    velora_session_params_init(nullptr);
    velora_run_params_init(nullptr);
    velora_stream_params_init(nullptr);
    velora_diarize_session_params_init(nullptr);
    velora_diarize_params_init(nullptr);
}

// The size 68 ends right after speculative_draft_count, so that field is taken and the later ones
// are ignored although the caller set them.
TEST(Records, ShortRunParamsKeepDefaultsPastTheirEnd) {
    velora_run_params caller;
    velora_run_params_init(&caller);
    caller.speculative_draft_count = 5;
    caller.n_vocabulary = 9;
    caller.transcript_style = 2;
    caller.struct_size = 68;
    // The defaults must be in place before the read, because read_params overwrites just the part
    // that the caller's size covers.
    velora_run_params copy = velora::default_run_params();
    ASSERT_EQ(velora::read_params(&caller, velora::k_min_run_params, copy), VELORA_OK);
    EXPECT_EQ(copy.speculative_draft_count, 5);
    EXPECT_EQ(copy.n_vocabulary, 0);
    EXPECT_EQ(copy.transcript_style, 0);
    EXPECT_EQ(copy.struct_size, 68u);

    // One byte less cuts the last required field, and the call is refused instead of being filled
    // up with defaults.
    caller.struct_size = 67;
    EXPECT_EQ(velora::read_params(&caller, velora::k_min_run_params, copy), VELORA_ERR_STRUCT_SIZE);
    // No record at all is fine and means defaults. The type is named because it cannot be deduced
    // from nullptr.
    EXPECT_EQ(velora::read_params<velora_run_params>(nullptr, velora::k_min_run_params, copy), VELORA_OK);
}

// A caller's size that ends inside a field supplies none of it: that field keeps its default.
TEST(Records, FieldsCutBySizeKeepTheirDefaults) {
    {
        velora_stream_params c;
        velora_stream_params_init(&c);
        c.text_policy = 1;
        c.agreement_window = 33;
        // text_policy takes bytes 16 to 19 and agreement_window bytes 20 to 23. Sizes 17 and 19
        // cut the first, while 21 and 23 contain it and cut the second.
        const size_t sizes[] = {17, 19, 21, 23};
        const int32_t policy[] = {0, 0, 1, 1};
        for (int i = 0; i < 4; ++i) {
            c.struct_size = sizes[i];
            velora_stream_params p = velora::default_stream_params();
            ASSERT_EQ(velora::read_params(&c, velora::k_min_stream_params, p), VELORA_OK);
            EXPECT_EQ(p.text_policy, policy[i]) << sizes[i];
            EXPECT_EQ(p.agreement_window, 0) << sizes[i];
            EXPECT_EQ(p.struct_size, sizes[i]);
        }
    }
    {
        velora_session_params c;
        velora_session_params_init(&c);
        c.n_threads = 3;
        c.kv_type = 2;
        // All bits set, so a partial copy would show. With size 18 two of the four bytes would
        // arrive and give 65535 on a little-endian host instead of 0.
        c.n_ctx = -1;
        c.struct_size = 18;
        velora_session_params p = velora::default_session_params();
        ASSERT_EQ(velora::read_params(&c, velora::k_min_session_params, p), VELORA_OK);
        EXPECT_EQ(p.n_threads, 3);
        EXPECT_EQ(p.kv_type, 2);
        EXPECT_EQ(p.n_ctx, 0);
    }
    {
        velora_model_load_params c;
        velora_model_load_params_init(&c);
        c.no_mmap = true;
        c.metadata_only = true;
        // no_mmap is the single byte at offset 24, so size 25 contains it and ends just before
        // metadata_only.
        c.struct_size = 25;
        velora_model_load_params p = velora::default_model_load_params();
        ASSERT_EQ(velora::read_params(&c, velora::k_min_model_load_params, p), VELORA_OK);
        EXPECT_TRUE(p.no_mmap);
        EXPECT_FALSE(p.metadata_only);
    }
    {
        static const char *const terms[] = {"x"};
        velora_run_params c;
        velora_run_params_init(&c);
        c.vocabulary = terms;
        c.n_vocabulary = 1;
        // The pointer takes bytes 72 to 79, so 79 is one short; taking seven bytes of it would
        // make an invalid address. Size 83 has the whole pointer but cuts the count that follows.
        c.struct_size = 79;
        velora_run_params p = velora::default_run_params();
        ASSERT_EQ(velora::read_params(&c, velora::k_min_run_params, p), VELORA_OK);
        EXPECT_EQ(p.vocabulary, nullptr);
        c.struct_size = 83;
        ASSERT_EQ(velora::read_params(&c, velora::k_min_run_params, p), VELORA_OK);
        EXPECT_EQ(p.vocabulary, terms);
        EXPECT_EQ(p.n_vocabulary, 0);
    }
}

// Filling takes two steps: begin_fill checks the caller's size, then finish_fill copies as much as
// that size covers and leaves the size itself as the caller set it.
TEST(Records, FillHonoursCallerSize) {
    velora_segment full;
    velora_segment_init(&full);
    full.t0_ms = 10;
    full.t1_ms = 20;
    full.speaker = 3;
    full.text = "x";

    velora_segment old_layout;
    std::memset(&old_layout, 0x7F, sizeof old_layout);
    old_layout.struct_size = 48;
    ASSERT_EQ(velora::begin_fill(&old_layout, velora::k_min_segment), VELORA_OK);
    velora::finish_fill(&old_layout, full);
    EXPECT_EQ(old_layout.struct_size, 48u);
    EXPECT_EQ(old_layout.t0_ms, 10);
    EXPECT_STREQ(old_layout.text, "x");
    // The field lies past the 48 bytes that the caller declared, so it must still hold the 0x7F
    // pattern and not the speaker number 3.
    int32_t beyond;
    std::memcpy(&beyond, &old_layout.speaker, sizeof beyond);
    EXPECT_EQ(beyond, 0x7F7F7F7F); // past the caller's layout: untouched

    velora_segment tiny;
    std::memset(&tiny, 0x11, sizeof tiny);
    // One byte under the minimum. The refusal must come before anything is written.
    tiny.struct_size = 47;
    EXPECT_EQ(velora::begin_fill(&tiny, velora::k_min_segment), VELORA_ERR_STRUCT_SIZE);
    EXPECT_EQ(tiny.t0_ms, 0x1111111111111111); // not touched
    // An output record is required, so NULL is an error here, whereas read_params takes it to mean
    // defaults.
    EXPECT_EQ(velora::begin_fill<velora_segment>(nullptr, velora::k_min_segment), VELORA_ERR_INVALID_ARGUMENT);
}

// The first letter goes into the lowest byte: W, H, R, N are 57, 48, 52, 4E, which read from the
// top gives 0x4E524857. The function and the macro have to agree.
TEST(Records, ExtKindsAreLittleEndianLetters) {
    EXPECT_EQ(velora::ext_kind("WHRN"), 0x4E524857u);
    EXPECT_EQ(VELORA_EXT_KIND('W', 'H', 'R', 'N'), 0x4E524857u);
    EXPECT_EQ(velora::ext_kind("N3DD"), 0x4444334Eu);
    EXPECT_EQ(velora::ext_kind("VRST"), 0x54535256u);
}

// Three checks in a fixed order: the size of the common header, then the kind, then the size that
// the family needs. A null extension passes, as it means that none was given.
TEST(Records, ExtCheckOrder) {
    struct Rec {
        velora_ext_header head;
        uint64_t payload[4];
    } rec{};
    const uint32_t sfdr = velora::ext_kind("SFDR");
    const uint32_t pkst = velora::ext_kind("PKST");
    EXPECT_EQ(velora_ext_check(nullptr, sfdr, 24), VELORA_OK);

    // Below the 16 bytes of the header the kind field cannot be relied on, so the size is refused
    // first.
    rec.head.struct_size = 15;
    rec.head.kind = sfdr;
    EXPECT_EQ(velora_ext_check(&rec, sfdr, 16), VELORA_ERR_STRUCT_SIZE);

    // Large enough for the header and of the right kind, so the answer now depends on the family's
    // size: 32 is refused, 24 fits exactly.
    rec.head.struct_size = 24;
    EXPECT_EQ(velora_ext_check(&rec, sfdr, 32), VELORA_ERR_STRUCT_SIZE);
    EXPECT_EQ(velora_ext_check(&rec, sfdr, 24), VELORA_OK);

    rec.head.kind = pkst; // kind is tested before the family's size
    EXPECT_EQ(velora_ext_check(&rec, sfdr, 32), VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace

// The family extension records that the public header declares.
#include <gtest/gtest.h>

#include <cstring>

#include "records.h"
#include "velora.h"

namespace {

// Checks the init functions of the extension records against memory that is deliberately dirty. A
// record is filled with a non-zero byte pattern, passed to its init function and then compared
// with the expected size, kind tag and defaults. A field that init forgets keeps the pattern and
// fails its check. The same tests pin the record sizes and the handling of a null pointer.
template <class T> T poisoned() {
    T rec;
    // A skipped 32-bit integer would read 0x5A5A5A5A, which is 1515870810, so it cannot pass for a
    // zero or a -1 default.
    std::memset(&rec, 0x5A, sizeof rec);
    return rec;
}

TEST(ExtRecords, WhisperRunDefaults) {
    auto e = poisoned<velora_whisper_run_ext>();
    EXPECT_EQ(velora_whisper_run_ext_init(&e), &e);
    // The size is a literal rather than sizeof, so adding or widening a field that changes the
    // layout fails here.
    EXPECT_EQ(e.struct_size, 80u);
    EXPECT_EQ(e.kind, velora::ext_kind("WHRN"));
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.initial_prompt, nullptr);
    EXPECT_EQ(e.prompt_tokens, nullptr);
    EXPECT_EQ(e.n_prompt_tokens, 0u);
    EXPECT_EQ(e.prompt_condition, 0);
    EXPECT_FALSE(e.condition_on_prev_tokens);
    EXPECT_EQ(e.max_prompt_tokens, 223);
    EXPECT_FLOAT_EQ(e.temperature, 0.0f);
    EXPECT_FLOAT_EQ(e.temperature_inc, 0.2f);
    EXPECT_FLOAT_EQ(e.compression_ratio_threshold, 2.4f);
    EXPECT_FLOAT_EQ(e.logprob_threshold, -1.0f);
    EXPECT_FLOAT_EQ(e.no_speech_threshold, 0.6f);
    EXPECT_EQ(e.seed, 0u);
    EXPECT_FLOAT_EQ(e.max_initial_timestamp, 1.0f);
    EXPECT_EQ(velora_whisper_run_ext_init(nullptr), nullptr);
    // The record as init left it must pass the library's own check for the same kind and size, so
    // the two have to change together.
    EXPECT_EQ(velora_ext_check(&e, velora::ext_kind("WHRN"), 80), VELORA_OK);
}

TEST(ExtRecords, WhisperChunkTraceIsCleared) {
    auto t = poisoned<velora_whisper_chunk_trace>();
    EXPECT_EQ(velora_whisper_chunk_trace_init(&t), &t);
    // This record is checked for its size and for zeroed results; no kind tag is expected.
    EXPECT_EQ(t.struct_size, 48u);
    EXPECT_EQ(t.start_ms, 0);
    EXPECT_EQ(t.skipped, 0);
    EXPECT_EQ(t.temperature_index, 0);
    EXPECT_EQ(velora_whisper_chunk_trace_init(nullptr), nullptr);
}

TEST(ExtRecords, StreamExtensions) {
    // The stream records share one pattern: init returns its argument, stamps size and kind, and
    // sets the tuning fields to -1 rather than 0.
    auto pk = poisoned<velora_parakeet_stream_ext>();
    EXPECT_EQ(velora_parakeet_stream_ext_init(&pk), &pk);
    EXPECT_EQ(pk.struct_size, 24u);
    EXPECT_EQ(pk.kind, velora::ext_kind("PKST"));
    EXPECT_EQ(pk.reserved, 0u);
    EXPECT_EQ(pk.att_context_right, -1);

    auto pb = poisoned<velora_parakeet_buffered_stream_ext>();
    EXPECT_EQ(velora_parakeet_buffered_stream_ext_init(&pb), &pb);
    EXPECT_EQ(pb.struct_size, 32u);
    EXPECT_EQ(pb.kind, velora::ext_kind("PKBS"));
    EXPECT_EQ(pb.left_context_ms, -1);
    EXPECT_EQ(pb.chunk_ms, -1);
    EXPECT_EQ(pb.right_context_ms, -1);

    auto ms = poisoned<velora_moonshine_streaming_stream_ext>();
    EXPECT_EQ(velora_moonshine_streaming_stream_ext_init(&ms), &ms);
    EXPECT_EQ(ms.struct_size, 24u);
    EXPECT_EQ(ms.kind, velora::ext_kind("MSST"));
    EXPECT_EQ(ms.update_interval_ms, -1);

    auto vr = poisoned<velora_voxtral_realtime_stream_ext>();
    EXPECT_EQ(velora_voxtral_realtime_stream_ext_init(&vr), &vr);
    EXPECT_EQ(vr.struct_size, 24u);
    // The tag is written as a number here, so this check does not depend on how ext_kind packs its
    // letters.
    EXPECT_EQ(vr.kind, 0x54535256u);
    EXPECT_EQ(vr.delay, -1);
    EXPECT_EQ(vr.update_interval_ms, -1);

    EXPECT_EQ(velora_parakeet_stream_ext_init(nullptr), nullptr);
    EXPECT_EQ(velora_parakeet_buffered_stream_ext_init(nullptr), nullptr);
    EXPECT_EQ(velora_moonshine_streaming_stream_ext_init(nullptr), nullptr);
    EXPECT_EQ(velora_voxtral_realtime_stream_ext_init(nullptr), nullptr);
}

TEST(ExtRecords, DiarizeExtensionsAreExactly24Bytes) {
    auto sf = poisoned<velora_sortformer_diarize_ext>();
    velora_sortformer_diarize_ext_init(&sf);
    // Twelve bytes are listed and C++ zeroes the other twelve, so everything after the tag must be
    // zero. Comparing raw bytes also covers padding, which field checks would miss. The size has
    // its low byte first, so the expected bytes assume a little-endian host.
    const unsigned char expect_sf[24] = {24, 0, 0, 0, 0, 0, 0, 0, 'S', 'F', 'D', 'R'};
    EXPECT_EQ(std::memcmp(&sf, expect_sf, 24), 0);

    auto n3 = poisoned<velora_nemotron3_diar_diarize_ext>();
    velora_nemotron3_diar_diarize_ext_init(&n3);
    const unsigned char expect_n3[24] = {24, 0, 0, 0, 0, 0, 0, 0, 'N', '3', 'D', 'D'};
    EXPECT_EQ(std::memcmp(&n3, expect_n3, 24), 0);

    // No return value is checked for these two; with null they just have to come back without
    // crashing.
    velora_sortformer_diarize_ext_init(nullptr);
    velora_nemotron3_diar_diarize_ext_init(nullptr);
}

} // namespace

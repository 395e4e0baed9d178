// The sensevoice hyper-parameters: the SAN-M encoder keys, the prefix-row ids of "stt.sensevoice.special."
// and the filter-bank front-end keys, read and checked at load.
#pragma once

#include <cstdint>

#include "common/sanm_encoder/keys.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace sensevoice {

constexpr const char *k_family = "sensevoice";

// Rows of the prefix table "enc.embed.weight"; every special id must index one of them.
constexpr int32_t k_prefix_table_rows = 16;
// The prefix rows in front of the audio frames: language, event, emotion, text normalisation.
constexpr int32_t k_prefix_rows = 4;
constexpr int32_t k_event_row = 1;
constexpr int32_t k_emotion_row = 2;

struct SpecialRows {
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
};

struct SenseVoiceHParams {
    sanm_encoder::EncoderHParams enc;
    int32_t vocab_size = 0; // the tokenizer's piece count, set by load_header
    sanm_encoder::FrontendHParams fe;
    SpecialRows special;
};

// Reads the encoder, special and front-end keys in that order, then validates them: 1 without a
// context, a reader's status at the first missing key, 4 after an error line at the first refusal.
velora_status read_sensevoice_hparams(const gguf_context *ctx, SenseVoiceHParams &hp);

} // namespace sensevoice
} // namespace velora

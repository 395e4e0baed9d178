// The decoder taps of a prefill chunk, dumped when dumping is on, under the stage names a family
// reports them with.
#pragma once

#include <cstdint>

#include "common/llm/decoder.h"

namespace velora {
namespace llm {

// The stage of each tap ("dec.token_emb", "dec.audio_injected", "dec.block.0.out", the middle and
// last "dec.block.%d.out", "dec.out_before_head" and the logits).
struct PrefillTapStages {
    const char *token_emb = "dec.token_emb";
    const char *injected = "dec.audio_injected";
    const char *block_first = "dec.block.0";
    // NULL: no middle block, and the last block whenever the graph has it; else the middle block
    // (layer n_layers / 2) and the last, each once where they coincide with an earlier one.
    const char *block_mid = nullptr;
    const char *block_last = "dec.block.last";
    const char *before_head = "dec.out_before_head";
    const char *logits_name = "dec.logits_raw"; // the logits' dump name
    const char *logits = "dec.logits_raw";
};

// Every tap under the one stage `stage`.
PrefillTapStages one_stage(const char *stage);

// Dumps the taps (with `body` false, the logits alone); nothing when dumping is off.
void dump_prefill_taps(const PrefillChunkGraph &g, int32_t n_layers, const PrefillTapStages &stages = {},
                       bool body = true);

} // namespace llm
} // namespace velora

/*
 * Hands the tensors tapped from a prefill graph to the debug dumper, pairing each with a dump name
 * and a stage label. Callers take the default labels or build a single-label set with one_stage.
 */
#include "common/llm/prefill_dump.h"

#include <cstdio>

#include "debug_dump.h"

namespace velora {
namespace llm {

PrefillTapStages one_stage(const char *stage) {
    PrefillTapStages s;
    // block_mid stays null, so a single-stage set also selects the dump without a middle block;
    // logits_name keeps its default.
    s.token_emb = s.injected = s.block_first = s.block_last = s.before_head = s.logits = stage;
    return s;
}

namespace {

void dump_block(const ggml_tensor *t, int32_t layer, const char *stage) {
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%d.out", layer);
    debug::dump_tensor(name, t, stage);
}

} // namespace

void dump_prefill_taps(const PrefillChunkGraph &g, int32_t n_layers, const PrefillTapStages &stages, bool body) {
    if (!debug::enabled()) return;
    if (body) {
        debug::dump_tensor("dec.token_emb", g.token_emb, stages.token_emb);
        debug::dump_tensor("dec.audio_injected", g.injected, stages.injected);
        debug::dump_tensor("dec.block.0.out", g.block_first, stages.block_first);
        if (stages.block_mid == nullptr) {
            if (g.block_last != nullptr) dump_block(g.block_last, n_layers - 1, stages.block_last);
        } else {
            // The layer number in the name is computed here, not read from the graph: 28 layers
            // give dec.block.14.out and dec.block.27.out. Comparing tensor pointers keeps a short
            // decoder from dumping one block twice.
            if (g.block_mid != nullptr && g.block_mid != g.block_first)
                dump_block(g.block_mid, n_layers / 2, stages.block_mid);
            if (g.block_last != nullptr && g.block_last != g.block_mid && g.block_last != g.block_first)
                dump_block(g.block_last, n_layers - 1, stages.block_last);
        }
        debug::dump_tensor("dec.out_before_head", g.before_head, stages.before_head);
    }
    debug::dump_tensor(stages.logits_name, g.logits, stages.logits);
}

} // namespace llm
} // namespace velora

// Greedy decoding of one or more encoded pieces at once, one stream per piece: the cross caches,
// one prefill over every prompt, then batched steps over the streams still active.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/cohere_v2/compute.h"
#include "common/decode/stop_reason.h"

namespace velora {
namespace cohere_v2 {

struct DecodeRequest {
    RunConfig config; // its prompt_ids open every stream
    int32_t n_ctx = 0;
    int32_t kv_type = 0; // 0 F32, 1 F16
    int32_t dump_level = 0;
    bool long_form = false;
};

struct StreamOut {
    std::vector<int32_t> tokens; // without the end-of-text token
    bool ended = false;          // produced eos_token_id
    bool truncated = false;      // reached n_ctx before end-of-text
};

// Stream i decodes pieces[i]. VELORA_ERR_ABORTED when the abort callback asks between steps; the
// outputs keep the tokens generated so far after any failure.
velora_status decode_streams(CohereV2Session &s, const CohereV2Model &m, const std::vector<const Encoded *> &pieces,
                             const DecodeRequest &req, std::vector<StreamOut> &out);

// Whether the CPU backend reports the LLAMAFILE feature (probed once per process).
bool cpu_has_llamafile();

namespace testing {
// Static step graphs the last decode_streams call built (graph_exec::testing::force_step_graph takes
// that route on the CPU).
extern int static_step_builds;
} // namespace testing

} // namespace cohere_v2
} // namespace velora

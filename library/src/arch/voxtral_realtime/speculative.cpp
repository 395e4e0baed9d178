/*
 * Decodes greedily in passes over K + 1 positions: the last committed token followed by K drafts.
 * decode_speculative takes drafts from lookup_drafts, computes a verify graph that gives one
 * prediction per position, and has accepted_drafts count the leading matches. The accepted run and
 * the prediction after it go into both history and generated, and cur moves on by as many. Since
 * history also holds the prompt, its index is the absolute position. The prompt must already be in
 * the decoder cache, with its first predicted token in generated.
 */
#include "arch/voxtral_realtime/speculative.h"

#include <algorithm>
#include <cmath>

#include "arch/voxtral_realtime/graphs.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace voxtral_realtime {

std::vector<int32_t> lookup_drafts(const std::unordered_map<int32_t, int32_t> &table,
                                   const std::vector<int32_t> &history, int32_t last, int32_t n_drafts,
                                   int32_t fallback) {
    // With history {1, 9, 4, 9}, table[9] = 1 and three drafts, the result is 4, 9, fallback:
    // slots past the end of history keep the fallback.
    const auto it = table.find(last);
    const int64_t j = it != table.end() ? it->second : -1;
    std::vector<int32_t> drafts(static_cast<size_t>(std::max(n_drafts, 0)), fallback);
    for (int32_t k = 0; k < n_drafts && j >= 0; ++k) {
        const int64_t at = j + 1 + k;
        if (at < static_cast<int64_t>(history.size()))
            drafts[static_cast<size_t>(k)] = history[static_cast<size_t>(at)];
    }
    return drafts;
}

int32_t accepted_drafts(const std::vector<int32_t> &pred, const std::vector<int32_t> &drafts, int32_t cur,
                        int32_t n_audio) {
    int32_t m = 0;
    // pred[m] is the prediction for the place of draft m, so the first mismatch ends the run:
    // later predictions rest on a wrong input. With cur = 10 and n_audio = 12, m = 0 gives 12 <=
    // 12 but m = 1 gives 13, so at most one draft is accepted.
    while (m < static_cast<int32_t>(drafts.size()) && pred[static_cast<size_t>(m)] == drafts[static_cast<size_t>(m)] &&
           int64_t{cur} + 2 + m <= n_audio)
        ++m;
    return m;
}

velora_status decode_speculative(Session &s, const Model &m, const DecodeConfig &cfg, std::vector<int32_t> &generated) {
    const HParams &hp = m.hparams;
    const int32_t N = cfg.n_audio, P = cfg.prompt, K = cfg.drafts, H = hp.dec.hidden, T = K + 1;
    // A pass starting at cur = N - 1 still reads K + 1 audio rows; the K extra zero rows keep that
    // read inside the buffer.
    s.audio_embd.resize(static_cast<size_t>(N + K) * H, 0.0f);
    llm::VerifyGraph g = build_verify_graph(s.graph_ctx, m.weights, hp, s.kv, s.scales.scale_all, T, N, s.dec_flash);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, "voxtral_realtime", 4)) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime run: verify graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    std::vector<int32_t> history(static_cast<size_t>(P), m.ids.streaming_pad);
    history[0] = m.ids.bos;
    std::unordered_map<int32_t, int32_t> table;
    table.max_load_factor(1.0f);
    table.reserve(static_cast<size_t>(N));
    for (int32_t i = 0; i < P; ++i)
        table[history[static_cast<size_t>(i)]] = i;
    history.push_back(generated.front());
    int32_t cur = P, last = generated.front();
    std::vector<int32_t> ids(static_cast<size_t>(T)), pos(static_cast<size_t>(T)), pred(static_cast<size_t>(T));
    std::vector<int64_t> rows(static_cast<size_t>(T));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(N) * T);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    while (last != m.ids.eos && cur < N) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        // Drafts come from the history; where it has none the streaming pad (always in the
        // vocabulary) stands in.
        const std::vector<int32_t> drafts = lookup_drafts(table, history, last, K, m.ids.streaming_pad);
        ids[0] = last;
        std::copy(drafts.begin(), drafts.end(), ids.begin() + 1);
        for (int32_t k = 0; k < T; ++k) {
            pos[static_cast<size_t>(k)] = cur + k;
            rows[static_cast<size_t>(k)] = cur + k;
            // Rows written for rejected drafts need no cleanup: the next pass starts at the first
            // of them and its T rows overwrite the rest.
            const int32_t upto = std::min(cur + k, N - 1);
            for (int32_t j = 0; j < N; ++j)
                mask[static_cast<size_t>(k) * N + j] = j <= upto ? open : closed;
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, s.audio_embd.data() + static_cast<size_t>(cur) * H, 0,
                                static_cast<size_t>(T) * H * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "voxtral_realtime run: verify compute failed");
            return VELORA_ERR_BACKEND;
        }
        ggml_backend_tensor_get(g.argmax, pred.data(), 0, pred.size() * sizeof(int32_t));
        const int32_t accepted = accepted_drafts(pred, drafts, cur, N);
        size_t committed = 0;
        bool ended = false;
        // Runs accepted + 1 times, as the prediction after the last match also came from correct
        // inputs. An eos ends decoding and is not stored.
        for (int32_t k = 0; k <= accepted; ++k) {
            const int32_t at = cur + 1 + k, tok = pred[static_cast<size_t>(k)];
            if (at > N) break;
            if (tok == m.ids.eos) {
                ended = true;
                break;
            }
            history.push_back(tok);
            generated.push_back(tok);
            table[tok] = at;
            ++committed;
        }
        // Written after the loop, so if a committed token repeats `last`, cur wins. With cur = 20
        // and two repeats committed, the next lookup starts from 20 and finds both.
        table[last] = cur;
        if (committed == 0) {
            if (!ended)
                log_msg(VELORA_LOG_INFO,
                        "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking", cur,
                        N, pred[0]);
            break;
        }
        cur = static_cast<int32_t>(history.size()) - 1;
        last = history.back();
        s.kv.n_past = s.kv.n_pos = static_cast<int32_t>(history.size());
        if (ended) break;
    }
    return VELORA_OK;
}

} // namespace voxtral_realtime
} // namespace velora

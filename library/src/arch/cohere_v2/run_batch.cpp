// The batched run hook: inputs that fit one pass are encoded one by one and decoded together; the
// others go through the run pipeline. One result set per input, published in input order.
#include <vector>

#include "arch/cohere_v2/chunker.h"
#include "arch/cohere_v2/decode.h"
#include "arch/cohere_v2/run.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace cohere_v2 {
namespace {

constexpr const char *k_caller = "cohere_v2";

// sets and done are indexed by input, whatever order the inputs finish in. A done entry holds
// either a captured result or just a status.
struct Batch {
    std::vector<velora_session::ResultSet> sets;
    std::vector<bool> done;
    bool truncated = false;
};

// Moves the first k result sets to the session's list and mirrors its first entry as the current result.
void publish(velora_session &s, Batch &b, size_t k) {
    // Entries are appended, so run_batch has to empty the session's list beforehand.
    for (size_t i = 0; i < k && i < b.sets.size(); ++i)
        s.result_sets.push_back(std::move(b.sets[i]));
    if (!s.result_sets.empty()) {
        // Copied, not moved, because the first entry must stay intact in the list. With an empty
        // list the current result is left as it is.
        const velora_session::ResultSet &f = s.result_sets.front();
        s.result.segments = f.segments;
        s.result.words = f.words;
        s.result.tokens = f.tokens;
        s.result.full_text = f.full_text;
        s.result.raw_text = f.raw_text;
        s.result.timestamp_kind = f.timestamp_kind;
        s.result.result_valid = f.result_valid;
        s.result.language = f.language;
    }
    s.truncated = b.truncated;
}

// The length of the finished prefix. With inputs 0 and 2 done and 1 pending it gives 1, so an
// abort publishes input 0 only: publishing input 2 as well would break the match between list
// position and input index.
size_t first_not_done(const Batch &b) {
    for (size_t i = 0; i < b.done.size(); ++i)
        if (!b.done[i]) return i;
    return b.done.size();
}

// Decodes all encoded inputs in one call, then stores a result for each under its original index.
// encoded[k] belongs to input inputs[k], and inputs must not be empty because its size divides the
// elapsed time.
velora_status decode_together(CohereV2Session &s, const CohereV2Model &m, const RunConfig &config,
                              const std::vector<size_t> &inputs, std::vector<Encoded> &encoded, Batch &b) {
    std::vector<const Encoded *> pieces;
    for (const Encoded &e : encoded)
        pieces.push_back(&e);
    DecodeRequest req;
    req.config = config;
    req.n_ctx = config.n_ctx;
    req.kv_type = config.kv_type;
    std::vector<StreamOut> out;
    const int64_t t0 = ggml_time_us();
    const velora_status st = decode_streams(s, m, pieces, req, out);
    // The joint time cannot be split by input, so each reports an equal part: 900 microseconds
    // over 3 inputs give 300 each.
    const int64_t share = (ggml_time_us() - t0) / static_cast<int64_t>(inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) {
        const size_t i = inputs[k];
        PieceResult piece;
        piece.n_frames = encoded[k].n_mel_frames;
        // An input for which no stream came back keeps an empty text.
        if (k < out.size()) {
            piece.text = m.text.decode(out[k].tokens.data(), out[k].tokens.size());
            piece.truncated = out[k].truncated;
        }
        if (st == VELORA_OK && config.timestamps == VELORA_TIMESTAMPS_WORD) {
            align_piece(m, config, encoded[k], false, piece);
            if (!piece.align_error.empty())
                log_msg(VELORA_LOG_WARNING, "%s: word alignment of piece %zu failed (%s); its words are missing",
                        k_caller, static_cast<size_t>(0), piece.align_error.c_str());
        }
        // The session's current result serves as a work area: cleared, filled, adjusted and
        // captured once per input.
        s.clear_result();
        write_result(s, m, config, {piece});
        int32_t status = st;
        if (st == VELORA_OK && piece.truncated) {
            status = VELORA_ERR_OUTPUT_TRUNCATED;
            b.truncated = true;
            log_msg(VELORA_LOG_WARNING, "%s: utterance %d truncated at the %d-token sequence cap before end-of-text",
                    k_caller, static_cast<int>(i), config.n_ctx);
        }
        // write_result marks its result valid in each case. A failed decode takes that back, while
        // an aborted one keeps its partial text valid.
        if (st != VELORA_OK && st != VELORA_ERR_ABORTED) s.result.result_valid = false;
        s.frontend_us = encoded[k].frontend_us;
        s.encode_us = encoded[k].encode_us;
        s.decode_us = share;
        b.sets[i] = s.capture_result(status);
        b.done[i] = true;
    }
    return st;
}

} // namespace

velora_status run_batch(velora_session *session, const float *const *pcm, const int *counts, int n,
                        const velora_run_params *params) {
    if (session == nullptr || pcm == nullptr || counts == nullptr || n < 1 || session->model == nullptr ||
        session->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<CohereV2Session &>(*session);
    const auto &m = static_cast<const CohereV2Model &>(*session->model);
    if (m.backends.backends.empty() || !m.mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    RunConfig config;
    // One configuration serves the whole batch. It is made before the old list is dropped, so
    // rejected parameters leave the earlier results in place.
    if (velora_status st = make_run_config(s, m, params, config)) return st;
    // A batch reports its own inputs only: the list of an earlier batch is dropped.
    s.result_sets.clear();
    Batch b;
    b.sets.resize(static_cast<size_t>(n));
    b.done.assign(static_cast<size_t>(n), false);
    std::vector<size_t> single;
    const ChunkerParams cp = chunker_params(m.hparams);
    // Sorts the inputs: an unusable one is finished with an error status without failing the
    // batch, one that fits a single pass is queued, and a longer one stays not done for the last
    // loop.
    for (size_t i = 0; i < b.sets.size(); ++i) {
        if (pcm[i] == nullptr || counts[i] < 1) {
            b.sets[i].status = VELORA_ERR_INVALID_ARGUMENT;
            b.done[i] = true;
        } else if (fits_single_pass(static_cast<size_t>(counts[i]), cp)) {
            single.push_back(i);
        }
    }
    std::vector<size_t> encoded_inputs;
    std::vector<Encoded> encoded;
    for (size_t i : single) {
        if (s.abort_callback != nullptr && s.abort_requested()) return VELORA_ERR_ABORTED;
        EncodeOptions eo;
        eo.want_heads = config.timestamps == VELORA_TIMESTAMPS_WORD;
        // Uses the input's own index, not its place among the queued ones.
        eo.dump_suffix = ".b" + std::to_string(i);
        Encoded e;
        const velora_status st = encode_piece(s, m, pcm[i], static_cast<size_t>(counts[i]), eo, e);
        // An encoder failure ends this input only; the others go on.
        if (st != VELORA_OK) {
            b.sets[i].status = st;
            b.done[i] = true;
            continue;
        }
        // Both vectors grow together. If input 1 of 0, 1 and 2 fails to encode, encoded_inputs is
        // {0, 2} and encoded[1] belongs to input 2.
        encoded_inputs.push_back(i);
        encoded.push_back(std::move(e));
    }
    if (!encoded_inputs.empty()) {
        const velora_status st = decode_together(s, m, config, encoded_inputs, encoded, b);
        if (st == VELORA_ERR_ABORTED) {
            // Each encoded input already has its set, partial text included, so the published
            // prefix ends at the first long input still waiting.
            publish(s, b, first_not_done(b));
            return st;
        }
        if (st != VELORA_OK) return st;
    }
    for (size_t i = 0; i < b.sets.size(); ++i) {
        if (b.done[i]) continue;
        if (s.abort_callback != nullptr && s.abort_requested()) {
            publish(s, b, first_not_done(b));
            return VELORA_ERR_ABORTED;
        }
        s.clear_result();
        // transcribe_one sets truncated but does not clear it, and derives its status from it.
        // Without this reset, one truncated input would make the next ones report truncation too.
        s.truncated = s.repetition = false;
        const velora_status st = transcribe_one(s, m, pcm[i], static_cast<size_t>(counts[i]), config, false);
        if (st == VELORA_ERR_OUTPUT_TRUNCATED) b.truncated = true;
        // A run that ended without a valid result passes on its status alone; otherwise the text
        // is captured together with the status, even after an error.
        if (st != VELORA_OK && !s.result.result_valid)
            b.sets[i].status = st;
        else
            b.sets[i] = s.capture_result(st);
        // Marked before the abort test, so the aborted input's own partial result can be part of
        // the published prefix.
        b.done[i] = true;
        if (st == VELORA_ERR_ABORTED) {
            publish(s, b, first_not_done(b));
            return st;
        }
    }
    s.clear_result();
    publish(s, b, b.sets.size());
    // Failures and truncation of single inputs show in the status of their sets, not in this
    // return value.
    return VELORA_OK;
}

} // namespace cohere_v2
} // namespace velora

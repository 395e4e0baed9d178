// The run hook and the transcription of one recording, in one pass or cut into pieces.
#include "arch/cohere_v2/run.h"

#include <string>

#include "arch/cohere_v2/chunker.h"
#include "arch/cohere_v2/decode.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace cohere_v2 {
namespace {

constexpr const char *k_caller = "cohere_v2";

// Microseconds summed over the pieces of one recording; a skipped piece adds nothing.
struct Totals {
    int64_t frontend = 0, encode = 0, decode = 0;
};

// Returns half-open sample ranges. long_form follows the length test alone, not the number of
// spans, and a recording that fits one pass comes back as the single span [0, n) without running
// the splitter.
std::vector<ChunkSpan> pieces_of(const float *pcm, size_t n, const ChunkerParams &cp, bool &long_form) {
    long_form = !fits_single_pass(n, cp);
    if (!long_form) return {{0, n}};
    std::vector<ChunkSpan> spans = split_audio_chunks_energy(pcm, n, cp);
    std::string list;
    for (const ChunkSpan &s : spans)
        list += " [" + std::to_string(s.start) + ", " + std::to_string(s.end) + ")";
    log_msg(VELORA_LOG_INFO, "%s: long form: %zu samples -> %zu piece(s):%s", k_caller, n, spans.size(), list.c_str());
    return spans;
}

// Encodes, decodes and aligns one piece; appends its result unless the encoder refused it.
velora_status run_piece(CohereV2Session &s, const CohereV2Model &m, const float *pcm, const ChunkSpan &span,
                        size_t index, const RunConfig &config, int32_t H, bool long_form,
                        std::vector<PieceResult> &pieces, Totals &totals) {
    const HParams &hp = m.hparams;
    const size_t len = static_cast<size_t>(span.end - span.start);
    PieceResult piece;
    // Only whole hops count: with a hop of 160, a piece of 16100 samples has 100 frames. The hop
    // length must not be zero. write_result sums these counts to place the pieces that follow.
    piece.n_frames = static_cast<int32_t>(len / static_cast<size_t>(hp.frontend_hop_length));
    EncodeOptions eo;
    // Word alignment needs the head outputs. Without word timestamps they are wanted only for
    // dumps, from level 1 in long form but from level 2 in a single pass.
    eo.want_heads = config.timestamps == VELORA_TIMESTAMPS_WORD || (long_form ? H >= 1 : H >= 2);
    eo.dump_level = H;
    eo.long_form = long_form;
    if (!long_form && H > 0) eo.dump_suffix = std::string();
    Encoded e;
    velora_status st = encode_piece(s, m, pcm + span.start, len, eo, e);
    // A too-short piece is tolerated only once an earlier piece has been recorded; as the first
    // piece it fails the run. It is still appended, without text, so that its frames keep the
    // times of later pieces in place.
    if (st == VELORA_ERR_AUDIO_TOO_SHORT && long_form && !pieces.empty()) {
        log_msg(VELORA_LOG_WARNING, "%s: skipping %zu-sample long-form piece %zu (too short)", k_caller, len, index);
        pieces.push_back(piece);
        return VELORA_OK;
    }
    if (st != VELORA_OK) return st;
    // The decode time taken from here also covers turning tokens into text and the word alignment.
    const int64_t t0 = ggml_time_us();
    DecodeRequest req;
    req.config = config;
    req.n_ctx = config.n_ctx;
    req.kv_type = config.kv_type;
    req.dump_level = H;
    req.long_form = long_form;
    std::vector<StreamOut> out;
    st = decode_streams(s, m, {&e}, req, out);
    // The text is taken whatever the status, so what was decoded before an abort or an error can
    // still reach the session result.
    if (!out.empty()) {
        piece.text = m.text.decode(out[0].tokens.data(), out[0].tokens.size());
        piece.truncated = out[0].truncated;
    }
    if (st == VELORA_OK && config.timestamps == VELORA_TIMESTAMPS_WORD)
        align_piece(m, config, e, !long_form && H >= 2, piece);
    totals.frontend += e.frontend_us;
    totals.encode += e.encode_us;
    totals.decode += ggml_time_us() - t0;
    pieces.push_back(piece);
    return st;
}

} // namespace

// Maps the piece's text to CTC labels in the run's language and aligns them with the CTC and
// boundary logits of the same encoding, which is why callers set want_heads for word timestamps. A
// failed alignment does not change the run's status: the reason is left in piece.align_error, and
// the caller logs it.
void align_piece(const CohereV2Model &m, const RunConfig &config, const Encoded &e, bool dump, PieceResult &piece) {
    const HParams &hp = m.hparams;
    std::vector<CtcWord> words;
    bool outside = false;
    m.text.map_to_ctc_labels(piece.text, config.language, words, outside);
    AlignParams ap;
    ap.subsampling = hp.ts_subsampling_factor;
    ap.window = hp.ts_window_frames;
    ap.penalty = hp.ts_penalty;
    ap.min_duration = hp.ts_min_duration_frames;
    AlignOutput o = align_row(words, outside, e.ctc_logits.data(), e.n_enc_frames, hp.ts_ctc_n_classes, hp.ctc_blank_id,
                              e.boundary_logits.data(), e.n_mel_frames, ap);
    piece.words = std::move(o.words);
    piece.align_error = o.error;
    if (dump && !o.path.empty()) {
        const std::vector<float> labels(o.path.begin(), o.path.end());
        const int64_t shape[1] = {static_cast<int64_t>(labels.size())};
        debug::dump_host_f32("ctc.align.labels", labels.data(), shape[0], shape, 1, k_caller);
        debug::dump_host_f32("ctc.align.scores", o.path_scores.data(), static_cast<int64_t>(o.path_scores.size()),
                             shape, 1, k_caller);
    }
}

// Runs the pieces in order and stops at the first error or abort, then writes what was gathered
// before it returns the status. Timings are stored on each path, including the early error return.
velora_status transcribe_one(CohereV2Session &s, const CohereV2Model &m, const float *pcm, size_t n,
                             const RunConfig &config, bool allow_dumps) {
    bool long_form = false;
    const std::vector<ChunkSpan> spans = pieces_of(pcm, n, chunker_params(m.hparams), long_form);
    const int32_t H = allow_dumps ? config.dump_level : 0;
    std::vector<PieceResult> pieces;
    Totals totals;
    velora_status error = VELORA_OK;
    for (size_t i = 0; i < spans.size(); ++i) {
        // Leaving the loop here keeps error at VELORA_OK, so the pieces finished so far are still
        // written below.
        if (s.abort_callback != nullptr && s.abort_requested()) break;
        const bool prefixed = H > 0 && long_form;
        if (prefixed) debug::push_name_prefix(("chunk." + std::to_string(i) + ".").c_str());
        error = run_piece(s, m, pcm, spans[i], i, config, H, long_form, pieces, totals);
        // Popped before the error test, so a failing piece cannot leave its prefix on the names of
        // later dumps.
        if (prefixed) debug::pop_name_prefix();
        if (error != VELORA_OK) break;
    }
    s.frontend_us = totals.frontend;
    s.encode_us = totals.encode;
    s.decode_us = totals.decode;
    // A failure with no piece to show returns without writing a result. An abort goes on even with
    // no pieces and then writes an empty text.
    if (error != VELORA_OK && error != VELORA_ERR_ABORTED && pieces.empty()) return error;
    if (error == VELORA_ERR_ABORTED) s.aborted = true;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].truncated) {
            s.truncated = true;
            log_msg(
                VELORA_LOG_WARNING,
                "%s: output truncated at the %d-token sequence cap before end-of-text; transcript may be incomplete",
                k_caller, config.n_ctx);
        }
        if (!pieces[i].align_error.empty())
            log_msg(VELORA_LOG_WARNING, "%s: word alignment of piece %zu failed (%s); its words are missing", k_caller,
                    i, pieces[i].align_error.c_str());
    }
    write_result(s, m, config, pieces);
    if (error != VELORA_OK) return error;
    // An error outranks an abort, and an abort outranks truncation. A truncated run therefore
    // returns a non-OK status although its result has been written.
    if (s.aborted) return VELORA_ERR_ABORTED;
    return s.truncated ? VELORA_ERR_OUTPUT_TRUNCATED : VELORA_OK;
}

velora_status run(velora_session *session, const float *pcm, int n, const velora_run_params *params) {
    if (session == nullptr || pcm == nullptr || n <= 0 || session->model == nullptr || session->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    // The arch comparison above is what makes these two downcasts valid.
    auto &s = static_cast<CohereV2Session &>(*session);
    const auto &m = static_cast<const CohereV2Model &>(*session->model);
    if (m.backends.backends.empty() || !m.mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_callback != nullptr && s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    RunConfig config;
    // The configuration is built before the old result is cleared, so a rejected style or language
    // returns without touching that result.
    if (velora_status st = make_run_config(s, m, params, config)) return st;
    s.clear_result();
    return transcribe_one(s, m, pcm, static_cast<size_t>(n), config, true);
}

} // namespace cohere_v2
} // namespace velora

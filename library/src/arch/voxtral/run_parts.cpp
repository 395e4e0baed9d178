/*
 * Holds the steps shared by the voxtral run paths: encoding one window, working out the context
 * and token budget, turning tokens into text, and refusing audio that is too long. encode_window
 * builds and computes a fresh graph for its window and writes the projected rows into that
 * window's slice of a buffer the caller has sized. It computes on the session's scheduler, which
 * the caller must have set up beforehand. The remaining functions keep no state of their own.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "arch/voxtral/graphs.h"
#include "arch/voxtral/run_parts.h"
#include "common/llm/greedy.h"
#include "common/llm/result.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "threads.h"

namespace velora {
namespace voxtral {
namespace {

// Called after the compute, when the tensors hold their values.
void dump_encoder(const VoxtralEncoderGraph &g) {
    if (!debug::enabled()) return;
    char name[64];
    for (size_t i = 0; i < g.block_outputs.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        debug::dump_tensor(name, g.block_outputs[i], "enc.block");
    }
    debug::dump_tensor("enc.out", g.enc_out, "enc");
    debug::dump_tensor("proj.out", g.proj_out, "proj");
}

std::string trimmed(const std::string &s) {
    size_t b = 0, e = s.size();
    // The cast matters: isspace is undefined for negative values, which UTF-8 bytes above 127
    // become where char is signed.
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    // For text of nothing but whitespace b reaches e, and the result is an empty string.
    return s.substr(b, e - b);
}

} // namespace

velora_status encode_window(VoxtralSession &s, const VoxtralModel &m, const std::vector<float> &mel, int32_t frames,
                            int32_t window, std::vector<float> &out) {
    const VoxtralHParams &hp = m.hparams;
    const WindowGeometry geo = window_geometry(hp);
    if (!graph_exec::new_compute_ctx(s, k_ctx_encoder)) {
        log_msg(VELORA_LOG_ERROR, "voxtral run: ggml_init (encoder) failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    VoxtralEncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, geo.frames, s.enc_flash);
    if (g.graph == nullptr || g.output == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, "voxtral", 1)) {
        log_msg(VELORA_LOG_ERROR, "voxtral run: encoder graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Bin-major session matrix to frame-major window.
    const size_t M = static_cast<size_t>(hp.enc.num_mel_bins), F = static_cast<size_t>(geo.frames);
    const size_t first = static_cast<size_t>(window) * F;
    std::vector<float> in(M * F);
    // Each bin's row is frames long, and the window starts first frames into it. With F = 3000 and
    // frames = 6000, window 1 reads bin 2 from element 2 * 6000 + 3000 = 15000.
    for (size_t f = 0; f < F; ++f)
        for (size_t b = 0; b < M; ++b)
            in[f * M + b] = mel[b * static_cast<size_t>(frames) + first + f];
    graph_exec::set_input_f32(g.input, in);
    configure_sched_n_threads(s.sched, s.n_threads);
    const ggml_status gs = graph_exec::compute_graph(s, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "voxtral run: encoder compute failed (%d)", static_cast<int>(gs));
        return VELORA_ERR_BACKEND;
    }
    // Dump names carry no window number, so one window is dumped and later ones do not repeat the
    // names.
    if (window == 0) dump_encoder(g);
    const size_t n = static_cast<size_t>(hp.dec_hidden) * static_cast<size_t>(geo.tokens);
    std::vector<float> rows;
    graph_exec::read_f32(g.output, 0, static_cast<int64_t>(n), rows);
    // out must already hold (window + 1) * n floats; std::copy does not extend it.
    std::copy(rows.begin(), rows.end(), out.begin() + static_cast<long>(static_cast<size_t>(window) * n));
    return VELORA_OK;
}

int32_t run_context(const VoxtralSession &s, const VoxtralModel &m) {
    return llm::effective_context(s.n_ctx, m.hparams.dec_max_positions);
}

int32_t max_new_tokens(int32_t n_audio, int32_t context, int32_t t_prompt) {
    // The larger of audio length and reserve, cut to the room left: 375 audio tokens with 100
    // positions free give 100. A prompt longer than the context makes the difference negative,
    // which the next line turns into 0.
    const int64_t v = std::min<int64_t>(std::max(n_audio, k_generation_reserve), int64_t{context} - t_prompt);
    return static_cast<int32_t>(std::max<int64_t>(v, 0));
}

void voxtral_text_result(const VoxtralModel &m, const std::vector<int32_t> &tokens, int64_t n_samples,
                         velora_session::ResultSet &out) {
    llm::text_result(m.vocab, tokens, m.hparams.eos_token_id, n_samples, m.hparams.frontend.sample_rate, out);
    // raw_text keeps the untrimmed decoding. The last segment is given the trimmed text too, so
    // that it agrees with full_text.
    out.full_text = trimmed(out.raw_text);
    if (!out.segments.empty()) out.segments.back().text = out.full_text;
}

velora_status refuse_too_long(const char *caller, int32_t a_tokens, int32_t t_prompt, int32_t context) {
    // t_prompt is the full prompt length, audio included; the message shows the two parts
    // separately, so 7800 tokens with 7795 of audio read as 7795 + 5, needing 8248.
    log_msg(VELORA_LOG_ERROR,
            "%s: input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d incl. generation "
            "reserve). Shorten the audio (see velora_capabilities.max_audio_ms) or split it into segments.",
            caller, a_tokens, t_prompt - a_tokens, context, t_prompt + k_generation_reserve);
    return VELORA_ERR_AUDIO_TOO_LONG;
}

} // namespace voxtral
} // namespace velora

// The voxtral batch hook: with both flash switches on, more than one recording, no dumping, no
// caller's instruction and every prompt within one prefill chunk, the front ends run in parallel, one
// graph encodes every window of every recording, all prompts are prefilled in one batched graph and
// decoded by the batched step loop; otherwise each recording goes through the single run.
#include <algorithm>
#include <string>
#include <vector>

#include "arch/voxtral/graphs.h"
#include "arch/voxtral/prompt.h"
#include "arch/voxtral/run_parts.h"
#include "batch.h"
#include "common/llm/batch_entry.h"
#include "common/llm/batch_run.h"
#include "common/llm/greedy.h"
#include "common/nn/causal_lm.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace voxtral {
namespace {

// One recording's state through the batch. windows stays 0 until its front end has succeeded, and
// that is what later sets active; a recording dropped at a later step has active cleared, with
// too_long telling a context refusal from other failures.
struct Recording {
    char active = 0;
    bool too_long = false;
    int32_t windows = 0;
    int32_t frames = 0;
    std::vector<float> mel;
    std::vector<float> embd;
    std::vector<int32_t> prompt;
    int32_t n_audio = 0;
};

// Fallback that gives each recording its own run, with the chunked prefill and growing cache the
// batched path does without.
velora_status run_serial(VoxtralSession &s, const float *const *pcm, const int *counts, int n,
                         const velora_run_params *params) {
    return run_batch_serial(&s, pcm, counts, n, [&](const float *p, int c) { return run(&s, p, c, params); });
}

// The batched path takes the batch unless a prompt needs a chunked prefill.
bool fits_one_chunk(const VoxtralModel &m, const float *const *pcm, const int *counts, int n) {
    const WindowGeometry geo = window_geometry(m.hparams);
    const int32_t chunk = causal_lm::prefill_chunk_size();
    for (int i = 0; i < n; ++i) {
        // Unusable entries have no say in the choice of path; leaving them out also keeps the
        // division by the window size away from a zero.
        if (pcm[i] == nullptr || counts[i] < 1 || geo.tokens < 1 || geo.samples < 1) continue;
        // Counts the audio placeholders alone, a lower bound on the prompt, hence the ">=" in the
        // message. Three windows of 375 tokens need at least 1125, which sends the whole batch to
        // the serial path if the chunk is 1024.
        const long long need = static_cast<long long>(geo.tokens) * window_count(counts[i], geo.samples);
        if (need > chunk) {
            log_msg(VELORA_LOG_DEBUG,
                    "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially "
                    "so prefill can chunk",
                    i, need, chunk);
            return false;
        }
    }
    return true;
}

// Every recording's padded windows through the front end, one thread each.
int64_t compute_features(VoxtralSession &s, const VoxtralModel &m, const float *const *pcm, const int *counts,
                         std::vector<Recording> &r) {
    const VoxtralHParams &hp = m.hparams;
    const WindowGeometry geo = window_geometry(hp);
    // Each call writes to its own r[i] and no other element, so the workers need no lock. r must
    // already have its final size, since a reallocation would invalidate the references.
    return llm::front_ends_in_parallel(s, pcm, counts, static_cast<int>(r.size()), [&](int i) {
        Recording &x = r[static_cast<size_t>(i)];
        const int64_t w = window_count(counts[i], geo.samples);
        std::vector<float> padded(static_cast<size_t>(w * geo.samples), 0.0f);
        std::copy(pcm[i], pcm[i] + counts[i], padded.begin());
        int32_t mels = 0, frames = 0;
        // The last argument keeps each front end on a single thread, as the parallelism is across
        // recordings. Returning early here or on the next check leaves windows at 0, which marks
        // the recording as failed without stopping the others.
        if (m.mel->compute(padded.data(), padded.size(), x.mel, mels, frames, 1) != 0) return;
        if (mels != hp.enc.num_mel_bins || int64_t{frames} < w * geo.frames) return;
        x.windows = static_cast<int32_t>(w);
        x.frames = frames;
    });
}

// Every window of every active recording encoded by one batched graph into the recordings' audio
// rows: 0, 4, 7 or 8.
velora_status encode_all(VoxtralSession &s, const VoxtralModel &m, std::vector<Recording> &r) {
    const VoxtralHParams &hp = m.hparams;
    const WindowGeometry geo = window_geometry(hp);
    if (!graph_exec::ensure_scheduler(s, m.plan, "voxtral")) return VELORA_ERR_BACKEND;
    // Frame-major windows in recording order, each from its recording's bin-major matrix.
    const size_t M = static_cast<size_t>(hp.enc.num_mel_bins), F = static_cast<size_t>(geo.frames);
    std::vector<float> in;
    int32_t n_windows = 0;
    for (Recording &x : r) {
        if (!x.active) continue;
        x.n_audio = x.windows * geo.tokens;
        // Sized now because the read-back below takes the number of floats to fetch from
        // embd.size().
        x.embd.assign(static_cast<size_t>(hp.dec_hidden) * static_cast<size_t>(x.n_audio), 0.0f);
        const size_t stride = static_cast<size_t>(x.frames);
        // Transposes bin-major to frame-major. The stride is the recording's full frame count,
        // which may exceed windows * F; the surplus frames are left out. With stride 3001, bin 2
        // of frame 10 is read from element 2 * 3001 + 10 = 6012.
        for (size_t f = 0; f < static_cast<size_t>(x.windows) * F; ++f)
            for (size_t b = 0; b < M; ++b)
                in.push_back(x.mel[b * stride + f]);
        n_windows += x.windows;
    }
    if (!graph_exec::new_compute_ctx(s, k_ctx_prefill)) {
        log_msg(VELORA_LOG_ERROR, "voxtral run_batch: ggml_init (encoder) failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // The graph is built for the window total of the whole batch, so the input holds exactly
    // n_windows * F * M floats, in the order in which the recordings were appended.
    const VoxtralEncoderGraph g =
        build_encoder_graph_batched(s.graph_ctx, m.weights, hp, geo.frames, n_windows, s.enc_flash);
    if (g.graph == nullptr || g.output == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, "voxtral", 2)) {
        log_msg(VELORA_LOG_ERROR, "voxtral run_batch: encoder graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Input can be written only after allocation, as the tensor has no backend memory before that.
    graph_exec::set_input_f32(g.input, in);
    configure_sched_n_threads(s.sched, s.n_threads);
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) return VELORA_ERR_BACKEND;
    std::vector<float> rows;
    int64_t offset = 0;
    for (Recording &x : r) {
        if (!x.active) continue;
        // Must visit the recordings in the same order and with the same active test as the fill
        // loop, because position is the sole link between output rows and recordings. The offset
        // counts floats: after a recording of 2 windows at 375 tokens it stands at 750 *
        // dec_hidden.
        graph_exec::read_f32(g.output, offset, static_cast<int64_t>(x.embd.size()), rows);
        std::copy(rows.begin(), rows.end(), x.embd.begin());
        offset += static_cast<int64_t>(x.embd.size());
    }
    return VELORA_OK;
}

// Adds each active recording's prompt; one that leaves no reserve within the context C is failed alone.
void build_prompts(const VoxtralModel &m, const velora_run_params *params, bool translate,
                   const std::string &instruction, int32_t C, std::vector<Recording> &r, llm::BatchPrompts &prompts) {
    const char *language = params != nullptr ? params->language : nullptr;
    for (size_t i = 0; i < r.size(); ++i) {
        Recording &x = r[i];
        if (!x.active) continue;
        // Both outputs go unused: the audio start is the constant k_audio_start, passed to
        // prompts.add below.
        int32_t at = 0, suffix = 0;
        const velora_status st = translate ? build_instruct_prompt(m, instruction, x.n_audio, x.prompt, at, suffix)
                                           : build_transcription_prompt(m, language, x.n_audio, x.prompt, at, suffix);
        if (st != VELORA_OK) {
            // too_long stays false, so status_of reports this recording as an invalid argument.
            x.active = 0;
            continue;
        }
        const int32_t T = static_cast<int32_t>(x.prompt.size());
        // The same limit as in the single run, but applied per recording, so one oversized input
        // does not fail its neighbours.
        if (int64_t{T} + k_generation_reserve > C) {
            log_msg(VELORA_LOG_ERROR,
                    "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the %d-token "
                    "context (need %d incl. generation reserve). Shorten the audio (see "
                    "velora_capabilities.max_audio_ms) or split it into segments.",
                    static_cast<int>(i), x.n_audio, T - x.n_audio, C, T + k_generation_reserve);
            x.active = 0;
            x.too_long = true;
            continue;
        }
        // The entry holds pointers into x.prompt and x.embd, so neither vector may change while
        // the entry is in use.
        prompts.add(i, {x.prompt.data(), T, x.embd.data(), k_audio_start, x.n_audio});
    }
}

// run_batch past the refusals and serial cases of enter_batch.
velora_status run_batched(VoxtralSession &s, const VoxtralModel &m, const float *const *pcm, const int *counts, int n,
                          const velora_run_params *params) {
    const bool instruct = params != nullptr && params->task == VELORA_TASK_INSTRUCT;
    // INSTRUCT is tested by task alone, so it goes serial even without a prompt text. That leaves
    // TRANSLATE as the one task for which instruct_instruction can return true below.
    if (!s.enc_flash || instruct || !fits_one_chunk(m, pcm, counts, n)) return run_serial(s, pcm, counts, n, params);
    const VoxtralHParams &hp = m.hparams;
    std::string instruction;
    const bool translate = instruct_instruction(params, instruction);

    std::vector<Recording> r(static_cast<size_t>(n));
    llm::BatchTimes times;
    times.frontend_us = compute_features(s, m, pcm, counts, r);
    llm::BatchPrompts prompts(r.size());
    llm::BatchedDecode out;
    // Covers recordings without a decoded result: context refusals get their own status, while bad
    // input, a failed front end and a failed prompt share the other.
    const auto status_of = [&](size_t i) {
        return r[i].too_long ? VELORA_ERR_AUDIO_TOO_LONG : VELORA_ERR_INVALID_ARGUMENT;
    };
    // The index selects the recording's own sample count, so the result reflects its real length
    // and not the zero-padded one.
    const auto shape = [&](size_t i, const std::vector<int32_t> &tokens, velora_session::ResultSet &res) {
        voxtral_text_result(m, tokens, counts[i], res);
    };
    bool any = false;
    for (Recording &x : r)
        any |= (x.active = x.windows > 0 ? 1 : 0) != 0;
    if (any) {
        int64_t t0 = now_us();
        // An encoder failure concerns the shared graph, so it ends the whole batch before any
        // results are pushed; failures of single recordings go through status_of instead.
        if (velora_status st = encode_all(s, m, r)) return st;
        times.encode_us = us_since(t0);
        const int32_t C = run_context(s, m);
        build_prompts(m, params, translate, instruction, C, r, prompts);
        // Building prompts can drop every remaining recording, and then there is nothing to
        // decode.
        if (prompts.any()) {
            llm::BatchRun run;
            run.family = "voxtral";
            run.context = C;
            // One budget serves the whole batch, bounded by the longest prompt so that it fits
            // beside each one. With C = 8192, longest audio 750 and longest prompt 755 it is
            // min(max(750, 448), 7437) = 750.
            run.budget = std::max(
                0, std::min(std::max(prompts.longest_audio, k_generation_reserve), C - prompts.longest_prompt));
            run.eos = hp.eos_token_id;
            run.backend = m.plan.primary;
            run.shape = llm::record_kv_shape(hp);
            run.prefill_ctx_bytes = k_ctx_prefill;
            run.step_ctx_bytes = 32u << 20;
            run.cache_failed = [] {
                log_msg(VELORA_LOG_ERROR, "voxtral run_batch: batched KV cache allocation failed — out of memory. "
                                          "Lower velora_session_params.n_ctx or shorten the audio.");
            };
            t0 = now_us();
            if (velora_status st = llm::decode_batch(s, decoder_view(m.weights, hp), prompts, run, out)) return st;
            times.decode_us = us_since(t0);
        }
    }
    // Reached even when nothing was encoded or decoded, so failed recordings still get their
    // entries.
    llm::push_batch_results(s, prompts, out, times, status_of, shape);
    return VELORA_OK;
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcm, const int *counts, int n,
                        const velora_run_params *params) {
    return llm::dispatch_batch<VoxtralSession, VoxtralModel>(base, pcm, counts, n, params, run_serial, run_batched);
}

} // namespace voxtral
} // namespace velora

/*
 * Decodes one or several encoded pieces greedily, all from the same prompt. Each stream gets its
 * own cache, whose cross-attention part is computed from its encoder output; one prefill graph
 * then runs the prompt for all streams, and a loop adds one token per unfinished stream until none
 * is left. The graphs share the session's compute context and scheduler, so tokens and logits must
 * be read before the next graph is built. Positions are tracked per stream and decide both where a
 * step writes and when the context is full.
 */
#include "arch/cohere_v2/decode.h"

#include <memory>
#include <mutex>

#include "backend_kind.h"
#include "common/decode/step_window.h"
#include "debug_dump.h"
#include "ggml-backend.h"
#include "graph_exec.h"
#include "log.h"
#include "sched_graph.h"

namespace velora {
namespace cohere_v2 {
namespace {

constexpr const char *k_caller = "cohere_v2";
constexpr int32_t k_first_window = 64;

// `dec` holds the cache and the number of positions already filled; `last` is the chosen token
// that has not been fed yet and becomes the next step's input.
struct Stream {
    DecStream dec;
    int32_t last = 0;
    bool active = false;
};

// Ends or keeps a stream after it chose `token`: the end token ends it, any other is kept, and a
// stream with no room for one more position stops on the budget.
void take_token(Stream &st, StreamOut &o, int32_t token, const HParams &hp, int32_t n_ctx) {
    decode::StopReason stop = decode::StopReason::end_token;
    bool stopped = token == hp.eos_token_id;
    if (!stopped) {
        o.tokens.push_back(token);
        st.last = token;
        // Feeding the token fills position n_past, and one further position must remain. With
        // n_ctx 100, a stream at n_past 98 goes on and one at 99 stops. The token just chosen is
        // kept either way.
        stopped = st.dec.n_past + 1 >= n_ctx;
        stop = decode::StopReason::budget;
    }
    st.active = !stopped;
    if (stopped) {
        o.ended = stop == decode::StopReason::end_token;
        o.truncated = stop == decode::StopReason::budget;
    }
}

// Readies the cache for stream i and fills its cross-attention keys and values. It runs a graph,
// so the session's scheduler must already exist.
velora_status prepare_stream(CohereV2Session &s, const CohereV2Model &m, size_t i, const Encoded &e,
                             const DecodeRequest &req, Stream &st) {
    if (s.kv_caches.size() < i + 1) s.kv_caches.resize(i + 1);
    if (!s.kv_caches[i]) s.kv_caches[i] = std::make_unique<KvCache>();
    KvCache &c = *s.kv_caches[i];
    const ggml_type type = req.kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // A cache from an earlier run is reused when context length, encoder length and type all
    // match. Old self-attention entries do no harm, since positions restart at 0 and are
    // overwritten.
    if (c.buffer == nullptr || c.n_ctx != req.n_ctx || c.n_enc != e.n_enc_valid || c.type != type) {
        if (!c.init(s.compute_backends.primary, m.hparams, req.n_ctx, e.n_enc_valid, type)) {
            log_msg(VELORA_LOG_ERROR, "%s: KV cache allocation failed (out of memory)", k_caller);
            return VELORA_ERR_OUT_OF_MEMORY;
        }
    }
    st.dec = {&c, 0};
    if (velora_status r = new_compute_ctx(s, 4096, 1024)) return r;
    CrossKvGraph g = build_cross_kv_graph(s.graph_ctx, m.weights, m.hparams, c);
    return alloc_and_compute(
        s, g.graph, [&] { ggml_backend_tensor_set(g.enc_in, e.enc_out.data(), 0, e.enc_out.size() * sizeof(float)); },
        "cross-kv");
}

std::vector<int32_t> read_tokens(const ggml_tensor *t) {
    std::vector<int32_t> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
    return v;
}

void dump_logits(const ggml_tensor *logits, const char *name, int64_t count) {
    std::vector<float> v;
    // Reads from offset 0, so with several rows only the first is dumped.
    graph_exec::read_f32(logits, 0, count, v);
    const int64_t shape[2] = {1, count};
    debug::dump_host_f32(name, v.data(), count, shape, 2, k_caller);
}

// The three vectors run in parallel. With streams 0 and 2 still active, `active` is {0, 2}, and
// entry 1 of the step's output belongs to stream 2.
struct StepState {
    std::vector<size_t> active;  // stream indexes of the step
    std::vector<DecStream> dec;  // their caches and positions
    std::vector<int32_t> tokens; // their last tokens
};

StepState step_state(const std::vector<Stream> &streams) {
    StepState st;
    for (size_t i = 0; i < streams.size(); ++i)
        if (streams[i].active) {
            st.active.push_back(i);
            st.dec.push_back(streams[i].dec);
            st.tokens.push_back(streams[i].last);
        }
    return st;
}

// The step loop's graphs: fresh exact graphs on the CPU after one worst-case reservation, one
// static graph over a growing window elsewhere.
class StepRunner {
  public:
    StepRunner(CohereV2Session &s, const CohereV2Model &m, int32_t n_ctx, bool llamafile)
        : s_(s), m_(m), n_ctx_(n_ctx), llamafile_(llamafile),
          cpu_(m.backends.primary_kind == backend_kind_cpu && !graph_exec::testing::force_step_graph) {}

    // Static step graphs built so far (the tests watch the rebuilds).
    int builds() const { return builds_; }

    // `logits` points into the step's graph and is valid only until the next run or any other
    // graph on this session.
    velora_status run(const StepState &st, std::vector<int32_t> &next, ggml_tensor *&logits) {
        DecodeOptions opt;
        opt.n_tokens = 1;
        opt.pad_matmul_inputs = st.active.size() > 1 && llamafile_;
        return cpu_ ? run_fresh(st, opt, next, logits) : run_static(st, opt, next, logits);
    }

  private:
    velora_status run_fresh(const StepState &st, const DecodeOptions &opt, std::vector<int32_t> &next,
                            ggml_tensor *&logits) {
        // Reserving once for the longest step keeps the scheduler from regrowing its buffers as
        // the cache fills. n_ctx - 2 is the highest position a step can run at, because take_token
        // stops a stream at n_ctx - 1. The stream set can only shrink afterwards, so the first
        // step's set is also the largest.
        if (!reserved_) {
            std::vector<DecStream> worst = st.dec;
            for (DecStream &d : worst)
                d.n_past = n_ctx_ - 2;
            if (velora_status r = new_compute_ctx(s_, 65536, 16384)) return r;
            DecodeGraph g = build_decode_graph(s_.graph_ctx, m_.weights, m_.hparams, worst, opt);
            ggml_backend_sched_reset(s_.sched);
            ggml_backend_sched_reserve(s_.sched, g.graph);
            reserved_ = true;
        }
        // The reservation graph was never computed; its context is replaced before the real step
        // is built.
        if (velora_status r = new_compute_ctx(s_, 65536, 16384)) return r;
        DecodeGraph g = build_decode_graph(s_.graph_ctx, m_.weights, m_.hparams, st.dec, opt);
        velora_status r = alloc_and_compute(
            s_, g.graph, [&] { fill_decode_inputs(g, m_.hparams, st.dec, 1, st.tokens); }, "decode step");
        if (r != VELORA_OK) return r;
        next = read_tokens(g.next_tokens);
        logits = g.logits;
        return VELORA_OK;
    }

    // Reuses the allocated graph between steps and rewrites just its inputs. This holds only while
    // nothing else replaces the session's compute context or resets its scheduler between two
    // steps.
    velora_status run_static(const StepState &st, DecodeOptions opt, std::vector<int32_t> &next, ggml_tensor *&logits) {
        int32_t last_pos = 0;
        for (const DecStream &d : st.dec)
            last_pos = std::max(last_pos, d.n_past);
        // When a stream finishes, the batch changes shape, so the graph is rebuilt and the window
        // starts again from its first size, then grows to the furthest position.
        const bool same_set = graph_.graph != nullptr && st.active == active_;
        if (!same_set) window_ = decode::StepWindow(1, std::min(k_first_window, n_ctx_), n_ctx_);
        const bool grew = window_.grow_to(last_pos);
        // The last test covers a position outside the window even if the window did not grow,
        // since a step must be able to write at last_pos.
        if (!same_set || grew || last_pos >= window_.size()) {
            opt.static_step = n_ctx_;
            opt.kv_window = window_.size();
            if (velora_status r = new_compute_ctx(s_, 65536, 16384)) return r;
            graph_ = build_decode_graph(s_.graph_ctx, m_.weights, m_.hparams, st.dec, opt);
            active_ = st.active;
            ++builds_;
            ggml_backend_sched_reset(s_.sched);
            if (!alloc_sched_graph(s_.sched, graph_.graph, k_caller, 2, -1)) {
                log_msg(VELORA_LOG_ERROR, "%s: decode step graph allocation failed (out of memory)", k_caller);
                // Clearing the graph makes the next run see no matching set and build anew instead
                // of computing an unallocated graph.
                graph_ = DecodeGraph{};
                return VELORA_ERR_OUT_OF_MEMORY;
            }
        }
        // Done on every step, rebuilt or not, because positions and tokens change while the graph
        // stays.
        fill_static_step_inputs(graph_, m_.hparams, st.dec, st.tokens);
        const ggml_status cs = ggml_backend_sched_graph_compute(s_.sched, graph_.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "%s: decode step compute failed (%d)", k_caller, static_cast<int>(cs));
            return VELORA_ERR_BACKEND;
        }
        next = read_tokens(graph_.next_tokens);
        logits = graph_.logits;
        return VELORA_OK;
    }

    CohereV2Session &s_;
    const CohereV2Model &m_;
    int32_t n_ctx_;
    bool llamafile_;
    bool cpu_;
    bool reserved_ = false;
    int builds_ = 0;
    DecodeGraph graph_;
    std::vector<size_t> active_;
    decode::StepWindow window_;
};

// Replays the prompt and the chosen tokens in one pass and dumps the logits, for comparison with
// the stepwise run. It overwrites the stream's cache from position 0, so it must come after the
// step loop. Failures produce no dump and do not affect the result.
void teacher_forced_dump(CohereV2Session &s, const CohereV2Model &m, const DecodeRequest &req, Stream &st,
                         const StreamOut &o) {
    std::vector<int32_t> seq = req.config.prompt_ids;
    seq.insert(seq.end(), o.tokens.begin(), o.tokens.end());
    // A stream stopped by the budget never fed its last token, so that token is left out: 5 prompt
    // ids and 3 tokens replay 7 positions. After an end token all 8 were fed.
    if (!o.ended && !o.tokens.empty()) seq.pop_back();
    if (seq.empty() || static_cast<int32_t>(seq.size()) > req.n_ctx) return;
    std::vector<DecStream> one = {{st.dec.cache, 0}};
    DecodeOptions opt;
    opt.n_tokens = static_cast<int32_t>(seq.size());
    if (new_compute_ctx(s, 65536, 16384) != VELORA_OK) return;
    DecodeGraph g = build_decode_graph(s.graph_ctx, m.weights, m.hparams, one, opt);
    if (alloc_and_compute(
            s, g.graph, [&] { fill_decode_inputs(g, m.hparams, one, opt.n_tokens, seq); }, "teacher-forced") ==
        VELORA_OK)
        debug::dump_tensor("dec.forced.logits_raw", g.logits, k_caller);
}

} // namespace

namespace testing {
int static_step_builds = 0;
} // namespace testing

bool cpu_has_llamafile() {
    static std::once_flag once;
    static bool has = false;
    // The answer is worked out once per process. No CPU registry means false; a registry without a
    // feature query is taken as having it; otherwise the feature list decides.
    std::call_once(once, [] {
        ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
        if (reg == nullptr) return;
        using Features = ggml_backend_feature *(*)(ggml_backend_reg_t);
        auto get = reinterpret_cast<Features>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
        if (get == nullptr) {
            has = true;
            return;
        }
        for (const ggml_backend_feature *f = get(reg); f != nullptr && f->name != nullptr; ++f)
            if (std::string(f->name) == "LLAMAFILE") has = true;
    });
    return has;
}

velora_status decode_streams(CohereV2Session &s, const CohereV2Model &m, const std::vector<const Encoded *> &pieces,
                             const DecodeRequest &req, std::vector<StreamOut> &out) {
    const HParams &hp = m.hparams;
    const size_t S = pieces.size();
    const int32_t P = static_cast<int32_t>(req.config.prompt_ids.size()), C = req.n_ctx;
    out.assign(S, StreamOut{});
    // Must come before prepare_stream, which already computes a graph on the scheduler.
    if (velora_status r = ensure_sched(s, m)) return r;
    std::vector<Stream> streams(S);
    for (size_t i = 0; i < S; ++i)
        if (velora_status r = prepare_stream(s, m, i, *pieces[i], req, streams[i])) return r;
    const bool L = m.backends.primary_kind == backend_kind_cpu && cpu_has_llamafile();
    const bool single = S == 1 && !req.long_form;
    DecodeOptions pre;
    pre.n_tokens = P;
    // The same padding rule as in the step loop, where one token per stream is always under the
    // limit of 4.
    pre.pad_matmul_inputs = S > 1 && P < 4 && L;
    pre.dump = req.dump_level > 0 && single;
    pre.dump_mlp = req.dump_level > 2 && single;
    std::vector<DecStream> dec;
    std::vector<int32_t> prompts;
    for (const Stream &st : streams) {
        dec.push_back(st.dec);
        // The prompt is repeated once per stream, laid out stream after stream, matching the
        // indexing of `first` below.
        prompts.insert(prompts.end(), req.config.prompt_ids.begin(), req.config.prompt_ids.end());
    }
    if (velora_status r = new_compute_ctx(s, 65536, 16384)) return r;
    DecodeGraph g = build_decode_graph(s.graph_ctx, m.weights, hp, dec, pre);
    if (velora_status r = alloc_and_compute(
            s, g.graph, [&] { fill_decode_inputs(g, hp, dec, P, prompts); }, "prefill"))
        return r;
    dump_list(g.dumps);
    if (S == 1 && req.long_form && req.dump_level != 0) debug::dump_tensor("dec.logits_raw", g.logits, k_caller);
    const std::vector<int32_t> first = read_tokens(g.next_tokens);
    for (size_t i = 0; i < S; ++i) {
        streams[i].dec.n_past = P;
        // The prefill returns a token for each prompt position, and only the one after the last
        // position counts. With P = 5, stream 1 reads index 1 * 5 + 5 - 1 = 9.
        take_token(streams[i], out[i], first[i * static_cast<size_t>(P) + static_cast<size_t>(P) - 1], hp, C);
    }
    StepRunner runner(s, m, C, L);
    // Counting starts at 1 because the prefill has already chosen token 0, so step 8 chooses the
    // token with index 8.
    for (int step = 1;; ++step) {
        const StepState st = step_state(streams);
        if (st.active.empty()) break;
        // Checked between steps, so an abort waits for the running step; tokens chosen so far stay
        // in `out`.
        if (s.abort_callback != nullptr && s.abort_requested()) return VELORA_ERR_ABORTED;
        std::vector<int32_t> next;
        ggml_tensor *logits = nullptr;
        if (velora_status r = runner.run(st, next, logits)) return r;
        if (step == 8 && single && req.dump_level > 2)
            dump_logits(logits, "dec.logits_raw.gen8", hp.decoder_vocab_size);
        for (size_t k = 0; k < st.active.size(); ++k) {
            Stream &one = streams[st.active[k]];
            // Advances before take_token, whose budget test expects the position count to include
            // the token just fed.
            one.dec.n_past += 1;
            take_token(one, out[st.active[k]], next[k], hp, C);
        }
    }
    if (single && req.dump_level > 2) teacher_forced_dump(s, m, req, streams[0], out[0]);
    testing::static_step_builds = runner.builds();
    return VELORA_OK;
}

} // namespace cohere_v2
} // namespace velora

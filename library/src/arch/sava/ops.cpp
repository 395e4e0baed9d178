// The voice-activity and turn operations: streams fed frame by frame, and one frame of many turn
// sessions stepped together in groups that share a graph.
#include <algorithm>
#include <vector>

#include "arch/sava/sava_model.h"
#include "arch/sava/sessions.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace sava {
namespace {

constexpr const char *k_caller = "sava";

// The arch pointer is the type tag: the cast is made only after it matches. A null session, one
// without a model and one of another architecture all give nullptr, which the callers turn into an
// error or a no-op.
const Model *model_of(const SessionCore *s) {
    return s != nullptr && s->model != nullptr && s->model->arch == &arch ? static_cast<const Model *>(s->model)
                                                                          : nullptr;
}

// The callback is asked every time; an earlier abort does not stop a later call.
bool abort_polled(SessionCore &core) {
    // Without a callback nothing is ever aborted.
    if (core.abort_callback == nullptr || !core.abort_callback(core.abort_user_data)) return false;
    core.aborted = true;
    return true;
}

// The dump comes first, while the stream still holds what the reset is about to clear. A failure
// is only logged, since the public reset calls return nothing.
void reset_stream(Stream &stream, const Model &model) {
    stream_dump(stream, model);
    const velora_status st = stream_reset(stream, model);
    if (st != VELORA_OK)
        log_msg(VELORA_LOG_ERROR, "%s: stream reset failed (status %d); the next step retries it", k_caller,
                static_cast<int>(st));
}

} // namespace

// pcm holds n_frames * frame_samples samples; each output that is not null gets one value per
// frame. The call is not undone on failure: chunks that ran before an error or abort have already
// advanced the stream.
velora_status stream_step(SessionCore &core, Stream &stream, const Model &model, const float *pcm, int64_t n_frames,
                          float *turn_out, float *speech_out) {
    debug::init();
    // Comes before the frame count is looked at, so a call with zero frames still prepares the
    // state and reports a failure to do so.
    velora_status st = ensure_state(stream, model);
    if (st != VELORA_OK) return st;
    if (n_frames <= 0) return VELORA_OK;
    if (pcm == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const size_t frame = static_cast<size_t>(model.hparams.frame_samples);
    Stream *streams[] = {&stream};
    SessionCore *cores[] = {&core};
    for (int64_t done = 0; done < n_frames;) {
        // Whole steps go together through one chained graph (the callback still asked once per
        // step, before any of them runs); the rest, and every step while tracing, one by one.
        const int64_t whole = debug::enabled() ? 0 : (n_frames - done) / k_max_step_frames;
        int steps = static_cast<int>(std::min<int64_t>(whole, k_max_chained_steps));
        bool aborted = false;
        if (steps >= 2)
            for (int i = 0; i < steps && !aborted; ++i)
                if (abort_polled(core)) {
                    aborted = true;
                    // The steps approved before the abort still run. An abort at the third
                    // question leaves steps = 2, and one at the first leaves 0, so nothing runs.
                    steps = i;
                }
        // The test of `aborted` matters when an abort has cut steps to 0 or 1: without it the
        // callback would be asked again and the step count set back to 1.
        if (steps < 2 && !aborted) {
            if (abort_polled(core)) return VELORA_ERR_ABORTED;
            steps = 1;
        }
        const int chunk = steps >= 2 ? steps * k_max_step_frames
                                     : static_cast<int>(std::min<int64_t>(k_max_step_frames, n_frames - done));
        if (steps > 0) {
            const float *chunk_pcm[] = {pcm + static_cast<size_t>(done) * frame};
            // Chained calls and single steps differ in shape, so each kind has its own graph in
            // the stream.
            StepGraph &g = steps >= 2 ? stream.chain_graph : stream.graph;
            // The offset is added only to outputs that exist, so an output the caller left out
            // reaches step() as null.
            st = step(g, model, streams, cores, 1, chunk, core.n_threads, chunk_pcm,
                      turn_out != nullptr ? turn_out + done : nullptr,
                      speech_out != nullptr ? speech_out + done : nullptr);
            if (st != VELORA_OK) return st;
            if (debug::enabled()) trace_chunk(stream, model, chunk);
            done += chunk;
        }
        // Reported only after the approved steps have run and `done` has moved past them.
        if (aborted) return VELORA_ERR_ABORTED;
    }
    return VELORA_OK;
}

int vad_frame_samples(const velora_model *model) {
    return model != nullptr && model->arch == &arch ? static_cast<const Model *>(model)->hparams.frame_samples : 0;
}

int vad_lookahead_frames(const velora_model *model) {
    return model != nullptr && model->arch == &arch ? static_cast<const Model *>(model)->hparams.lookahead_frames : 0;
}

velora_vad_session *vad_new_session() { return new VadSession(); }

void vad_reset(velora_vad_session *base) {
    const Model *model = model_of(base);
    if (model != nullptr) reset_stream(static_cast<VadSession *>(base)->stream, *model);
}

// probs may be null only when there are no frames to score; pcm is checked in stream_step.
velora_status vad_score(velora_vad_session *base, const float *pcm, int64_t n_frames, float *probs) {
    const Model *model = model_of(base);
    if (model == nullptr || (n_frames > 0 && probs == nullptr)) return VELORA_ERR_INVALID_ARGUMENT;
    return stream_step(*base, static_cast<VadSession *>(base)->stream, *model, pcm, n_frames, nullptr, probs);
}

TurnInfo turn_info(const velora_model *model) {
    return model != nullptr && model->arch == &arch ? static_cast<const Model *>(model)->turn_info : TurnInfo{};
}

velora_turn_session *turn_new_session() { return new TurnSession(); }

void turn_reset(velora_turn_session *base) {
    const Model *model = model_of(base);
    if (model != nullptr) reset_stream(static_cast<TurnSession *>(base)->stream, *model);
}

// Both outputs may be null here, unlike in turn_step_batch, which insists on turn_out.
velora_status turn_step(velora_turn_session *base, const float *pcm, int64_t n_frames, float *turn_out,
                        float *speech_out) {
    const Model *model = model_of(base);
    if (model == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    return stream_step(*base, static_cast<TurnSession *>(base)->stream, *model, pcm, n_frames, turn_out, speech_out);
}

// Deeper models get smaller groups: 10 layers give 384 / 12 = 32, while 2 layers give 96, cut to
// 64. The lower bound matters as well, because above 382 layers the division yields 0 and the loop
// in turn_step_batch would not advance.
int batch_group_size(const Model &model) { return std::clamp(384 / (model.hparams.n_layers() + 2), 1, 64); }

// Advances each session by exactly one frame. All arguments are checked before any session is
// touched, so an invalid call changes nothing.
velora_status turn_step_batch(velora_turn_session **sessions, int n, int n_threads, const float *const *pcm,
                              float *turn_out, float *speech_out) {
    debug::init();
    if (n < 0) return VELORA_ERR_INVALID_ARGUMENT;
    if (n == 0) return VELORA_OK;
    if (sessions == nullptr || pcm == nullptr || turn_out == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Every session must be a sava session of one model, each given once, with its frame.
    const Model *model = model_of(sessions[0]);
    if (model == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    for (int j = 0; j < n; ++j) {
        if (model_of(sessions[j]) != model || pcm[j] == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
        // A session given twice would put two blocks into one graph that both read and write the
        // same stream state.
        for (int i = 0; i < j; ++i)
            if (sessions[i] == sessions[j]) return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (debug::enabled()) {
        for (int j = 0; j < n; ++j) {
            TurnSession &s = *static_cast<TurnSession *>(sessions[j]);
            const int32_t own = s.n_threads;
            // stream_step takes the thread count from the session, so the batch's count is lent to
            // it and the session's own put back before the status is looked at.
            s.n_threads = n_threads;
            const velora_status st = stream_step(s, s.stream, *model, pcm[j], 1, turn_out + j,
                                                 speech_out != nullptr ? speech_out + j : nullptr);
            s.n_threads = own;
            if (st != VELORA_OK) return st;
        }
        return VELORA_OK;
    }
    std::vector<Stream *> streams(static_cast<size_t>(n));
    std::vector<SessionCore *> cores(static_cast<size_t>(n));
    // States are prepared and callbacks asked for the whole batch before the first group runs. An
    // abort from one session therefore stops all of them with no frame processed.
    for (int j = 0; j < n; ++j) {
        TurnSession &s = *static_cast<TurnSession *>(sessions[j]);
        streams[static_cast<size_t>(j)] = &s.stream;
        cores[static_cast<size_t>(j)] = &s;
        const velora_status st = ensure_state(s.stream, *model);
        if (st != VELORA_OK) return st;
        if (abort_polled(s)) return VELORA_ERR_ABORTED;
    }
    const int b = batch_group_size(*model);
    // 70 sessions with b = 32 run as groups of 32, 32 and 6. If a later group fails, the earlier
    // ones have already moved on by a frame.
    for (int start = 0; start < n; start += b) {
        const int count = std::min(b, n - start);
        // The group's graph is kept in its first session, so calls that pass the sessions in the
        // same order come back to the same graph.
        TurnSession &leader = *static_cast<TurnSession *>(sessions[start]);
        const velora_status st =
            step(leader.batch_graph, *model, streams.data() + start, cores.data() + start, count, 1, n_threads,
                 pcm + start, turn_out + start, speech_out != nullptr ? speech_out + start : nullptr);
        if (st != VELORA_OK) return st;
    }
    return VELORA_OK;
}

} // namespace sava
} // namespace velora

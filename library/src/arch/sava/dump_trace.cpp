// The debug trace of a stream: every traced tensor of each computed chunk while dumping is on, and
// its dump at the next reset.
#include <cmath>
#include <string>

#include "arch/sava/sava_model.h"
#include "arch/sava/sessions.h"
#include "debug_dump.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace velora {
namespace sava {
namespace {

// The first `frames` columns of a [rows, columns] graph tensor.
void append_columns(std::vector<float> &dst, const ggml_tensor *t, int frames) {
    // A tensor the graph does not provide adds nothing, so its trace stays empty.
    if (t == nullptr) return;
    // Each column is one frame and columns lie one after another, so the wanted frames are a
    // prefix of the buffer and the read starts at offset 0. With 512 rows and 3 frames it copies
    // 1536 floats, even if the graph was built for more frames.
    const size_t rows = static_cast<size_t>(t->ne[0]);
    const size_t n = rows * static_cast<size_t>(frames);
    const size_t at = dst.size();
    dst.resize(at + n);
    ggml_backend_tensor_get(t, dst.data() + at, 0, n * sizeof(float));
}

// Copies the first n values; src must hold at least that many.
void append_host(std::vector<float> &dst, const std::vector<float> &src, size_t n) {
    dst.insert(dst.end(), src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
}

// Shapes are given slowest dimension first, so the frame count leads, the reverse of ggml's order.
// The data needs no transposing for this.
void dump(const char *name, const std::vector<float> &v, std::initializer_list<int64_t> shape, const char *stage) {
    debug::dump_host_f32(name, v.data(), static_cast<int64_t>(v.size()), shape.begin(), static_cast<int>(shape.size()),
                         stage);
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

} // namespace

// Call it once per chunk after the graph has been computed and before the next chunk overwrites
// its tensors. `frames` is the number of leading frames to keep; each append extends the trace so
// that frames of successive chunks are contiguous.
void trace_chunk(Stream &stream, const Model &model, int frames) {
    const HParams &hp = model.hparams;
    DumpTrace &tr = stream.trace;
    const StepGraph &g = stream.graph;
    const GraphTensors &t = g.tensors;
    const size_t f = static_cast<size_t>(frames);
    append_host(tr.mel, g.mel, f * static_cast<size_t>(hp.mel_width));
    append_host(tr.log_energy, g.log_energy, f);
    append_host(tr.speech_logits, g.speech_logits, f);
    append_host(tr.speech_la_logits, g.speech_la_logits, f);
    append_host(tr.turn_logits, g.turn_logits, f * static_cast<size_t>(hp.n_turn_horizons));
    append_columns(tr.mixer_out, t.mixer_out, frames);
    append_columns(tr.trunk_norm, t.trunk_norm, frames);
    append_columns(tr.vad_hidden, t.vad_hidden, frames);
    append_columns(tr.turn_speech_in, t.turn_speech_in, frames);
    append_columns(tr.turn_input, t.turn_input, frames);
    append_columns(tr.turn_embed, t.turn_embed, frames);
    append_columns(tr.turn_hidden, t.turn_hidden, frames);
    const size_t layers = static_cast<size_t>(hp.n_layers());
    // From the second chunk on the size is unchanged, so the resize keeps what earlier chunks
    // appended.
    tr.layer_mix.resize(layers);
    tr.layer_out.resize(layers);
    tr.layer_ssm_y.resize(layers);
    for (size_t i = 0; i < layers && i < t.layers.size(); ++i) {
        append_columns(tr.layer_mix[i], t.layers[i].mix, frames);
        append_columns(tr.layer_out[i], t.layers[i].out, frames);
        append_columns(tr.layer_ssm_y[i], t.layers[i].ssm_y, frames);
    }
    // This total becomes the leading dimension of the dumps, so it must grow by the same count as
    // every append above.
    tr.frames += frames;
}

// Writes the whole trace and empties it, so the next stretch of audio starts again at frame 0. The
// Mamba scan state is read from the stream itself, so this must run before that state is cleared.
void stream_dump(Stream &stream, const Model &model) {
    DumpTrace &tr = stream.trace;
    const int64_t Q = tr.frames;
    // The trace is dropped here too, so that frames gathered earlier cannot mix with later ones.
    if (!debug::enabled() || Q <= 0) {
        tr.clear();
        return;
    }
    const HParams &hp = model.hparams;
    const int64_t H = hp.hidden_size, L = hp.lookahead_frames, NH = hp.n_turn_horizons;
    dump("fe.mel", tr.mel, {Q, hp.mel_width}, "frontend");
    dump("fe.log_energy", tr.log_energy, {Q}, "frontend");
    dump("mixer.out", tr.mixer_out, {Q, H}, "frontend");
    for (size_t i = 0; i < tr.layer_mix.size(); ++i) {
        const std::string p = "trunk." + std::to_string(i);
        dump((p + ".mix").c_str(), tr.layer_mix[i], {Q, H}, "trunk");
        dump((p + ".out").c_str(), tr.layer_out[i], {Q, H}, "trunk");
        // Attention layers have neither a scan output nor a scan state.
        if (!hp.layer_is_mamba[i]) continue;
        dump((p + ".ssm_y").c_str(), tr.layer_ssm_y[i], {Q, hp.mamba_inner}, "trunk");
        // A single snapshot after the last chunk, unlike the other entries, which hold a value for
        // every frame.
        const ggml_tensor *state = stream.ssm[i].scan_state;
        std::vector<float> values(static_cast<size_t>(ggml_nelements(state)));
        ggml_backend_tensor_get(state, values.data(), 0, values.size() * sizeof(float));
        dump((p + ".ssm_state").c_str(), values, {hp.mamba_heads, hp.mamba_head_dim, hp.mamba_state_size}, "trunk");
    }
    dump("trunk.norm", tr.trunk_norm, {Q, H}, "trunk");
    dump("head.vad.hidden", tr.vad_hidden, {Q, hp.vad_hidden_size}, "heads");
    dump("head.vad.logit", tr.speech_logits, {Q}, "heads");
    dump("head.vad.logit_la", tr.speech_la_logits, {Q}, "heads");
    dump("head.turn.speech_in", tr.turn_speech_in, {Q}, "heads");
    dump("head.turn.input", tr.turn_input, {Q, H + hp.vad_embed_size}, "heads");
    dump("head.turn.embed", tr.turn_embed, {Q, hp.vad_embed_size}, "heads");
    dump("head.turn.hidden", tr.turn_hidden, {Q, hp.turn_hidden_size}, "heads");
    dump("head.turn.logits", tr.turn_logits, {Q, NH}, "heads");
    // The speech probability comes from the look-ahead logits; the on-time logits are used only
    // for the output dump below.
    std::vector<float> speech(tr.speech_la_logits.size()), turn(tr.turn_logits.size());
    for (size_t i = 0; i < speech.size(); ++i)
        speech[i] = sigmoid(tr.speech_la_logits[i]);
    for (size_t i = 0; i < turn.size(); ++i)
        turn[i] = sigmoid(tr.turn_logits[i]);
    dump("stream.speech", speech, {Q}, "stream");
    dump("stream.turn", turn, {Q, NH}, "stream");
    // The look-ahead score computed at frame i + L belongs with the on-time score and the turn row
    // of frame i. With Q = 10 and L = 3, `late` takes frames 3 to 9, `on_time` and `paired` take 0
    // to 6, and `flush` takes the turn rows of 7 to 9, which have no later speech score. With Q at
    // or below L no pair exists and these dumps are left out.
    if (L < Q) {
        const size_t n = static_cast<size_t>(Q - L);
        std::vector<float> late(speech.begin() + L, speech.end()), on_time(n),
            paired(turn.begin(), turn.begin() + n * NH), flush(turn.end() - L * NH, turn.end());
        for (size_t i = 0; i < n; ++i)
            on_time[i] = sigmoid(tr.speech_logits[i]);
        dump("sava.speech", late, {Q - L}, "output");
        dump("sava.speech_on_time", on_time, {Q - L}, "output");
        dump("sava.turn", paired, {Q - L, NH}, "output");
        dump("sava.flush_turns", flush, {L, NH}, "output");
    }
    tr.clear();
}

} // namespace sava
} // namespace velora

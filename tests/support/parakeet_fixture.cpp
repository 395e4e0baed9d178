/*
 * Builds a synthetic Parakeet model in two phases. The constructor expands a profile into a
 * vocabulary and an ordered list of tensor names, shapes and storage types; write() later turns
 * that list and the profile into GGUF keys and tensor data. No weights are held in between:
 * values() regenerates a tensor's numbers from its name and the seed, so a test can ask for the
 * same numbers write() starts from. The prompt count and the extra joint outputs are computed once
 * for the shapes and again for the keys, so both places have to change together.
 */
#include "support/parakeet_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace velora_test {
namespace {

// The seed is mixed into the starting state, so one tensor name gives unrelated streams under
// different seeds. The multiplication wraps modulo 2^32, which unsigned arithmetic defines.
uint32_t fnv1a(const std::string &s, uint32_t seed) {
    uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

bool ends_with(const std::string &s, const char *tail) {
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// An empty shape counts as one element, since the product starts at 1.
int64_t count_of(const std::vector<int64_t> &ne) {
    int64_t n = 1;
    for (int64_t d : ne)
        n *= d;
    return n;
}

const std::string k_mark = "\xE2\x96\x81"; // U+2581

// Ids follow push order: 0 to 2 are the special pieces, 3 to 28 a-z, 29 to 54 A-Z, 55 to 64 whole
// words and 65 to 67 suffixes. Inserting a piece shifts each later id, and write() relies on the
// first two positions for its token types.
std::vector<std::string> hand_made_pieces(int n_pieces) {
    std::vector<std::string> p = {"<unk>", "<en-US>", k_mark};
    for (char c = 'a'; c <= 'z'; ++c)
        p.push_back(std::string(1, c));
    for (char c = 'A'; c <= 'Z'; ++c)
        p.push_back(std::string(1, c));
    for (const char *w : {"the", "new", "york", "New", "cat", "sat", "on", "mat", "hello", "world"})
        p.push_back(k_mark + w);
    for (const char *w : {"ed", "ing", "er"})
        p.push_back(w);
    // Filler starts at the current size, so the number in the text equals the id: the first is
    // "w68" behind the word mark. An n_pieces of 68 or less adds nothing and never shortens the
    // list.
    for (int i = static_cast<int>(p.size()); i < n_pieces; ++i)
        p.push_back(k_mark + "w" + std::to_string(i));
    return p;
}

// Output length of one stride-2 subsampling stage. The two styles differ only for even n: 80 mels
// shrink to 40, 20, 10 in the regular style but to 41, 21, 11 in "chunked_limited".
int stage(const std::string &style, int n) { return style == "chunked_limited" ? n / 2 + 1 : (n - 1) / 2 + 1; }

} // namespace

ParakeetProfile ParakeetProfile::compact(const std::string &head) {
    ParakeetProfile p;
    p.head = head;
    return p;
}

ParakeetProfile ParakeetProfile::small_110m(const std::string &head) {
    // Fields not set below, such as durations, style and conv_norm, keep the defaults from the
    // struct.
    ParakeetProfile p;
    p.head = head;
    p.n_layers = 17;
    p.d_model = 512;
    p.n_heads = 8;
    p.d_ff = 2048;
    p.conv_kernel = 9;
    p.channels = 256;
    p.num_mels = 80;
    p.pred_hidden = 640;
    p.pred_layers = 1;
    p.joint_hidden = 640;
    p.n_pieces = 1024;
    p.use_bias = true;
    p.xscaling = true;
    p.matrix_type = GGML_TYPE_F16;
    p.pointwise_type = GGML_TYPE_F16;
    return p;
}

// The pieces are built from profile_, not from the moved-from parameter, which works because
// profile_ is declared before pieces_ in the class. Reordering those members would read an unset
// n_pieces.
ParakeetFixture::ParakeetFixture(ParakeetProfile profile, uint32_t seed)
    : profile_(std::move(profile)), seed_(seed), pieces_(hand_made_pieces(profile_.n_pieces)) {
    const ParakeetProfile &p = profile_;
    // dh is the width of one attention head, 32 / 4 = 8 in the compact profile; d_model should
    // divide evenly by n_heads, as the division truncates.
    const int64_t c = p.channels, d = p.d_model, f = p.d_ff, dh = p.d_model / p.n_heads;
    // Mel bins left after the three stride-2 stages.
    const int64_t f3 = stage(p.style, stage(p.style, stage(p.style, p.num_mels)));
    const ggml_type conv = GGML_TYPE_F32, lin = p.matrix_type, f32 = GGML_TYPE_F32;
    add("enc.pre_encode.conv.0.weight", {3, 3, 1, c}, conv);
    add("enc.pre_encode.conv.0.bias", {c}, f32);
    add("enc.pre_encode.conv.2.weight", {3, 3, 1, c}, conv);
    add("enc.pre_encode.conv.2.bias", {c}, f32);
    add("enc.pre_encode.conv.3.weight", {1, 1, c, c}, conv);
    add("enc.pre_encode.conv.3.bias", {c}, f32);
    add("enc.pre_encode.conv.5.weight", {3, 3, 1, c}, conv);
    add("enc.pre_encode.conv.5.bias", {c}, f32);
    add("enc.pre_encode.conv.6.weight", {1, 1, c, c}, conv);
    add("enc.pre_encode.conv.6.bias", {c}, f32);
    // The projection sees channels and remaining mel bins flattened together: 16 * 10 = 160 inputs
    // for the compact profile, 176 with "chunked_limited".
    add("enc.pre_encode.out.weight", {c * f3, d}, lin);
    add("enc.pre_encode.out.bias", {d}, f32);
    for (int i = 0; i < p.n_layers; ++i) {
        const std::string x = "enc.blocks." + std::to_string(i) + ".";
        auto norm = [&](const char *s) {
            add(x + s + ".weight", {d}, f32);
            add(x + s + ".bias", {d}, f32);
        };
        auto linear = [&](const std::string &s, int64_t in, int64_t out, bool bias) {
            add(x + s + ".weight", {in, out}, lin);
            // use_bias governs the linear and convolution biases inside the blocks; norm biases
            // and those of the subsampling, prompt and head tensors are added regardless.
            if (bias && p.use_bias) add(x + s + ".bias", {out}, f32);
        };
        norm("norm_ff1");
        linear("ff1.linear1", d, f, true);
        linear("ff1.linear2", f, d, true);
        norm("norm_attn");
        for (const char *s : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"})
            linear(s, d, d, true);
        // The position projection goes through add() directly because it has no bias even when
        // use_bias is set.
        add(x + "attn.linear_pos.weight", {d, d}, lin);
        add(x + "attn.pos_bias_u", {dh, p.n_heads}, f32);
        add(x + "attn.pos_bias_v", {dh, p.n_heads}, f32);
        norm("norm_conv");
        // Both layouts hold the same number of elements under the same name, and values() scales
        // both by d, so switching pointwise_2d changes the shape and type but not the generated
        // numbers.
        auto pointwise = [&](const char *s, int64_t out) {
            if (p.pointwise_2d)
                add(x + s + ".weight", {d, out}, lin);
            else
                add(x + s + ".weight", {1, d, out}, p.pointwise_type);
            if (p.use_bias) add(x + s + ".bias", {out}, f32);
        };
        // Twice the width comes out here while the depthwise kernel has d channels, because the
        // gated linear unit between them halves the channels.
        pointwise("conv.pointwise1", 2 * d);
        add(x + "conv.depthwise.weight", {p.conv_kernel, 1, d}, conv);
        if (p.use_bias) add(x + "conv.depthwise.bias", {d}, f32);
        pointwise("conv.pointwise2", d);
        add(x + "conv.bn.weight", {d}, f32);
        add(x + "conv.bn.bias", {d}, f32);
        // Running statistics exist only for batch norm; the weight and bias keep their "bn" names
        // under any other norm type.
        if (p.conv_norm == "batch_norm") {
            add(x + "conv.bn.running_mean", {d}, f32);
            add(x + "conv.bn.running_var", {d}, f32);
        }
        norm("norm_ff2");
        linear("ff2.linear1", d, f, true);
        linear("ff2.linear2", f, d, true);
        norm("norm_out");
    }
    if (!p.prompt_locales.empty()) {
        int64_t n = 0;
        // Indices may have gaps, so the one-hot width follows the largest index and not the number
        // of locales: indices {0, 5} give n = 6, and the first MLP layer takes 32 + 6 = 38 inputs
        // in the compact profile.
        for (int32_t i : p.prompt_indices)
            n = std::max<int64_t>(n, i + 1);
        add("prompt.mlp.0.weight", {d + n, p.prompt_hidden}, lin);
        add("prompt.mlp.0.bias", {p.prompt_hidden}, f32);
        add("prompt.mlp.2.weight", {p.prompt_hidden, d}, lin);
        add("prompt.mlp.2.bias", {d}, f32);
    }
    const int64_t v = vocab();
    if (p.head == "ctc") {
        add("head.ctc.weight", {1, d, v}, lin);
        add("head.ctc.bias", {v}, f32);
    } else {
        const int64_t h = p.pred_hidden, j = p.joint_hidden;
        // TDT appends one output per duration to the token scores: the compact profile has 68
        // pieces plus the blank, so 69 + 5 = 74 joint outputs. RNN-T stays at 69.
        const int64_t extra = p.head == "tdt" ? static_cast<int64_t>(p.durations.size()) : 0;
        add("pred.embed.weight", {h, v}, lin);
        for (int i = 0; i < p.pred_layers; ++i) {
            const std::string l = "pred.lstm." + std::to_string(i) + ".";
            // The four LSTM gates are stacked in one matrix, hence 4 * h outputs.
            add(l + "Wx", {h, 4 * h}, lin);
            add(l + "Wh", {h, 4 * h}, lin);
            add(l + "bias", {4 * h}, f32);
        }
        add("joint.enc.weight", {d, j}, lin);
        add("joint.enc.bias", {j}, f32);
        add("joint.pred.weight", {h, j}, lin);
        add("joint.pred.bias", {j}, f32);
        add("joint.out.weight", {j, v + extra}, lin);
        add("joint.out.bias", {v + extra}, f32);
    }
}

void ParakeetFixture::add(const std::string &name, std::vector<int64_t> ne, ggml_type type) {
    specs_.push_back({name, std::move(ne), type});
}

// Linear scan for an exact match, giving -1 for an unknown piece. Word-initial pieces must be
// asked for with their leading U+2581 mark.
int32_t ParakeetFixture::piece_id(const std::string &piece) const {
    for (size_t i = 0; i < pieces_.size(); ++i)
        if (pieces_[i] == piece) return static_cast<int32_t>(i);
    return -1;
}

std::vector<float> ParakeetFixture::values(const std::string &name) const {
    for (const TensorSpec &s : specs_) {
        if (s.name != name) continue;
        const size_t n = static_cast<size_t>(count_of(s.ne));
        // A fresh generator for each tensor, keyed by name, keeps its numbers independent of the
        // order of specs_ and of which tensors a test omits.
        std::mt19937 rng(fnv1a(name, seed_));
        std::vector<float> v(n);
        // Layer-norm scales near 1, batch-norm variances positive, everything else small.
        const bool scale = ends_with(name, "norm_ff1.weight") || ends_with(name, "norm_ff2.weight") ||
                           ends_with(name, "norm_attn.weight") || ends_with(name, "norm_conv.weight") ||
                           ends_with(name, "norm_out.weight") || ends_with(name, "conv.bn.weight");
        const bool var = ends_with(name, "running_var");
        // Weights shrink with the root of their input width to keep activations moderate: a 2-D
        // weight with 32 inputs draws from about -0.177 to 0.177. One-dimensional tensors use 0.1.
        const float spread = s.ne.size() >= 2 ? 1.0f / std::sqrt(static_cast<float>(s.ne[s.ne.size() == 2 ? 0 : 1]) *
                                                                 (s.ne.size() == 4 ? 9.0f : 1.0f))
                                              : 0.1f;
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float &x : v) {
            const float r = dist(rng);
            // Variances land between 0.5 and 1.5 and norm scales between 0.9 and 1.1, so neither
            // can reach zero.
            x = var ? 1.0f + 0.5f * r : scale ? 1.0f + 0.1f * r : spread * r;
        }
        return v;
    }
    // An unknown name gives an empty vector, which no listed tensor does.
    return {};
}

// The order is standard keys, then the edit hook, then tensors, so the hook can replace keys but
// runs before any tensor is added.
bool ParakeetFixture::write(const std::string &path, const Options &o) const {
    const ParakeetProfile &p = profile_;
    GgufFixture f;
    auto keep = [&](const char *k) { return o.omit_keys.count(k) == 0; };
    auto u32 = [&](const char *k, int v) {
        if (keep(k)) f.set_u32(k, static_cast<uint32_t>(v));
    };
    auto str = [&](const char *k, const std::string &v) {
        if (keep(k)) f.set_str(k, v);
    };
    auto f32v = [&](const char *k, float v) {
        if (keep(k)) f.set_f32(k, v);
    };
    str("general.architecture", "parakeet");
    str("stt.variant", "fixture-" + p.head);
    if (keep("general.languages")) f.set_str_array("general.languages", {"en"});
    str("stt.parakeet.head_kind", p.head);
    u32("stt.parakeet.encoder.n_layers", p.n_layers);
    u32("stt.parakeet.encoder.d_model", p.d_model);
    u32("stt.parakeet.encoder.n_heads", p.n_heads);
    u32("stt.parakeet.encoder.d_ff", p.d_ff);
    u32("stt.parakeet.encoder.conv_kernel", p.conv_kernel);
    // Three stages that each halve the time axis give 2^3 = 8, matching the three nested stage()
    // calls in the constructor.
    u32("stt.parakeet.encoder.subsampling_factor", 8);
    u32("stt.parakeet.encoder.subsampling_channels", p.channels);
    u32("stt.parakeet.encoder.pos_emb_max_len", 5000);
    if (keep("stt.parakeet.encoder.use_bias")) f.set_bool("stt.parakeet.encoder.use_bias", p.use_bias);
    if (keep("stt.parakeet.encoder.xscaling")) f.set_bool("stt.parakeet.encoder.xscaling", p.xscaling);
    if (p.write_att_context) {
        if (keep("stt.parakeet.encoder.att_context_left"))
            f.set_i32("stt.parakeet.encoder.att_context_left", p.att_left);
        if (keep("stt.parakeet.encoder.att_context_right"))
            f.set_i32("stt.parakeet.encoder.att_context_right", p.att_right);
    }
    str("stt.parakeet.encoder.att_context_style", p.style);
    str("stt.parakeet.encoder.conv_norm_type", p.conv_norm);
    if (p.head != "ctc") {
        u32("stt.parakeet.predictor.hidden", p.pred_hidden);
        u32("stt.parakeet.predictor.n_layers", p.pred_layers);
        u32("stt.parakeet.predictor.vocab", vocab());
        u32("stt.parakeet.joint.hidden", p.joint_hidden);
        // Must equal the extra outputs used for the shape of joint.out.
        u32("stt.parakeet.joint.num_extra_outputs", p.head == "tdt" ? static_cast<int>(p.durations.size()) : 0);
        str("stt.parakeet.joint.activation", "relu");
    }
    if (p.head == "tdt") {
        if (keep("stt.parakeet.tdt.durations")) f.set_i32_array("stt.parakeet.tdt.durations", p.durations);
        u32("stt.parakeet.tdt.max_symbols", 10);
    }
    if (!p.prompt_locales.empty()) {
        int n = 0;
        for (int32_t i : p.prompt_indices)
            n = std::max(n, i + 1);
        u32("stt.parakeet.prompt.num_prompts", n);
        u32("stt.parakeet.prompt.hidden", p.prompt_hidden);
        str("stt.parakeet.prompt.field", "target_lang");
        str("stt.parakeet.prompt.activation", "relu");
        // The dictionary arrays are written without consulting omit_keys, as are the token scores,
        // token types and unknown id further down.
        f.set_str_array("stt.parakeet.prompt.dictionary.locales", p.prompt_locales);
        f.set_i32_array("stt.parakeet.prompt.dictionary.indices", p.prompt_indices);
    }
    str("stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", p.num_mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 512);
    // At 16000 samples per second, 400 samples are a 25 ms window and 160 a 10 ms hop.
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    str("stt.frontend.window", "hann");
    str("stt.frontend.normalize", "per_feature");
    f32v("stt.frontend.dither", 1e-5f);
    f32v("stt.frontend.pre_emphasis", 0.97f);
    f32v("stt.frontend.f_min", 0.0f);
    f32v("stt.frontend.f_max", 8000.0f);

    if (keep("tokenizer.ggml.model")) f.set_str("tokenizer.ggml.model", "unigram");
    if (keep("tokenizer.ggml.tokens")) f.set_str_array("tokenizer.ggml.tokens", pieces_);
    std::vector<float> scores(pieces_.size());
    std::vector<int32_t> types(pieces_.size(), 1);
    for (size_t i = 0; i < pieces_.size(); ++i)
        scores[i] = -static_cast<float>(i);
    types[0] = 2; // <unk>
    types[1] = 3; // <en-US>
    f.set_f32_array("tokenizer.ggml.scores", scores);
    f.set_i32_array("tokenizer.ggml.token_type", types);
    f.set_u32("tokenizer.ggml.unknown_token_id", 0);
    if (o.edit) o.edit(f);

    if (o.with_tensors) {
        for (const TensorSpec &s : specs_) {
            if (o.omit_tensors.count(s.name) != 0) continue;
            const auto ty = o.types.find(s.name);
            const ggml_type type = ty != o.types.end() ? ty->second : s.type;
            const auto sh = o.shapes.find(s.name);
            const std::vector<int64_t> &ne = sh != o.shapes.end() ? sh->second : s.ne;
            const auto vals = o.values.find(s.name);
            // The conditional yields a copy, so the resize below leaves the caller's options
            // untouched.
            std::vector<float> v = vals != o.values.end() ? vals->second : values(s.name);
            // Generated values follow the listed shape, not an override, so the data is cut or
            // zero-padded to fit: overriding {32} with {40} appends 8 zeros.
            v.resize(static_cast<size_t>(count_of(ne)), 0.0f);
            f.add_tensor(s.name, type, ne, v);
        }
    }
    return f.write(path);
}

} // namespace velora_test

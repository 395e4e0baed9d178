/*
 * Computes decoder weights that make a whisper model give chosen logits after chosen tokens, and
 * writes them into a GGUF file. after() and chain() collect the wanted rows in rows_, and
 * row_after() returns one as the expected vector for a test. write() gives each scripted token and
 * output id its own Hadamard row, derives the embedding and feed-forward matrices from them, and
 * hands these to the fixture in place of its own decoder tensors.
 */
#include "support/scripted_whisper.h"

#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

#include "fixtures/gguf_fixture.h"

namespace velora_test {
namespace {

constexpr int D = 64;
// Row 0 is left out because it is constant: layer norm subtracts the mean and would erase it.
constexpr int k_first_key = 1;     // Hadamard rows 1..31 code the previous token
constexpr int k_first_output = 32; // rows 32..62 code an output token
constexpr int k_pad = 63;          // row 63 pads every target to the same norm
constexpr int k_slots = 31;
constexpr double k_target_norm = 64.0; // |x| before the final norm; a unit of target = one logit
// A token with only a key code reaches 3 * 8 = 24, less 12, so its unit sees 12. A token without
// that key gives a cosine of 0 and an input of -12, where GELU is practically 0.
constexpr double k_gain = 3.0;         // lookup units: gain x cosine - threshold
constexpr double k_threshold = 12.0;
constexpr double k_eps = 1e-5;

// Row i of the 64 x 64 Sylvester Hadamard matrix: orthogonal rows of +-1, zero mean except row 0.
std::vector<double> hadamard(int i) {
    std::vector<double> h(D);
    // The sign is the parity of the bits i and j share: for i = 3, j = 1 shares one bit and gives
    // -1, j = 3 shares two and gives +1.
    for (int j = 0; j < D; ++j)
        h[static_cast<size_t>(j)] = (__builtin_popcount(static_cast<unsigned>(i & j)) % 2) ? -1.0 : 1.0;
    return h;
}

// The exact erf form. write() uses it to predict what a firing unit outputs, then divides by that
// value.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

double norm(const std::vector<double> &v) {
    double s = 0.0;
    for (double x : v)
        s += x * x;
    return std::sqrt(s);
}

bool is_decoder_tensor(const std::string &name) { return name.rfind("dec.", 0) == 0; }

} // namespace

// Meant for ASCII: where char is signed, a byte above 127 would turn into a negative id.
std::vector<int32_t> text_ids(const std::string &s) { return std::vector<int32_t>(s.begin(), s.end()); }

std::vector<int32_t> join(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

ScriptedWhisper::ScriptedWhisper(bool multilingual)
    : ScriptedWhisper([&] {
          // The profile is completed inside a lambda because the delegated constructor needs it as
          // a finished argument.
          WhisperProfile p = WhisperProfile::compact();
          if (!multilingual) p.n_vocab = 51864;
          return p;
      }()) {}

ScriptedWhisper::ScriptedWhisper(WhisperProfile profile) : fixture_(std::move(profile), GGML_TYPE_F32, 5) {}

ScriptedWhisper &ScriptedWhisper::after(int32_t prev, const std::vector<std::pair<int32_t, float>> &logits) {
    std::map<int32_t, float> &row = rows_[prev];
    // Clearing first makes a later call replace the row instead of merging with it. An empty list
    // still scripts the token, with every logit 0.
    row.clear();
    for (const auto &e : logits)
        row[e.first] = e.second;
    return *this;
}

ScriptedWhisper &ScriptedWhisper::chain(const std::vector<int32_t> &tokens, float logit) {
    // A token that occurs twice keeps only its last successor: {a, b, a, c} leaves a followed by
    // c.
    for (size_t i = 0; i + 1 < tokens.size(); ++i)
        after(tokens[i], {{tokens[i + 1], logit}});
    return *this;
}

std::vector<float> ScriptedWhisper::row_after(int32_t prev) const {
    std::vector<float> row(static_cast<size_t>(profile().n_vocab), 0.0f);
    const auto it = rows_.find(prev);
    if (it != rows_.end())
        for (const auto &e : it->second)
            row[static_cast<size_t>(e.first)] = e.second;
    return row;
}

bool ScriptedWhisper::write(const std::string &path) const {
    const int V = profile().n_vocab, F = 4 * D, L = profile().n_text_layer, P = profile().n_text_ctx;
    if (profile().n_state != D) throw std::logic_error("scripted whisper needs width 64");

    // Slots: a key for every scripted previous token, an output code for every id with a logit.
    std::map<int32_t, int> key_of, out_of;
    for (const auto &r : rows_) {
        // The size is read before operator[] inserts the entry, so slots count up from 0.
        const int k = static_cast<int>(key_of.size());
        key_of[r.first] = k;
        for (const auto &e : r.second)
            if (e.second != 0.0f && out_of.count(e.first) == 0) {
                const int o = static_cast<int>(out_of.size());
                out_of[e.first] = o;
            }
    }
    // A 32nd key would land on the first output row, and a 32nd output id on the padding row,
    // which would break their orthogonality.
    if (key_of.size() > static_cast<size_t>(k_slots) || out_of.size() > static_cast<size_t>(k_slots))
        throw std::logic_error("scripted whisper: at most 31 scripted tokens and 31 output ids");

    // An id that is both scripted and an output gets the sum of its two codes. Its squared length
    // is then 128 instead of 64, which the scale below accounts for.
    auto embedding = [&](int32_t id) {
        std::vector<double> e(D, 0.0);
        const auto k = key_of.find(id);
        if (k != key_of.end()) {
            const std::vector<double> h = hadamard(k_first_key + k->second);
            for (int c = 0; c < D; ++c)
                e[static_cast<size_t>(c)] += h[static_cast<size_t>(c)];
        }
        const auto o = out_of.find(id);
        if (o != out_of.end()) {
            const std::vector<double> h = hadamard(k_first_output + o->second);
            for (int c = 0; c < D; ++c)
                e[static_cast<size_t>(c)] += h[static_cast<size_t>(c)];
        }
        return e;
    };

    std::vector<float> token_embd(static_cast<size_t>(V) * D, 0.0f);
    std::set<int32_t> coded;
    for (const auto &k : key_of)
        coded.insert(k.first);
    for (const auto &o : out_of)
        coded.insert(o.first);
    for (int32_t id : coded) {
        const std::vector<double> e = embedding(id);
        for (int c = 0; c < D; ++c)
            token_embd[static_cast<size_t>(id) * D + c] = static_cast<float>(e[static_cast<size_t>(c)]);
    }

    // The lookup: unit j fires for scripted token j and moves the residual from its embedding to the
    // target sum_i logit_i * u_i + pad * u_pad, |target| = 64, so the final norm leaves it as is and
    // the tied projection (output code = 8 u_i) reads back logit_i.
    std::vector<float> fc1(static_cast<size_t>(F) * D, 0.0f),
        fc1_b(static_cast<size_t>(F), -static_cast<float>(k_threshold));
    std::vector<float> fc2(static_cast<size_t>(D) * F, 0.0f);
    for (const auto &r : rows_) {
        const int j = key_of[r.first];
        const std::vector<double> key = hadamard(k_first_key + j);
        for (int c = 0; c < D; ++c)
            fc1[static_cast<size_t>(j) * D + c] = static_cast<float>(k_gain * key[static_cast<size_t>(c)] / 8.0);
        const std::vector<double> x0 = embedding(r.first);
        // Repeats what layer norm does to this embedding; the mean is already 0, so only the
        // division remains. With one code the scale is about 1 and the unit sees 24 - 12 = 12;
        // with two codes it is about 0.707 and the unit sees 16.97 - 12 = 4.97.
        const double scale = 1.0 / std::sqrt(norm(x0) * norm(x0) / D + k_eps);
        const double activation = gelu(k_gain * (64.0 / 8.0) * scale - k_threshold);

        std::vector<double> target(D, 0.0);
        double sq = 0.0;
        for (const auto &e : r.second) {
            if (e.second == 0.0f) continue;
            const std::vector<double> h = hadamard(k_first_output + out_of[e.first]);
            for (int c = 0; c < D; ++c)
                target[static_cast<size_t>(c)] += e.second * h[static_cast<size_t>(c)] / 8.0;
            sq += static_cast<double>(e.second) * e.second;
        }
        if (sq > k_target_norm * k_target_norm) throw std::logic_error("scripted whisper: logits too large");
        // Padding fixes the length at 64 whatever the logits are, so the final norm divides by the
        // same 8 each time. A single logit of 20 gives sqrt(4096 - 400), about 60.8. No embedding
        // uses the padding row, so it adds to no logit.
        const double pad = std::sqrt(k_target_norm * k_target_norm - sq);
        const std::vector<double> hp = hadamard(k_pad);
        for (int c = 0; c < D; ++c)
            target[static_cast<size_t>(c)] += pad * hp[static_cast<size_t>(c)] / 8.0;
        // The block adds its output to the residual, so the embedding x0 is subtracted here to
        // leave just the target. Column j belongs to the unit of this token.
        for (int c = 0; c < D; ++c)
            fc2[static_cast<size_t>(c) * F + j] =
                static_cast<float>((target[static_cast<size_t>(c)] - x0[static_cast<size_t>(c)]) / activation);
    }

    const std::vector<float> zeros_d(D, 0.0f), ones_d(D, 1.0f);
    WhisperFixture::GgufOptions options;
    // The fixture's decoder tensors are left out so the ones added below do not appear twice under
    // the same names.
    for (const auto &spec : fixture_.tensors())
        if (is_decoder_tensor(spec.name)) options.omit_tensors.insert(spec.name);
    options.edit = [&](GgufFixture &f) {
        f.add_tensor("dec.token_embd.weight", GGML_TYPE_F32, {D, V}, token_embd);
        // Zero position embeddings make the logits independent of where the token stands.
        f.add_tensor("dec.pos_emb.weight", GGML_TYPE_F32, {D, P}, std::vector<float>(static_cast<size_t>(D) * P, 0.0f));
        f.add_tensor("dec.final_norm.weight", GGML_TYPE_F32, {D}, ones_d);
        f.add_tensor("dec.final_norm.bias", GGML_TYPE_F32, {D}, zeros_d);
        for (int l = 0; l < L; ++l) {
            const std::string b = "dec.blocks." + std::to_string(l) + ".";
            for (const char *n : {"norm_self", "norm_cross", "norm_ffn"}) {
                f.add_tensor(b + n + ".weight", GGML_TYPE_F32, {D}, ones_d);
                f.add_tensor(b + n + ".bias", GGML_TYPE_F32, {D}, zeros_d);
            }
            for (const char *attn : {"self_attn", "cross_attn"}) {
                // With zero weights and biases both attentions add nothing to the residual, so
                // neither earlier tokens nor the audio reach the output.
                for (const char *m : {"q", "k", "v", "out"})
                    f.add_tensor(b + attn + "." + m + ".weight", GGML_TYPE_F32, {D, D},
                                 std::vector<float>(static_cast<size_t>(D) * D, 0.0f));
                for (const char *m : {"q", "v", "out"})
                    f.add_tensor(b + attn + "." + m + ".bias", GGML_TYPE_F32, {D}, zeros_d);
            }
            // Only the first block holds the table. The feed-forward layers of later blocks are
            // all zero and pass the target through unchanged.
            const bool lookup = l == 0;
            f.add_tensor(b + "ffn.fc1.weight", GGML_TYPE_F32, {D, F},
                         lookup ? fc1 : std::vector<float>(fc1.size(), 0.0f));
            f.add_tensor(b + "ffn.fc1.bias", GGML_TYPE_F32, {F},
                         lookup ? fc1_b : std::vector<float>(fc1_b.size(), 0.0f));
            f.add_tensor(b + "ffn.fc2.weight", GGML_TYPE_F32, {F, D},
                         lookup ? fc2 : std::vector<float>(fc2.size(), 0.0f));
            f.add_tensor(b + "ffn.fc2.bias", GGML_TYPE_F32, {D}, zeros_d);
        }
    };
    return fixture_.write_gguf(path, options);
}

} // namespace velora_test

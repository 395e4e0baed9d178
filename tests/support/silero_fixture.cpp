/*
 * Builds a small Silero VAD model with repeatable random weights and writes it as GGUF or in the
 * legacy binary format. The constructor fills specs_ with names and shapes and values_ with the
 * matching numbers, and both formats draw on these. write() applies the omissions and replacements
 * a test asks for. For the legacy format, bin_records() returns the renamed records, which a test
 * can alter before passing them to write_bin().
 */
#include "support/silero_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "ggml.h"

namespace velora_test {
namespace {

// An FNV-1a hash with the seed mixed into its start value. Each tensor's seed depends on its name
// and not its position, so adding or reordering tensors leaves the other seeds as they were.
uint32_t name_seed(const std::string &s, uint32_t seed) {
    uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

int64_t count_of(const std::vector<int64_t> &ne) {
    // Starting at 1 gives an empty shape one element, as for a scalar.
    int64_t n = 1;
    for (int64_t d : ne)
        n *= d;
    return n;
}

// GGUF tensor name to legacy record name, in the legacy table's order.
const std::pair<const char *, const char *> k_bin_names[] = {
    {"enc.0.conv.weight", "_model.encoder.0.reparam_conv.weight"},
    {"enc.0.conv.bias", "_model.encoder.0.reparam_conv.bias"},
    {"enc.1.conv.weight", "_model.encoder.1.reparam_conv.weight"},
    {"enc.1.conv.bias", "_model.encoder.1.reparam_conv.bias"},
    {"enc.2.conv.weight", "_model.encoder.2.reparam_conv.weight"},
    {"enc.2.conv.bias", "_model.encoder.2.reparam_conv.bias"},
    {"enc.3.conv.weight", "_model.encoder.3.reparam_conv.weight"},
    {"enc.3.conv.bias", "_model.encoder.3.reparam_conv.bias"},
    {"lstm.weight_ih", "_model.decoder.rnn.weight_ih"},
    {"lstm.weight_hh", "_model.decoder.rnn.weight_hh"},
    {"lstm.bias_ih", "_model.decoder.rnn.bias_ih"},
    {"lstm.bias_hh", "_model.decoder.rnn.bias_hh"},
    {"head.weight", "_model.decoder.decoder.2.weight"},
    {"head.bias", "_model.decoder.decoder.2.bias"},
    {"frontend.stft_basis", "_model.stft.forward_basis_buffer"},
};

void put_u32(std::string &out, uint32_t v) {
    // Writes the lowest byte first whatever the host's byte order: 0x67676D6C becomes 6C 6D 67 67.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

} // namespace

SileroProfile SileroProfile::tiny() { return SileroProfile{}; }

SileroProfile SileroProfile::standard() {
    SileroProfile p;
    p.n_fft = 256;
    p.hop_length = 128;
    p.frame_samples = 512;
    p.context_samples = 64;
    p.reflect_pad = 64;
    // The first channel count must equal the number of frequency bins, 256 / 2 + 1 = 129.
    p.channels = {129, 128, 64, 64, 128};
    p.strides = {1, 2, 2, 1};
    p.lstm_hidden = 128;
    return p;
}

std::vector<float> silero_stft_basis(int n_fft) {
    const int bins = n_fft / 2 + 1;
    // The cosine rows of all bins come first, then the negated sine rows: n_fft = 256 gives 2 *
    // 129 = 258 rows of 256 values.
    std::vector<float> basis(static_cast<size_t>(2 * bins * n_fft));
    const double pi = 3.14159265358979323846;
    for (int b = 0; b < bins; ++b)
        for (int n = 0; n < n_fft; ++n) {
            // A periodic Hann window: it divides by n_fft, not n_fft - 1.
            const double w = 0.5 - 0.5 * std::cos(2.0 * pi * n / n_fft);
            // Taking the product modulo n_fft first keeps the angle below one turn and so keeps
            // its precision: b = 128, n = 255 gives 32640 % 256 = 128, an angle of pi.
            const double a = 2.0 * pi * static_cast<double>((static_cast<int64_t>(b) * n) % n_fft) / n_fft;
            basis[static_cast<size_t>(b * n_fft + n)] = static_cast<float>(w * std::cos(a));
            basis[static_cast<size_t>((bins + b) * n_fft + n)] = static_cast<float>(-w * std::sin(a));
        }
    return basis;
}

SileroFixture::SileroFixture(SileroProfile profile, uint32_t seed) : profile_(std::move(profile)) {
    // Read the member from here on, since the parameter has been moved from.
    const SileroProfile &p = profile_;
    // The LSTM matrices stack four gates, so a hidden size of 128 gives 512 rows.
    const int64_t h = p.lstm_hidden, g = 4 * h;
    specs_.push_back({"frontend.stft_basis", {p.n_fft, 2 * int64_t{p.n_bins()}}});
    for (int n = 0; n < 4; ++n) {
        specs_.push_back({"enc." + std::to_string(n) + ".conv.weight", {3, p.channels[n], p.channels[n + 1]}});
        specs_.push_back({"enc." + std::to_string(n) + ".conv.bias", {p.channels[n + 1]}});
    }
    specs_.push_back({"lstm.weight_ih", {p.channels[4], g}});
    specs_.push_back({"lstm.weight_hh", {h, g}});
    specs_.push_back({"lstm.bias_ih", {g}});
    specs_.push_back({"lstm.bias_hh", {g}});
    specs_.push_back({"head.weight", {h}});
    specs_.push_back({"head.bias", {1}});
    for (const auto &spec : specs_) {
        const std::string &name = spec.first;
        if (name == "frontend.stft_basis") {
            // The basis is computed instead of drawn at random, so the front end performs a real
            // STFT.
            values_[name] = silero_stft_basis(static_cast<int>(p.n_fft));
            continue;
        }
        // Weights at about 1/sqrt(fan-in), so activations neither vanish nor saturate.
        float scale = 0.1f;
        // The fan-in of a convolution is its kernel width 3 times the input channels: 3 * 129 =
        // 387 gives a scale of about 0.051. Biases keep 0.1.
        if (name.rfind("enc.", 0) == 0 && name.find("weight") != std::string::npos)
            scale = 1.0f / std::sqrt(3.0f * static_cast<float>(spec.second[1]));
        else if (name == "lstm.weight_ih" || name == "lstm.weight_hh" || name == "head.weight")
            scale = 1.0f / std::sqrt(static_cast<float>(spec.second[0]));
        values_[name] = random_values(static_cast<size_t>(count_of(spec.second)), name_seed(name, seed), scale);
    }
}

bool SileroFixture::write(const std::string &path, const Options &o) const {
    const SileroProfile &p = profile_;
    GgufFixture f;
    auto omit = [&](const char *k) { return o.omit_keys.count(k) != 0; };
    if (!omit("general.architecture")) f.set_str("general.architecture", "silero_vad");
    if (!omit("stt.variant")) f.set_str("stt.variant", "fixture-silero");
    const std::pair<const char *, uint32_t> scalars[] = {
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", p.n_fft},
        {"stt.frontend.hop_length", p.hop_length},
        {"stt.vad.frame_samples", p.frame_samples},
        {"stt.silero_vad.context_samples", p.context_samples},
        {"stt.silero_vad.reflect_pad", p.reflect_pad},
        {"stt.silero_vad.lstm_hidden", p.lstm_hidden},
    };
    for (const auto &kv : scalars)
        if (!omit(kv.first)) f.set_u32(kv.first, kv.second);
    if (!omit("stt.silero_vad.encoder_channels")) f.set_i32_array("stt.silero_vad.encoder_channels", p.channels);
    if (!omit("stt.silero_vad.encoder_strides")) f.set_i32_array("stt.silero_vad.encoder_strides", p.strides);
    // The edit runs after the standard keys are set and before any tensor is added.
    if (o.edit) o.edit(f);
    for (const auto &spec : specs_) {
        const std::string &name = spec.first;
        if (o.omit_tensors.count(name) != 0) continue;
        auto shape_it = o.shapes.find(name);
        const std::vector<int64_t> &ne = shape_it != o.shapes.end() ? shape_it->second : spec.second;
        auto value_it = o.values.find(name);
        std::vector<float> v = value_it != o.values.end() ? value_it->second : values_.at(name);
        // Fits the values to the shape in use, so a test can change a shape alone. Going from {3,
        // 4, 5} to {3, 4, 6} appends 12 zeros, and a smaller shape cuts the tail.
        v.resize(static_cast<size_t>(count_of(ne)), 0.0f);
        f.add_tensor(name, GGML_TYPE_F32, ne, v);
    }
    return f.write(path);
}

std::vector<SileroFixture::BinRecordSpec> SileroFixture::bin_records(uint32_t type) const {
    std::vector<BinRecordSpec> out;
    for (const auto &names : k_bin_names) {
        BinRecordSpec r;
        r.name = names.second;
        r.type = type;
        // at() throws if a name in the table has no tensor in this fixture, so the table and the
        // constructor must be kept in step.
        r.values = values_.at(names.first);
        for (const auto &spec : specs_)
            if (spec.first == names.first)
                for (int64_t d : spec.second)
                    r.dims.push_back(static_cast<uint32_t>(d));
        if (r.name == "_model.decoder.decoder.2.bias") r.dims.clear();                 // rank 0
        if (r.name == "_model.stft.forward_basis_buffer") r.dims = {r.dims[0], 1, r.dims[1]}; // {256, 1, 258}
        out.push_back(std::move(r));
    }
    return out;
}

// Mirrors SileroProfile::standard(): frame and context sizes, the number of convolutions, then
// input channels, output channels and kernel width for each. A change to that profile must be
// repeated here.
std::vector<uint32_t> SileroFixture::standard_bin_geometry() {
    return {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
}

bool SileroFixture::write_bin(const std::string &path, const std::vector<BinRecordSpec> &records,
                              const uint32_t (&version)[3], const std::string &trailing,
                              const std::vector<uint32_t> &geometry) {
    std::string out;
    put_u32(out, 0x67676D6Cu);
    // The length of the name that follows; both must change together.
    put_u32(out, 10);
    out += "silero-16k";
    for (uint32_t v : version)
        put_u32(out, v);
    for (uint32_t v : geometry)
        put_u32(out, v);
    // No record count is written, and neither the dimensions nor the number of values is checked
    // against the other, so a test can produce inconsistent records on purpose.
    for (const BinRecordSpec &r : records) {
        put_u32(out, static_cast<uint32_t>(r.dims.size()));
        put_u32(out, static_cast<uint32_t>(r.name.size()));
        put_u32(out, r.type);
        for (uint32_t d : r.dims)
            put_u32(out, d);
        out += r.name;
        for (float v : r.values) {
            // Type 1 stores half floats of 2 bytes each; any other type number is written with
            // 32-bit floats.
            if (r.type == 1) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                out.append(reinterpret_cast<const char *>(&h), sizeof h);
            } else {
                uint32_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                put_u32(out, bits);
            }
        }
    }
    out += trailing;
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    // False when the file could not be opened, because the write on a failed stream leaves it in
    // the failed state.
    return static_cast<bool>(file);
}

} // namespace velora_test

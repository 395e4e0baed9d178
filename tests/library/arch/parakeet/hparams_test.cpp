// Parakeet hyper-parameters: every refusal with its message, and the rules that rewrite the record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/parakeet/hparams.h"
#include "fixtures/parakeet/parakeet_fixture.h"
#include "gguf.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using velora::parakeet::ParakeetHParams;
using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::ParakeetFixture;
using velora_test::ParakeetProfile;
using Edit = std::function<void(GgufFixture &)>;

// Writes a compact fixture of the given head with the edits and omissions applied, opens it as
// GGUF and returns what the hyper-parameter reader says. A null edit leaves the fixture's own keys
// as they are.
velora_status read(const std::string &head, const Edit &edit, const std::vector<std::string> &omit,
                   ParakeetHParams &hp) {
    ParakeetFixture fx(ParakeetProfile::compact(head));
    ParakeetFixture::Options o;
    // The reader under test works on key/value metadata, so the file is written without tensor
    // data, which keeps the many cases cheap.
    o.with_tensors = false;
    o.edit = edit;
    o.omit_keys.insert(omit.begin(), omit.end());
    velora_test::TempDir dir;
    const std::string path = dir.file("h.gguf");
    // Trouble with the scratch file gets a status other than VELORA_ERR_GGUF_LOAD, so a failed
    // write or open cannot pass for the refusal that HparamsRefusal expects.
    if (!fx.write(path, o)) return VELORA_ERR_FILE_NOT_FOUND;
    // The fields are no_alloc and the output tensor context: with true and null, GGUF parses the
    // metadata and creates no ggml context that would have to be freed as well.
    gguf_init_params gp = {true, nullptr};
    gguf_context *ctx = gguf_init_from_file(path.c_str(), gp);
    if (ctx == nullptr) return VELORA_ERR_FILE_NOT_FOUND;
    const velora_status st = velora::parakeet::read_parakeet_hparams(ctx, hp);
    // The GGUF context is released on success and on refusal alike, and before the scratch
    // directory goes out of scope. Callers inspect hp only after this point, when the context no
    // longer exists.
    gguf_free(ctx);
    return st;
}

// Combines edits into one that applies them in list order, which matters when two touch the same
// key. The locales_type case relies on it: prompt_keys first writes a proper string array, then
// str replaces that key with a plain string. The list must not hold a null Edit, since calling an
// empty std::function throws.
Edit chain(std::vector<Edit> edits) {
    return [edits](GgufFixture &f) {
        for (const Edit &e : edits)
            e(f);
    };
}
// The lambda copies the key pointer and not its text, so k has to outlive the edit; the string
// literals used here do. The value is stored unsigned even where the reader's field is signed:
// max_symbols_negative writes 0x80000000, which is reported as -2147483648. The huge_fft case uses
// 1 << 24 for both sizes, because a power of two with an equally long window satisfies the window
// and radix-2 rules and leaves just the size limit to refuse it.
Edit u32(const char *k, uint32_t v) {
    return [=](GgufFixture &f) { f.set_u32(k, v); };
}
// For keys where negative values carry meaning. In conv_context_one_side only the left side is
// written, as 8; the right side stays at -1, and 8 + (-1) + 1 = 8 does not match the kernel of 9.
// With kernel 8 and neither side given, each side becomes 3, and 3 + 3 + 1 = 7 is refused too.
Edit i32(const char *k, int32_t v) {
    return [=](GgufFixture &f) { f.set_i32(k, v); };
}
// The refusal messages print floats with six decimals, so the cases use values that a float holds
// exactly, such as 9000 or -1; a rounded value would show up in the expected text.
Edit f32(const char *k, float v) {
    return [=](GgufFixture &f) { f.set_f32(k, v); };
}
// Also serves to give a key the wrong type, by writing text where the reader expects a number or
// an array. Both pointers are captured as they are, so key and value must be literals or live as
// long as the edit.
Edit str(const char *k, const char *v) {
    return [=](GgufFixture &f) { f.set_str(k, v); };
}
// An empty list writes a key that is present with no entries, which is not the same as leaving it
// out. The reader treats that state differently per key: an empty context menu or duration list is
// refused, while an empty spk_kernel_layers just means no speaker kernel. In durations_million
// five entries are given to match the five extra joint outputs, so the length rule passes and the
// 100-frame limit is what refuses.
Edit ints(const char *k, std::vector<int32_t> v) {
    return [=](GgufFixture &f) { f.set_i32_array(k, v); };
}
Edit strs(const char *k, std::vector<std::string> v) {
    return [=](GgufFixture &f) { f.set_str_array(k, v); };
}

// `without` names a dictionary key left out ("locales" or "indices").
Edit prompt_keys(int n, int hidden, std::vector<std::string> locales, std::vector<int32_t> indices,
                 const std::string &without = "") {
    // Apart from the arguments, these keys form a valid prompt section, so a case fails only for
    // what it passes in or chains on afterwards. auto_id is deliberately not among them, which
    // lets a test see its default.
    std::vector<Edit> e = {u32("stt.parakeet.prompt.num_prompts", n), u32("stt.parakeet.prompt.hidden", hidden),
                           str("stt.parakeet.prompt.field", "lang"), str("stt.parakeet.prompt.activation", "relu")};
    // A left-out key is never written here, which gives the "is required" messages; a key written
    // with the wrong type gives a different one.
    if (without != "locales") e.push_back(strs("stt.parakeet.prompt.dictionary.locales", locales));
    if (without != "indices") e.push_back(ints("stt.parakeet.prompt.dictionary.indices", indices));
    return chain(e);
}

// Writes a full VAD and segmenter section in which the kernel, the longest segment and the scan
// block vary. The kernel must be odd, and the scan block must not be shorter than the longest
// segment: (5, 30, 30) loads, while (4, 30, 120) and (5, 30, 20) are refused. The message names
// the activation, hidden size and kernel but not the scan block, so the last case reports a kernel
// of 5 that is itself acceptable.
Edit vad_keys(int kernel, float max_seg, float scan) {
    return chain(
        {u32("stt.parakeet.vad.hidden", 8), u32("stt.parakeet.vad.context_kernel", kernel),
         f32("stt.parakeet.vad.speech_threshold", 0.5f), f32("stt.parakeet.vad.min_speech_seconds", 0.1f),
         f32("stt.parakeet.vad.min_gap_seconds", 0.1f), f32("stt.parakeet.segmenter.max_segment_seconds", max_seg),
         f32("stt.parakeet.segmenter.min_segment_seconds", 1.0f), f32("stt.parakeet.segmenter.min_pause_seconds", 0.2f),
         f32("stt.parakeet.segmenter.scan_block_seconds", scan), str("stt.parakeet.vad.activation", "silu")});
}

// Sets both sides of the attention window together, signed because -1 on both sides stands for
// full attention. When a menu of choices is present as well, its first pair has to equal this one.
Edit context(int left, int right) {
    return chain(
        {i32("stt.parakeet.encoder.att_context_left", left), i32("stt.parakeet.encoder.att_context_right", right)});
}

// One refusal: a compact fixture of some head, the change that makes it invalid, and the error
// line that must come out.
struct Refusal {
    // Becomes the last part of the test name, so it has to be unique within its suite and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char *label;
    // The head matters where a rule depends on it: a global symbol budget is refused for ctc and
    // rnnt but accepted for tdt, and extra joint outputs are refused for rnnt.
    const char *head;
    // May be null when leaving out a key is the whole change.
    Edit edit;
    // Keys dropped from the file, for the rules about required entries.
    std::vector<std::string> omit;
    // The expected error text, including the offending numbers, so a changed limit or wording in
    // the reader has to be changed here too.
    const char *line;
};

// Has no state of its own; it exists so that several instantiations can share one test body.
class HparamsRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(HparamsRefusal, RefusesWithItsMessage) {
    const Refusal &c = GetParam();
    // The capture has to exist before read runs, or the reader's lines would be missed.
    LogCapture log;
    ParakeetHParams hp;
    EXPECT_EQ(read(c.head, c.edit, c.omit, hp), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
    // Exactly one error means the reader stops at the first broken rule instead of reporting
    // follow-up faults. The spk_layer_repeated case shows why this counts: its list holds 20000
    // zeros, and still a single line may be logged.
    EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 1u);
}

// The menu is a flat int32 array of (left, right) pairs, so {70, 0, 70, 100000} means (70, 0) and
// (70, 100000). A case aimed at a later entry must keep the first pair equal to the context keys,
// as attention_menu does with context(70, 0); otherwise the consistency rule could refuse the file
// before the size limit is reached.
const char *k_choices = "stt.parakeet.encoder.att_context_size_choices";

// Each case changes a loadable fixture just enough to break the rule it names. Some numbers need a
// second look. A menu of length 0 is reported as odd, because the empty list shares the message of
// the unpaired one. menus_empty fills only the left list, hence 1/0/0. In spk_layer the entry 0 is
// fine and 3 is the one refused. Prompt index 4 and auto_id 4 are the first values past a range of
// four prompts. A width of 32 leaves remainder 2 over 5 heads.
INSTANTIATE_TEST_SUITE_P(
    Rules, HparamsRefusal,
    ::testing::Values(
        Refusal{"missing_width",
                "tdt",
                nullptr,
                {"stt.parakeet.encoder.d_model"},
                "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
        Refusal{"choices_type",
                "tdt",
                str(k_choices, "x"),
                {},
                "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
        Refusal{"choices_empty",
                "tdt",
                ints(k_choices, {}),
                {},
                "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
        Refusal{"choices_odd",
                "tdt",
                ints(k_choices, {1, 2, 3}),
                {},
                "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        Refusal{"choices_first",
                "tdt",
                chain({context(70, 0), ints(k_choices, {64, 0, 70, 0})}),
                {},
                "parakeet: att_context_size_choices[0] = (64, 0) but att_context_left/right = (70, 0); GGUF is "
                "inconsistent"},
        Refusal{"menu_type",
                "tdt",
                str("stt.parakeet.encoder.att_chunk_right_choices", "x"),
                {},
                "parakeet: stt.parakeet.encoder.att_chunk_right_choices has wrong type (expected int32 array)"},
        Refusal{"style",
                "tdt",
                str("stt.parakeet.encoder.att_context_style", "full"),
                {},
                "parakeet: unsupported att_context_style \"full\" (allowed: regular, chunked_limited, "
                "chunked_limited_with_rc)"},
        Refusal{"menus_empty",
                "tdt",
                chain({str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc"),
                       ints("stt.parakeet.encoder.att_chunk_left_choices", {70})}),
                {},
                "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got 1/0/0 entries"},
        Refusal{"conv_norm",
                "tdt",
                str("stt.parakeet.encoder.conv_norm_type", "group_norm"),
                {},
                "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        Refusal{"head",
                "tdt",
                str("stt.parakeet.head_kind", "las"),
                {},
                "parakeet: unsupported head_kind \"las\" (allowed: tdt, rnnt, ctc)"},
        Refusal{"durations_missing",
                "tdt",
                nullptr,
                {"stt.parakeet.tdt.durations"},
                "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        Refusal{"max_symbols_type",
                "tdt",
                str("stt.parakeet.tdt.max_symbols", "ten"),
                {},
                "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        Refusal{"locales_type",
                "tdt",
                chain({prompt_keys(4, 8, {"en-US"}, {0}), str("stt.parakeet.prompt.dictionary.locales", "en")}),
                {},
                "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
        Refusal{"locales_missing",
                "tdt",
                prompt_keys(4, 8, {"en-US"}, {0}, "locales"),
                {},
                "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        Refusal{"indices_type",
                "tdt",
                chain({prompt_keys(4, 8, {"en-US"}, {0}), str("stt.parakeet.prompt.dictionary.indices", "0")}),
                {},
                "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
        Refusal{"indices_missing",
                "tdt",
                prompt_keys(4, 8, {"en-US"}, {0}, "indices"),
                {},
                "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
        Refusal{"dictionary_lengths",
                "tdt",
                prompt_keys(4, 8, {"en-US", "de-DE"}, {0}),
                {},
                "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
        Refusal{"prompt_activation",
                "tdt",
                chain({prompt_keys(4, 8, {"en-US"}, {0}), str("stt.parakeet.prompt.activation", "gelu")}),
                {},
                "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
        Refusal{"prompt_hidden",
                "tdt",
                prompt_keys(4, 0, {"en-US"}, {0}),
                {},
                "parakeet: prompt.hidden must be > 0 (got 0)"},
        Refusal{"prompt_index",
                "tdt",
                prompt_keys(4, 8, {"en-US"}, {4}),
                {},
                "parakeet: prompt dictionary index 4 out of range [0, 4)"},
        Refusal{"auto_id",
                "tdt",
                chain({prompt_keys(4, 8, {"en-US"}, {0}), u32("stt.parakeet.prompt.auto_id", 4)}),
                {},
                "parakeet: prompt.auto_id 4 out of range [0, 4)"},
        Refusal{"masking",
                "tdt",
                str("stt.parakeet.encoder.length_masking", "all"),
                {},
                "parakeet: unsupported encoder.length_masking \"all\""},
        Refusal{"budget",
                "tdt",
                str("stt.parakeet.tdt.symbol_budget", "none"),
                {},
                "parakeet: unsupported tdt.symbol_budget \"none\""},
        Refusal{"vad_even_kernel",
                "tdt",
                vad_keys(4, 30.0f, 120.0f),
                {},
                "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 4)"},
        Refusal{"vad_scan_block",
                "tdt",
                vad_keys(5, 30.0f, 20.0f),
                {},
                "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 5)"},
        Refusal{"masking_style",
                "tdt",
                chain({str("stt.parakeet.encoder.length_masking", "kestrel"),
                       str("stt.parakeet.encoder.att_context_style", "chunked_limited")}),
                {},
                "parakeet: kestrel masking / VAD head require regular attention"},
        Refusal{"global_ctc",
                "ctc",
                str("stt.parakeet.tdt.symbol_budget", "global"),
                {},
                "parakeet: tdt.symbol_budget=global requires a TDT head"},
        Refusal{"global_rnnt",
                "rnnt",
                str("stt.parakeet.tdt.symbol_budget", "global"),
                {},
                "parakeet: tdt.symbol_budget=global requires a TDT head"},
        Refusal{"spk_layers_type",
                "tdt",
                str("stt.parakeet.encoder.spk_kernel_layers", "0"),
                {},
                "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)"},
        Refusal{"spk_type",
                "tdt",
                chain({ints("stt.parakeet.encoder.spk_kernel_layers", {0}),
                       str("stt.parakeet.encoder.spk_kernel_type", "conv")}),
                {},
                "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
        Refusal{"spk_layer",
                "tdt",
                chain({ints("stt.parakeet.encoder.spk_kernel_layers", {0, 3}),
                       str("stt.parakeet.encoder.spk_kernel_type", "ff")}),
                {},
                "parakeet: spk_kernel_layers entry 3 unsupported (only layer-0 injection implemented)"},
        Refusal{"zero_layers",
                "tdt",
                u32("stt.parakeet.encoder.n_layers", 0),
                {},
                "parakeet: encoder hparams must be positive"},
        Refusal{"heads_divide",
                "tdt",
                u32("stt.parakeet.encoder.n_heads", 5),
                {},
                "parakeet: encoder d_model (32) not divisible by n_heads (5)"},
        Refusal{"predictor",
                "tdt",
                u32("stt.parakeet.predictor.vocab", 1),
                {},
                "parakeet: predictor hparams must be positive"},
        Refusal{"joint", "rnnt", u32("stt.parakeet.joint.hidden", 0), {}, "parakeet: joint hparams invalid"},
        Refusal{"joint_activation",
                "tdt",
                str("stt.parakeet.joint.activation", "gelu"),
                {},
                "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        Refusal{"rnnt_extra",
                "rnnt",
                u32("stt.parakeet.joint.num_extra_outputs", 2),
                {},
                "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 2)"},
        Refusal{"durations_empty",
                "tdt",
                ints("stt.parakeet.tdt.durations", {}),
                {},
                "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        Refusal{"durations_length",
                "tdt",
                ints("stt.parakeet.tdt.durations", {0, 1}),
                {},
                "parakeet: stt.parakeet.tdt.durations length (2) must equal joint.num_extra_outputs (5)"},
        Refusal{"durations_negative",
                "tdt",
                ints("stt.parakeet.tdt.durations", {0, 1, -2, 3, 4}),
                {},
                "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
        Refusal{"max_symbols_negative",
                "tdt",
                u32("stt.parakeet.tdt.max_symbols", 0x80000000u),
                {},
                "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -2147483648)"},
        Refusal{"frontend_sizes",
                "ctc",
                u32("stt.frontend.hop_length", 0),
                {},
                "parakeet: frontend dimensions must be positive"},
        Refusal{"window_long",
                "tdt",
                u32("stt.frontend.win_length", 600),
                {},
                "parakeet: frontend win_length (600) > n_fft (512)"},
        Refusal{"mel_band",
                "tdt",
                f32("stt.frontend.f_min", 9000.0f),
                {},
                "parakeet: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
        Refusal{"dither",
                "tdt",
                f32("stt.frontend.dither", -1.0f),
                {},
                "parakeet: frontend dither must be >= 0 (got -1.000000)"},
        Refusal{"frontend_type",
                "tdt",
                str("stt.frontend.type", "fbank"),
                {},
                "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
        Refusal{"window_name",
                "tdt",
                str("stt.frontend.window", "hamming"),
                {},
                "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        Refusal{"normalize",
                "tdt",
                str("stt.frontend.normalize", "global"),
                {},
                "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are "
                "implemented)"},
        // 400 / 400 passes the window rule and is refused as a radix-2 size.
        Refusal{"fft_size",
                "tdt",
                chain({u32("stt.frontend.n_fft", 400), u32("stt.frontend.win_length", 400)}),
                {},
                "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.label); });

// Values that would size an allocation, run the stem at a factor it does not implement, stretch
// time, or index outside what the graphs hold.
INSTANTIATE_TEST_SUITE_P(
    Bounds, HparamsRefusal,
    ::testing::Values(
        Refusal{"huge_fft",
                "tdt",
                chain({u32("stt.frontend.n_fft", 1u << 24), u32("stt.frontend.win_length", 1u << 24)}),
                {},
                "parakeet: frontend n_fft (16777216) or num_mels (80) too large (at most 8192 and 1024)"},
        Refusal{"huge_mel_count",
                "tdt",
                u32("stt.frontend.num_mels", 1u << 24),
                {},
                "parakeet: frontend n_fft (512) or num_mels (16777216) too large (at most 8192 and 1024)"},
        Refusal{"hop_above_window",
                "tdt",
                u32("stt.frontend.hop_length", 2560),
                {},
                "parakeet: frontend hop_length (2560) > win_length (400)"},
        Refusal{"rate_8k",
                "tdt",
                u32("stt.frontend.sample_rate", 8000),
                {},
                "parakeet: unsupported frontend sample_rate=8000 (only 16000 Hz)"},
        Refusal{"rate_1",
                "ctc",
                u32("stt.frontend.sample_rate", 1),
                {},
                "parakeet: unsupported frontend sample_rate=1 (only 16000 Hz)"},
        Refusal{"f_max_above_nyquist",
                "tdt",
                f32("stt.frontend.f_max", 6.8e6f),
                {},
                "parakeet: frontend f_max=6800000.000000 is above half the sample rate (16000 Hz)"},
        Refusal{"durations_huge",
                "tdt",
                ints("stt.parakeet.tdt.durations", {0, 1, 2, 3, 2147483647}),
                {},
                "parakeet: stt.parakeet.tdt.durations contains 2147483647 (at most 100 frames)"},
        Refusal{"durations_million",
                "tdt",
                ints("stt.parakeet.tdt.durations", {1000000, 1000000, 1000000, 1000000, 1000000}),
                {},
                "parakeet: stt.parakeet.tdt.durations contains 1000000 (at most 100 frames)"},
        Refusal{"subsampling_huge",
                "tdt",
                u32("stt.parakeet.encoder.subsampling_factor", 2147483647),
                {},
                "parakeet: unsupported subsampling_factor=2147483647 (only 8 implemented)"},
        Refusal{"subsampling_4",
                "rnnt",
                u32("stt.parakeet.encoder.subsampling_factor", 4),
                {},
                "parakeet: unsupported subsampling_factor=4 (only 8 implemented)"},
        Refusal{"conv_context_left",
                "tdt",
                chain({i32("stt.parakeet.encoder.conv_context_left", 2),
                       i32("stt.parakeet.encoder.conv_context_right", 0)}),
                {},
                "parakeet: conv_context_left (2) + conv_context_right (0) + 1 != conv_kernel (9)"},
        Refusal{"conv_context_right",
                "tdt",
                chain({i32("stt.parakeet.encoder.conv_context_left", 4),
                       i32("stt.parakeet.encoder.conv_context_right", 2)}),
                {},
                "parakeet: conv_context_left (4) + conv_context_right (2) + 1 != conv_kernel (9)"},
        Refusal{"conv_context_one_side",
                "tdt",
                i32("stt.parakeet.encoder.conv_context_left", 8),
                {},
                "parakeet: conv_context_left (8) + conv_context_right (-1) + 1 != conv_kernel (9)"},
        Refusal{"even_kernel_symmetric",
                "tdt",
                u32("stt.parakeet.encoder.conv_kernel", 8),
                {},
                "parakeet: conv_context_left (3) + conv_context_right (3) + 1 != conv_kernel (8)"},
        Refusal{"attention_context",
                "rnnt",
                chain({str("stt.parakeet.encoder.att_context_style", "chunked_limited"), context(1900000000, 0)}),
                {},
                "parakeet: encoder.att_context_left=1900000000 is too large (at most 8192 frames)"},
        Refusal{"attention_menu",
                "tdt",
                chain({context(70, 0), ints(k_choices, {70, 0, 70, 100000})}),
                {},
                "parakeet: encoder.att_context_size_choices=100000 is too large (at most 8192 frames)"},
        Refusal{"chunk_menu",
                "rnnt",
                chain({str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc"),
                       ints("stt.parakeet.encoder.att_chunk_left_choices", {20000}),
                       ints("stt.parakeet.encoder.att_chunk_chunk_choices", {2}),
                       ints("stt.parakeet.encoder.att_chunk_right_choices", {2})}),
                {},
                "parakeet: encoder.att_chunk_left_choices=20000 is too large (at most 8192 frames)"},
        Refusal{"sampling_frames_first",
                "rnnt",
                i32("stt.parakeet.encoder.streaming.sampling_frames_first", 2147483647),
                {},
                "parakeet: encoder.streaming.sampling_frames_first=2147483647 is out of range (0 to 4096)"},
        Refusal{"pre_encode_cache",
                "rnnt",
                i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", -5),
                {},
                "parakeet: encoder.streaming.pre_encode_cache_size=-5 is out of range (0 to 4096)"},
        Refusal{"spk_layer_repeated",
                "tdt",
                chain({ints("stt.parakeet.encoder.spk_kernel_layers", std::vector<int32_t>(20000, 0)),
                       str("stt.parakeet.encoder.spk_kernel_type", "ff")}),
                {},
                "parakeet: spk_kernel_layers entry 0 repeated"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.label); });

// Covers the rewrite of an unlimited window: the unedited tdt fixture asks for full attention and
// comes back with 256 frames on either side, unless length masking is on.
TEST(ParakeetHparams, FullAttentionCheckpointBecomesLocalAttentionWithOneInfoLine) {
    LogCapture log;
    ParakeetHParams hp;
    ASSERT_EQ(read("tdt", nullptr, {}, hp), VELORA_OK);
    EXPECT_EQ(hp.att_context_left, 256);
    EXPECT_EQ(hp.att_context_right, 256);
    // The menu is rewritten along with the window, keeping the rule that its first pair equals the
    // left/right context. The size is asserted first because indexing an empty vector would be
    // undefined.
    ASSERT_EQ(hp.att_context_size_choices.size(), 1u);
    EXPECT_EQ(hp.att_context_size_choices[0], std::make_pair(256, 256));
    EXPECT_TRUE(log.has(VELORA_LOG_INFO, "parakeet: full-attention checkpoint; using local attention [256, 256]"));
    // The change of window is announced once, and nothing else is logged at this level.
    EXPECT_EQ(log.count_at(VELORA_LOG_INFO), 1u);

    // A second capture, so the info line from the first read is not counted against the masked
    // one.
    LogCapture masked_log;
    ParakeetHParams masked;
    ASSERT_EQ(read("tdt", str("stt.parakeet.encoder.length_masking", "kestrel"), {}, masked), VELORA_OK);
    // With this masking the window keeps its -1 on both sides, so code that reads these fields
    // must cope with a negative context and not take 256 for granted.
    EXPECT_EQ(masked.att_context_left, -1);
    EXPECT_EQ(masked.att_context_right, -1);
    // The two flags are separate: this masking value turns on the first and leaves the second off.
    EXPECT_TRUE(masked.length_masking_enabled);
    EXPECT_FALSE(masked.length_masking_transformers);
    EXPECT_EQ(masked_log.count_at(VELORA_LOG_INFO), 0u);
}

// The same keys mean different things per head, so each block reads one head and checks which
// decoder fields it fills.
TEST(ParakeetHparams, HeadsDecideTheDecoderFields) {
    ParakeetHParams rnnt;
    // The tdt key is present but does not apply to this head: the 3 is ignored and the limit stays
    // at 10.
    ASSERT_EQ(read("rnnt", u32("stt.parakeet.tdt.max_symbols", 3), {}, rnnt), VELORA_OK);
    EXPECT_EQ(rnnt.head_kind, velora::parakeet::head_rnnt);
    EXPECT_EQ(rnnt.max_symbols, 10);
    EXPECT_TRUE(rnnt.durations.empty());

    ParakeetHParams tdt;
    ASSERT_EQ(read("tdt", u32("stt.parakeet.tdt.max_symbols", 3), {}, tdt), VELORA_OK);
    EXPECT_EQ(tdt.max_symbols, 3);
    // Five durations, matching the five extra joint outputs that the length rule compares them
    // with. The extra parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(tdt.durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    ParakeetHParams tdt_default;
    // Leaving the key out is allowed for tdt and gives 10, whereas a key of the wrong type is
    // refused.
    ASSERT_EQ(read("tdt", nullptr, {"stt.parakeet.tdt.max_symbols"}, tdt_default), VELORA_OK);
    EXPECT_EQ(tdt_default.max_symbols, 10);
    ParakeetHParams global;
    ASSERT_EQ(read("tdt", str("stt.parakeet.tdt.symbol_budget", "global"), {}, global), VELORA_OK);
    EXPECT_TRUE(global.symbol_budget_global);

    ParakeetHParams ctc;
    // A ctc file loads with its predictor fields still zero, so the rule that predictor sizes be
    // positive must stay limited to the heads that have one.
    ASSERT_EQ(read("ctc", nullptr, {}, ctc), VELORA_OK);
    EXPECT_EQ(ctc.max_symbols, 0);
    EXPECT_TRUE(ctc.durations.empty());
    EXPECT_EQ(ctc.predictor.hidden, 0);
}

// Covers the optional sections: when each counts as present, and the accepted values right next to
// the refused ones.
TEST(ParakeetHparams, PromptVadAndSpeakerKernelKeys) {
    ParakeetHParams none;
    // A count of zero switches the prompt off, so the dictionary keys are not demanded even though
    // num_prompts itself is in the file.
    ASSERT_EQ(read("tdt", u32("stt.parakeet.prompt.num_prompts", 0), {}, none), VELORA_OK);
    EXPECT_FALSE(none.has_prompt);

    ParakeetHParams prompt;
    // Two locales may share an index: en-US and en-GB both map to 0. The indices need not cover
    // all four prompts either; 1 and 3 stay unused here.
    ASSERT_EQ(read("tdt", prompt_keys(4, 8, {"en-US", "en-GB", "de-DE"}, {0, 0, 2}), {}, prompt), VELORA_OK);
    EXPECT_TRUE(prompt.has_prompt);
    // Without the key the value is -1, which lies outside the valid range and so cannot be
    // mistaken for prompt 0.
    EXPECT_EQ(prompt.prompt.auto_id, -1);
    EXPECT_EQ(prompt.prompt.field, "lang");
    ParakeetHParams with_auto;
    ASSERT_EQ(
        read("tdt", chain({prompt_keys(4, 8, {"en-US"}, {0}), u32("stt.parakeet.prompt.auto_id", 3)}), {}, with_auto),
        VELORA_OK);
    // 3 is the last valid index for four prompts; the auto_id refusal covers 4.
    EXPECT_EQ(with_auto.prompt.auto_id, 3);

    // A scan block equal to the longest segment is accepted.
    ParakeetHParams vad;
    // This is the exact boundary: a check that demanded a strictly larger scan block would refuse
    // it.
    ASSERT_EQ(read("tdt", vad_keys(5, 30.0f, 30.0f), {}, vad), VELORA_OK);
    EXPECT_TRUE(vad.has_vad_head);
    EXPECT_EQ(vad.vad.context_kernel, 5);

    ParakeetHParams empty_spk;
    // No kernel type is written here, so an empty layer list has to be accepted without asking for
    // one.
    ASSERT_EQ(read("tdt", ints("stt.parakeet.encoder.spk_kernel_layers", {}), {}, empty_spk), VELORA_OK);
    EXPECT_FALSE(empty_spk.has_spk_kernel);
    ParakeetHParams spk;
    ASSERT_EQ(read("tdt",
                   chain({ints("stt.parakeet.encoder.spk_kernel_layers", {0}),
                          str("stt.parakeet.encoder.spk_kernel_type", "ff"),
                          [](GgufFixture &f) { f.set_bool("stt.parakeet.encoder.add_bg_spk_kernel", true); }}),
                   {}, spk),
              VELORA_OK);
    // Layer 0 with type "ff" is the accepted combination. The background kernel is a flag of its
    // own and has to be read alongside it.
    EXPECT_TRUE(spk.has_spk_kernel);
    EXPECT_TRUE(spk.add_bg_spk_kernel);
}

// Checks a chunked rnnt configuration against a regular one, because the two styles round the
// subsampled length differently.
TEST(ParakeetHparams, ChunkedGeometryAndDerivedLengths) {
    ParakeetHParams hp;
    // The menu repeats (70, 13) as its first pair to agree with the context keys, then offers (70,
    // 0) as a second choice.
    ASSERT_EQ(read("rnnt",
                   chain({str("stt.parakeet.encoder.att_context_style", "chunked_limited"), context(70, 13),
                          ints(k_choices, {70, 13, 70, 0})}),
                   {}, hp),
              VELORA_OK);
    EXPECT_EQ(hp.att_context_style, velora::parakeet::att_chunked_limited);
    ASSERT_EQ(hp.att_context_size_choices.size(), 2u);
    EXPECT_EQ(hp.att_context_size_choices[1], std::make_pair(70, 0));
    // One encoder frame covers eight mel frames, so 80 ms corresponds to a mel hop of 10 ms, or
    // 160 samples at 16 kHz.
    EXPECT_DOUBLE_EQ(hp.frame_ms(), 80.0);
    // Causal stages map L to L / 2 + 1: 80 mels -> 41 -> 21 -> 11.
    EXPECT_EQ(hp.subsampled_length(80), 11);
    // The odd intermediate lengths show the rounding: 1000 -> 501 -> 251 -> 126, with each halving
    // rounded down before the 1 is added.
    EXPECT_EQ(hp.subsampled_length(1000), 126);

    ParakeetHParams regular;
    ASSERT_EQ(read("tdt", nullptr, {}, regular), VELORA_OK);
    // (L - 1) / 2 + 1: 80 -> 40 -> 20 -> 10, 1000 -> 500 -> 250 -> 125, 1 -> 1.
    EXPECT_EQ(regular.subsampled_length(80), 10);
    // One frame fewer than the causal result for the same input, as with 10 against 11 above, so a
    // length worked out for one style cannot be reused for the other.
    EXPECT_EQ(regular.subsampled_length(1000), 125);
    // The shortest input still yields one frame and not zero.
    EXPECT_EQ(regular.subsampled_length(1), 1);
}

// Calls the reader directly, because read returns early when it has no context and so never passes
// null on. The status differs from that of a refused file, which lets a caller tell misuse from
// bad content.
TEST(ParakeetHparams, NullContextIsABadArgument) {
    ParakeetHParams hp;
    EXPECT_EQ(velora::parakeet::read_parakeet_hparams(nullptr, hp), VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace

// Binding layer without a model: error kinds and texts, the version gate, extension builders, the
// run record builder and the abort callback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "helper/bindings/callbacks.h"
#include "helper/bindings/error.h"
#include "helper/bindings/family.h"
#include "helper/bindings/run_params.h"
#include "helper/bindings/version.h"

namespace {

using velora::error::error_for_status;
using velora::error::Kind;

// Runs each status through error_for_status with and without a context. The message is "context:
// status text (status N)", and text() puts the prefix of the kind in front of it.
TEST(Bindings, StatusesBecomeErrorsOfTheirKind) {
    struct Case {
        int status;
        Kind kind;
        const char *prefix;
    };
    // Rows are grouped by kind, not by number: 9 sits with 1, and 4, 5 and 6 share one kind. 22
    // and -1 have no kind of their own, so they fall to message_only, whose prefix is empty.
    const Case cases[] = {
        {1, Kind::invalid_argument, "invalid argument: "},
        {9, Kind::invalid_argument, "invalid argument: "},
        {2, Kind::not_implemented, "not implemented by this model: "},
        {3, Kind::model_file_not_found, "model file not found: "},
        {4, Kind::model_load_failed, "model load failed: "},
        {5, Kind::model_load_failed, "model load failed: "},
        {6, Kind::model_load_failed, "model load failed: "},
        {7, Kind::out_of_memory, "out of memory: "},
        {8, Kind::backend_error, "backend error: "},
        {10, Kind::unsupported_request, "unsupported request: "},
        {11, Kind::unsupported_request, "unsupported request: "},
        {12, Kind::unsupported_request, "unsupported request: "},
        {15, Kind::unsupported_request, "unsupported request: "},
        {16, Kind::unsupported_request, "unsupported request: "},
        {13, Kind::operation_aborted, "operation aborted: "},
        {14, Kind::abi_struct_size, "ABI struct-size mismatch: "},
        {17, Kind::input_too_long, "input too long: "},
        {18, Kind::output_truncated, "output truncated before end-of-stream: "},
        {19, Kind::output_repeating, "output began repeating before end-of-stream: "},
        {20, Kind::unsupported_role, "unsupported role: "},
        {21, Kind::input_too_short, "input too short: "},
        {22, Kind::message_only, ""},
        {-1, Kind::message_only, ""},
    };
    for (const auto &c : cases) {
        // Taken from the library, so the table need not repeat the wording of every status.
        const std::string status_text = velora_status_string(c.status);
        const auto with = error_for_status(c.status, "run");
        EXPECT_EQ(with.kind(), c.kind) << c.status;
        EXPECT_EQ(with.message(), "run: " + status_text + " (status " + std::to_string(c.status) + ")");
        EXPECT_EQ(with.text(), c.prefix + with.message());
        // An empty context must drop its ": " separator as well, leaving the message to begin with
        // the status text.
        const auto without = error_for_status(c.status, "");
        EXPECT_EQ(without.message(), status_text + " (status " + std::to_string(c.status) + ")");
        EXPECT_FALSE(with.transcript().has_value());
    }
    // The loop builds its expectations from the library's own text; these two spell out the whole
    // string, so a change in wording or layout shows up here.
    EXPECT_EQ(error_for_status(22, "run").text(), "run: unknown status (status 22)");
    EXPECT_EQ(error_for_status(3, "load /m/x.gguf").text(),
              "model file not found: load /m/x.gguf: file not found (status 3)");
}

TEST(Bindings, ErrorsWithoutAStatusHaveFixedTexts) {
    EXPECT_EQ(velora::error::interior_nul(4).text(),
              "string contains an interior NUL byte: nul byte found in provided data at position: 4");
    // 2147483648 is 2^31, one more than the largest signed 32-bit value, so it is the smallest
    // length that does not fit.
    EXPECT_EQ(velora::error::invalid_length(2147483648u).text(),
              "invalid argument: length 2147483648 exceeds i32::MAX");
    EXPECT_EQ(velora::error::model_busy("a stream is already active on this model").text(),
              "model busy: a stream is already active on this model");
}

TEST(Bindings, VersionGateComparesBaseVersions) {
    using velora::version::base;
    using velora::version::compare;
    // Pairs of input and expected base. The base is the leading run of digits and dots with
    // trailing dots removed: "0.6.." gives "0.6", "1.2.3+git" stops at the plus sign, and "v0.6.0"
    // gives nothing because it does not begin with a digit.
    const std::pair<const char *, const char *> bases[] = {
        {"0.6.0", "0.6.0"}, {"0.6.0-rc1", "0.6.0"}, {"0.6.", "0.6"},   {"0.6..", "0.6"}, {"v0.6.0", ""},
        {"", ""},           {"1.2.3+git", "1.2.3"}, {"10.20", "10.20"}};
    for (const auto &[in, out] : bases)
        EXPECT_EQ(base(in), out) << in;
    // An empty optional means the versions match; otherwise it holds the text to report. The
    // "-beta" suffix is not part of the base, so this pair matches.
    EXPECT_EQ(compare("0.6.0-beta", "0.6.0"), std::nullopt);
    EXPECT_EQ(compare("0.6.1", "0.6.0"),
              std::optional<std::string>("loaded velora library is 0.6.1, but these bindings were generated for 0.6.0 "
                                         "(base versions must match pre-1.0)"));
    // Missing components are not filled with zeros: "0.6" and "0.6.0" count as different bases.
    EXPECT_NE(compare("0.6", "0.6.0"), std::nullopt);
    // The library this test links is the one the bindings were made for.
    EXPECT_FALSE(velora::version::ensure_compatible().has_value());
    // Asked a second time, because the answer must stay the same on repeated calls.
    EXPECT_FALSE(velora::version::ensure_compatible().has_value());
}

// Options left unset must keep what the library's initialiser wrote, and set ones must reach the
// record unchanged. A string the C record cannot carry must make materialize fail instead.
TEST(Bindings, RunExtensionKeepsInitialiserDefaultsUnlessSet) {
    velora_whisper_run_ext defaults;
    velora_whisper_run_ext_init(&defaults);

    const auto plain =
        velora::family::materialize(velora_types::family::RunExtension{velora_types::family::WhisperRun{}});
    ASSERT_TRUE(plain.ok());
    // Compares all bytes, so a field later added to the record is covered without a new line here.
    EXPECT_EQ(std::memcmp(&plain.value().whisper(), &defaults, sizeof defaults), 0);
    // The extension pointer must be the address of the record held in the result, not of a copy.
    EXPECT_EQ(plain.value().ext(), &plain.value().whisper());

    velora_types::family::WhisperRun set;
    set.initial_prompt = "Names: Ada.";
    set.condition_on_prev_tokens = true;
    set.temperature = 0.4f;
    set.temperature_inc = 0.1f;
    set.compression_ratio_threshold = 3.0f;
    set.logprob_threshold = -2.0f;
    set.no_speech_threshold = 0.5f;
    set.max_prompt_tokens = 50;
    set.seed = 7;
    set.max_initial_timestamp = -1.0f;
    auto built = velora::family::materialize(velora_types::family::RunExtension{set});
    ASSERT_TRUE(built.ok());
    velora::family::RunExtRaw moved = std::move(built.value()); // the record and its strings keep their addresses
    const auto &r = moved.whisper();
    // The options have no say in size and kind: both still come from the initialiser, and
    // velora_ext_check below is given the same kind and size.
    EXPECT_EQ(r.struct_size, defaults.struct_size);
    EXPECT_EQ(r.kind, defaults.kind);
    EXPECT_STREQ(r.initial_prompt, "Names: Ada.");
    EXPECT_EQ(r.prompt_tokens, nullptr);
    EXPECT_TRUE(r.condition_on_prev_tokens);
    // Exact float comparison is right here, since the values are only copied, never computed.
    EXPECT_EQ(r.temperature, 0.4f);
    EXPECT_EQ(r.temperature_inc, 0.1f);
    EXPECT_EQ(r.compression_ratio_threshold, 3.0f);
    EXPECT_EQ(r.logprob_threshold, -2.0f);
    EXPECT_EQ(r.no_speech_threshold, 0.5f);
    EXPECT_EQ(r.max_prompt_tokens, 50);
    EXPECT_EQ(r.seed, 7u);
    EXPECT_EQ(r.max_initial_timestamp, -1.0f);
    EXPECT_EQ(velora_ext_check(moved.ext(), VELORA_EXT_KIND('W', 'H', 'R', 'N'), sizeof r), VELORA_OK);

    velora_types::family::WhisperRun nul;
    // The explicit length 4 keeps the bytes after the NUL; built from the bare literal, the string
    // would end at "ab". The reported position counts from zero, hence 2.
    nul.initial_prompt = std::string("ab\0c", 4);
    const auto refused = velora::family::materialize(velora_types::family::RunExtension{nul});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), Kind::interior_nul);
    EXPECT_EQ(refused.error().message(), "nul byte found in provided data at position: 2");
}

// The two families differ in range: Sortformer accepts 0 to 3 and Nemotron3 accepts 0 to 4.
// Anything above becomes 0 rather than an error.
TEST(Bindings, DiarizePresetsOutOfRangeLeaveTheModelDefault) {
    using velora_types::family::DiarizeExtension;
    using velora_types::family::Nemotron3Diarize;
    using velora_types::family::SortformerDiarize;
    // 4 is the telling value: it becomes 0 for Sortformer but stays 4 for Nemotron3. 5 and 1000
    // become 0 for both.
    for (uint32_t preset : {0u, 1u, 2u, 3u, 4u, 5u, 1000u}) {
        const auto sf = velora::family::materialize(DiarizeExtension{SortformerDiarize{preset}});
        // A reference into sf, which therefore has to stay a named variable for as long as s is
        // read.
        const auto &s = std::get<velora_sortformer_diarize_ext>(sf.record());
        EXPECT_EQ(s.preset, preset <= 3 ? preset : 0u) << preset;
        EXPECT_EQ(velora_ext_check(sf.ext(), VELORA_EXT_KIND('S', 'F', 'D', 'R'), sizeof s), VELORA_OK);
        const auto n3 = velora::family::materialize(DiarizeExtension{Nemotron3Diarize{preset}});
        const auto &n = std::get<velora_nemotron3_diar_diarize_ext>(n3.record());
        EXPECT_EQ(n.preset, preset <= 4 ? static_cast<int32_t>(preset) : 0) << preset;
        EXPECT_EQ(velora_ext_check(n3.ext(), VELORA_EXT_KIND('N', '3', 'D', 'D'), sizeof n), VELORA_OK);
    }
}

// In these records -1 is what an unset option leaves behind. Each case sets some options and
// checks that the others still hold it.
TEST(Bindings, StreamExtensionsOverrideOnlyWhatIsSet) {
    using namespace velora_types::streaming;
    const auto ca = velora::family::materialize(StreamExtension{ParakeetCacheAware{}});
    EXPECT_EQ(std::get<velora_parakeet_stream_ext>(ca.record()).att_context_right, -1);
    const auto ca2 = velora::family::materialize(StreamExtension{ParakeetCacheAware{13}});
    EXPECT_EQ(std::get<velora_parakeet_stream_ext>(ca2.record()).att_context_right, 13);

    // Only the middle value is given, so a builder that mixed up neighbouring fields would show in
    // the -1 checks on either side.
    const auto bs = velora::family::materialize(StreamExtension{ParakeetBuffered{std::nullopt, 2000, std::nullopt}});
    const auto &b = std::get<velora_parakeet_buffered_stream_ext>(bs.record());
    EXPECT_EQ(b.left_context_ms, -1);
    EXPECT_EQ(b.chunk_ms, 2000);
    EXPECT_EQ(b.right_context_ms, -1);
    EXPECT_EQ(velora_ext_check(bs.ext(), VELORA_EXT_KIND('P', 'K', 'B', 'S'), sizeof b), VELORA_OK);

    // Zero is a value like any other here: it must be written, not mistaken for an unset option.
    const auto ms = velora::family::materialize(StreamExtension{MoonshineStreaming{0}});
    EXPECT_EQ(std::get<velora_moonshine_streaming_stream_ext>(ms.record()).update_interval_ms, 0);
    EXPECT_EQ(velora_ext_check(ms.ext(), VELORA_EXT_KIND('M', 'S', 'S', 'T'), 24), VELORA_OK);

    const auto vr = velora::family::materialize(StreamExtension{VoxtralRealtime{4, std::nullopt}});
    const auto &v = std::get<velora_voxtral_realtime_stream_ext>(vr.record());
    EXPECT_EQ(v.delay, 4);
    EXPECT_EQ(v.update_interval_ms, -1);
    EXPECT_EQ(velora_ext_check(vr.ext(), VELORA_EXT_KIND('V', 'R', 'S', 'T'), sizeof v), VELORA_OK);
}

// Checks the untouched defaults first, then sets every option to a recognisable value and reads
// each one back from the C record.
TEST(Bindings, RunRecordCarriesEveryOption) {
    velora_types::session::RunOptions o;
    auto plain = velora::session::build_run_params(o);
    ASSERT_TRUE(plain.ok());
    velora_run_params defaults;
    velora_run_params_init(&defaults);
    // Covers the pointer fields too: with no options set, they must equal what the initialiser
    // leaves.
    EXPECT_EQ(std::memcmp(&plain->params, &defaults, sizeof defaults), 0);

    o.task = VELORA_TASK_TRANSLATE;
    o.timestamps = VELORA_TIMESTAMPS_WORD;
    o.pnc = VELORA_CONTROL_ON;
    o.itn = VELORA_CONTROL_OFF;
    o.diarize = VELORA_CONTROL_ON;
    o.transcript_style = VELORA_TRANSCRIPT_STYLE_CLEAN;
    o.keep_special_tokens = true;
    o.speculative_draft_count = 3;
    o.language = "de";
    o.target_language = "en";
    o.prompt = "context";
    o.prefix = "Hello";
    // The empty last term must be kept, so the count below is 3 and not 2.
    o.vocabulary = {"Ada", "Lovelace", ""};
    o.extension = velora_types::family::WhisperRun{};
    auto built = velora::session::build_run_params(o);
    ASSERT_TRUE(built.ok());
    velora::session::BuiltRun run = std::move(built.value()); // pointers stay valid when moved
    // Bound to the moved-to object, so the string checks below would read bad pointers if the move
    // had relocated the text.
    const velora_run_params &p = run.params;
    EXPECT_EQ(p.struct_size, defaults.struct_size);
    EXPECT_EQ(p.task, VELORA_TASK_TRANSLATE);
    EXPECT_EQ(p.timestamps, VELORA_TIMESTAMPS_WORD);
    EXPECT_EQ(p.pnc, VELORA_CONTROL_ON);
    EXPECT_EQ(p.itn, VELORA_CONTROL_OFF);
    EXPECT_EQ(p.diarize, VELORA_CONTROL_ON);
    EXPECT_EQ(p.transcript_style, VELORA_TRANSCRIPT_STYLE_CLEAN);
    EXPECT_TRUE(p.keep_special_tokens);
    EXPECT_EQ(p.speculative_draft_count, 3);
    EXPECT_STREQ(p.language, "de");
    EXPECT_STREQ(p.target_language, "en");
    EXPECT_STREQ(p.prompt, "context");
    EXPECT_STREQ(p.prefix, "Hello");
    ASSERT_EQ(p.n_vocabulary, 3);
    EXPECT_STREQ(p.vocabulary[0], "Ada");
    EXPECT_STREQ(p.vocabulary[1], "Lovelace");
    EXPECT_STREQ(p.vocabulary[2], "");
    EXPECT_EQ(velora_ext_check(p.ext, VELORA_EXT_KIND('W', 'H', 'R', 'N'), sizeof(velora_whisper_run_ext)), VELORA_OK);
}

// The C record takes NUL-terminated strings, so text after an interior NUL would be lost without
// notice. Each row plants one in a different string option and gives its zero-based position.
TEST(Bindings, NulBytesAreRefusedBeforeAnyLibraryCall) {
    struct Case {
        const char *name;
        // A plain function pointer is enough: the lambdas in the table capture nothing, and their
        // auto parameter is deduced as RunOptions.
        void (*set)(velora_types::session::RunOptions &);
        size_t position;
    };
    // The positions cover the first byte, the middle and the last byte; "abc" followed by a NUL is
    // refused as well, at position 3.
    const Case cases[] = {
        {"language", [](auto &o) { o.language = std::string("e\0n", 3); }, 1},
        {"target_language", [](auto &o) { o.target_language = std::string("\0", 1); }, 0},
        {"prompt", [](auto &o) { o.prompt = std::string("abc\0", 4); }, 3},
        {"prefix", [](auto &o) { o.prefix = std::string("ab\0", 3); }, 2},
        {"term",
         [](auto &o) {
             // The position is counted within the offending term, so "fine" before it adds nothing
             // and the result is 2.
             o.vocabulary = {"fine", std::string("te\0rm", 5)};
         },
         2},
        {"initial_prompt",
         [](auto &o) {
             // This string sits inside the extension, yet its error must come out of
             // build_run_params just like those of the direct options.
             velora_types::family::WhisperRun w;
             w.initial_prompt = std::string("\0x", 2);
             o.extension = w;
         },
         0},
    };
    for (const auto &c : cases) {
        // Fresh options for each row, so the planted NUL is the only one and the reported position
        // can only be its own.
        velora_types::session::RunOptions o;
        c.set(o);
        const auto r = velora::session::build_run_params(o);
        // ASSERT rather than EXPECT, because the lines below read error(), which is only
        // meaningful on a failed result.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), Kind::interior_nul) << c.name;
        EXPECT_EQ(r.error().message(), "nul byte found in provided data at position: " + std::to_string(c.position))
            << c.name;
    }
}

// The callback gets the flag's address as its argument. A null pointer means there is no flag and
// must never abort; otherwise each call reads the current value, so the same address gives false
// and then true once the flag is set.
TEST(Bindings, AbortCallbackReadsTheFlag) {
    std::atomic<bool> flag{false};
    EXPECT_FALSE(velora::cancel::abort_trampoline(nullptr));
    EXPECT_FALSE(velora::cancel::abort_trampoline(&flag));
    flag = true;
    EXPECT_TRUE(velora::cancel::abort_trampoline(&flag));
}

} // namespace

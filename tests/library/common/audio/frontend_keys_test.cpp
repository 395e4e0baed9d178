// The shared "stt.frontend." reader, validator and MelConfig mapping.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/audio/frontend_key_rows.h"
#include "common/audio/frontend_keys.h"
#include "gguf.h"
#include "support/log_capture.h"

namespace {

using velora::FrontendHParams;
using velora::FrontendKeyReaders;
using velora::FrontendRules;
using velora_test::LogCapture;

// Readers that record the keys asked for and answer fixed values.
FrontendKeyReaders recording(std::vector<std::string> &asked) {
    // The lambdas hold a reference to asked, so the vector must outlive the returned readers.
    FrontendKeyReaders r;
    r.string = [&asked](const char *key, std::string &out) {
        asked.push_back(key);
        out = "v";
        return VELORA_OK;
    };
    r.u32 = [&asked](const char *key, int32_t &out) {
        asked.push_back(key);
        out = 1;
        return VELORA_OK;
    };
    r.f32 = [&asked](const char *key, float dflt, float &out) {
        asked.push_back(key);
        // Handing the default back makes the defaults chosen by read_frontend_keys visible in the
        // filled record, where the tests can check them.
        out = dflt;
        return VELORA_OK;
    };
    r.optional_string = [&asked](const char *key, const char *dflt, std::string &out) {
        asked.push_back(key);
        out = dflt;
        return VELORA_OK;
    };
    r.optional_bool = [&asked](const char *key, bool dflt, bool &out) {
        asked.push_back(key);
        out = dflt;
        return VELORA_OK;
    };
    // Records the key but leaves the value as it was, as a reader may do for an absent optional
    // key.
    r.optional_count = [&asked](const char *key, int32_t &) {
        asked.push_back(key);
        return VELORA_OK;
    };
    return r;
}

TEST(FrontendKeys, ReadInOneOrderOnlyTheKeysOfTheSet) {
    std::vector<std::string> all, geometry;
    FrontendHParams fe;
    // With all four groups requested, the recorded list fixes both the full set of keys and their
    // order.
    ASSERT_EQ(velora::read_frontend_keys(recording(all),
                                         velora::k_frontend_type | velora::k_frontend_band | velora::k_frontend_layout |
                                             velora::k_frontend_window_sizes,
                                         fe),
              VELORA_OK);
    const std::vector<std::string> expected = {
        "stt.frontend.type",       "stt.frontend.num_mels",     "stt.frontend.sample_rate", "stt.frontend.n_fft",
        "stt.frontend.win_length", "stt.frontend.hop_length",   "stt.frontend.window",      "stt.frontend.normalize",
        "stt.frontend.dither",     "stt.frontend.pre_emphasis", "stt.frontend.f_min",       "stt.frontend.f_max",
        "stt.frontend.pad_mode",   "stt.frontend.center",       "stt.frontend.mel_norm",    "stt.frontend.chunk_length",
        "stt.frontend.n_samples",  "stt.frontend.nb_max_frames"};
    EXPECT_EQ(all, expected);
    // The recording reader echoes defaults, so these three values come from read_frontend_keys
    // itself and not from a file.
    EXPECT_FLOAT_EQ(fe.f_max, 8000.0f); // the default handed to the reader
    EXPECT_EQ(fe.pad_mode, "reflect");
    EXPECT_EQ(fe.mel_norm, "slaney");

    ASSERT_EQ(velora::read_frontend_keys(recording(geometry), 0, fe), VELORA_OK);
    // With no group selected the nine keys from num_mels to pre_emphasis remain, still in the same
    // order. The type key in front of them and the band, layout and window-size keys behind them
    // each need their flag.
    EXPECT_EQ(geometry, std::vector<std::string>(expected.begin() + 1, expected.begin() + 10));
}

TEST(FrontendKeys, ReadingStopsAtTheFirstFailingReader) {
    std::vector<std::string> asked;
    FrontendKeyReaders r = recording(asked);
    // Replaces one reader only. The type key goes through the string reader and succeeds; num_mels
    // is the first to reach this one.
    r.u32 = [&asked](const char *key, int32_t &) {
        asked.push_back(key);
        return VELORA_ERR_GGUF_LOAD;
    };
    FrontendHParams fe;
    EXPECT_EQ(velora::read_frontend_keys(r, velora::k_frontend_type, fe), VELORA_ERR_GGUF_LOAD);
    // Nothing is asked for after the failure, and the reader's own status is what the caller gets
    // back.
    EXPECT_EQ(asked, (std::vector<std::string>{"stt.frontend.type", "stt.frontend.num_mels"}));
}

// A record that passes the default rules, from which each test changes a field or two. f_max sits
// exactly on half the sample rate, the highest value accepted, and win_length is shorter than
// n_fft, which only some rules allow.
FrontendHParams good() {
    FrontendHParams fe;
    fe.type = "mel";
    fe.num_mels = 80;
    fe.sample_rate = 16000;
    fe.n_fft = 512;
    fe.win_length = 400;
    fe.hop_length = 160;
    fe.window = "hann";
    fe.normalize = "per_feature";
    fe.f_max = 8000.0f;
    return fe;
}

TEST(FrontendKeys, EveryFamilyChecksSizesRateHopAndBand) {
    struct Case {
        const char *what;
        // A plain function pointer, so the edits must be lambdas without captures.
        void (*edit)(FrontendHParams &);
        // Text of the one log line expected.
        const char *line; // NULL: accepted
    };
    // Limits are tried on both sides where that matters: a window of 512 equals the FFT and
    // passes, 513 does not; a hop of 400 equals the window and passes, 401 does not. The NaN row
    // guards the form of the band check: every ordered comparison with NaN is false, so a test for
    // f_min >= f_max alone would let it through.
    const Case cases[] = {
        {"as written", [](FrontendHParams &) {}, nullptr},
        {"window of the whole FFT", [](FrontendHParams &f) { f.win_length = 512; }, nullptr},
        {"hop of the whole window", [](FrontendHParams &f) { f.hop_length = 400; }, nullptr},
        {"no mels", [](FrontendHParams &f) { f.num_mels = 0; }, "fam: frontend dimensions must be positive"},
        {"FFT past the bound", [](FrontendHParams &f) { f.n_fft = 8193; },
         "fam: frontend n_fft (8193) or num_mels (80) too large (at most 8192 and 1024)"},
        {"window past the FFT", [](FrontendHParams &f) { f.win_length = 513; },
         "fam: frontend win_length (513) > n_fft (512)"},
        {"hop past the window", [](FrontendHParams &f) { f.hop_length = 401; },
         "fam: frontend hop_length (401) > win_length (400)"},
        {"44.1 kHz", [](FrontendHParams &f) { f.sample_rate = 44100; },
         "fam: unsupported frontend sample_rate=44100 (only 16000 Hz)"},
        {"empty band", [](FrontendHParams &f) { f.f_min = 8000.0f; },
         "fam: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {"band past Nyquist", [](FrontendHParams &f) { f.f_max = 8000.5f; },
         "fam: frontend f_max=8000.500000 is above half the sample rate (16000 Hz)"},
        {"NaN band edge", [](FrontendHParams &f) { f.f_max = std::numeric_limits<float>::quiet_NaN(); },
         "fam: frontend mel band invalid: f_min=0.000000 f_max=nan"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row, so edits do not add up.
        FrontendHParams fe = good();
        c.edit(fe);
        // Created per row, so the line count below covers this row's call alone.
        LogCapture log;
        const velora_status st = velora::validate_frontend(fe, FrontendRules{}, "fam");
        if (c.line == nullptr) {
            EXPECT_EQ(st, VELORA_OK);
            continue;
        }
        EXPECT_EQ(st, VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << (log.lines().empty() ? "" : log.lines().back().text);
        // Validation reports one problem and stops, even where an edit upsets more than one rule.
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

// One record is repaired step by step: each repair, or the next deliberate error, brings a
// different rule to the front, until the last call passes them all together.
TEST(FrontendKeys, FamilyRulesNameWhatTheyRun) {
    FrontendRules rules;
    rules.window_is_fft = true;
    rules.fft_power_of_two = true;
    rules.dither = velora::FrontendDither::zero;
    // The accepted names, then the words that follow "only" in the message.
    rules.window = {{"hann"}, "\"hann\" is implemented"};
    // With no words given, the message ends after the rejected name and has no bracketed part.
    rules.type = {{"mel"}, nullptr};
    LogCapture log;
    FrontendHParams fe = good();
    EXPECT_EQ(velora::validate_frontend(fe, rules, "fam"), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "fam: frontend win_length (400) != n_fft (512); only full-length window is supported"));
    fe.win_length = 512;
    fe.type = "fbank";
    EXPECT_EQ(velora::validate_frontend(fe, rules, "fam"), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam: unsupported frontend type \"fbank\""));
    fe.type = "mel";
    fe.window = "hamming";
    EXPECT_EQ(velora::validate_frontend(fe, rules, "fam"), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(
        log.has(VELORA_LOG_ERROR, "fam: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"));
    fe.window = "hann";
    fe.dither = 1e-5f;
    EXPECT_EQ(velora::validate_frontend(fe, rules, "fam"), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "fam: stt.frontend.dither=1e-05 is not supported (frontend is deterministic; expected 0.0)"));
    fe.dither = 0.0f;
    // Setting both to 400 satisfies the full-window rule, so the power-of-two rule is the one left
    // to object; 400 is 16 x 25.
    fe.n_fft = fe.win_length = 400;
    fe.hop_length = 160;
    EXPECT_EQ(velora::validate_frontend(fe, rules, "fam"), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"));
    // 512 meets the window rule and the power-of-two rule at once.
    fe.n_fft = fe.win_length = 512;
    EXPECT_EQ(velora::validate_frontend(fe, rules, "fam"), VELORA_OK);
}

// Values in the record are carried over unchanged, while fields the record does not supply keep
// the defaults of MelConfig.
TEST(FrontendKeys, MelConfigTakesTheFileValues) {
    FrontendHParams fe = good();
    fe.pre_emphasis = 0.97f;
    fe.f_min = 20.0f;
    velora::MelConfig c = velora::mel_config(fe);
    EXPECT_EQ(c.sample_rate, 16000);
    EXPECT_EQ(c.num_mels, 80);
    EXPECT_EQ(c.n_fft, 512);
    EXPECT_EQ(c.win_length, 400);
    EXPECT_EQ(c.hop_length, 160);
    EXPECT_FLOAT_EQ(c.pre_emphasis, 0.97f);
    EXPECT_FLOAT_EQ(c.f_min, 20.0f);
    EXPECT_FLOAT_EQ(c.f_max, 8000.0f);
    EXPECT_EQ(c.pad_mode, "reflect"); // not read: the front end's default
    EXPECT_EQ(c.window, "hann");
    EXPECT_EQ(c.normalize, "per_feature");
    EXPECT_FLOAT_EQ(c.global_log_mel_max, 1.5f);
    // The mapping supplies no tables of its own; both stay empty.
    EXPECT_TRUE(c.filterbank.empty());
    EXPECT_TRUE(c.window_coeffs.empty());
    EXPECT_FALSE(c.ceil_frames);
    fe.pad_mode = "constant";
    // Once the record has a pad mode, it takes the place of the default.
    EXPECT_EQ(velora::mel_config(fe).pad_mode, "constant");
}

// The record breaks two rules at once, window and mel_norm, so the name reported shows which pair
// was checked first.
TEST(FrontendKeys, OnlyNamesAreCheckedInTheFamilysOrder) {
    FrontendHParams fe = good();
    fe.window = "hamming";
    fe.mel_norm = "slaney";
    const struct {
        // Pairs of field name and the only value accepted for it, checked in the order listed.
        std::initializer_list<velora::FrontendOnlyName> names;
        velora_status status;
        const char *line; // nullptr: none
    } cases[] = {
        {{{"window", "hann"}, {"mel_norm", "htk"}},
         VELORA_ERR_GGUF_LOAD,
         "fam: unsupported frontend window \"hamming\" (only \"hann\")"},
        {{{"mel_norm", "htk"}, {"window", "hann"}},
         VELORA_ERR_GGUF_LOAD,
         "fam: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {{{"normalize", "per_feature"}, {"window", "hamming"}, {"mel_norm", "slaney"}}, VELORA_OK, nullptr},
        {{{"window", "hamming"}, {"n_fft", "512"}}, VELORA_ERR_INVALID_ARGUMENT, nullptr},
    };
    // The first two rows hold the same pairs in opposite order, and each reports its own first
    // pair. In the last row the window matches, but n_fft is not a name this check knows; that is
    // a mistake of the caller and not of the model file, so the status differs and nothing is
    // logged.
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(velora::check_frontend_only_names(fe, c.names, "fam"), c.status);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
            // The second mismatch stays unreported.
            EXPECT_EQ(log.lines().size(), 1u);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(FrontendKeys, RequiredKeysAreReadByNameInTheGivenOrder) {
    // Built in memory, so the test needs no model file. All blocks below share it.
    gguf_context *ctx = gguf_init_empty();
    gguf_set_val_str(ctx, "stt.frontend.type", "mel");
    gguf_set_val_u32(ctx, "stt.frontend.num_mels", 80);
    gguf_set_val_u32(ctx, "stt.frontend.hop_length", 160);
    gguf_set_val_f32(ctx, "stt.frontend.dither", 0.5f);
    gguf_set_val_u32(ctx, "stt.frontend.n_samples", 480000);
    {
        LogCapture log;
        FrontendHParams fe;
        // The names come without the "stt.frontend." prefix and in an order unlike the one in
        // which the keys were stored. Between them they cover string, integer and float fields.
        EXPECT_EQ(velora::read_required_frontend_keys(ctx, {"hop_length", "type", "dither", "num_mels", "n_samples"},
                                                      "fam", fe),
                  VELORA_OK);
        EXPECT_EQ(fe.type, "mel");
        EXPECT_EQ(fe.num_mels, 80);
        EXPECT_EQ(fe.hop_length, 160);
        EXPECT_FLOAT_EQ(fe.dither, 0.5f);
        EXPECT_EQ(fe.n_samples, 480000);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        // The first missing key is named; the keys before it are read, those after it are not.
        LogCapture log;
        FrontendHParams fe;
        EXPECT_EQ(velora::read_required_frontend_keys(ctx, {"num_mels", "n_fft", "window", "hop_length"}, "fam", fe),
                  VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam: required KV \"stt.frontend.n_fft\" missing or wrong type"));
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(fe.num_mels, 80);
        // The key is in the context with the value 160, so a zero here shows that reading ended at
        // n_fft.
        EXPECT_EQ(fe.hop_length, 0);
    }
    {
        // A mistyped key is refused like a missing one.
        LogCapture log;
        FrontendHParams fe;
        // Replaces the number stored above with a string under the same key. The change lasts for
        // the rest of the test, so later blocks must not rely on num_mels.
        gguf_set_val_str(ctx, "stt.frontend.num_mels", "eighty");
        EXPECT_EQ(velora::read_required_frontend_keys(ctx, {"num_mels"}, "fam", fe), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam: required KV \"stt.frontend.num_mels\" missing or wrong type"));
    }
    {
        // A name the record does not hold is refused before anything is read.
        LogCapture log;
        FrontendHParams fe;
        // The valid hop_length comes first in both lists and yet stays 0 below, which shows that
        // all names are checked before the first read.
        EXPECT_EQ(velora::read_required_frontend_keys(ctx, {"hop_length", "center"}, "fam", fe),
                  VELORA_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(velora::read_required_frontend_keys(ctx, {"hop_length", "frontend"}, "fam", fe),
                  VELORA_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(fe.hop_length, 0);
        // As with the name check above, a caller's mistake gives a status without a log line.
        EXPECT_TRUE(log.lines().empty());
    }
    gguf_free(ctx);
}

} // namespace

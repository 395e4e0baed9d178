// The parakeet offline run: result building from raw tokens (times, words, whitespace, specials,
// timestamp kinds), vocabulary boosting, prompt languages, the attention variant for long clips and
// whole runs through the library interface.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/result.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using velora::parakeet::ParakeetModel;
using velora::parakeet::ParakeetSession;
using velora::parakeet::TdtToken;
using velora_test::LogCapture;
using velora_test::ParakeetFixture;
using velora_test::ParakeetProfile;

// The SentencePiece word-start mark, U+2581 in UTF-8. A piece that begins with it opens a new word
// and its token text gets a leading space; a piece without it continues the word before.
const std::string k_mark = "\xE2\x96\x81";

struct Built {
    std::unique_ptr<ParakeetSession> s;
};

// The result of raw tokens given as (piece, frame, duration) on a clip of audio_ms milliseconds.
std::unique_ptr<ParakeetSession> result_of(const std::vector<std::tuple<std::string, int, int>> &raw,
                                           int timestamps = VELORA_TIMESTAMPS_AUTO, bool keep_special = false,
                                           int64_t audio_ms = 60000) {
    // The model and the fixture must be built from the same profile, since the ids looked up in
    // the fixture are decoded with the model's vocabulary.
    const ParakeetModel &m = parakeet_test::compact_model("tdt");
    const ParakeetFixture &fx = parakeet_test::compact_fixture("tdt");
    auto s = std::make_unique<ParakeetSession>();
    // The session wants a mutable model pointer, but the compact model comes as a const reference,
    // so nothing reached through this session may modify it.
    s->model = const_cast<ParakeetModel *>(&m);
    for (const auto &r : raw) {
        const int id = fx.piece_id(std::get<0>(r));
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void. An unknown piece is therefore reported by name, and the build still goes on with
        // its negative id.
        EXPECT_GE(id, 0) << std::get<0>(r);
        // Fields are token id, probability, frame and duration. The fixed 0.5 is what the time
        // test reads back as the token's p.
        s->raw_tokens.push_back({id, 0.5f, std::get<1>(r), std::get<2>(r)});
    }
    velora_run_params p;
    velora_run_params_init(&p);
    p.timestamps = timestamps;
    p.keep_special_tokens = keep_special;
    // Runs only the step from raw tokens to a result, with no audio or encoder, so a test sets
    // frames and durations exactly. The clip length is passed in separately because token times
    // are limited to it.
    velora::parakeet::build_result_from_raw_tokens(*s, m, &p, audio_ms);
    return s;
}

TEST(ParakeetResult, TokenWordAndSegmentTimes) {
    // One encoder frame is 80 ms. The first token starts at 12 x 80 = 960 ms and ends at (12 + 2)
    // x 80 = 1120 ms; the last runs from 15 x 80 = 1200 to 18 x 80 = 1440 ms.
    auto s = result_of({{k_mark + "new", 12, 2}, {k_mark + "york", 14, 1}, {"ed", 15, 3}});
    ASSERT_TRUE(s->result.result_valid);
    // The run asked for AUTO, and the result reports the kind that was chosen in its place, not
    // AUTO itself.
    EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_TOKEN);
    ASSERT_EQ(s->result.tokens.size(), 3u);
    EXPECT_EQ(s->result.tokens[0].t0_ms, 960);
    EXPECT_EQ(s->result.tokens[0].t1_ms, 1120);
    // A token keeps the space that came from its mark, while word, segment and full text are
    // trimmed.
    EXPECT_EQ(s->result.tokens[0].text, " new");
    EXPECT_FLOAT_EQ(s->result.tokens[0].p, 0.5f);
    EXPECT_EQ(s->result.tokens[2].t0_ms, 1200);
    EXPECT_EQ(s->result.tokens[2].t1_ms, 1440);
    ASSERT_EQ(s->result.words.size(), 2u);
    EXPECT_EQ(s->result.words[0].text, "new");
    // "ed" carries no mark, so it joins "york". The word takes its start from its first token
    // (1120 ms), its end from its last (1440 ms), and covers tokens 1 and 2.
    EXPECT_EQ(s->result.words[1].text, "yorked");
    EXPECT_EQ(s->result.words[1].t0_ms, 1120);
    EXPECT_EQ(s->result.words[1].t1_ms, 1440);
    EXPECT_EQ(s->result.words[1].first_token, 1);
    EXPECT_EQ(s->result.words[1].n_tokens, 2);
    EXPECT_EQ(s->result.tokens[2].word, 1);
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].text, "new yorked");
    EXPECT_EQ(s->result.segments[0].t0_ms, 960);
    EXPECT_EQ(s->result.segments[0].t1_ms, 1440);
    EXPECT_EQ(s->result.segments[0].n_words, 2);
    EXPECT_EQ(s->result.segments[0].n_tokens, 3);
    EXPECT_EQ(s->result.full_text, "new yorked");
}

// A duration that runs past the clip ends the token, its word and the segment at the clip's end; a
// token that starts past it starts there too.
TEST(ParakeetResult, TimesEndWithTheClip) {
    // The same tokens on a clip of 1150 ms. "york" would end at 1200 and is cut to 1150; "ed"
    // would run from 1200 to 1440, so both its ends move to 1150 and it has zero length.
    auto s = result_of({{k_mark + "new", 12, 2}, {k_mark + "york", 14, 1}, {"ed", 15, 3}}, VELORA_TIMESTAMPS_TOKEN,
                       false, 1150);
    ASSERT_EQ(s->result.tokens.size(), 3u);
    EXPECT_EQ(s->result.tokens[0].t1_ms, 1120);
    EXPECT_EQ(s->result.tokens[1].t0_ms, 1120);
    EXPECT_EQ(s->result.tokens[1].t1_ms, 1150);
    EXPECT_EQ(s->result.tokens[2].t0_ms, 1150);
    EXPECT_EQ(s->result.tokens[2].t1_ms, 1150);
    EXPECT_EQ(s->result.words[1].t0_ms, 1120);
    EXPECT_EQ(s->result.words[1].t1_ms, 1150);
    EXPECT_EQ(s->result.segments[0].t0_ms, 960);
    EXPECT_EQ(s->result.segments[0].t1_ms, 1150);
}

TEST(ParakeetResult, WhitespaceIsNormalised) {
    // Bare marks are spaces with no letters. The one at the start disappears, and the two in the
    // middle merge with the space of "york" into one.
    auto s =
        result_of({{k_mark, 0, 1}, {k_mark + "new", 1, 1}, {k_mark, 2, 1}, {k_mark, 3, 1}, {k_mark + "york", 4, 1}});
    EXPECT_EQ(s->result.full_text, "new york");
    std::string t = "  a  b \t c  ";
    velora::parakeet::normalize_transcript_whitespace(t);
    // Runs of spaces shrink to one and both ends are trimmed, but a tab is left as it is and does
    // not merge with the spaces around it.
    EXPECT_EQ(t, "a b \t c");
}

TEST(ParakeetResult, SpecialTokensAndLocaleTagsAreStripped) {
    auto s = result_of({{"<en-US>", 0, 1}, {k_mark + "cat", 1, 1}, {"<unk>", 2, 1}});
    EXPECT_EQ(s->result.full_text, "cat");
    ASSERT_EQ(s->result.tokens.size(), 1u);
    // The raw text still holds everything the decoder emitted, so stripping affects the token list
    // and the full text but not this field.
    EXPECT_EQ(s->result.raw_text, "<en-US> cat<unk>");
    auto only = result_of({{"<en-US>", 0, 1}, {"<unk>", 2, 1}});
    // When stripping leaves nothing, the result is marked invalid and has no segment, rather than
    // one with empty text.
    EXPECT_FALSE(only->result.result_valid);
    EXPECT_TRUE(only->result.segments.empty());
    // The same two tokens with keep_special_tokens set: both stay, and they are enough to make the
    // result valid.
    auto kept = result_of({{"<en-US>", 0, 1}, {"<unk>", 2, 1}}, VELORA_TIMESTAMPS_AUTO, true);
    EXPECT_TRUE(kept->result.result_valid);
    EXPECT_EQ(kept->result.tokens.size(), 2u);

    const velora::Tokenizer &tok = parakeet_test::compact_model("tdt").vocab;
    const ParakeetFixture &fx = parakeet_test::compact_fixture("tdt");
    EXPECT_TRUE(velora::parakeet::is_strippable_special(tok, fx.piece_id("<en-US>")));
    EXPECT_FALSE(velora::parakeet::is_strippable_special(tok, fx.piece_id(k_mark + "cat")));
}

TEST(ParakeetResult, TimestampKindsTrimTheResult) {
    const std::vector<std::tuple<std::string, int, int>> raw = {{k_mark + "the", 0, 1}, {k_mark + "cat", 2, 1}};
    auto word = result_of(raw, VELORA_TIMESTAMPS_WORD);
    EXPECT_TRUE(word->result.tokens.empty());
    ASSERT_EQ(word->result.words.size(), 2u);
    // The token list is dropped at this level, so the counts that refer to it must be zero too;
    // otherwise a word would point at tokens that are not there.
    EXPECT_EQ(word->result.words[1].n_tokens, 0);
    EXPECT_EQ(word->result.segments[0].n_tokens, 0);
    EXPECT_EQ(word->result.segments[0].n_words, 2);
    auto seg = result_of(raw, VELORA_TIMESTAMPS_SEGMENT);
    EXPECT_TRUE(seg->result.words.empty());
    EXPECT_EQ(seg->result.segments[0].n_words, 0);
    // Dropping words and tokens does not lose the segment's times: its end is still (2 + 1) x 80 =
    // 240 ms.
    EXPECT_EQ(seg->result.segments[0].t1_ms, 240);
    auto none = result_of(raw, VELORA_TIMESTAMPS_NONE);
    // With no timestamps the segment and its text remain, but its end time is zero.
    EXPECT_EQ(none->result.segments[0].t1_ms, 0);
    EXPECT_EQ(none->result.segments[0].text, "the cat");
    EXPECT_EQ(none->result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
}

TEST(ParakeetResult, PromptOneHot) {
    std::vector<float> out;
    // Each index becomes a one-hot row of width 3, repeated before the next index starts: index 2
    // gives 0 0 1 twice, then index 0 gives 1 0 0 twice.
    ASSERT_TRUE(velora::parakeet::fill_prompt_one_hot(out, 3, 2, 2, {2, 0}));
    EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0}));
    ASSERT_TRUE(velora::parakeet::fill_prompt_one_hot(out, 3, 1, 2, {1}));
    EXPECT_EQ(out, (std::vector<float>{0, 1, 0, 0, 1, 0}));
    // Valid indices for width 3 are 0 to 2, so 3 is just out of range. An empty index list is
    // refused as well.
    EXPECT_FALSE(velora::parakeet::fill_prompt_one_hot(out, 3, 1, 1, {3}));
    EXPECT_FALSE(velora::parakeet::fill_prompt_one_hot(out, 3, 1, 1, {}));
}

velora_run_params with_terms(const std::vector<const char *> &terms) {
    velora_run_params p;
    velora_run_params_init(&p);
    // The params only borrow the array, so the caller's vector must outlive every use of them.
    // Pass a named vector, not a temporary.
    p.vocabulary = terms.data();
    p.n_vocabulary = static_cast<int32_t>(terms.size());
    return p;
}

TEST(ParakeetBoost, TermsAndTheirCaseVariantsAreCachedPerSession) {
    const ParakeetModel &m = parakeet_test::compact_model("tdt");
    ParakeetSession s;
    s.model = const_cast<ParakeetModel *>(&m);
    const std::vector<const char *> terms = {" new york "};
    velora_run_params p = with_terms(terms);
    const velora::PhraseBoost *b = velora::parakeet::vocabulary_boost(s, m, &p);
    ASSERT_NE(b, nullptr);
    // Two phrases: the term as given and "New york".
    std::vector<int32_t> as_given, variant;
    // The expected automaton is built by hand from the same vocabulary, so the test does not
    // depend on particular token ids.
    ASSERT_EQ(m.vocab.encode_sentencepiece_bpe(" new york ", as_given, 0, -1, true), VELORA_OK);
    ASSERT_EQ(m.vocab.encode_sentencepiece_bpe("New york", variant, 0, -1, true), VELORA_OK);
    velora::PhraseBoost want;
    // 3.0 is the boost that vocabulary_boost applies; the rebuild check below expects the same
    // value.
    want.build({as_given, variant}, 3.0f);
    EXPECT_EQ(b->nodes.size(), want.nodes.size());
    // State 0 is the start of the automaton. Following the variant's tokens and ending elsewhere
    // shows that the capitalised spelling is in it, which the node count alone would not.
    int32_t state = 0;
    for (int32_t id : variant)
        state = b->next(state, id);
    EXPECT_NE(state, 0);

    // The same terms reuse the automaton; another order rebuilds it.
    s.boost.boost = 42.0f;
    // The 42 is a marker written into the cached automaton. A rebuild would put 3.0 back, so
    // finding 42 afterwards proves the cache was used.
    EXPECT_EQ(velora::parakeet::vocabulary_boost(s, m, &p), b);
    EXPECT_EQ(s.boost.boost, 42.0f);
    const std::vector<const char *> two = {"cat", "mat"}, swapped = {"mat", "cat"};
    velora_run_params p2 = with_terms(two), p3 = with_terms(swapped);
    // Fills the cache with the first order, so that the marker set next can only be overwritten by
    // a rebuild for the swapped terms.
    velora::parakeet::vocabulary_boost(s, m, &p2);
    s.boost.boost = 42.0f;
    velora::parakeet::vocabulary_boost(s, m, &p3);
    EXPECT_EQ(s.boost.boost, 3.0f);

    // CTC heads and runs without terms do not boost.
    velora_run_params none;
    velora_run_params_init(&none);
    EXPECT_EQ(velora::parakeet::vocabulary_boost(s, m, &none), nullptr);
    // The terms are present here, so it is the CTC model alone that turns boosting off.
    EXPECT_EQ(velora::parakeet::vocabulary_boost(s, parakeet_test::compact_model("ctc"), &p), nullptr);
}

TEST(ParakeetBoost, TermsTheModelCannotWriteAreSkipped) {
    const ParakeetModel &m = parakeet_test::compact_model("tdt");
    ParakeetSession s;
    s.model = const_cast<ParakeetModel *>(&m);
    const std::vector<const char *> terms = {"caf\xC3\xA9"};
    velora_run_params p = with_terms(terms);
    LogCapture log;
    // The only term is skipped, which leaves no phrase to boost, and the answer is null as if no
    // terms had been given.
    EXPECT_EQ(velora::parakeet::vocabulary_boost(s, m, &p), nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING,
                        "parakeet: vocabulary term 'caf\xC3\xA9' has characters the model cannot write; skipped"));
}

using parakeet_test::Library;
using parakeet_test::noise;

TEST(ParakeetRun, EveryHeadTranscribesThroughTheLibrary) {
    for (const char *head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        Library lib;
        ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::compact(head), 3)), VELORA_OK);
        EXPECT_STREQ(velora_model_arch_string(lib.model), "parakeet");
        ASSERT_EQ(lib.run(noise(2.0)), VELORA_OK);
        auto &s = *static_cast<ParakeetSession *>(lib.session);
        // 2 s: 200 mel frames after the padding frame is dropped, 25 encoder frames.
        EXPECT_EQ(s.enc_host.size(), 25u * 32u);
        for (const auto &t : s.result.tokens) {
            // Checks only what holds for any tokens the fixture's weights produce: times are not
            // negative, not reversed, and no token starts after the 2000 ms clip.
            EXPECT_GE(t.t0_ms, 0);
            EXPECT_LE(t.t0_ms, t.t1_ms);
            EXPECT_LE(t.t0_ms, 2000);
        }
        velora_timings tm;
        velora_timings_init(&tm);
        ASSERT_EQ(velora_get_timings(lib.session, &tm), VELORA_OK);
        // A second run on the same session reuses nothing stale.
        const std::string first = velora_full_text(lib.session);
        ASSERT_EQ(lib.run(noise(2.0)), VELORA_OK);
        // The first text was kept as a std::string copy, so the comparison does not rest on a
        // pointer obtained before the second run.
        EXPECT_EQ(velora_full_text(lib.session), first);
    }
}

// Half a second of noise: every head's last token, word and segment end inside it (the TDT
// fixture's durations carried them to 800 ms).
TEST(ParakeetRun, TimesEndInsideTheClip) {
    for (const char *head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        Library lib;
        ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::compact(head))), VELORA_OK);
        velora_run_params rp;
        velora_run_params_init(&rp);
        // Asks for the finest kind so that tokens, words and segments all remain to be checked.
        rp.timestamps = VELORA_TIMESTAMPS_TOKEN;
        ASSERT_EQ(lib.run(noise(0.5), &rp), VELORA_OK);
        const auto &r = static_cast<ParakeetSession *>(lib.session)->result;
        // Without this check the loops below would pass on an empty result and prove nothing.
        ASSERT_FALSE(r.tokens.empty()) << "the fixture emits no token";
        for (const auto &t : r.tokens)
            EXPECT_LE(t.t1_ms, 500);
        for (const auto &w : r.words)
            EXPECT_LE(w.t1_ms, 500);
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_LE(r.segments[0].t1_ms, 500);
    }
}

TEST(ParakeetRun, StatusesOfTheRun) {
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::compact())), VELORA_OK);
    std::vector<float> pcm = noise(1.0);
    EXPECT_EQ(velora_run(lib.session, pcm.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    // The callback asks to stop every time it is called. It stays on the session until replaced,
    // so it has to be cleared before the next run; that run then shows an aborted session can
    // still be used.
    velora_set_abort_callback(
        lib.session, [](void *) { return true; }, nullptr);
    EXPECT_EQ(lib.run(pcm), VELORA_ERR_ABORTED);
    velora_set_abort_callback(lib.session, nullptr, nullptr);
    EXPECT_EQ(lib.run(pcm), VELORA_OK);
    // Too short for one mel frame.
    std::vector<float> tiny(100, 0.1f);
    LogCapture log;
    EXPECT_NE(lib.run(tiny), VELORA_OK);
    EXPECT_TRUE(log.contains("parakeet run: MelFrontend::compute failed"));
}

TEST(ParakeetRun, PromptLanguages) {
    ParakeetProfile p = ParakeetProfile::compact();
    p.prompt_locales = {"en-US", "en-GB", "de-DE"};
    // Entries pair up with the locales by position: en-US and en-GB share prompt 0, de-DE has
    // prompt 1.
    p.prompt_indices = {0, 0, 1};
    Library lib;
    ParakeetFixture::Options o;
    // en-GB is left out of the declared languages on purpose, so a run can accept it only through
    // the prompt it shares with en-US.
    o.edit = [](velora_test::GgufFixture &f) { f.set_str_array("general.languages", {"en-US", "de-DE"}); };
    ASSERT_EQ(lib.open(ParakeetFixture(p), o), VELORA_OK);
    const std::vector<float> pcm = noise(1.0);
    velora_run_params rp;
    velora_run_params_init(&rp);
    EXPECT_EQ(lib.run(pcm, &rp), VELORA_OK); // no language: the first dictionary index
    rp.language = "de-DE";
    EXPECT_EQ(lib.run(pcm, &rp), VELORA_OK);
    rp.language = "en-GB"; // an alias through the shared prompt of en-US
    EXPECT_EQ(lib.run(pcm, &rp), VELORA_OK);
    // A language the library accepts but the dictionary lacks fails in the run.
    auto &m = *static_cast<ParakeetModel *>(lib.model);
    // Makes fr-FR an accepted alias although no prompt exists for it. The request then passes the
    // library's language check and reaches the prompt lookup inside the run.
    m.set_language_aliases({"en-GB", "fr-FR"});
    rp.language = "fr-FR";
    LogCapture log;
    EXPECT_EQ(lib.run(pcm, &rp), VELORA_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "parakeet run: language \"fr-FR\" not in prompt dictionary"));
    // The earlier runs on this session succeeded, so this also shows that a failed run does not
    // leave their result behind as valid.
    EXPECT_FALSE(static_cast<ParakeetSession *>(lib.session)->result.result_valid);
}

ParakeetFixture buffered_fixture() {
    ParakeetProfile p = ParakeetProfile::compact("rnnt");
    p.style = "chunked_limited_with_rc";
    return ParakeetFixture(p);
}

// Gives the left, chunk and right context menus one choice each. Open the buffered fixture with
// these options.
ParakeetFixture::Options buffered_menus() {
    ParakeetFixture::Options o;
    o.edit = [](velora_test::GgufFixture &f) {
        f.set_i32_array("stt.parakeet.encoder.att_chunk_left_choices", {70});
        f.set_i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {14});
        f.set_i32_array("stt.parakeet.encoder.att_chunk_right_choices", {13});
    };
    return o;
}

TEST(ParakeetRun, LongClipsOnABufferedCheckpointUseLocalAttention) {
    Library lib;
    ASSERT_EQ(lib.open(buffered_fixture(), buffered_menus()), VELORA_OK);
    // The limit never falls below 8 x 160 x 256 samples (20.48 s).
    const std::vector<float> pcm = noise(21.0);
    // At 16 kHz, 21 s is 336000 samples, just over the floor of 8 x 160 x 256 = 327680. The
    // message quotes the 1 s that was set, not the floor that applied.
    const char *line = "parakeet: 21.0 s is past the 1 s full-attention limit; offline encoder uses local attention "
                       "[256, 256]";
    {
        // The inner scope ends the override before the bad values are tried.
        velora_test::ScopedEnv env("VELORA_PARAKEET_FULL_ATTENTION_MAX_S", "1");
        LogCapture log;
        EXPECT_EQ(lib.run(pcm), VELORA_OK);
        EXPECT_TRUE(log.has(VELORA_LOG_INFO, line));
    }
    // One value is not a number and the other is negative. Both are ignored with a warning, and
    // the run still succeeds.
    for (const char *bad : {"abc", "-1"}) {
        velora_test::ScopedEnv env("VELORA_PARAKEET_FULL_ATTENTION_MAX_S", bad);
        LogCapture log;
        EXPECT_EQ(lib.run(pcm), VELORA_OK);
        EXPECT_TRUE(
            log.has(VELORA_LOG_WARNING, std::string("parakeet: ignoring VELORA_PARAKEET_FULL_ATTENTION_MAX_S=\"") +
                                            bad + "\" (want seconds >= 0); using 120 s"));
        // Under the 120 s default a 21 s clip is not long, so the switch to local attention must
        // not be reported.
        EXPECT_FALSE(log.contains("full-attention limit"));
    }
    // A regular checkpoint never reads the variable.
    Library regular;
    ASSERT_EQ(regular.open(ParakeetFixture(ParakeetProfile::compact())), VELORA_OK);
    // A value that draws a warning on the buffered checkpoint, so silence here shows that it was
    // not read.
    velora_test::ScopedEnv env("VELORA_PARAKEET_FULL_ATTENTION_MAX_S", "abc");
    LogCapture log;
    EXPECT_EQ(regular.run(noise(1.0)), VELORA_OK);
    EXPECT_FALSE(log.contains("VELORA_PARAKEET_FULL_ATTENTION_MAX_S"));
}

} // namespace

namespace {

// Length-masked checkpoints: the pre-encoder and padding masks are filled from the sample count, and
// the decoder sees only the valid encoder frames.
TEST(ParakeetRun, LengthMaskedCheckpoints) {
    for (const char *mode : {"kestrel", "transformers"}) {
        SCOPED_TRACE(mode);
        Library lib;
        ParakeetFixture::Options o;
        o.edit = [mode](velora_test::GgufFixture &f) { f.set_str("stt.parakeet.encoder.length_masking", mode); };
        ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::compact("ctc")), o), VELORA_OK);
        auto &m = *static_cast<ParakeetModel *>(lib.model);
        EXPECT_TRUE(m.hparams.length_masking_enabled);
        EXPECT_EQ(m.hparams.att_context_left, -1);
        // 1.04 s: 105 mel frames (padding frame kept) give 14 encoder frames, of which the samples
        // (16640 / 160 = 104 -> 52 -> 26 -> 13) make 13 valid.
        ASSERT_EQ(lib.run(noise(1.04)), VELORA_OK);
        const auto &s = *static_cast<ParakeetSession *>(lib.session);
        // The encoder output keeps the padded frame, 14 frames of 32 values; the valid length
        // limits only what the decoder reads.
        EXPECT_EQ(s.enc_host.size(), 14u * 32u);
        for (const auto &t : s.raw_tokens)
            EXPECT_LT(t.frame, 13);
    }
}

} // namespace

// Stream text stabilisation, driven through the stream entries with scripted hypotheses.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "scripted_family.h"
#include "testing/arch_seam.h"
#include "text_stabilize.h"

namespace {

using scripted::script;
using velora::StreamTextMethod;

// The stream-text defaults the streaming families declare in their hook tables.
StreamTextMethod declared_method(const std::string &arch_name) {
    // Stands in for the families' own tables. Any name not listed here, such as "whisper" or
    // "scripted_asr", falls to agreement.
    if (arch_name == "parakeet") return StreamTextMethod::family_reported_counts;
    if (arch_name == "moonshine_streaming") return StreamTextMethod::family_reported_tokens;
    return StreamTextMethod::agreement;
}

struct Step {
    std::string committed;
    std::string tail;
};

// Each helper makes a script hook, calls the public entry and returns the update record, so the
// stabiliser is reached only the way a family reaches it. The committed text and tail are then
// read from the session.
class Stabilize : public scripted::Fixture {
  public:
    // Begins a stream with the given policy and window on an architecture of the given name.
    void begin(int32_t policy, int32_t window, const char *arch_name = "scripted_asr") {
        arch.name = arch_name;
        // Set before begin, so that the method is in place from the first feed on.
        arch.stream_text = declared_method(arch_name);
        velora_stream_params sp;
        velora_stream_params_init(&sp);
        sp.text_policy = policy;
        sp.agreement_window = window;
        ASSERT_EQ(velora_stream_begin(&session, nullptr, &sp), VELORA_OK);
    }

    // One feed whose hook sets the hypothesis (and tokens, when given).
    velora_stream_update feed(const std::string &h, const std::vector<std::string> &tokens = {},
                              int32_t stable_tokens = 0) {
        // The hook holds references to this call's arguments and is good only until feed returns.
        // A test that calls velora_stream_feed itself has to install its own hook first.
        script().stream_feed = [&](velora_session *s, const float *, int, velora_stream_update *) {
            hypothesis(s, h);
            // The list is replaced and not extended, as each feed states the whole token list
            // anew.
            s->result.tokens.clear();
            for (const std::string &t : tokens) {
                velora_session::TokenEntry e;
                e.text = t;
                s->result.tokens.push_back(e);
            }
            s->stable_tokens = stable_tokens;
            return VELORA_OK;
        };
        velora_stream_update u;
        velora_stream_update_init(&u);
        EXPECT_EQ(velora_stream_feed(&session, pcm.data(), 160, &u), VELORA_OK);
        return u;
    }

    velora_stream_update finalize(const std::string &h, bool valid = true) {
        // Writes the result fields directly, because a case needs to end with a text that is
        // marked as not valid.
        script().stream_finalize = [&](velora_session *s, velora_stream_update *) {
            s->result.full_text = h;
            s->result.result_valid = valid;
            return VELORA_OK;
        };
        velora_stream_update u;
        velora_stream_update_init(&u);
        EXPECT_EQ(velora_stream_finalize(&session, &u), VELORA_OK);
        return u;
    }

    void expect(const Step &want, const std::string &where) {
        EXPECT_EQ(session.committed_text, want.committed) << where;
        EXPECT_EQ(session.tail_text, want.tail) << where;
    }
};

// One stream of full hypotheses, each replacing the one before.
struct AgreementCase {
    const char *name;
    int32_t window;
    std::vector<std::string> hypotheses;
    // Read with the index of the feed, so it must be as long as hypotheses.
    std::vector<Step> after; // committed and tail after each feed
};

void PrintTo(const AgreementCase &c, std::ostream *os) { *os << c.name; }

class Agreement : public Stabilize, public ::testing::WithParamInterface<AgreementCase> {};

// Committed text is what the last N hypotheses share at their start, N being the window. For
// "the", "the cat", "the cat sat" and a window of 3, the third feed commits "the"; the fourth
// drops the oldest from the window and commits "the cat".
TEST_P(Agreement, CommitsWhatTheWindowAgreesOn) {
    const AgreementCase &c = GetParam();
    begin(VELORA_TEXT_POLICY_ARCH_DEFAULT, c.window);
    for (size_t i = 0; i < c.hypotheses.size(); ++i) {
        feed(c.hypotheses[i]);
        expect(c.after[i], "feed " + std::to_string(i + 1));
    }
}

// Committed text is never taken back. With "hello wor" committed, "help world" cannot change it,
// and the tail is what lies past byte 9 of the new hypothesis, "d". A hypothesis shorter than the
// committed text leaves an empty tail. Agreement is counted in bytes and then moved back to a
// character start: the two accented endings share the byte C3, so 4 bytes agree but only "caf" is
// committed.
const AgreementCase k_agreement_cases[] = {
    {"window_0_means_3_steady",
     0,
     {"hello world", "hello world", "hello world"},
     {{"", "hello world"}, {"", "hello world"}, {"hello world", ""}}},
    {"window_0_growing",
     0,
     {"the", "the cat", "the cat sat", "the cat sat on"},
     {{"", "the"}, {"", "the cat"}, {"the", " cat sat"}, {"the cat", " sat on"}}},
    {"window_1_commits_everything", 1, {"a", "ab", "abc"}, {{"a", ""}, {"ab", ""}, {"abc", ""}}},
    {"window_2_disagreement", 2, {"hello", "help"}, {{"", "hello"}, {"hel", "p"}}},
    {"window_2_nothing_shared", 2, {"yes", "no"}, {{"", "yes"}, {"", "no"}}},
    {"rewrite_of_committed_text",
     1,
     {"hello wor", "help world", "help world again"},
     {{"hello wor", ""}, {"hello wor", "d"}, {"hello wor", "d again"}}},
    {"cut_inside_a_character_backs_off", 2, {"caf\xC3\xA9", "caf\xC3\xA8"}, {{"", "caf\xC3\xA9"}, {"caf", "\xC3\xA8"}}},
    {"cut_inside_the_first_character_commits_nothing",
     2,
     {"\xC3\xA9t\xC3\xA9", "\xC3\xA8re"},
     {{"", "\xC3\xA9t\xC3\xA9"}, {"", "\xC3\xA8re"}}},
    {"shrinking_hypothesis", 1, {"abcdef", "abc"}, {{"abcdef", ""}, {"abcdef", ""}}},
};

INSTANTIATE_TEST_SUITE_P(Windows, Agreement, ::testing::ValuesIn(k_agreement_cases),
                         [](const ::testing::TestParamInfo<AgreementCase> &info) {
                             return std::string(info.param.name);
                         });

// One feed from a family that says how many of its tokens will not change any more.
struct ReportedCase {
    const char *name;
    const char *arch;
    std::string hypothesis;
    std::vector<std::string> tokens;
    // May be larger than the token list, in which case all tokens count as stable.
    int32_t stable_tokens;
    Step after;
};

void PrintTo(const ReportedCase &c, std::ostream *os) { *os << c.name; }

class FamilyReported : public Stabilize, public ::testing::WithParamInterface<ReportedCase> {};

// The stable tokens are joined and matched against the start of the hypothesis; only the part that
// matches is committed, so one feed is enough and no window is involved.
TEST_P(FamilyReported, CommitsTheStableTokens) {
    const ReportedCase &c = GetParam();
    begin(VELORA_TEXT_POLICY_ARCH_DEFAULT, 0, c.arch);
    feed(c.hypothesis, c.tokens, c.stable_tokens);
    expect(c.after, c.name);
}

// " hel" and "lo" join to " hello". Against "hello world" the leading blank is skipped and "hello"
// is committed; " help" against "hello" matches up to "hel". Where the stable tokens end in the
// middle of a character, as after "caf" and C3, the cut moves back to "caf" and the tail keeps the
// whole character. The whisper row uses agreement, which commits nothing after a single feed,
// whatever the stable count says.
const ReportedCase k_reported_cases[] = {
    {"joined_tokens_prefix", "parakeet", " hello world", {" hel", "lo", " world"}, 2, {" hello", " world"}},
    {"blank_the_hypothesis_lacks", "parakeet", "hello world", {" hel", "lo", " world"}, 2, {"hello", " world"}},
    {"blank_then_partial_match", "parakeet", "hello", {" help"}, 1, {"hel", "lo"}},
    {"more_stable_than_tokens", "parakeet", "hi there", {"hi", " there"}, 9, {"hi there", ""}},
    {"no_tokens", "parakeet", "hi", {}, 3, {"", "hi"}},
    {"cut_inside_a_character",
     "moonshine_streaming",
     "caf\xC3\xA9 ok",
     {"caf", "\xC3", "\xA9", " ok"},
     2,
     {"caf", "\xC3\xA9 ok"}},
    {"joined_differs_inside_a_character",
     "moonshine_streaming",
     "caf\xC3\xA9",
     {"caf\xC3\xA8"},
     1,
     {"caf", "\xC3\xA9"}},
    {"other_families_use_agreement", "whisper", "hello", {"hello"}, 1, {"", "hello"}},
};

INSTANTIATE_TEST_SUITE_P(Counts, FamilyReported, ::testing::ValuesIn(k_reported_cases),
                         [](const ::testing::TestParamInfo<ReportedCase> &info) {
                             return std::string(info.param.name);
                         });

// Words and segments are not matched against the text. They commit the whole hypothesis once all
// of them are stable, and nothing before: one of two words and none of one segment leave
// everything in the tail, then the single segment becoming stable commits "one two" although no
// token is stable.
TEST_F(Stabilize, StableWordOrSegmentCountsCommitEverything) {
    begin(VELORA_TEXT_POLICY_ARCH_DEFAULT, 0, "parakeet");
    script().stream_feed = [](velora_session *s, const float *, int, velora_stream_update *) {
        hypothesis(s, "one two");
        s->result.words.resize(2);
        s->result.segments.resize(1);
        s->stable_tokens = 0;
        s->stable_words = 1;
        s->stable_segments = 0;
        return VELORA_OK;
    };
    ASSERT_EQ(velora_stream_feed(&session, pcm.data(), 160, nullptr), VELORA_OK);
    expect({"", "one two"}, "one of two words stable");

    script().stream_feed = [](velora_session *s, const float *, int, velora_stream_update *) {
        hypothesis(s, "one two");
        s->stable_segments = 1;
        return VELORA_OK;
    };
    ASSERT_EQ(velora_stream_feed(&session, pcm.data(), 160, nullptr), VELORA_OK);
    expect({"one two", ""}, "every segment stable");
}

// The window of 1 would commit each feed at once under agreement, so the empty committed text
// shows that the policy wins over both the window and the counts the hook reports.
TEST_F(Stabilize, NoPolicyCommitsOnlyAtFinalize) {
    begin(VELORA_TEXT_POLICY_NONE, 1);
    script().stream_feed = [](velora_session *s, const float *, int, velora_stream_update *u) {
        hypothesis(s, "draft text");
        // Counts a hook sets under this policy are put back to 0 after the feed, as is
        // committed_ms, so the caller is not told of stable text that was never committed.
        // pending_ms is left alone.
        s->stable_tokens = s->stable_words = s->stable_segments = 4;
        u->committed_ms = 900;
        u->pending_ms = 100;
        return VELORA_OK;
    };
    velora_stream_update u;
    velora_stream_update_init(&u);
    ASSERT_EQ(velora_stream_feed(&session, pcm.data(), 160, &u), VELORA_OK);
    expect({"", "draft text"}, "feed");
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.pending_ms, 100);
    EXPECT_EQ(session.stable_tokens + session.stable_words + session.stable_segments, 0);

    const velora_stream_update f = finalize("final text");
    expect({"final text", ""}, "finalize");
    // The whole of "final text", 10 bytes, is stable once the stream has ended.
    EXPECT_EQ(session.stable_len, 10u);
    EXPECT_TRUE(f.committed_changed);
    // The tail changed because "draft text" left it, even though nothing new came in.
    EXPECT_TRUE(f.tail_changed);
    EXPECT_TRUE(f.final);
}

// One end of a stream: what was there before finalize and what must remain after it.
struct FinalCase {
    const char *name;
    int32_t policy;
    std::string fed; // committed by a window-1 feed first ("" = no feed)
    std::string final_text;
    bool valid;
    Step after;
    // The flag in finalize's own update, not one from the feeds before it.
    bool committed_changed;
};

void PrintTo(const FinalCase &c, std::ostream *os) { *os << c.name; }

class Finalize : public Stabilize, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(Finalize, Policies) {
    const FinalCase &c = GetParam();
    begin(c.policy, 2);
    if (!c.fed.empty()) {
        // With a window of 2, "hello" and "hello tail" agree on "hello", so that is committed and
        // " tail" waits in the tail. Under the no-commit policy the whole text waits instead.
        feed(c.fed);
        feed(c.fed + " tail");
    }
    const velora_stream_update u = finalize(c.final_text, c.valid);
    expect(c.after, c.name);
    EXPECT_EQ(u.committed_changed, c.committed_changed);
    // The stable length follows the final text and not the committed one: with "hello" kept and
    // "goodbye" as the final text it is 7.
    if (c.valid) {
        EXPECT_EQ(session.stable_len, c.final_text.size());
    }
}

// A final text that starts with the committed text adds the rest, here " world". One that differs,
// such as "goodbye", cannot replace what the caller was already given, so "hello" stays and the
// tail is emptied. Under the no-commit policy nothing had been given out, and the final text is
// taken as it is. The committed flag is set only when that text really changed, so losing the tail
// alone leaves it false.
const FinalCase k_final_cases[] = {
    {"extends_committed", VELORA_TEXT_POLICY_STABLE, "hello", "hello world", true, {"hello world", ""}, true},
    {"keeps_committed_when_rewritten", VELORA_TEXT_POLICY_STABLE, "hello", "goodbye", true, {"hello", ""}, false},
    {"same_text_changes_nothing", VELORA_TEXT_POLICY_ARCH_DEFAULT, "hello", "hello", true, {"hello", ""}, false},
    {"nothing_committed_takes_all", VELORA_TEXT_POLICY_ARCH_DEFAULT, "", "all of it", true, {"all of it", ""}, true},
    {"no_policy_takes_the_final_text", VELORA_TEXT_POLICY_NONE, "hello", "goodbye", true, {"goodbye", ""}, true},
    {"no_valid_result_empties_the_tail", VELORA_TEXT_POLICY_ARCH_DEFAULT, "hello", "", false, {"hello", ""}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Finalize, ::testing::ValuesIn(k_final_cases),
                         [](const ::testing::TestParamInfo<FinalCase> &info) { return std::string(info.param.name); });

// The revision starts at 0 and goes up by exactly one for each feed that changes something,
// whoever noticed the change, so a caller can compare two numbers to know whether to redraw.
TEST_F(Stabilize, RevisionAndChangedFlags) {
    begin(VELORA_TEXT_POLICY_NONE, 0);
    velora_stream_update u = feed("a");
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.revision, 1);
    u = feed("a");
    EXPECT_FALSE(u.changed);
    // The same hypothesis again leaves both the number and the flags alone.
    EXPECT_EQ(u.revision, 1);
    EXPECT_FALSE(u.committed_changed);
    EXPECT_FALSE(u.tail_changed);
    u = feed("ab");
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.revision, 2);

    // A hook that reports a change of its own raises the revision once.
    script().stream_feed = [](velora_session *, const float *, int, velora_stream_update *up) {
        // The text stays "ab"; the flag set by the hook is enough to move the revision from 2 to
        // 3.
        up->changed = true;
        return VELORA_OK;
    };
    ASSERT_EQ(velora_stream_feed(&session, pcm.data(), 160, &u), VELORA_OK);
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.revision, 3);

    // A hook that raised the revision itself, with and without a visible change: never twice.
    script().stream_feed = [](velora_session *s, const float *, int, velora_stream_update *) {
        // The hook moves the revision from 3 to 4 by itself. The entry must notice this and report
        // a change without adding a second step.
        ++s->stream_revision;
        return VELORA_OK;
    };
    ASSERT_EQ(velora_stream_feed(&session, pcm.data(), 160, &u), VELORA_OK);
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.revision, 4);
    script().stream_feed = [](velora_session *s, const float *, int, velora_stream_update *) {
        ++s->stream_revision;
        hypothesis(s, "abc");
        return VELORA_OK;
    };
    ASSERT_EQ(velora_stream_feed(&session, pcm.data(), 160, &u), VELORA_OK);
    // Both the hook's own step and the new text "abc" ask for a raise, yet 4 becomes 5 and not 6.
    EXPECT_EQ(u.revision, 5);

    // Without an update record the revision still moves.
    script().stream_feed = [](velora_session *s, const float *, int, velora_stream_update *) {
        hypothesis(s, "abcd");
        return VELORA_OK;
    };
    ASSERT_EQ(velora_stream_feed(&session, pcm.data(), 160, nullptr), VELORA_OK);
    // The count is kept in the session, so a caller that passes no record can still read that
    // "abcd" was a change.
    EXPECT_EQ(session.stream_revision, 6);
}

// Going from no result to an empty one moves the revision to 1, while the tail was empty before
// and after, so its flag stays false.
TEST_F(Stabilize, FirstEmptyHypothesisIsAnObservableChange) {
    begin(VELORA_TEXT_POLICY_ARCH_DEFAULT, 0);
    const velora_stream_update u = feed("");
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.revision, 1);
    EXPECT_FALSE(u.tail_changed);
}

// One stream seen by the caller after each feed and after finalize.
struct Observed {
    std::string committed, tail;
    size_t stable_len;
    int32_t revision;
    bool changed, committed_changed, tail_changed;
    // Has to cover every field: one that is left out would never be compared between the two
    // streams.
    bool operator==(const Observed &o) const {
        return committed == o.committed && tail == o.tail && stable_len == o.stable_len && revision == o.revision &&
               changed == o.changed && committed_changed == o.committed_changed && tail_changed == o.tail_changed;
    }
};

// A seeded stream of token lists as a family writes them: tokens appended, the tokens after the
// stable ones rewritten or dropped, a step that changes nothing, and a stable count that mostly grows
// and sometimes falls back.
struct TokenStep {
    // The whole list at this step, not only what was added.
    std::vector<std::string> tokens;
    int32_t stable;
};

// Uses the raw generator with a remainder and no distribution class, whose results differ between
// standard libraries; a seed therefore gives the same script everywhere. The stable count never
// exceeds the list's length at any step.
std::vector<TokenStep> token_script(uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    // Multi-byte characters, a lone blank and pieces with a leading blank make cuts fall inside
    // characters and blanks pile up. The eight entries go with the % 8 below.
    const char *const pieces[] = {" a", "b", " cd", "\xC3\xA9", " ", "x", " \xE2\x82\xAC", "yz"};
    std::vector<TokenStep> out;
    std::vector<std::string> tokens;
    size_t stable = 0;
    for (int i = 0; i < steps; ++i) {
        // Of ten values, 0 to 5 append, 6 and 7 rewrite, 9 drops the last token and 8 does
        // nothing. A rewrite or drop also does nothing when all tokens are stable.
        const uint32_t r = rng() % 10;
        if (r < 6) {
            // The bound is drawn anew on each pass: the first always runs and k = 3 never does, so
            // one to three tokens are added.
            for (uint32_t k = 0; k <= rng() % 3; ++k)
                tokens.push_back(pieces[rng() % 8]);
        } else if (r < 8 && tokens.size() > stable) {
            // Starts at a random token past the stable ones and rewrites to the end. The test
            // above keeps the remainder from dividing by zero.
            for (size_t j = stable + rng() % (tokens.size() - stable); j < tokens.size(); ++j)
                tokens[j] = pieces[rng() % 8];
        } else if (r == 9 && tokens.size() > stable) {
            // Only a token that is not stable can go, which keeps stable within the list.
            tokens.pop_back();
        }
        // About one step in eight gives back a stable token. Otherwise the count grows by 0 up to
        // all the remaining tokens, the + 1 making the full amount possible.
        if (rng() % 8 == 0 && stable > 0)
            --stable;
        else if (tokens.size() > stable)
            stable += rng() % (tokens.size() - stable + 1);
        out.push_back({tokens, static_cast<int32_t>(stable)});
    }
    return out;
}

// The tokens joined, each run of blanks made one and no blank at either end.
std::string hypothesis_of(const std::vector<std::string> &tokens) {
    // A blank is added only after a character that is not one: " a", " " and "b" give "a b". The
    // text can thus lack blanks the joined tokens have, which the matching must cope with.
    std::string h;
    for (const std::string &t : tokens)
        for (char c : t)
            if (c != ' ' || (!h.empty() && h.back() != ' ')) h.push_back(c);
    if (!h.empty() && h.back() == ' ') h.pop_back();
    return h;
}

// The stream of `steps` fed with the hook reporting what it kept (exactly, or less when `under`),
// or nothing.
std::vector<Observed> observe(Stabilize &f, const std::vector<TokenStep> &steps, bool report, bool under) {
    // Feeds all steps, then finalizes, and records what a caller sees after each call. The script
    // must have at least one step, since finalize reads the last one.
    std::vector<Observed> seen;
    // Fixed seed, so the under-reports are the same on each run.
    std::mt19937 rng(7);
    // Points at the tokens of the previous step inside steps, which the caller keeps alive.
    const std::vector<std::string> *before = nullptr;
    const std::vector<std::string> none;
    for (const TokenStep &step : steps) {
        const std::vector<std::string> &old = before != nullptr ? *before : none;
        script().stream_feed = [&](velora_session *s, const float *, int, velora_stream_update *) {
            // Copied before the new hypothesis overwrites it; otherwise the text would be compared
            // with itself and count as fully kept.
            const std::string h_old = s->result.full_text;
            Stabilize::hypothesis(s, hypothesis_of(step.tokens));
            s->result.tokens.resize(step.tokens.size());
            for (size_t i = 0; i < step.tokens.size(); ++i)
                s->result.tokens[i].text = step.tokens[i];
            s->stable_tokens = step.stable;
            // Leaves before the kept counts are written, which gives the plain stream that the
            // reporting one is compared with.
            if (!report) return VELORA_OK;
            size_t kept_tokens = 0, kept_text = 0;
            // Counts the tokens that are equal from the start and stops at the first that differs,
            // even if later ones match again.
            while (kept_tokens < old.size() && kept_tokens < step.tokens.size() &&
                   old[kept_tokens] == step.tokens[kept_tokens])
                ++kept_tokens;
            const std::string &h = s->result.full_text;
            // Same for the text, but in bytes, so the count may end inside a character.
            while (kept_text < h_old.size() && kept_text < h.size() && h_old[kept_text] == h[kept_text])
                ++kept_text;
            // Claims up to one token and two bytes less than the truth. That may cost extra
            // reading but must not change a result; the min keeps the unsigned counts from
            // wrapping below 0.
            if (under) {
                kept_tokens -= std::min<size_t>(kept_tokens, rng() % 2);
                kept_text -= std::min<size_t>(kept_text, rng() % 3);
            }
            s->stream_kept_tokens = kept_tokens;
            s->stream_kept_text = kept_text;
            return VELORA_OK;
        };
        velora_stream_update u;
        velora_stream_update_init(&u);
        EXPECT_EQ(velora_stream_feed(&f.session, f.pcm.data(), 160, &u), VELORA_OK);
        seen.push_back({f.session.committed_text, f.session.tail_text, f.session.stable_len, u.revision, u.changed,
                        u.committed_changed, u.tail_changed});
        before = &step.tokens;
    }
    // The added " end" makes the final text longer than the last hypothesis, so finalize has
    // something of its own to commit.
    const velora_stream_update u = f.finalize(hypothesis_of(steps.back().tokens) + " end");
    seen.push_back({f.session.committed_text, f.session.tail_text, f.session.stable_len, u.revision, u.changed,
                    u.committed_changed, u.tail_changed});
    return seen;
}

// A hook that reports the tokens and text it kept is not read there again, yet the committed text,
// tail, revision and change flags are those of a hook that reports nothing, whatever the method and
// policy, when it reports exactly what it kept or less.
TEST_F(Stabilize, WhatAHookKeptGivesTheSameTextAsAHookThatReportsNothing) {
    struct Setting {
        const char *arch;
        int32_t policy, window;
    };
    // Covers reported counts, no commits before finalize, and agreement over a window of 2.
    for (const Setting &c :
         {Setting{"parakeet", VELORA_TEXT_POLICY_ARCH_DEFAULT, 0}, Setting{"parakeet", VELORA_TEXT_POLICY_NONE, 0},
          Setting{"scripted_asr", VELORA_TEXT_POLICY_STABLE, 2}}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(c.arch) + " policy " + std::to_string(c.policy) + " seed " + std::to_string(seed));
            const std::vector<TokenStep> steps = token_script(seed, 60);
            begin(c.policy, c.window, c.arch);
            // The reference stream; the two reporting streams below run on the same steps.
            const std::vector<Observed> plain = observe(*this, steps, false, false);
            for (const bool under : {false, true}) {
                // Clears the text and puts the revision back to 0, so each stream starts like the
                // reference and the first step keeps nothing from the stream before.
                velora_stream_reset(&session);
                begin(c.policy, c.window, c.arch);
                const std::vector<Observed> reported = observe(*this, steps, true, under);
                // Fatal, because the loop reads both lists with one index.
                ASSERT_EQ(reported.size(), plain.size());
                for (size_t i = 0; i < plain.size(); ++i)
                    EXPECT_TRUE(reported[i] == plain[i])
                        << "step " << i << (under ? " (under-reported)" : "") << ": committed \""
                        << reported[i].committed << "\" / \"" << plain[i].committed << "\", tail \"" << reported[i].tail
                        << "\" / \"" << plain[i].tail << "\"";
            }
            velora_stream_reset(&session);
        }
    }
}

// Feeds whose hook reports what it kept where reading only past it would go wrong: a token rewritten
// inside the stable ones, a byte rewritten inside what matched the stable tokens, committed text
// rewritten, and a hypothesis of the same length rewritten in front of an unchanged tail. Each gives
// the texts and revisions of a hook that reports nothing.
TEST_F(Stabilize, KeptReportsBoundWhatIsNotReadAgain) {
    struct Feed {
        std::string h;
        std::vector<std::string> tokens;
        int32_t stable;
        // Written to the session only in the reporting pass; the other pass ignores them.
        size_t kept_tokens, kept_text;
    };
    struct Case {
        const char *name;
        std::vector<Feed> feeds;
        Step after;       // after the last feed
        int32_t revision; // of the last feed, negative when it reported no change
    };
    // In matched_byte_rewritten the first feed matches "a" and C3 against the tokens. The second
    // turns C3 into C4 and keeps only 1 byte; matching on from byte 2 would find A9 equal and
    // commit the wrong character, so the match must fall back to "a". In same_length_rewrite "ab"
    // becomes "xb" while committed "a" and tail "b" stay as they were, so only the kept length of
    // 0 shows the change that takes the revision to 2.
    const Case cases[] = {
        {"stable_token_rewritten", {{"ab", {" a", "q"}, 2, 0, 0}, {"ab", {" a", "b"}, 2, 1, 2}}, {"ab", ""}, 2},
        {"matched_byte_rewritten",
         {{"a\xC3\xA8", {" a", "\xC3\xA9"}, 2, 0, 0}, {"a\xC4\xA9", {" a", "\xC3\xA9"}, 2, 2, 1}},
         {"a", "\xC4\xA9"},
         2},
        {"committed_text_rewritten", {{"ab", {" ab"}, 1, 0, 0}, {"xb c", {" xb", " c"}, 2, 0, 0}}, {"ab", " c"}, 2},
        {"same_length_rewrite", {{"ab", {" a", "q"}, 1, 0, 0}, {"xb", {" a", "q"}, 1, 2, 0}}, {"a", "b"}, 2},
    };
    for (const Case &c : cases) {
        // Indexed by report: 0 holds the pass without kept counts, 1 the pass with them.
        std::vector<int32_t> revisions[2];
        for (const bool report : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (report ? " reported" : " not reported"));
            begin(VELORA_TEXT_POLICY_ARCH_DEFAULT, 0, "parakeet");
            for (const Feed &f : c.feeds) {
                script().stream_feed = [&](velora_session *s, const float *, int, velora_stream_update *) {
                    hypothesis(s, f.h);
                    s->result.tokens.resize(f.tokens.size());
                    for (size_t i = 0; i < f.tokens.size(); ++i)
                        s->result.tokens[i].text = f.tokens[i];
                    s->stable_tokens = f.stable;
                    if (report) {
                        s->stream_kept_tokens = f.kept_tokens;
                        s->stream_kept_text = f.kept_text;
                    }
                    return VELORA_OK;
                };
                velora_stream_update u;
                velora_stream_update_init(&u);
                ASSERT_EQ(velora_stream_feed(&session, pcm.data(), 160, &u), VELORA_OK);
                // The sign carries the changed flag, so one number per feed compares both.
                revisions[report].push_back(u.changed ? u.revision : -u.revision);
            }
            expect(c.after, c.name);
            EXPECT_EQ(revisions[report].back(), c.revision);
            // Both passes have to start from an empty session with revision 0 to be comparable.
            velora_stream_reset(&session);
        }
        // Compares every feed, where the check above looks only at the last.
        EXPECT_EQ(revisions[1], revisions[0]) << c.name;
    }
}

// The characters start at bytes 0, 1 and 3 and the text ends at 6. A position inside one moves
// back to its start, so 2 gives 1 and 5 gives 3; a start or the end stays, and 9, past the end, is
// first brought down to 6.
TEST(TextStabilize, BackOffToCharacterStart) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC"; // a, e-acute, euro sign
    const struct {
        size_t pos;
        size_t want;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}};
    for (const auto &c : cases)
        EXPECT_EQ(velora::back_off_to_char_start(text, c.pos), c.want) << c.pos;
    // Continuation bytes with no start before them: the search must stop at 0 and not run below
    // the text.
    EXPECT_EQ(velora::back_off_to_char_start("\x80\x80", 1), 0u);
}

// The numbers stand for the methods: 2 for reported counts, 1 for reported tokens and 0 for
// agreement, which is also the answer for a null name.
TEST(TextStabilize, MethodTable) {
    // The method is the one the architecture's table declares.
    velora::Arch tables[2] = {scripted::full_arch(), scripted::full_arch()};
    // The tables are declared before the scoped entries that point at them, so they are destroyed
    // after those.
    tables[0].name = "parakeet";
    tables[1].name = "moonshine_streaming";
    tables[0].stream_text = declared_method(tables[0].name);
    tables[1].stream_text = declared_method(tables[1].name);
    const velora::testing::ScopedArch parakeet(&tables[0]);
    const velora::testing::ScopedArch moonshine_streaming(&tables[1]);
    EXPECT_EQ(velora::stream_stable_prefix_impl_for_arch("parakeet"), 2);
    EXPECT_EQ(velora::stream_stable_prefix_impl_for_arch("moonshine_streaming"), 1);
    EXPECT_EQ(velora::stream_stable_prefix_impl_for_arch("voxtral_realtime"), 0);
    EXPECT_EQ(velora::stream_stable_prefix_impl_for_arch("whisper"), 0);
    EXPECT_EQ(velora::stream_stable_prefix_impl_for_arch(nullptr), 0);
}

} // namespace

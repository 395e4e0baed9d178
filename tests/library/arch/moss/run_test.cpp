// moss runs on scripted fixtures: timed speaker turns from the model's own markers, what the options
// keep, the encoder's chunks, the context refusal, the budget and repetition stops, an end token
// first, the abort, the chunked prefill, vocabulary terms in the suffix, and batched runs against
// single ones with their per-utterance statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "arch/moss/encoder.h"
#include "arch/moss/op_profile.h"
#include "arch/moss/prompt.h"
#include "arch/moss/run_parts.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using moss_test::ModelPtr;
using moss_test::SessionPtr;
using velora_test::LogCapture;
using velora_test::MossFixture;
using velora_test::MossProfile;
namespace mo = velora::moss;

// The tests share this compact fixture by reference. Its encoder and decoder widths are both 32
// and four encoder frames merge into one audio token, which is where sizes such as 32u * 32u below
// come from.
const MossFixture &fixture() { return velora_test::compact_fixture<MossFixture, MossProfile>(); }

// The options must come from the same fixture as fx, since they script that fixture's weights and
// vocabulary. EXPECT is used because gtest's fatal assertions need a void function, so a failed
// load is recorded and m is returned as the loader left it.
ModelPtr scripted(const MossFixture::Options &o, const MossFixture &fx = fixture()) {
    ModelPtr m;
    EXPECT_EQ(moss_test::load_fixture(fx, o, m), VELORA_OK);
    return m;
}

// The scripted answer does not depend on the audio: clips of 8000, 16000 and 40000 samples all
// read "hello world". A change in the text therefore points at the prompt, the decode or the
// parsing, not at the clip.
ModelPtr turns() { return scripted(fixture().scripted_turns()); }

// The init call fills in every default first, so a test differs from the default run only in the
// fields it sets afterwards.
velora_run_params params(int diarize = VELORA_CONTROL_DEFAULT) {
    velora_run_params p;
    velora_run_params_init(&p);
    p.diarize = diarize;
    return p;
}

// Clears the previous result and both stop flags before the call, so one session can be run
// several times and each outcome is judged on its own. p may be null, which is a case of its own
// and not the same as default parameters.
velora_status run(const SessionPtr &s, const std::vector<float> &pcm, const velora_run_params *p) {
    s->clear_result();
    s->truncated = s->repetition = false;
    return mo::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), p);
}

// Times are in milliseconds and speaker 0 means that no speaker is given.
struct Seg {
    std::string text;
    int64_t t0, t1;
    int32_t speaker;
};

// The fatal size check leaves only this helper, not the calling test; it keeps the loop from
// indexing past the end of a shorter result.
void expect_segments(const velora_session::ResultSet &r, const std::vector<Seg> &want) {
    ASSERT_EQ(r.segments.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r.segments[i].text, want[i].text) << i;
        EXPECT_EQ(r.segments[i].t0_ms, want[i].t0) << i;
        EXPECT_EQ(r.segments[i].t1_ms, want[i].t1) << i;
        EXPECT_EQ(r.segments[i].speaker, want[i].speaker) << i;
    }
}

// One session serves three runs that differ only in their parameters: diarization on, defaults,
// and null.
TEST(MossRun, TimedSpeakerTurnsFromTheModelsMarkers) {
    ModelPtr m = turns();
    SessionPtr s = moss_test::session(*m);
    const std::vector<float> pcm = moss_test::clip(40000);
    const velora_run_params on = params(VELORA_CONTROL_ON);
    ASSERT_EQ(run(s, pcm, &on), VELORA_OK);
    // The raw text keeps the markers. Here [1.0] both closes the first turn and opens the second,
    // and the closing [2.0] ends the last turn at 2000 ms although 40000 samples last 2500 ms.
    EXPECT_EQ(s->result.raw_text, "[0.0][S1] hello[1.0][S2] world[2.0]");
    EXPECT_EQ(s->result.full_text, "hello world");
    EXPECT_TRUE(s->result.result_valid);
    EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_SEGMENT);
    expect_segments(s->result, {{"hello", 0, 1000, 1}, {"world", 1000, 2000, 2}});
    ASSERT_EQ(s->result.speaker_segments.size(), 2u);
    EXPECT_EQ(s->result.speaker_segments[1].speaker, 2);
    EXPECT_GT(s->frontend_us, 0);
    EXPECT_GT(s->encode_us, 0);
    EXPECT_GT(s->decode_us, 0);
    // 40000 samples: 25 + 7 audio tokens, as many adaptor rows of the decoder's width.
    EXPECT_EQ(moss_test::ms(s).audio_embd.size(), 32u * 32u);

    // Without diarization the turns stay segments without speakers.
    const velora_run_params dflt = params();
    ASSERT_EQ(run(s, pcm, &dflt), VELORA_OK);
    expect_segments(s->result, {{"hello", 0, 1000, 0}, {"world", 1000, 2000, 0}});
    EXPECT_TRUE(s->result.speaker_segments.empty());
    // Null parameters keep the split into turns but drop the times, whereas the default parameters
    // keep them.
    ASSERT_EQ(run(s, pcm, nullptr), VELORA_OK);
    expect_segments(s->result, {{"hello", 0, 0, 0}, {"world", 0, 0, 0}});
    EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
}

// Chunks of C samples: C + 1 samples make a second chunk of one real sample and one token; the first
// chunk's rows do not depend on what follows.
TEST(MossEncoder, ChunksKeepTheirRealFrames) {
    ModelPtr m = turns();
    SessionPtr s = moss_test::session(*m);
    const std::vector<float> pcm = moss_test::clip(32001);
    std::vector<float> whole, one;
    int32_t n_whole = 0, n_one = 0;
    int64_t fe = 0, enc = 0;
    // A full chunk of 32000 samples gives 200 mel frames, 100 encoder frames after the stride of
    // 2, and 25 tokens after the merge of 4. The one extra sample still earns a token of its own,
    // hence 26.
    ASSERT_EQ(mo::encode_one(moss_test::ms(s), *m, pcm.data(), 32001, false, whole, n_whole, fe, enc), VELORA_OK);
    ASSERT_EQ(mo::encode_one(moss_test::ms(s), *m, pcm.data(), 32000, false, one, n_one, fe, enc), VELORA_OK);
    EXPECT_EQ(n_one, 25);
    EXPECT_EQ(n_whole, 26);
    ASSERT_EQ(whole.size(), 26u * 32u);
    // Compares the 25 * 32 = 800 values that both runs share; the last 32 values of the longer run
    // belong to the second chunk.
    for (size_t i = 0; i < one.size(); ++i)
        ASSERT_FLOAT_EQ(whole[i], one[i]) << i;
    EXPECT_GT(fe, 0);
    EXPECT_GT(enc, 0);
    std::vector<float> none;
    int32_t n = -1;
    // With no samples the encoder reports a load error, while mo::run refuses the same count
    // earlier as an invalid argument.
    EXPECT_EQ(mo::encode_one(moss_test::ms(s), *m, pcm.data(), 0, false, none, n, fe, enc), VELORA_ERR_GGUF_LOAD);
}

// The adaptor against a double-precision host computation of the same arithmetic on the fixture's
// weights: frames merged four at a time, fc1, SiLU, fc2, layer norm with the decoder's epsilon, scale
// and bias. Tolerance 1e-4 relative (F32 products of width 128).
TEST(MossEncoder, AdaptorEqualsTheHostReference) {
    ModelPtr m = turns();
    SessionPtr s = moss_test::session(*m);
    auto &ss = moss_test::ms(s);
    const MossFixture &fx = fixture();
    // Twelve encoder frames of width 32 make exactly three tokens; T has to be a multiple of
    // merge, as the refusal at the end of this test shows.
    const int d = 32, H = 32, merge = 4, T = 12, tokens = T / merge;
    std::vector<float> in(static_cast<size_t>(d * T));
    // A fixed sine between -2 and 2 makes the input repeatable and gives it both signs, so the
    // activation is exercised on either side of zero.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = std::sin(0.37f * static_cast<float>(i)) * 2.0f;
    // The order matters: the scheduler and a fresh compute context come before the build, and the
    // input tensor can be filled only once alloc_graph has given it memory. The output is read
    // after the compute.
    ASSERT_TRUE(velora::graph_exec::ensure_scheduler(ss, m->plan, "moss"));
    ASSERT_TRUE(velora::graph_exec::new_compute_ctx(ss, 16u << 20));
    const mo::AdaptorGraph g = mo::build_adaptor_graph(ss.graph_ctx, m->weights, m->hparams, T);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_tokens, tokens);
    ASSERT_TRUE(velora::graph_exec::alloc_graph(ss, g.graph, "moss", 0));
    velora::graph_exec::set_input_f32(g.input, in);
    ASSERT_EQ(velora::graph_exec::compute_graph(ss, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> got;
    velora::graph_exec::read_f32(g.output, 0, ggml_nelements(g.output), got);

    // The weights come from the fixture and not from the loaded model, so an error in loading or
    // mapping the tensors shows up as a difference too.
    const std::vector<float> w1 = fx.values("adaptor.fc1.weight"), b1 = fx.values("adaptor.fc1.bias"),
                             w2 = fx.values("adaptor.fc2.weight"), b2 = fx.values("adaptor.fc2.bias"),
                             nw = fx.values("adaptor.norm_out.weight"), nb = fx.values("adaptor.norm_out.bias");
    // The first layer's input width: 32 * 4 = 128 values, four whole frames laid end to end.
    const int A = d * merge;
    double worst = 0.0;
    for (int t = 0; t < tokens; ++t) {
        // Token t starts at value t * 128, so token 1 reads frames 4 to 7.
        const float *x = in.data() + static_cast<size_t>(t) * A; // merge frames, earliest first
        std::vector<double> h(H), y(H);
        // Weights are stored one output row after another, so output o owns the A values from o *
        // A on.
        for (int o = 0; o < H; ++o) {
            double acc = b1[static_cast<size_t>(o)];
            for (int i = 0; i < A; ++i)
                acc += static_cast<double>(w1[static_cast<size_t>(o) * A + i]) * x[i];
            // SiLU is x times the sigmoid of x, which equals x / (1 + exp(-x)).
            h[static_cast<size_t>(o)] = acc / (1.0 + std::exp(-acc));
        }
        // Mean and variance are taken per token over its H outputs, as layer norm does, not over
        // the tokens.
        double mean = 0.0, var = 0.0;
        for (int o = 0; o < H; ++o) {
            double acc = b2[static_cast<size_t>(o)];
            for (int i = 0; i < H; ++i)
                acc += static_cast<double>(w2[static_cast<size_t>(o) * H + i]) * h[static_cast<size_t>(i)];
            y[static_cast<size_t>(o)] = acc;
            mean += acc / H;
        }
        // The variance needs the finished mean, hence a second pass. It divides by H and not H -
        // 1, the population form that layer norm uses.
        for (double v : y)
            var += (v - mean) * (v - mean) / H;
        // The epsilon is added to the variance inside the square root; the learned scale and bias
        // follow the normalisation.
        for (int o = 0; o < H; ++o) {
            const double want =
                (y[static_cast<size_t>(o)] - mean) / std::sqrt(var + 1e-6) * nw[static_cast<size_t>(o)] +
                nb[static_cast<size_t>(o)];
            const double have = got[static_cast<size_t>(t) * H + o];
            // The denominator is at least 1, so the error is relative for large values and
            // absolute for small ones, and an expected value near zero cannot blow it up.
            worst = std::max(worst, std::fabs(have - want) / std::max(1.0, std::fabs(want)));
        }
    }
    EXPECT_LT(worst, 1e-4);

    LogCapture log;
    // The refused build gets a compute context of its own. 14 frames leave a remainder of 2 after
    // three merges of 4, so no graph is returned and the reason is logged.
    ASSERT_TRUE(velora::graph_exec::new_compute_ctx(ss, 16u << 20));
    EXPECT_EQ(mo::build_adaptor_graph(ss.graph_ctx, m->weights, m->hparams, 14).graph, nullptr);
    EXPECT_TRUE(log.contains("moss adaptor: invalid T_trim=14 (merge=4)"));
}

// A chunk length whose mel has an odd frame count cannot pass the stride-2 convolution.
TEST(MossEncoder, OddFrameCountIsRefused) {
    MossFixture::Options o = fixture().scripted_turns();
    // The edit changes the file's metadata before loading. Loading still succeeds, and the refusal
    // comes only when a run builds the encoder.
    o.edit = [](velora_test::GgufFixture &f) { f.set_u32("stt.frontend.n_samples", 32160); };
    ModelPtr m = scripted(o);
    SessionPtr s = moss_test::session(*m);
    LogCapture log;
    // The clip is shorter than a chunk, yet the count is 201: a chunk is analysed at its full
    // length, here 32160 samples at 160 per frame, whatever the amount of real audio.
    EXPECT_EQ(run(s, moss_test::clip(16000), nullptr), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("n_mel_frames=201")) << "the refusal names the frame count";
    EXPECT_FALSE(s->result.result_valid);
}

// With ample room, 0 and 40 audio tokens both get the floor of 256, and 100 tokens raise the
// budget to 328. The room left in the context caps it, even below what the audio would ask for
// (328 becomes 300), and a negative room gives 0, never a negative budget.
TEST(MossRun, GenerationBudget) {
    struct Case {
        int32_t n_audio, room, budget;
    };
    for (const Case &c :
         std::vector<Case>{{40, 4000, 256}, {100, 4000, 328}, {100, 300, 300}, {0, 4000, 256}, {10, -5, 0}})
        EXPECT_EQ(mo::generation_budget(c.n_audio, c.room), c.budget) << c.n_audio << " " << c.room;
}

// 40000 samples: 3 prefix + 32 placeholders + markers 1 and 2 + 16 suffix = 53 prompt tokens; the
// context must hold them and 256 more.
TEST(MossRun, ContextMustHoldThePromptAndTheReserve) {
    ModelPtr m = turns();
    const std::vector<float> pcm = moss_test::clip(40000);
    {
        // One token short of 53 + 256 = 309; the session further down has exactly 309 and runs,
        // which pins the limit as inclusive.
        SessionPtr s = moss_test::session(*m, 0, 308);
        LogCapture log;
        EXPECT_EQ(run(s, pcm, nullptr), VELORA_ERR_AUDIO_TOO_LONG);
        // The escapes are the UTF-8 bytes of a dash, so the match does not hang on the source
        // file's encoding.
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                            "moss run: input too long \xE2\x80\x94 53 prompt + 256 generation exceed the 308-token "
                            "context."));
        EXPECT_FALSE(s->result.result_valid);
    }
    SessionPtr s = moss_test::session(*m, 0, 309);
    EXPECT_EQ(run(s, pcm, nullptr), VELORA_OK);
}

// A one-second clip under three scripted answers: an immediate end, a tight loop and a long cycle.
// The last two return an error status and still leave a valid result holding the text so far.
TEST(MossRun, StopsAndTheirStatuses) {
    const std::vector<float> pcm = moss_test::clip(16000);
    {
        // An end token first: no step runs, an empty untimed transcript.
        ModelPtr m = scripted(fixture().scripted_chain({"<|im_end|>"}));
        SessionPtr s = moss_test::session(*m);
        ASSERT_EQ(run(s, pcm, nullptr), VELORA_OK);
        EXPECT_EQ(s->result.raw_text, "");
        EXPECT_TRUE(s->result.result_valid);
        ASSERT_EQ(s->result.segments.size(), 1u);
        // Without any turn in the answer, the single segment spans the clip: 16000 samples are
        // 1000 ms.
        EXPECT_EQ(s->result.segments[0].t1_ms, 1000);
    }
    // The chain loops, so the answer never reaches an end token and only a guard or the budget can
    // stop it.
    const MossFixture::Options loop = fixture().scripted_chain({"[S1]", velora_test::byte_level(" hello")}, 1);
    {
        ModelPtr m = scripted(loop);
        SessionPtr s = moss_test::session(*m);
        EXPECT_EQ(run(s, pcm, nullptr), VELORA_ERR_OUTPUT_REPETITION);
        EXPECT_TRUE(s->repetition);
        EXPECT_TRUE(s->result.result_valid);
        // A search from position 0 that returns 0 is a prefix test. How often the word repeats
        // before the guard fires is deliberately left open.
        EXPECT_EQ(s->result.raw_text.rfind("[S1] hello", 0), 0u);
    }
    {
        // A cycle of 66 tokens repeats too slowly for the step guard within the budget of 256 tokens
        // (13 audio tokens): the budget stops it.
        MossProfile wide = MossProfile::compact();
        // The widths have to divide evenly: 72 over 9 heads is 8 per head, and 3 key-value heads
        // serve 3 query heads each.
        wide.hidden = wide.intermediate = wide.d_model = 72;
        wide.heads = 9;
        wide.kv_heads = 3;
        const MossFixture fx(wide);
        std::vector<std::string> cycle;
        // Each string names the first and last character of an inclusive range, giving 26 + 26 +
        // 10 = 62 single-character tokens before the punctuation.
        for (const char *range : {"az", "AZ", "09"})
            for (char c = range[0]; c <= range[1]; ++c)
                cycle.emplace_back(1, c);
        cycle.emplace_back("!");
        cycle.emplace_back("?");
        ASSERT_EQ(cycle.size(), 64u);
        cycle.emplace_back("#");
        cycle.emplace_back("%");
        // The wide fixture must be passed along with its options, because the default argument
        // would load the compact one instead.
        ModelPtr m = scripted(fx.scripted_chain(cycle, 1), fx);
        SessionPtr s = moss_test::session(*m);
        LogCapture log;
        // 256 tokens hold fewer than four rounds of a 66-token cycle, so the budget runs out
        // first: truncated is set and repetition stays clear.
        EXPECT_EQ(run(s, pcm, nullptr), VELORA_ERR_OUTPUT_TRUNCATED);
        EXPECT_TRUE(s->truncated);
        EXPECT_FALSE(s->repetition);
        EXPECT_TRUE(s->result.result_valid);
        EXPECT_TRUE(log.contains("moss run: output truncated at 256 tokens"));
        EXPECT_TRUE(log.has(VELORA_LOG_WARNING, "moss run: output truncated at 256 tokens"));
        // The checked prefix is 36 characters long and lies within the first round of the cycle.
        EXPECT_EQ(s->result.raw_text.rfind("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", 0), 0u);
    }
}

// Returning true asks the run to stop, so the run ends at the first point where it consults the
// callback.
bool abort_now(void *) { return true; }

TEST(MossRun, AbortAndBadArguments) {
    ModelPtr m = turns();
    SessionPtr s = moss_test::session(*m);
    const std::vector<float> pcm = moss_test::clip(16000);
    // These three calls bypass the run helper, which dereferences the session and takes the count
    // from the vector, and so could not pass a null session or a null buffer with a nonzero count.
    EXPECT_EQ(mo::run(s.get(), nullptr, 16000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(mo::run(s.get(), pcm.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(mo::run(nullptr, pcm.data(), 16000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    s->abort_callback = abort_now;
    EXPECT_EQ(run(s, pcm, nullptr), VELORA_ERR_ABORTED);
    // Unlike the truncated and repetition stops, an abort leaves no valid result.
    EXPECT_TRUE(s->aborted);
    EXPECT_FALSE(s->result.result_valid);
}

// A prefill in chunks of 5 cuts between the placeholders and the markers and gives the same answer.
TEST(MossRun, ChunkedPrefillGivesTheSameTranscript) {
    ModelPtr m = turns();
    const std::vector<float> pcm = moss_test::clip(40000);
    const velora_run_params on = params(VELORA_CONTROL_ON);
    // The expected text comes from a run before the variable is set, so it reflects the default
    // chunk size.
    std::string once;
    {
        SessionPtr s = moss_test::session(*m);
        ASSERT_EQ(run(s, pcm, &on), VELORA_OK);
        once = s->result.raw_text;
    }
    // Set before the second session is created, so both its creation and its run see the chunk
    // size of 5.
    velora_test::ScopedEnv env("VELORA_PREFILL_CHUNK", "5");
    SessionPtr s = moss_test::session(*m);
    LogCapture log;
    ASSERT_EQ(run(s, pcm, &on), VELORA_OK);
    // 53 tokens in chunks of 5 make ten full chunks and a last one of 3.
    EXPECT_TRUE(log.has(VELORA_LOG_DEBUG, "moss prefill: 53 tokens in 11 chunks of 5"));
    EXPECT_EQ(s->result.raw_text, once);
    expect_segments(s->result, {{"hello", 0, 1000, 1}, {"world", 1000, 2000, 2}});
}

TEST(MossPrompt, TermsRebuildTheInstruction) {
    ModelPtr m = turns();
    // The empty middle term is counted in n_vocabulary but must vanish from the instruction
    // without leaving a doubled comma.
    const char *terms[] = {"Vorn", "", "Velora"};
    velora_run_params p = params();
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    std::vector<int32_t> suffix;
    size_t term_tokens = 0;
    ASSERT_EQ(mo::moss_prompt_suffix(*m, &p, 1000, suffix, term_tokens), VELORA_OK);
    EXPECT_GT(term_tokens, 0u);
    // Decoding the suffix checks the whole turn: the instruction, the heading, the joined terms,
    // the end of the user turn and the opening of the assistant's.
    EXPECT_EQ(m->vocab.decode(suffix), "\nTranscribe Hotwords: Vorn, Velora<|im_end|>\n<|im_start|>assistant\n");
    // No terms: the default suffix.
    ASSERT_EQ(mo::moss_prompt_suffix(*m, nullptr, 1000, suffix, term_tokens), VELORA_OK);
    // The same vector is passed again while it still holds the earlier suffix; equality shows that
    // the call replaces its contents and does not append.
    EXPECT_EQ(suffix, fixture().suffix());
    EXPECT_EQ(term_tokens, 0u);

    // A Chinese instruction takes the Chinese heading.
    MossFixture::Options o = fixture().scripted_turns();
    o.edit = [](velora_test::GgufFixture &f) { f.set_str("stt.moss.prompt_instruction", "转写"); };
    ModelPtr zh = scripted(o);
    // The parameters are unchanged, so the heading follows the language of the model's own
    // instruction and not the terms, which are in Latin letters both times.
    ASSERT_EQ(mo::moss_prompt_suffix(*zh, &p, 1000, suffix, term_tokens), VELORA_OK);
    EXPECT_NE(zh->vocab.decode(suffix).find("转写热词提示：Vorn, Velora"), std::string::npos);

    // The run with terms still answers.
    SessionPtr s = moss_test::session(*m);
    const std::vector<float> pcm = moss_test::clip(16000);
    EXPECT_EQ(run(s, pcm, &p), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "hello world");
}

// pcm and counts run in parallel, one entry per utterance. The counts are passed separately from
// the buffers so that a test can pair a null pointer with a positive count, or a real buffer with
// 0. The sets are returned as a copy and outlive the next batch on the session.
std::vector<velora_session::ResultSet> batch(const SessionPtr &s, const std::vector<const float *> &pcm,
                                             const std::vector<int> &counts, const velora_run_params *p,
                                             velora_status want = VELORA_OK) {
    s->result_sets.clear();
    EXPECT_EQ(mo::run_batch(s.get(), pcm.data(), counts.data(), static_cast<int>(pcm.size()), p), want);
    return s->result_sets;
}

// Batched runs equal single runs clip by clip, with and without the shared decode; a NULL or empty
// clip gets status 1 on both routes, as the single run gives it.
TEST(MossBatch, EqualsSingleRunsAndMarksBadItems) {
    ModelPtr m = turns();
    const std::vector<float> a = moss_test::clip(40000, 5), b = moss_test::clip(16000, 6);
    const velora_run_params on = params(VELORA_CONTROL_ON);
    std::vector<velora_session::ResultSet> single;
    // Each clip gets its own session, so the expected results carry no state from one another.
    for (const auto *pcm : {&a, &b}) {
        SessionPtr s = moss_test::session(*m);
        ASSERT_EQ(run(s, *pcm, &on), VELORA_OK);
        single.push_back(s->result);
    }
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared decode" : "serial");
        SessionPtr s = moss_test::session(*m);
        // Within this test the decoder's flash flag picks the route: on, the batch shares one
        // decode; off, the clips run one after another.
        moss_test::ms(s).dec_flash = shared;
        // The bad items sit between and after the good ones, so a result written to a compacted
        // index instead of the caller's would show. Utterances 0 and 2 must match the first and
        // second single run, and the batch as a whole still returns OK.
        const auto sets = batch(s, {a.data(), nullptr, b.data(), a.data()}, {40000, 100, 16000, 0}, &on);
        ASSERT_EQ(sets.size(), 4u);
        EXPECT_EQ(sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(sets[3].status, VELORA_ERR_INVALID_ARGUMENT);
        EXPECT_FALSE(sets[1].result_valid);
        // The shared decode's result sets carry no times; the single runs' do.
        EXPECT_EQ(sets[0].frontend_us > 0, !shared);
        for (const auto &[got, want] : {std::make_pair(sets[0], single[0]), std::make_pair(sets[2], single[1])}) {
            EXPECT_EQ(got.status, VELORA_OK);
            EXPECT_TRUE(got.result_valid);
            EXPECT_EQ(got.raw_text, want.raw_text);
            EXPECT_EQ(got.full_text, want.full_text);
            ASSERT_EQ(got.segments.size(), want.segments.size());
            for (size_t i = 0; i < want.segments.size(); ++i) {
                EXPECT_EQ(got.segments[i].t1_ms, want.segments[i].t1_ms);
                EXPECT_EQ(got.segments[i].speaker, want.segments[i].speaker);
            }
            EXPECT_EQ(got.speaker_segments.size(), want.speaker_segments.size());
        }
    }
    SessionPtr s = moss_test::session(*m);
    // Null arrays with a count of 2 refuse the whole call, unlike a null entry inside a valid
    // array, which only marks its own item.
    EXPECT_EQ(mo::run_batch(s.get(), nullptr, nullptr, 2, &on), VELORA_ERR_INVALID_ARGUMENT);
}

// An utterance too long for the context fails alone; one whose prompt passes the prefill chunk sends
// the batch to the single runs.
TEST(MossBatch, PerItemContextAndChunkFallback) {
    ModelPtr m = turns();
    const std::vector<float> longer = moss_test::clip(40000, 5), shorter = moss_test::clip(8000, 6);
    {
        SessionPtr s = moss_test::session(*m, 0, 300); // 53 + 256 > 300, 3 + 7 + 16 + 256 <= 300
        // The batch returns OK although its first item is refused; the error is found only in that
        // item's status.
        const auto sets = batch(s, {longer.data(), shorter.data()}, {40000, 8000}, nullptr);
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0].status, VELORA_ERR_AUDIO_TOO_LONG);
        EXPECT_EQ(sets[1].status, VELORA_OK);
        EXPECT_EQ(sets[1].full_text, "hello world");
    }
    // 53 prompt tokens pass a chunk of 30: the single runs (their result sets carry times) serve all.
    velora_test::ScopedEnv env("VELORA_PREFILL_CHUNK", "30");
    SessionPtr s = moss_test::session(*m);
    const auto sets = batch(s, {longer.data(), shorter.data()}, {40000, 8000}, nullptr);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].status, VELORA_OK);
    EXPECT_EQ(sets[1].status, VELORA_OK);
    // A nonzero frontend time is the sign that the single-run route served the item, as in the
    // batch test above.
    EXPECT_GT(sets[0].frontend_us, 0);
    EXPECT_GT(sets[1].frontend_us, 0);
    EXPECT_EQ(sets[1].full_text, "hello world");
}

// Whether text has the shape of pattern: '#' stands for one or more digits, '*' for any run.
bool like(const char *t, const char *p) {
    // The whole text has to match: an exhausted pattern succeeds only at the end of the text.
    if (*p == '\0') return *t == '\0';
    // First lets '*' match nothing, then has it swallow one character and tries again from there.
    if (*p == '*') return like(t, p + 1) || (*t != '\0' && like(t + 1, p));
    if (*p == '#') {
        // At least one digit is required; after it the match either moves on or stays on '#' for
        // more, so "#.#" accepts "12.5".
        if (*t < '0' || *t > '9') return false;
        return like(t + 1, p + 1) || like(t + 1, p);
    }
    // At the end of the text the terminator differs from any remaining literal, which stops the
    // recursion before it reads past the string.
    return *t == *p && like(t + 1, p + 1);
}

// With VELORA_PERF_DEBUG the run logs its phases, the step times' spread and the per-operator
// profiles of the encoder and the decoder.
TEST(MossRun, PerfLinesGiveTheStepSpread) {
    ModelPtr m = turns();
    SessionPtr s = moss_test::session(*m);
    velora_test::ScopedEnv perf("VELORA_PERF_DEBUG", "1");
    LogCapture log;
    ASSERT_EQ(run(s, moss_test::clip(40000), nullptr), VELORA_OK);
    // Kept in a variable because the loop below recognises this entry by comparing pointers, not
    // text.
    const char *step_line = "[profile] step compute total=#.# ms  per-step mean=#.# p50=#.# p90=#.# p99=#.# max=#.# ms";
    const std::vector<const char *> want = {
        "[profile] === MOSS run: mel=#.# ms  encode(graph)=#.# ms  decode=#.# ms  (decoder_use_flash=# "
        "encoder_use_flash=#)",
        "[profile] decode: prefill=#.# ms  steps=7  T_prompt=53  T_enc=32",
        step_line,
        "[profile] step overhead: input_set total=#.# ms (#.#/step)  argmax_get total=#.# ms (#.#/step)",
        "[profile] ENCODE per-op wall (node-by-node) total=#.# ms:",
        "[profile] DECODE per-op wall (node-by-node) total=#.# ms:",
        "[profile]   MUL_MAT * ms *%  x#",
    };
    const std::vector<velora_test::LogLine> lines = log.lines();
    for (const char *pattern : want) {
        // Each pattern is searched for from the first line on, so the order of the lines is not
        // checked, only that each appears at debug level.
        const auto hit = std::find_if(lines.begin(), lines.end(), [&](const velora_test::LogLine &l) {
            return l.level == VELORA_LOG_DEBUG && like(l.text.c_str(), pattern);
        });
        ASSERT_NE(hit, lines.end()) << pattern;
        if (pattern != step_line) continue;
        double total = 0, mean = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
        // The count of 6 confirms that each number was parsed before any of them is compared.
        ASSERT_EQ(std::sscanf(hit->text.c_str(),
                              "[profile] step compute total=%lf ms  per-step mean=%lf p50=%lf p90=%lf p99=%lf max=%lf",
                              &total, &mean, &p50, &p90, &p99, &max),
                  6);
        // The quantiles of sorted times never decrease, and the longest step is no less than the mean.
        EXPECT_LE(p50, p90);
        EXPECT_LE(p90, p99);
        EXPECT_LE(p99, max);
        EXPECT_LE(mean, max + 0.001);
    }
}

TEST(MossRun, StepSpreadPicksSortedIndices) {
    struct Case {
        std::vector<int64_t> us;
        double p50, p90, p99, max;
    };
    std::vector<int64_t> hundred_one(101);
    // The times go in descending order, so a result taken without sorting would come out mirrored:
    // index 90 would give 10 ms instead of 90.
    for (size_t i = 0; i < hundred_one.size(); ++i)
        hundred_one[i] = static_cast<int64_t>(100 - i) * 1000; // 100 ms down to 0 ms
    // The expected indices equal q * (n - 1) rounded down. For ten steps 0.5 * 9, 0.9 * 9 and 0.99
    // * 9 give 4, 8 and 8, so p99 is 9 ms while the maximum is 10. An empty list gives zeros
    // throughout.
    const std::vector<Case> cases = {
        {{}, 0, 0, 0, 0},
        {{2500}, 2.5, 2.5, 2.5, 2.5},
        // Ten steps: indices 4, 8 and 8 of the sorted times.
        {{10000, 1000, 9000, 2000, 8000, 3000, 7000, 4000, 6000, 5000}, 5, 9, 9, 10},
        {hundred_one, 50, 90, 99, 100},
    };
    for (const Case &c : cases) {
        const mo::StepSpread q = mo::step_spread(c.us);
        EXPECT_DOUBLE_EQ(q.p50_ms, c.p50) << c.us.size();
        EXPECT_DOUBLE_EQ(q.p90_ms, c.p90) << c.us.size();
        EXPECT_DOUBLE_EQ(q.p99_ms, c.p99) << c.us.size();
        EXPECT_DOUBLE_EQ(q.max_ms, c.max) << c.us.size();
    }
}

// The encoder's and the prefill's refusals, each in the family's own words.
TEST(MossGraphs, RefusalsReadInTheFamilysWords) {
    ModelPtr m = turns();
    SessionPtr s = moss_test::session(*m);
    auto &ss = moss_test::ms(s);
    // 201 fails because it is odd. 202 passes that check but halves to 101 positions, one more
    // than the encoder has.
    for (const auto &[frames, line] : std::vector<std::pair<int32_t, std::string>>{
             {0, "moss encoder: invalid n_mel_frames=0"},
             {201, "moss encoder: invalid n_mel_frames=201"},
             {202, "moss encoder: T_enc=101 exceeds max_source_positions=100"},
         }) {
        // Each build starts from a fresh compute context, so no case depends on what the one
        // before it left.
        ASSERT_TRUE(velora::graph_exec::new_compute_ctx(ss, 16u << 20));
        LogCapture log;
        EXPECT_EQ(mo::build_encoder_graph(ss.graph_ctx, m->weights, m->hparams, frames, false).graph, nullptr);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, line)) << frames;
    }

    // Never initialised on purpose, for the case that must be refused before the cache's size
    // matters.
    velora::causal_lm::KvCache none;
    velora::causal_lm::KvCache kv;
    // The cache holds 12 positions, the n_ctx that the messages below quote.
    ASSERT_TRUE(velora::causal_lm::kv_init(kv, m->plan.primary, 12, 8, 2, 2, GGML_TYPE_F16));
    struct Case {
        const velora::causal_lm::KvCache *cache;
        int32_t T, chunk;
        velora_status status;
        const char *line;
    };
    // An unusable prompt or cache is a load error, a prompt that does not fit is out of memory.
    // With a chunk of 2048 the prompt length itself is compared. With chunks of 5 the message
    // names the end of the first chunk past the limit: a prompt of 30 ends chunks at 5, 10 and 15,
    // one of 13 ends its short last chunk at 13. Exactly 12 fits.
    for (const Case &c : std::vector<Case>{
             {&kv, 0, 2048, VELORA_ERR_GGUF_LOAD, "moss decoder: invalid T_prompt=0"},
             {&none, 5, 2048, VELORA_ERR_GGUF_LOAD, "moss decoder: kv_cache not initialized"},
             {&kv, 13, 2048, VELORA_ERR_OUT_OF_MEMORY, "moss decoder: T_prompt=13 exceeds n_ctx=12"},
             // Chunks of 5: rows 10 .. 14 are the first past the cache's 12.
             {&kv, 30, 5, VELORA_ERR_OUT_OF_MEMORY, "moss decoder: max_n_kv=15 exceeds n_ctx=12"},
             {&kv, 13, 5, VELORA_ERR_OUT_OF_MEMORY, "moss decoder: max_n_kv=13 exceeds n_ctx=12"},
             {&kv, 12, 5, VELORA_OK, nullptr},
         }) {
        LogCapture log;
        EXPECT_EQ(mo::check_prefill(*c.cache, c.T, c.chunk), c.status) << c.T << " " << c.chunk;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
        } else {
            EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 0u);
        }
    }
    // Released by hand; the checks in the loop are non-fatal, so a failed case still reaches this
    // line.
    kv.free();
}

} // namespace

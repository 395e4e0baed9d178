// The stand-in family's hooks.
#include "double_family.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mock_family.h"

namespace vorn_test {
namespace {

using velora_test::MockFamily;

// Audio is 16 kHz, so 16 samples last 1 ms and a stream word of 8000 samples lasts 500 ms.
constexpr int64_t k_samples_per_ms = 16;
constexpr int k_stream_word_samples = 8000;
// Ends a blocked run whose abort never comes, so that a test which fails to cancel gets an error
// instead of hanging.
constexpr auto k_block_limit = std::chrono::seconds(30);

// One stretch of speech for the diarizer; the frame at end_ms is no longer part of it.
struct Span {
    int32_t speaker; // 1-based
    int64_t start_ms, end_ms;
};

// The behaviour of one model, parsed once when its header is loaded and then read by all hooks
// through config_of(). The initial values apply when a key is absent.
struct Config {
    uint32_t roles = 0;
    std::vector<std::string> languages;
    bool lang_detect = false, translate = false, streaming = false;
    int32_t timestamps = VELORA_TIMESTAMPS_SEGMENT;
    int64_t max_audio_ms = 0;
    int64_t limit_ms = 0;
    std::string language = "en";
    std::vector<std::string> text;
    int status = 0;
    // Runs are counted from 1, so 0 can mean "every run" here and "no run" in block_piece.
    int status_piece = 0;
    int block_piece = 0;
    int block_poll_ms = 1;
    bool block_ok = false;
    std::string block_marker;
    int session_status = 0;
    int feed_status = 0, feed_fail_at = 0;
    int finalize_status = 0;
    std::vector<Span> spans;
    bool diarize_block = false;
};

// Empty parts are dropped: "a,,b" gives a and b, and an empty string gives no parts at all.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = s.find(sep, start);
        const std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) out.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Unknown keys are ignored. A number that cannot be parsed makes std::stoll throw, so a mistyped
// value does not pass for the default.
Config read_config(const std::map<std::string, std::string> &kv) {
    // Returns a pointer into `kv`, or null when the key is absent, so callers can tell an absent
    // key from an empty value.
    auto get = [&](const char *key) -> const std::string * {
        auto it = kv.find(std::string("double.") + key);
        return it == kv.end() ? nullptr : &it->second;
    };
    auto num = [&](const char *key, int64_t fallback) {
        const std::string *v = get(key);
        return v != nullptr ? std::stoll(*v) : fallback;
    };
    auto flag = [&](const char *key) {
        const std::string *v = get(key);
        return v != nullptr && *v == "1";
    };
    Config c;
    // Roles are combined bit by bit, so "asr,diarize" sets both; an unknown name adds nothing.
    if (const std::string *roles = get("roles"))
        for (const std::string &r : split(*roles, ','))
            c.roles |= r == "asr" ? VELORA_ROLE_ASR : r == "diarize" ? VELORA_ROLE_DIARIZE : 0;
    if (const std::string *v = get("languages")) c.languages = split(*v, ',');
    c.lang_detect = flag("lang_detect");
    c.translate = flag("translate");
    c.streaming = flag("streaming");
    c.timestamps = static_cast<int32_t>(num("timestamps", VELORA_TIMESTAMPS_SEGMENT));
    c.max_audio_ms = num("max_audio_ms", 0);
    c.limit_ms = num("limit_ms", 0);
    if (const std::string *v = get("language")) c.language = *v;
    if (const std::string *v = get("text")) c.text = split(*v, ' ');
    c.status = static_cast<int>(num("status", 0));
    c.status_piece = static_cast<int>(num("status_piece", 0));
    c.block_piece = static_cast<int>(num("block_piece", 0));
    c.block_poll_ms = static_cast<int>(num("block_poll_ms", 1));
    if (const std::string *v = get("block_result")) c.block_ok = *v == "ok";
    if (const std::string *v = get("block_marker")) c.block_marker = *v;
    c.session_status = static_cast<int>(num("session_status", 0));
    c.feed_status = static_cast<int>(num("feed_status", 0));
    c.feed_fail_at = static_cast<int>(num("feed_fail_at", 0));
    c.finalize_status = static_cast<int>(num("finalize_status", 0));
    if (const std::string *v = get("spans"))
        for (const std::string &item : split(*v, ';')) {
            // For "2:5000-5200", colon is 1 and dash is 6: the speaker is "2", the start is the 4
            // characters from index 2 and the end is everything from index 7.
            const size_t colon = item.find(':'), dash = item.find('-');
            c.spans.push_back({std::stoi(item.substr(0, colon)), std::stoll(item.substr(colon + 1, dash - colon - 1)),
                               std::stoll(item.substr(dash + 1))});
        }
    c.diarize_block = flag("diarize_block");
    return c;
}

class DoubleModel : public velora_test::MockModel {
  public:
    Config config;
};

// Counters of one session. `pieces` runs on for the session's whole life, while `feeds` and `fed`
// start again at each stream reset.
class DoubleSession : public velora_test::MockSession {
  public:
    int pieces = 0;
    int feeds = 0;
    int64_t fed = 0;
};

// The reference points into the model, so it is valid only as long as the model is. A session on
// another kind of model makes the cast throw.
const Config &config_of(const velora::SessionCore *s) { return dynamic_cast<const DoubleModel &>(*s->model).config; }

// Waits for the abort callback, asking it every poll_ms (at most k_block_limit); true when it fired.
bool wait_for_abort(velora::SessionCore *s, int poll_ms = 1) {
    const auto give_up = std::chrono::steady_clock::now() + k_block_limit;
    // The callback is asked before the time limit is checked, so an abort that is already pending
    // returns true without any sleep.
    while (!s->abort_requested()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return true;
}

// Words spread evenly over [0, duration_ms), one segment holding them all.
void set_words(velora_session &s, const std::vector<std::string> &words, int64_t duration_ms) {
    // Appends to the result's lists without clearing them; the stream hooks clear them first.
    // Callers pass at least one word, since an empty list would still add an empty segment.
    const int64_t n = static_cast<int64_t>(words.size());
    std::string text;
    for (int64_t i = 0; i < n; ++i) {
        // Multiplying before dividing makes each word start where the last one ended, and the last
        // word end exactly at duration_ms. Three words over 1000 ms get 0-333, 333-666 and
        // 666-1000.
        const int64_t t0 = duration_ms * i / n, t1 = duration_ms * (i + 1) / n;
        if (i > 0) text += ' ';
        text += words[static_cast<size_t>(i)];
        // Word i and token i carry the same text, times and index, so there is one token per word.
        s.result.words.push_back({words[static_cast<size_t>(i)], t0, t1, 0, static_cast<int32_t>(i), 1});
        s.result.tokens.push_back(
            {static_cast<int32_t>(100 + i), words[static_cast<size_t>(i)], 0.9f, t0, t1, 0, static_cast<int32_t>(i)});
    }
    s.result.segments.push_back({text, 0, duration_ms, 0, static_cast<int32_t>(n), 0, static_cast<int32_t>(n), 0});
    s.result.full_text = s.result.raw_text = text;
}

velora_status run_piece(velora_session *vs, const float *, int n, const velora_run_params *p) {
    auto &s = dynamic_cast<DoubleSession &>(*vs);
    const Config &c = config_of(&s);
    // Counted before anything can return, so a blocked or failed run uses up its number too.
    const int piece = ++s.pieces;
    const std::string language = p->language != nullptr ? p->language : c.language;
    if (piece == c.block_piece) {
        // Written before the wait begins, so a test that sees the file knows the run has started.
        // The temporary stream closes at the end of the statement, which flushes the content.
        if (!c.block_marker.empty()) std::ofstream(c.block_marker) << piece;
        // Running out of time gives a different status from an abort, so a cancel that never
        // arrived cannot look like one that worked.
        if (!wait_for_abort(&s, c.block_poll_ms)) return VELORA_ERR_BACKEND;
        // With block_result "ok" the run goes on after the abort and delivers its normal result.
        if (!c.block_ok) return VELORA_ERR_ABORTED;
    }
    const int64_t duration_ms = n / k_samples_per_ms;
    if (!c.text.empty()) {
        set_words(s, c.text, duration_ms);
    } else {
        // The text repeats the parameters the run received, so a test can read from the result how
        // the audio was cut and what was asked for. "lang" shows only a requested language; "-"
        // means none, even though the result then reports the configured one.
        const std::string text = "piece" + std::to_string(piece) + " n=" + std::to_string(n) +
                                 " ts=" + std::to_string(p->timestamps) + " task=" + std::to_string(p->task) +
                                 " lang=" + (p->language != nullptr ? p->language : "-");
        s.result.segments.push_back({text, 0, duration_ms, 0, 0, 0, 0, 0});
        s.result.full_text = s.result.raw_text = " " + text + " ";
    }
    s.result.language = language;
    s.result.timestamp_kind = c.timestamps;
    s.result.result_valid = true;
    // Comes last, so a run with an error status still leaves a complete result behind.
    if (c.status != 0 && (c.status_piece == 0 || c.status_piece == piece)) return static_cast<velora_status>(c.status);
    return VELORA_OK;
}

// The hypothesis after `fed` samples: one word per 8000.
std::vector<std::string> stream_words(int64_t fed) {
    // Only full blocks of 8000 samples count: 20000 samples give s1 and s2, and fewer than 8000
    // give nothing.
    std::vector<std::string> words;
    for (int64_t i = 1; i <= fed / k_stream_word_samples; ++i)
        words.push_back("s" + std::to_string(i));
    return words;
}

velora_status stream_feed(velora_session *vs, const float *, int n, velora_stream_update *) {
    auto &s = dynamic_cast<DoubleSession &>(*vs);
    const Config &c = config_of(&s);
    // Returns before `fed` grows, so the audio of the failing feed is not counted. With
    // feed_fail_at 0 this never matches, because the counter is raised first.
    if (++s.feeds == c.feed_fail_at) return static_cast<velora_status>(c.feed_status);
    s.fed += n;
    const std::vector<std::string> words = stream_words(s.fed);
    // Each feed replaces the whole hypothesis; without clearing, set_words() would append the old
    // words again.
    s.result.words.clear();
    s.result.tokens.clear();
    s.result.segments.clear();
    if (words.empty()) return VELORA_OK;
    // Spreads the words over all audio fed so far, while stream_finalize() gives each word exactly
    // 500 ms. After 20000 samples the two words end at 625 and 1250 ms here, but at 500 and 1000
    // ms there.
    set_words(s, words, s.fed / k_samples_per_ms);
    s.result.result_valid = true;
    return VELORA_OK;
}

velora_status stream_finalize(velora_session *vs, velora_stream_update *) {
    auto &s = dynamic_cast<DoubleSession &>(*vs);
    const Config &c = config_of(&s);
    // Returns before the lists are cleared, so the last hypothesis is still in the result after a
    // failure.
    if (c.finalize_status != 0) return static_cast<velora_status>(c.finalize_status);
    s.result.words.clear();
    s.result.tokens.clear();
    s.result.segments.clear();
    const std::vector<std::string> words = stream_words(s.fed);
    if (!words.empty())
        set_words(s, words, static_cast<int64_t>(words.size()) * k_stream_word_samples / k_samples_per_ms);
    s.result.language = c.language;
    s.result.timestamp_kind = c.timestamps;
    s.result.result_valid = true;
    return VELORA_OK;
}

velora_status diarize_run(velora_diarize_session *s, const float *, int n, const velora_diarize_params *,
                          velora::DiarizeProbs &out) {
    const Config &c = config_of(s);
    if (c.diarize_block) return wait_for_abort(s) ? VELORA_ERR_ABORTED : VELORA_ERR_BACKEND;
    // Starts at 1 so that a model without spans still gives a valid table with one silent speaker.
    // The count is the highest speaker number used, even if lower ones have no span.
    int32_t speakers = 1;
    for (const Span &span : c.spans)
        speakers = std::max(speakers, span.speaker);
    out.frame_ms = 10.0;
    out.n_speakers = speakers;
    // 160 samples are one 10 ms frame; an incomplete frame at the end is dropped.
    out.n_frames = n / 160;
    out.probs.assign(static_cast<size_t>(out.n_frames) * static_cast<size_t>(speakers), 0.0f);
    // The table is stored frame by frame. With three speakers, "2:5000-5200" sets frames 500 to
    // 519, the first at index 500 * 3 + 1 = 1501. Spans may overlap, and the part beyond the audio
    // is cut off.
    for (const Span &span : c.spans)
        for (int64_t f = span.start_ms / 10; f < span.end_ms / 10 && f < out.n_frames; ++f)
            out.probs[static_cast<size_t>(f) * static_cast<size_t>(speakers) + static_cast<size_t>(span.speaker - 1)] =
                1.0f;
    return VELORA_OK;
}

} // namespace

// The architecture record points at `family.diarize_ops` and the load hook captures `this`, so an
// Impl must not move; DoubleFamily keeps it on the heap.
struct DoubleFamily::Impl {
    MockFamily family{"vorn_double"};

    Impl() {
        family.arch.diarize_ops = &family.diarize_ops;
        family.accepted_ext.insert({VELORA_EXT_SLOT_DIARIZE, VELORA_EXT_KIND('S', 'F', 'D', 'R')});
        family.on_load_header = [this](velora::Loader &loader, const velora_model_load_params *params,
                                       velora_model **out) {
            auto m = std::make_unique<DoubleModel>();
            m->config = read_config(loader.string_metadata);
            const Config &c = m->config;
            m->arch = &family.arch;
            m->roles = c.roles;
            m->variant = "double";
            m->loader_path = loader.path;
            if (params != nullptr) m->load_params = *params;
            m->caps.lang_detect = c.lang_detect;
            m->caps.translate = c.translate;
            m->caps.streaming = c.streaming;
            m->caps.timestamp_kind = c.timestamps;
            m->caps.max_audio_ms = c.max_audio_ms;
            if (!c.languages.empty()) m->set_languages(c.languages);
            // A limit of 8000 ms becomes 1000 positions of 8 ms. The division is done in double,
            // so 1500 gives 1.5 ms instead of being cut to 1.
            if (c.limit_ms > 0) {
                // Session limits derived from a context: 1000 positions of limit_ms / 1000 each.
                m->lm_context.valid = true;
                m->lm_context.max_positions = 1000;
                m->lm_context.ms_per_audio_token = static_cast<double>(c.limit_ms) / 1000.0;
            }
            *out = m.release();
            return VELORA_OK;
        };
        family.on_init_context = [](velora_model *model, const velora_session_params *params, velora_session **out) {
            const Config &c = dynamic_cast<const DoubleModel &>(*model).config;
            // Fails before a session is created, so `*out` is not set and there is nothing to
            // free.
            if (c.session_status != 0) return static_cast<velora_status>(c.session_status);
            auto s = std::make_unique<DoubleSession>();
            s->model = model;
            s->n_threads = params->n_threads;
            *out = s.release();
            return VELORA_OK;
        };
        family.on_run = run_piece;
        family.on_stream_feed = stream_feed;
        family.on_stream_finalize = stream_finalize;
        // Makes feed_fail_at count within each stream and the words start again at s1. `pieces` is
        // left alone.
        family.on_stream_reset = [](velora_session *vs) {
            auto &s = dynamic_cast<DoubleSession &>(*vs);
            s.fed = 0;
            s.feeds = 0;
        };
        family.on_diarize_run = diarize_run;
    }
};

DoubleFamily::DoubleFamily() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
DoubleFamily::~DoubleFamily() = default;

} // namespace vorn_test

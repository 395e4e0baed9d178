// End-to-end session helpers.
#include "double_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <random>

#include "fixtures/gguf_fixture.h"

namespace vorn_test {
namespace {

ChildOptions double_options(std::vector<std::pair<std::string, std::string>> env) {
    ChildOptions o;
    o.executable = VORN_SPEECH_DOUBLE_EXE;
    o.env = std::move(env);
    return o;
}

// The JSON text with every number outside a string written in its shortest round-trip form: the
// library's dump may spell a double with more digits than the helper's writer does.
std::string with_shortest_numbers(const std::string &json) {
    // Applied to both sides of the comparison in next(), so 0.10000000000000001 and 0.1 both
    // become 0.1. Text inside strings is copied unchanged, digits included.
    std::string out;
    out.reserve(json.size());
    bool in_string = false;
    for (size_t i = 0; i < json.size();) {
        const char c = json[i];
        if (in_string) {
            out += c;
            // An escaped character is copied together with its backslash, so \" does not end the
            // string.
            if (c == '\\' && i + 1 < json.size())
                out += json[++i];
            else if (c == '"')
                in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            char *end = nullptr;
            const double v = std::strtod(json.c_str() + i, &end);
            const size_t len = static_cast<size_t>(end - (json.c_str() + i));
            const std::string token = json.substr(i, len);
            // Whole numbers are copied as they are, because a double cannot hold every 64-bit
            // integer exactly and two different values could come out equal.
            const bool integral = token.find_first_of(".eE") == std::string::npos;
            if (integral) {
                out += token;
            } else {
                char buf[64];
                // Without a precision argument, to_chars writes the shortest text that reads back
                // as the same double.
                const auto r = std::to_chars(buf, buf + sizeof buf, v);
                out.append(buf, r.ptr);
            }
            // Moves on by at least one character, so a "-" that starts no number cannot stall the
            // loop.
            i += len > 0 ? len : 1;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace

// Holds OpenMP and OpenBLAS in the child process to one thread. The list is static, so the
// returned reference stays valid.
const std::vector<std::pair<std::string, std::string>> &one_compute_thread() {
    static const std::vector<std::pair<std::string, std::string>> env = {{"OMP_THREAD_LIMIT", "1"},
                                                                         {"OPENBLAS_NUM_THREADS", "1"}};
    return env;
}

// Leaves the executable at the default of ChildOptions and sets only the thread limits.
ChildOptions real_helper() {
    ChildOptions o;
    o.env = one_compute_thread();
    return o;
}

// The architecture name is the one DoubleFamily registers, which is what sends the file to its
// load hook. Keys are passed without the "double." prefix. The path is returned even when writing
// failed.
std::string write_double_model(const velora_test::TempDir &dir, const std::string &name, const Keys &keys) {
    velora_test::GgufFixture f;
    f.set_str("general.architecture", "vorn_double");
    for (const auto &[k, v] : keys)
        f.set_str("double." + k, v);
    const std::string path = dir.file(name);
    EXPECT_TRUE(f.write(path)) << path;
    return path;
}

// Keeps the lines whose second field is "vorn_speech"; the 12 is the length of that name with its
// blank. The line about the worker exiting is left out, so a test's expected lines need not
// include it.
std::vector<std::string> helper_lines(const std::vector<std::string> &stderr_lines) {
    std::vector<std::string> out;
    for (const auto &l : stderr_lines) {
        const size_t blank = l.find(' ');
        if (blank == std::string::npos || l.compare(blank + 1, 12, "vorn_speech ") != 0) continue;
        if (l.find("speech helper: worker exiting") != std::string::npos) continue;
        out.push_back(l);
    }
    return out;
}

// Only `*` is special. On a mismatch the last star takes one more character and matching resumes
// behind it; earlier stars never need another try. For "a*bc" and "abbc", the star first takes
// nothing, fails at the second b, then takes one b and matches.
bool glob_match(const std::string &pattern, const std::string &text) {
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Stars left over at the end match the empty string.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// The generator is seeded by the caller, so the same arguments give the same samples on every call
// in a build.
std::vector<float> noise(size_t n, float amplitude, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> out(n);
    for (auto &x : out)
        x = d(gen);
    return out;
}

// Takes the "ready" message off the output, so the first next() in a test returns the answer to
// its own request.
HelperSession::HelperSession(ChildOptions options) : child_(std::move(options)) { EXPECT_EQ(next()["op"], "ready"); }

DoubleHelper::DoubleHelper(std::vector<std::pair<std::string, std::string>> env)
    : HelperSession(double_options(std::move(env))) {}

// Returns a null Json when there is nothing more to read; until_reply() uses that to notice the
// end of the output.
Json HelperSession::next() {
    const std::string body = child_.read_json();
    if (body.empty()) return Json();
    // Parsing without exceptions turns bad JSON into a discarded value, which fails the check
    // below and shows the body.
    Json j = Json::parse(body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << body;
    // Parsing and dumping again must give the same text apart from how numbers are spelled, so
    // every message read in any test is also checked for its format.
    EXPECT_EQ(with_shortest_numbers(j.dump()), with_shortest_numbers(body))
        << "the helper writes compact JSON, keys in order";
    return j;
}

// The reply is the last element, so callers find it with back() and the events before it. If the
// output ends early, the failure is recorded and the messages so far are returned.
std::vector<Json> HelperSession::until_reply() {
    std::vector<Json> out;
    for (;;) {
        Json m = next();
        if (m.is_null()) {
            ADD_FAILURE() << "output ended before a reply";
            return out;
        }
        out.push_back(m);
        if (m["op"] == "reply") return out;
    }
}

void HelperSession::load(const std::string &id, const std::string &path, const std::string &role,
                         const std::string &slot, uint64_t size_bytes) {
    send(Json{{"op", "load"}, {"id", id}, {"path", path}, {"role", role}, {"size_bytes", size_bytes}, {"slot", slot}});
}

void HelperSession::unload(const std::string &role, const std::string &slot) {
    send(Json{{"op", "unload"}, {"role", role}, {"slot", slot}});
}

// The JSON request goes out first and its audio follows. Nothing is read here; the caller collects
// the answer.
void HelperSession::transcribe(uint64_t run, const Json &options, const std::vector<float> &pcm, bool preview) {
    send(Json{{"op", "transcribe"}, {"run", run}, {"options", options}, {"preview", preview}});
    send_pcm(pcm);
}

void HelperSession::load_ok(const std::string &id, const std::string &path, const std::string &role,
                            const std::string &slot, uint64_t size_bytes) {
    load(id, path, role, slot, size_bytes);
    const auto m = until_reply();
    // Expects exactly one status message and the reply. ASSERT leaves only this function, so the
    // calling test carries on after a failure.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0]["op"], "status");
    EXPECT_EQ(m[1], reply_ok()) << "load " << id;
}

Json reply_ok() { return Json{{"op", "reply"}, {"error", nullptr}}; }

Json reply_error(const std::string &code, const std::string &message) {
    Json e{{"code", code}};
    // The key is left out when there is no message, so comparing with a whole reply also checks
    // that the helper sent none.
    if (!message.empty()) e["message"] = message;
    return Json{{"op", "reply"}, {"error", e}};
}

namespace {

// Checks the parts of a result that are the same for every run without diarization and removes
// them, leaving what a test wants to compare. The duration varies from run to run, so only its
// type is checked. `r` is a copy; `done` stays as it was.
Json result_without_stats(const Json &done, const std::string &op, double audio_seconds) {
    EXPECT_EQ(done["op"], op);
    EXPECT_EQ(done["event"]["t"], "done");
    Json r = done["event"]["result"];
    EXPECT_EQ(r["stats"]["audioSeconds"], audio_seconds);
    EXPECT_EQ(r["stats"]["diarizeMs"], 0);
    EXPECT_TRUE(r["stats"]["durationMs"].is_number_unsigned()) << r["stats"];
    EXPECT_EQ(r["speakers"], Json::array());
    EXPECT_EQ(r["speakerCount"], 0);
    r.erase("stats");
    r.erase("speakers");
    r.erase("speakerCount");
    return r;
}

} // namespace

Json offline_result_of(const Json &done, double audio_seconds) {
    const Json stats = done["event"]["result"]["stats"];
    const double duration = stats["durationMs"].get<double>();
    // Seconds of audio per second of work: 2 s done in 500 ms give 4. A duration of 0 ms is
    // expected to give 0 rather than a division by zero.
    EXPECT_DOUBLE_EQ(stats["realtimeFactor"].get<double>(), duration == 0 ? 0.0 : audio_seconds / (duration / 1000.0));
    return result_without_stats(done, "event", audio_seconds);
}

Json live_result_of(const Json &done, double audio_seconds) {
    // A live session always reports 1, whatever its duration.
    EXPECT_EQ(done["event"]["result"]["stats"]["realtimeFactor"], 1.0);
    return result_without_stats(done, "live", audio_seconds);
}

// Returns the inner event objects, not the messages around them. `op` is compared first, so a
// reply, which has no event, is not searched for one.
std::vector<Json> events(const std::vector<Json> &messages, const std::string &op, const std::string &t) {
    std::vector<Json> out;
    for (const auto &m : messages)
        if (m["op"] == op && m["event"]["t"] == t) out.push_back(m["event"]);
    return out;
}

std::string transcribed_noise_text(HelperSession &helper) {
    helper.send(Json{{"op", "transcribe"}, {"run", 1}, {"options", Json::object()}});
    // Two seconds of noise with a fixed seed, so texts from different helpers or settings can be
    // compared with each other.
    helper.send_pcm(noise(32000, 0.3f, 7));
    const std::vector<Json> m = helper.until_reply();
    // A successful run sends at least one event before its reply.
    if (m.size() < 2) {
        ADD_FAILURE() << "no events before the reply";
        return "";
    }
    EXPECT_TRUE(m.back()["error"].is_null()) << m.back().dump();
    const auto done = std::find_if(m.begin(), m.end(), [](const Json &j) { return j["event"]["t"] == "done"; });
    if (done == m.end()) {
        ADD_FAILURE() << "no done event";
        return "";
    }
    return (*done)["event"]["result"]["text"].get<std::string>();
}

// Each packet is 100 ms with its own seed, so packets differ but a repeated call sends the same
// audio. The "started" event is consumed here; everything after it, up to the reply, is returned.
std::vector<Json> live_noise_session(HelperSession &helper, uint64_t run, uint32_t packets, float amplitude) {
    helper.send(Json{{"op", "live_start"}, {"run", run}, {"language", nullptr}});
    EXPECT_EQ(helper.next()["event"]["t"], "started");
    for (uint32_t i = 0; i < packets; ++i)
        helper.send_pcm(noise(1600, amplitude, i + 1));
    helper.send(Json{{"op", "live_end"}});
    return helper.until_reply();
}

// Needs the complete message list of the session, where "done" comes right before the reply. It
// also waits for the process to end, so the helper cannot be used afterwards.
void expect_live_end(HelperSession &helper, const std::vector<Json> &m, const std::string &text,
                     const std::string &line) {
    ASSERT_GE(m.size(), 2u);
    const Json &done = m[m.size() - 2];
    EXPECT_EQ(done["op"], "live");
    EXPECT_EQ(done["event"]["t"], "done");
    EXPECT_EQ(done["event"]["result"]["text"], text);
    EXPECT_EQ(m.back(), reply_ok());
    // Waiting for the exit before reading stderr ensures that lines written during shutdown are
    // searched too.
    EXPECT_EQ(helper.child().wait(), 0);
    const auto lines = helper_lines(helper.child().stderr_lines());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string &l) { return l.find(line) != std::string::npos; }))
        << "no line with \"" << line << "\"";
}

} // namespace vorn_test

// vorn-client: drives the speech helper over its protocol the way the application does. It starts
// vorn-speech as a child, loads a model file into the user slot, sends a WAV file (or a generated
// tone) as one transcription or as live packets, prints progress as it arrives and then the
// transcript with segment times.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn-client/helper_link.h"
#include "vorn-client/wav.h"

namespace {

using nlohmann::json;
using vorn_client::HelperLink;

// Runs one job per process: parse_args fills Options, then run brings the audio into memory as 16
// kHz mono floats, starts the helper, waits for its ready message, loads the model and the
// optional diarizer, sends the audio and prints the result. Requests go out directly through
// HelperLink, while Client reads the answers and keeps the latest status for run. Order matters:
// each load is answered before the next request goes out, and finish follows the last reply. The
// exit status is 2 for bad arguments, 1 for a failed run and 0 otherwise.
constexpr size_t k_live_packet = 1600; // 100 ms
// Sent as "run" with live_start and transcribe; with one job per process it never has to change.
constexpr uint64_t k_run = 1;

// At 16000 samples per second the longest tone is 57,600,000 samples, well under the 1,073,741,823
// that one PCM frame holds.
constexpr double k_max_tone_seconds = 3600;
constexpr double k_default_start_seconds = 30;

// The limits and defaults appear here as plain text (3600 s, 30 s, 1000 Hz, 100 ms), so a change
// to one of the constants needs the same change here.
const char k_usage[] =
    "usage: vorn-client --model FILE (--wav FILE | --tone SECONDS) [--live] [--language CODE] [--helper PATH]\n"
    "                   [--start-timeout SECONDS] [--diarizer FILE]\n"
    "  --model FILE              speech model file to load into the helper's user slot\n"
    "  --wav FILE                recording to transcribe (16-bit or float PCM, at least 1000 Hz, any channels)\n"
    "  --tone SECONDS            transcribe a generated 440 Hz tone instead of a file (0 to 3600 s)\n"
    "  --live                    send the audio as a live session in 100 ms packets\n"
    "  --language CODE           language of the speech (default: the model detects it)\n"
    "  --helper PATH             the vorn-speech executable (default: beside this program, else on PATH)\n"
    "  --start-timeout SECONDS   how long the helper may take to say it is ready (default 30)\n"
    "  --diarizer FILE           speaker-diarization model for the helper's diarizer slot: the speakers of an\n"
    "                            offline transcription are labelled (not with --live)\n"
    "  --help                    print this text\n";

struct Options {
    std::string model;
    std::string wav;
    // Below 0 means that no tone was asked for; 0 is a valid length and gives empty audio.
    double tone_seconds = -1;
    bool live = false;
    std::string language;
    std::string helper;
    std::string diarizer;
    double start_seconds = k_default_start_seconds;
    bool help = false;
};

// A number of seconds in [0, max].
bool seconds_arg(const std::string &v, double max, double &out) {
    // strtod leaves end at the first character it did not use: an empty argument leaves it at the
    // start and "30s" leaves it at the "s", and both are refused. NaN fails the comparison with 0
    // and infinity the one with max. out is written even when the result is false.
    char *end = nullptr;
    out = std::strtod(v.c_str(), &end);
    return end != v.c_str() && *end == '\0' && out >= 0 && out <= max;
}

bool parse_args(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option; false when the option is the last argument.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--model") {
            if (!value(o.model)) return false;
        } else if (a == "--wav") {
            if (!value(o.wav)) return false;
        } else if (a == "--tone") {
            if (!value(v) || !seconds_arg(v, k_max_tone_seconds, o.tone_seconds)) return false;
        } else if (a == "--start-timeout") {
            if (!value(v) || !seconds_arg(v, 86400, o.start_seconds)) return false;
        } else if (a == "--help") {
            o.help = true;
            // Returns before the check at the end, so --help works without a model or any audio.
            return true;
        } else if (a == "--live") {
            o.live = true;
        } else if (a == "--language") {
            if (!value(o.language)) return false;
        } else if (a == "--helper") {
            if (!value(o.helper)) return false;
        } else if (a == "--diarizer") {
            if (!value(o.diarizer)) return false;
        } else {
            return false;
        }
    }
    // The inequality holds when exactly one audio source is given. With only --wav it compares
    // false with true; with neither it is true against true, with both false against false, and
    // those two cases are refused.
    return !o.model.empty() && (o.wav.empty() != (o.tone_seconds < 0)) && !(o.live && !o.diarizer.empty());
}

// vorn-speech beside this program (installed side by side) or in the build tree's helper/
// directory; else the name alone, looked up on PATH.
std::string default_helper() {
    char self[PATH_MAX];
    // readlink does not terminate the string, so one byte of the buffer is kept free for the
    // terminator set below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        dir = dir.substr(0, dir.rfind('/'));
        // Only a candidate this user may execute is taken. For /usr/bin/vorn-client the first one
        // tried is /usr/bin/vorn-speech.
        for (const std::string &candidate : {dir + "/vorn-speech", dir + "/../helper/vorn-speech"})
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "vorn-speech";
}

std::vector<float> tone(double seconds) {
    // The product is cut down to whole samples: 0.5 s gives 8000, and 0 s an empty vector.
    std::vector<float> out(static_cast<size_t>(seconds * 16000.0));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    return out;
}

// "m:ss.mmm", with hours in front from one hour on.
std::string clock_time(double seconds) {
    // Written as a negation so that NaN, for which every comparison is false, becomes 0 as
    // negative times do.
    if (!(seconds >= 0)) seconds = 0;
    // Rounding to whole milliseconds before splitting lets a carry reach the larger units: 59.9996
    // s becomes 60000 ms and prints as "1:00.000". In the same way 3725.5 s becomes 3725500 ms and
    // prints as "1:02:05.500".
    const auto ms = static_cast<long long>(std::llround(seconds * 1000.0));
    char buf[48];
    const long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", h, m, s, f);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld.%03lld", m, s, f);
    return buf;
}

// Missing keys and values of another type count as 0, so an incomplete message still prints. find
// returns end() on a JSON value that is not an object, so j may be of any type.
double number(const json &j, const char *key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The counterpart of number for strings: a missing key or another type gives an empty string.
std::string text_of(const json &j, const char *key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Flushes after each line, because stdout is block-buffered when it is a pipe or a file and
// progress would otherwise show up late.
void line(const std::string &s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The user-facing text of a reply error.
std::string describe(const json &error) {
    const std::string code = text_of(error, "code");
    if (code == "cancelled") return "cancelled";
    if (code == "no_speech_model") return "no speech model is loaded";
    if (code == "no_diarizer") return "no diarizer is loaded";
    // Codes not listed above show the helper's own message, which is empty when the error carries
    // none.
    return text_of(error, "message");
}

void print_result(const json &result, bool speakers) {
    const auto segments = result.find("segments");
    // A result without a segment list still prints its text, language and statistics.
    if (segments != result.end() && segments->is_array()) {
        for (const json &s : *segments) {
            std::string speaker;
            if (s.contains("speaker") && s["speaker"].is_number()) speaker = " (speaker " + s["speaker"].dump() + ")";
            line("[" + clock_time(number(s, "start")) + " -> " + clock_time(number(s, "end")) + "]" + speaker + " " +
                 text_of(s, "text"));
        }
    }
    line("text: " + text_of(result, "text"));
    const std::string language = text_of(result, "language");
    line("language: " + (language.empty() ? std::string("-") : language));
    // Printed only when a diarizer was requested; a missing count shows as 0.
    if (speakers) line("speakers: " + result.value("speakerCount", json(0)).dump());
    const json stats = result.value("stats", json::object());
    char buf[128];
    std::snprintf(buf, sizeof buf, "audio %.1f s, transcribed in %.0f ms (%.1fx realtime)",
                  number(stats, "audioSeconds"), number(stats, "durationMs"), number(stats, "realtimeFactor"));
    line(buf);
}

// The reading side of the conversation. It borrows the link, which must outlive it, and sends
// nothing itself.
class Client {
  public:
    explicit Client(HelperLink &link) : link_(link) {}

    // Reads messages until the reply of the current job. True for a reply without error.
    bool until_reply(json *result) {
        for (;;) {
            std::string error;
            // No timeout is passed, so this waits as long as the job takes. An empty body with an
            // empty error means that the helper's output ended.
            const auto body = link_.read_json(error);
            if (!body) {
                fail(error.empty() ? "the helper ended without a reply" : error);
                return false;
            }
            // With exceptions turned off, a parse failure gives a discarded value, which the next
            // check catches.
            const json m = json::parse(*body, nullptr, false);
            if (m.is_discarded() || !m.is_object()) {
                fail("the helper wrote a message that is not JSON");
                return false;
            }
            const std::string op = text_of(m, "op");
            if (op == "reply") {
                const json &err = m["error"];
                if (err.is_null()) return true;
                fail(describe(err));
                return false;
            }
            const json event = m.value("event", json::object());
            const std::string t = text_of(event, "t");
            if (op == "ready") {
                line("helper: " + text_of(m, "engine"));
            } else if (op == "status") {
                // Kept rather than printed: run reads the model's capabilities from it once the
                // load has been answered.
                status_ = m["status"];
            } else if (op == "event" && t == "progress") {
                char buf[96];
                std::snprintf(buf, sizeof buf, "progress: %.1f / %.1f s", number(event, "processedSeconds"),
                              number(event, "totalSeconds"));
                line(buf);
            } else if (op == "event" && t == "stage") {
                line("stage: " + text_of(event, "stage"));
            } else if (op == "live" && t == "started") {
                line("live: started");
            } else if (op == "live" && t == "text") {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.1f", number(event, "elapsedSeconds"));
                const std::string committed = text_of(event, "committed");
                std::string tentative = text_of(event, "tentative");
                // The leading spaces go because the bracket brings its own separator: "hello" with
                // " wor" shows as "hello [wor]". For text of spaces alone find_first_not_of gives
                // npos, the whole string is erased and no brackets appear.
                tentative.erase(0, tentative.find_first_not_of(' '));
                std::string shown = committed;
                if (!tentative.empty()) shown += (committed.empty() ? "[" : " [") + tentative + "]";
                // Only the event type is tested here, so the result is taken from offline and live
                // jobs alike. It is stored until the reply arrives, since the reply is what ends
                // the loop. Loads pass nullptr and ignore it.
                line(std::string("live ") + buf + " s: " + shown);
            } else if (t == "done" && result != nullptr) {
                *result = event["result"];
            }
        }
    }

    bool expect_ready(double seconds) {
        std::string error;
        // The longest timeout accepted, 86400 s, is 86,400,000 ms and fits an int. A timeout of 0
        // stays 0 and does not turn into the negative value that means no limit.
        const auto body = link_.read_json(error, static_cast<int>(std::lround(seconds * 1000.0)));
        const json m = body ? json::parse(*body, nullptr, false) : json();
        // Ready has to be the very first message. A missing body gives null and bad JSON a
        // discarded value; neither is an object, so both end here.
        if (!m.is_object() || text_of(m, "op") != "ready") {
            char buf[96];
            std::snprintf(buf, sizeof buf, "the helper did not say it was ready within %g s", seconds);
            // The timeout is recognised by its exact text, so this string has to match the reason
            // HelperLink gives. An empty error means that the output ended or that the first
            // message was a different one.
            fail(error == "timed out" ? buf : error.empty() ? "the helper did not announce itself" : error);
            return false;
        }
        line("helper: " + text_of(m, "engine"));
        return true;
    }

    const json &status() const { return status_; }

  private:
    static void fail(const std::string &why) { std::fprintf(stderr, "vorn-client: %s\n", why.c_str()); }

    HelperLink &link_;
    json status_;
};

int run(const Options &o) {
    std::vector<float> audio;
    if (!o.wav.empty()) {
        vorn_client::WavInfo info;
        std::string error;
        // The audio is prepared before the helper starts, so an unreadable file is reported
        // without launching a process.
        if (!vorn_client::read_wav(o.wav, audio, info, error)) {
            std::fprintf(stderr, "vorn-client: %s\n", error.c_str());
            return 1;
        }
        char buf[160];
        std::snprintf(buf, sizeof buf, "audio: %s, %u Hz, %u channel(s), %u-bit %s, %.1f s at 16 kHz", o.wav.c_str(),
                      info.sample_rate, info.channels, info.bits, info.is_float ? "float" : "integer",
                      static_cast<double>(audio.size()) / 16000.0);
        line(buf);
    } else {
        audio = tone(o.tone_seconds);
        char buf[96];
        std::snprintf(buf, sizeof buf, "audio: 440 Hz tone, %.1f s", static_cast<double>(audio.size()) / 16000.0);
        line(buf);
    }

    std::string error;
    // A live session goes in packets; a transcription is one frame.
    if (!o.live && !HelperLink::pcm_frame_fits(audio.size(), error)) {
        std::fprintf(stderr, "vorn-client: %s\n", error.c_str());
        return 1;
    }

    auto size_of = [](const std::string &path) {
        struct stat st {};
        // A file that cannot be examined is sent with size 0, and the load request still goes out.
        return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : uint64_t{0};
    };
    const uint64_t size_bytes = size_of(o.model);

    HelperLink link;
    if (!link.start(o.helper.empty() ? default_helper() : o.helper, error)) {
        std::fprintf(stderr, "vorn-client: %s\n", error.c_str());
        return 1;
    }
    Client client(link);
    if (!client.expect_ready(o.start_seconds)) {
        // A helper that has not reported ready may not react to its input closing, so it is killed
        // instead of being waited for with finish.
        link.kill();
        return 1;
    }

    link.send_json(json{
        {"op", "load"},
        {"id", o.model},
        {"path", o.model},
        {"role", "stt"},
        {"size_bytes", size_bytes},
        {"slot",
         "user"}}.dump());
    if (!client.until_reply(nullptr)) return 1;
    // Has to follow the load's until_reply, which stores the status that arrives while it reads.
    const json caps = client.status().value("stt", json());
    if (caps.is_object()) {
        const json list = caps.value("languages", json::array());
        std::string languages;
        // More than 8 languages are shown as a count, 8 or fewer as their codes separated by
        // spaces, and an empty list as "-".
        if (list.size() > 8) {
            languages = std::to_string(list.size());
        } else {
            for (const json &l : list)
                if (l.is_string()) languages += (languages.empty() ? "" : " ") + l.get<std::string>();
        }
        line("model: " + o.model + " (timestamps " + text_of(caps, "timestamps") + ", streaming " +
             (caps.value("supportsStreaming", false) ? "yes" : "no") + ", languages " +
             (languages.empty() ? "-" : languages) + ")");
    }
    if (!o.diarizer.empty()) {
        link.send_json(json{
            {"op", "load"},
            {"id", o.diarizer},
            {"path", o.diarizer},
            {"role", "diarizer"},
            {"size_bytes", size_of(o.diarizer)},
            {"slot",
             "user"}}.dump());
        if (!client.until_reply(nullptr)) return 1;
        line("diarizer: " + o.diarizer);
    }

    // live_start always carries a language key, null when the model is to detect it; the
    // transcribe options leave the key out instead.
    const json language = o.language.empty() ? json(nullptr) : json(o.language);
    json result;
    if (o.live) {
        link.send_json(json{{"op", "live_start"}, {"run", k_run}, {"language", language}}.dump());
        // The packets go out one after another without pacing. The last one holds what remains:
        // 4000 samples go as 1600, 1600 and 800.
        for (size_t at = 0; at < audio.size(); at += k_live_packet)
            link.send_pcm(audio.data() + at, std::min(k_live_packet, audio.size() - at), error);
        link.send_json(json{{"op", "live_end"}}.dump());
    } else {
        json options = json::object();
        if (!o.language.empty()) options["language"] = o.language;
        if (!o.diarizer.empty()) options["diarize"] = true;
        link.send_json(json{{"op", "transcribe"}, {"run", k_run}, {"options", options}}.dump());
        // The samples follow their transcribe request directly as one frame, whose size was
        // checked before the helper started.
        link.send_pcm(audio.data(), audio.size(), error);
    }
    const bool ok = client.until_reply(&result);
    if (ok) print_result(result, !o.diarizer.empty());
    // Reached after a failed job too, so the helper is shut down in both cases. A non-zero status
    // makes the run fail even when a transcript was printed; a helper ended by signal 9 gives 137.
    const int exit_status = link.finish();
    if (exit_status != 0) {
        std::fprintf(stderr, "vorn-client: the helper exited with status %d\n", exit_status);
        return 1;
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse_args(argc, argv, options)) {
        // Usage goes to stderr after bad arguments and to stdout when asked for, so requested help
        // can be piped.
        std::fputs(k_usage, stderr);
        return 2;
    }
    if (options.help) {
        std::fputs(k_usage, stdout);
        return 0;
    }
    return run(options);
}

// The client's WAV reader: sample formats, channel mixing, rate conversion and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/temp_dir.h"
#include "vorn-client/wav.h"

namespace {

using vorn_client::decode_wav;
using vorn_client::WavInfo;

// Describes the "fmt " chunk that fmt_chunk() writes. The defaults are 16-bit mono PCM at 16 kHz,
// so `fmt_chunk({})` is a readable format and a test sets only the fields it is about.
struct Format {
    uint16_t tag = 1;
    uint16_t channels = 1;
    uint32_t rate = 16000;
    uint16_t bits = 16;
    uint16_t sub_tag = 0; // extensible format: the real tag
};

// Writes the low byte first, as WAV requires, and ignores everything above bit 15. put32 relies on
// this order when it writes its low half first.
void put16(std::string &b, uint32_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string &b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

std::string fmt_chunk(const Format &f) {
    std::string c;
    // Bytes per frame: three 16-bit channels give 3 * 16 / 8 = 6. The byte rate written below is
    // derived from it.
    const uint16_t align = static_cast<uint16_t>(f.channels * f.bits / 8);
    put16(c, f.tag);
    put16(c, f.channels);
    put32(c, f.rate);
    put32(c, f.rate * align);
    put16(c, align);
    put16(c, f.bits);
    // The extensible form adds 24 bytes to the plain 16. The 22 counts what follows the size field
    // itself: 2 + 4 + 2 + 14.
    if (f.tag == 0xFFFE) {
        put16(c, 22);
        put16(c, f.bits);
        put32(c, 0);
        put16(c, f.sub_tag);
        c += std::string(14, '\x01'); // rest of the GUID
    }
    return c;
}

// `declared` changes only the size field, never the body, which is how a test makes a chunk that
// claims more than it holds. UINT32_MAX means "use the real size", so that one value cannot be
// declared.
std::string chunk(const std::string &id, const std::string &body, uint32_t declared = UINT32_MAX) {
    std::string c = id;
    put32(c, declared == UINT32_MAX ? static_cast<uint32_t>(body.size()) : declared);
    c += body;
    // The pad byte is not counted in the size field: "abc" is declared as 3 bytes but takes 4.
    if (body.size() % 2 == 1) c += '\0';
    return c;
}

std::string riff(const std::string &chunks) {
    std::string b = "RIFF";
    // The RIFF size covers "WAVE" (4 bytes) and the chunks, but not the 8 bytes of "RIFF" and the
    // size field.
    put32(b, static_cast<uint32_t>(4 + chunks.size()));
    return b + "WAVE" + chunks;
}

std::string pcm16(const std::vector<int16_t> &v) {
    std::string s;
    for (int16_t x : v)
        put16(s, static_cast<uint16_t>(x));
    return s;
}

// Copies the floats as they lie in memory, so the bytes match the WAV order on a little-endian
// host.
std::string f32(const std::vector<float> &v) {
    std::string s(v.size() * 4, '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return s;
}

// A failed decode is recorded without ending the test; the caller still gets whatever is in `out`
// and makes its own comparison.
std::vector<float> decode_ok(const std::string &bytes, WavInfo *info_out = nullptr) {
    std::vector<float> out;
    WavInfo info;
    std::string error;
    EXPECT_TRUE(decode_wav(bytes, out, info, error)) << error;
    if (info_out) *info_out = info;
    return out;
}

TEST(ClientWav, SixteenBitMonoAndStereo) {
    // Samples are divided by 32768, so 16384 gives 0.5 and -32768 gives -1. These values are exact
    // in a float and the rate is already 16 kHz, so they can be compared with ==.
    EXPECT_EQ(decode_ok(riff(chunk("fmt ", fmt_chunk({})) + chunk("data", pcm16({0, 16384, -32768})))),
              (std::vector<float>{0.0f, 0.5f, -1.0f}));
    Format stereo;
    stereo.channels = 2;
    // Channels are averaged per frame: (16384 + 0) / 2 / 32768 = 0.25 and (-16384 - 16384) / 2 /
    // 32768 = -0.5.
    EXPECT_EQ(decode_ok(riff(chunk("fmt ", fmt_chunk(stereo)) + chunk("data", pcm16({16384, 0, -16384, -16384})))),
              (std::vector<float>{0.25f, -0.5f}));
}

TEST(ClientWav, FloatFormatsIncludingExtensible) {
    Format f;
    f.tag = 3;
    f.bits = 32;
    EXPECT_EQ(decode_ok(riff(chunk("fmt ", fmt_chunk(f)) + chunk("data", f32({0.25f, -0.75f})))),
              (std::vector<float>{0.25f, -0.75f}));
    Format e;
    e.tag = 0xFFFE;
    e.bits = 32;
    // The reader has to take the sample type from this field, since the outer tag says only that
    // the format is extensible.
    e.sub_tag = 3;
    WavInfo info;
    EXPECT_EQ(decode_ok(riff(chunk("fmt ", fmt_chunk(e)) + chunk("data", f32({0.5f}))), &info),
              (std::vector<float>{0.5f}));
    EXPECT_TRUE(info.is_float);
    Format d;
    d.tag = 3;
    d.bits = 64;
    std::string bytes(8, '\0');
    const double v = -0.125;
    std::memcpy(bytes.data(), &v, 8);
    EXPECT_EQ(decode_ok(riff(chunk("fmt ", fmt_chunk(d)) + chunk("data", bytes))), (std::vector<float>{-0.125f}));
}

TEST(ClientWav, SkipsOtherChunksAndKeepsACutOffDataChunk) {
    // An odd-sized chunk before the data is padded to an even length.
    const std::string other = chunk("LIST", "abc");
    EXPECT_EQ(decode_ok(riff(chunk("fmt ", fmt_chunk({})) + other + chunk("data", pcm16({8192})))),
              (std::vector<float>{0.25f}));
    // A data chunk that claims more than the file holds gives the samples that are there.
    EXPECT_EQ(decode_ok(riff(chunk("fmt ", fmt_chunk({})) + chunk("data", pcm16({8192, 8192, 1}), 1000))).size(), 3u);
}

TEST(ClientWav, ConvertsTheRateTo16kHz) {
    // One rate with no whole-number ratio to 16 kHz, one that is doubled and one that is divided
    // by three.
    for (const uint32_t rate : {44100u, 8000u, 48000u}) {
        Format f;
        f.rate = rate;
        std::vector<int16_t> in(rate); // one second of a 440 Hz tone
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<int16_t>(
                std::lrint(16000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate)));
        const auto out = decode_ok(riff(chunk("fmt ", fmt_chunk(f)) + chunk("data", pcm16(in))));
        // Has to end the test when it fails: the loop below computes `out.size() - 200` unsigned,
        // which would wrap for a short output.
        ASSERT_EQ(out.size(), 16000u) << rate;
        double worst = 0.0;
        // Output sample i is compared with the tone at time i / 16000, so a converter that delayed
        // the signal would fail as well as one that distorted it.
        for (size_t i = 200; i < out.size() - 200; ++i) // away from the edges
            worst = std::max(worst, std::fabs(out[i] - 16000.0 / 32768.0 * std::sin(2.0 * M_PI * 440.0 * i / 16000.0)));
        // About 1% of the tone's amplitude, which is 16000 / 32768 = 0.49.
        EXPECT_LT(worst, 5e-3) << rate;
    }
}

TEST(ClientWav, RefusesWhatItCannotRead) {
    Format pcm24;
    pcm24.bits = 24;
    Format pcm8;
    pcm8.bits = 8;
    Format no_channels;
    no_channels.channels = 0;
    std::string bad_align = fmt_chunk({});
    // Offset 12 follows the tag (2), channels (2), rate (4) and byte rate (4). Mono 16-bit needs
    // an alignment of 2, so 3 contradicts the other fields.
    bad_align[12] = 3; // block align
    // Six data bytes are whole frames for 24-bit, for 8-bit and for an alignment of 3, so in those
    // cases the length gives no separate reason to refuse.
    const std::string cases[] = {
        "",
        "RIFF\x04\0\0\0WAVX",
        riff(chunk("data", pcm16({1}))),                                      // no format chunk
        riff(chunk("fmt ", fmt_chunk({}))),                                   // no data chunk
        riff(chunk("fmt ", fmt_chunk({}).substr(0, 10)) + chunk("data", "")), // format chunk too short
        riff(chunk("fmt ", fmt_chunk(pcm24)) + chunk("data", std::string(6, '\0'))),
        riff(chunk("fmt ", fmt_chunk(pcm8)) + chunk("data", std::string(6, '\0'))),
        riff(chunk("fmt ", fmt_chunk(no_channels)) + chunk("data", std::string(6, '\0'))),
        riff(chunk("fmt ", bad_align) + chunk("data", std::string(6, '\0'))),
    };
    for (const auto &bytes : cases) {
        std::vector<float> out;
        WavInfo info;
        std::string error;
        EXPECT_FALSE(decode_wav(bytes, out, info, error)) << bytes.size();
        EXPECT_FALSE(error.empty());
    }
}

TEST(ClientWav, RefusesRatesBelowTheLowestItReads) {
    // 611 bytes declaring 1 Hz would have become 2.2 million samples.
    const struct {
        uint32_t rate;
        bool read;
    } cases[] = {{1, false}, {999, false}, {1000, true}};
    for (const auto &c : cases) {
        Format f;
        f.rate = c.rate;
        std::vector<float> out;
        WavInfo info;
        std::string error;
        EXPECT_EQ(decode_wav(riff(chunk("fmt ", fmt_chunk(f)) + chunk("data", pcm16(std::vector<int16_t>(280, 100)))),
                             out, info, error),
                  c.read)
            << c.rate;
        if (c.read) {
            // Each sample at 1000 Hz becomes 16 at 16 kHz, so 280 give 4480.
            EXPECT_EQ(out.size(), 280u * 16u);
        } else {
            EXPECT_EQ(error, "sample rate " + std::to_string(c.rate) + " Hz is too low (at least 1000 Hz is read)");
        }
    }
}

// A file is read in blocks: several blocks of three channels give the same samples as the whole
// file decoded at once, and the converter fed in pieces gives what it gives fed in one go.
TEST(ClientWav, FileReadInBlocksMatchesTheWholeBuffer) {
    Format f;
    f.rate = 22050;
    f.channels = 3;
    std::vector<int16_t> in(3 * 30000);
    // Neighbouring values differ widely within -10000 to 9999, so a sample lost or a channel
    // shifted at a block boundary changes the mix.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>((i * 7919) % 20000) - 10000;
    const std::string bytes = riff(chunk("fmt ", fmt_chunk(f)) + chunk("data", pcm16(in)));
    const std::vector<float> whole = decode_ok(bytes);
    EXPECT_EQ(whole.size(), 21769u); // 30000 x 16000 / 22050 = 21768.7, rounded
    velora_test::TempDir dir;
    std::vector<float> from_file;
    WavInfo info;
    std::string error;
    ASSERT_TRUE(vorn_client::read_wav(dir.write("three.wav", bytes), from_file, info, error)) << error;
    // Exact equality: where the blocks are cut must not change even the rounding of a sample.
    EXPECT_EQ(from_file, whole);
    EXPECT_EQ(info.channels, 3);

    std::vector<float> mono(30000);
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    std::vector<float> one_go, pieces;
    // Two converters, because each carries state from one push to the next until finish() delivers
    // the rest.
    vorn_client::RateConverter a(22050, 16000), b(22050, 16000);
    ASSERT_TRUE(a.push(mono.data(), mono.size(), one_go) && a.finish(one_go));
    // 777 does not divide 30000, so the last of the 39 pushes is a short one of 474 samples.
    for (size_t at = 0; at < mono.size(); at += 777)
        ASSERT_TRUE(b.push(mono.data() + at, std::min<size_t>(777, mono.size() - at), pieces));
    ASSERT_TRUE(b.finish(pieces));
    EXPECT_EQ(pieces, one_go);
}

TEST(ClientWav, RefusesNonFiniteSamples) {
    Format f;
    f.tag = 3;
    f.bits = 32;
    std::vector<float> out;
    WavInfo info;
    std::string error;
    // The infinity is the second sample; the message counts from 0 and so names sample 1.
    EXPECT_FALSE(
        decode_wav(riff(chunk("fmt ", fmt_chunk(f)) + chunk("data", f32({0.5f, INFINITY}))), out, info, error));
    EXPECT_EQ(error, "sample 1 is not a finite number");
}

} // namespace

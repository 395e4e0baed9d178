// The joined text and the session result of a run's pieces.
#include "arch/cohere_v2/run.h"
#include "arch/cohere_v2/text/ctc_text.h"

namespace velora {
namespace cohere_v2 {

// Pieces without text are left out before joining, so a skipped piece causes no double blank: "a",
// "" and "b" give "a b". texts points into pieces and is valid only as long as that vector is
// unchanged.
std::string join_pieces(const CohereV2Model &m, const std::string &language, const std::vector<PieceResult> &pieces) {
    std::vector<const std::string *> texts;
    std::string concat;
    for (const PieceResult &p : pieces)
        if (!p.text.empty()) {
            texts.push_back(&p.text);
            concat += p.text;
        }
    bool no_space = false;
    if (language == "auto") {
        // The script is judged on all the text together, so one choice holds for every joint.
        no_space = is_chinese_or_japanese_script(concat);
    } else {
        for (const std::string &l : m.hparams.no_space_languages)
            no_space = no_space || l == language;
    }
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0 && !no_space) out += ' ';
        out += *texts[i];
    }
    return out;
}

void write_result(velora_session &s, const CohereV2Model &m, const RunConfig &config,
                  const std::vector<PieceResult> &pieces) {
    const HParams &hp = m.hparams;
    velora_session::ResultSet &r = s.result;
    const std::string text = join_pieces(m, config.language, pieces);
    r.full_text = r.raw_text = text;
    r.timestamp_kind = config.timestamps;
    r.result_valid = true;
    r.segments.clear();
    r.words.clear();
    r.tokens.clear();
    // Without timestamps the joined text becomes one segment with no times set, and an empty text
    // gives no segment.
    if (config.timestamps == VELORA_TIMESTAMPS_NONE) {
        if (!text.empty()) {
            velora_session::SegmentEntry seg;
            seg.text = text;
            r.segments.push_back(seg);
        }
        return;
    }
    // Milliseconds of one mel frame.
    const int64_t P =
        hp.frontend_sample_rate > 0 ? static_cast<int64_t>(hp.frontend_hop_length) * 1000 / hp.frontend_sample_rate : 0;
    // F is the frame offset of the current piece. With a hop of 160 at 16000 Hz, P is 10, so a
    // word at frames 12 to 30 of a piece that starts at frame 3000 runs from 30120 to 30300 ms.
    int64_t F = 0;
    for (const PieceResult &p : pieces) {
        if (!p.text.empty()) {
            velora_session::SegmentEntry seg;
            seg.text = p.text;
            seg.t0_ms = F * P;
            seg.t1_ms = (F + p.n_frames) * P;
            seg.first_word = static_cast<int32_t>(r.words.size());
            if (config.timestamps == VELORA_TIMESTAMPS_WORD) {
                for (const AlignedWord &w : p.words) {
                    velora_session::WordEntry we;
                    we.text = w.text;
                    we.t0_ms = (F + w.start) * P;
                    we.t1_ms = (F + w.end) * P;
                    // The segment is pushed only after its words, so the current size is the index
                    // it will get.
                    we.segment = static_cast<int32_t>(r.segments.size());
                    r.words.push_back(we);
                }
                seg.n_words = static_cast<int32_t>(p.words.size());
            }
            r.segments.push_back(seg);
        }
        // Advanced for a piece without text too; otherwise all later times would shift to an
        // earlier point.
        F += p.n_frames;
    }
}

} // namespace cohere_v2
} // namespace velora

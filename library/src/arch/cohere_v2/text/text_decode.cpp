// Decoding of piece ids into text: word-start marks become spaces, byte pieces become UTF-8.
#include <cstring>

#include "arch/cohere_v2/text/text_processor.h"
#include "common/text/utf8_graphemes.h"

namespace velora {
namespace cohere_v2 {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The byte a "<0xHH>" piece (or "<0x+H>") stands for, or -1.
int byte_piece_value(const std::string &piece) {
    if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') {
        return -1;
    }
    const int lo = hex_value(piece[4]);
    if (lo < 0) {
        return -1;
    }
    if (piece[3] == '+') {
        return lo;
    }
    const int hi = hex_value(piece[3]);
    // "<0x4F>" gives 4 * 16 + 15 = 79; a bad high digit makes the piece ordinary text.
    return hi < 0 ? -1 : hi * 16 + lo;
}

// Builds text from pieces fed in order. Byte pieces wait in pending_ until another kind of piece
// or the end arrives, because one UTF-8 character may be spread over several of them and can be
// validated only as a run.
class PieceDecoder {
  public:
    void add(const std::string &raw) {
        std::string piece;
        piece.reserve(raw.size());
        for (size_t i = 0; i < raw.size();) {
            if (raw.compare(i, 3, kWordStartUtf8) == 0) {
                piece.push_back(' ');
                i += 3;
            } else {
                piece.push_back(raw[i++]);
            }
        }
        const int byte = byte_piece_value(piece);
        if (byte >= 0) {
            pending_.push_back(static_cast<char>(byte));
            return;
        }
        // Waiting bytes come before this piece in the text, so they have to be written out first.
        flush();
        out_ += piece;
    }

    std::string finish() {
        flush();
        // Removes only one space, the one produced by the first word's start mark. out_ is moved
        // from afterwards, so finish ends the decoder's use.
        if (!out_.empty() && out_[0] == ' ') {
            out_.erase(0, 1);
        }
        return std::move(out_);
    }

  private:
    void flush() {
        if (unicode::utf8_valid(pending_.data(), pending_.size())) {
            out_ += pending_;
        } else {
            // An invalid run is replaced as a whole, with one U+FFFD per byte: E3 81 without its
            // third byte gives two.
            for (size_t i = 0; i < pending_.size(); ++i) {
                out_ += "\xEF\xBF\xBD";
            }
        }
        pending_.clear();
    }

    std::string out_;
    std::string pending_;
};

std::string run_decoder(const TextProcessor &tp, const int32_t *ids, size_t n, bool skip_special) {
    PieceDecoder dec;
    for (size_t i = 0; i < n; ++i) {
        const int32_t id = ids[i];
        // Ids outside the vocabulary are skipped silently and do not break a run of byte pieces.
        if (id < 0 || static_cast<size_t>(id) >= tp.tokens.size() || (skip_special && tp.is_special(id))) {
            continue;
        }
        dec.add(tp.tokens[id]);
    }
    return dec.finish();
}

} // namespace

// Keeps special pieces and inner or trailing white space, unlike decode; map_to_ctc_labels takes
// each word's text from here.
std::string TextProcessor::tokens_to_string(const int32_t *ids, size_t n) const {
    return run_decoder(*this, ids, n, false);
}

std::string TextProcessor::decode(const int32_t *ids, size_t n) const {
    return py_strip(run_decoder(*this, ids, n, true));
}

} // namespace cohere_v2
} // namespace velora

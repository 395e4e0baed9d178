// Phrase boosting: the logit deltas of every state and the state transitions.
#include <gtest/gtest.h>

#include <vector>

#include "common/text/phrase_boost.h"

namespace {

using velora::PhraseBoost;
using Phrase = std::vector<int32_t>;

constexpr int32_t a = 1, b = 2, c = 3, d = 4;
constexpr int32_t k_vocab = 8;
constexpr int32_t k_blank = 7;

// What apply adds to every logit in the state reached by following `path` from the root.
std::vector<float> added(const PhraseBoost &pb, const Phrase &path, int32_t blank = k_blank) {
    int32_t state = 0;
    for (int32_t t : path)
        state = pb.next(state, t);
    std::vector<float> logits(k_vocab, 1.0f);
    pb.apply(state, logits.data(), k_vocab, blank);
    for (float &v : logits)
        v -= 1.0f;
    return logits;
}

// Every logit gets `rest` except the listed ones; the blank gets 0.
std::vector<float> expect(float rest, std::vector<std::pair<int32_t, float>> tokens) {
    std::vector<float> out(k_vocab, rest);
    out[k_blank] = 0.0f;
    for (const auto &t : tokens)
        out[static_cast<size_t>(t.first)] = t.second;
    return out;
}

struct Case {
    const char *what;
    std::vector<Phrase> phrases;
    Phrase path;
    std::vector<float> deltas;
};

TEST(PhraseBoost, DeltasPerState) {
    const Case cases[] = {
        {"first token earns nothing", {{a, b}}, {}, expect(0, {})},
        {"mid-phrase the next token earns the boost", {{a, b}}, {a}, expect(0, {{b, 3}})},
        {"a completed phrase keeps its boost", {{a, b}}, {a, b}, expect(0, {})},
        {"leaving half-way gives the boost back", {{a, b, c}}, {a, b}, expect(-3, {{c, 3}})},
        {"a completed shorter phrase keeps its share", {{a, b}, {a, b, c, d}}, {a, b, c}, expect(-3, {{d, 3}})},
        {"a failure edge continues another phrase", {{a, b}, {b, c}}, {a, b}, expect(0, {{c, 3}})},
        {"a token without an edge returns to the root", {{a, b}}, {a, c}, expect(0, {})},
        {"a repeated first token keeps the match", {{a, a, b}}, {a, a, a}, expect(-3, {{a, 0}, {b, 3}})},
        {"empty phrases give only the root", {{}, {}}, {}, expect(0, {})},
        {"no phrases", {}, {a}, expect(0, {})},
    };
    for (const Case &cs : cases) {
        PhraseBoost pb;
        pb.build(cs.phrases, 3.0f);
        EXPECT_EQ(added(pb, cs.path), cs.deltas) << cs.what;
    }
}

TEST(PhraseBoost, Transitions) {
    PhraseBoost pb;
    pb.build({{a, b}, {b, c}, {a, b}}, 2.0f);
    ASSERT_EQ(pb.nodes.size(), 5u); // root, a, ab, b, bc: the repeated phrase adds nothing
    const int32_t sa = pb.next(0, a);
    const int32_t sab = pb.next(sa, b);
    const int32_t sb = pb.next(0, b);
    const int32_t sbc = pb.next(sb, c);
    EXPECT_NE(sa, 0);
    EXPECT_EQ(pb.next(sab, c), sbc); // through the failure chain ab -> b
    EXPECT_EQ(pb.next(sa, a), sa);   // a restarts the phrase
    EXPECT_EQ(pb.next(sab, d), 0);
    EXPECT_EQ(pb.next(0, d), 0);
    EXPECT_EQ(pb.nodes[static_cast<size_t>(sab)].score, 2.0f);
    EXPECT_EQ(pb.nodes[static_cast<size_t>(sab)].output, 2.0f);
    EXPECT_EQ(pb.nodes[static_cast<size_t>(sab)].fail, sb);
    for (const auto &table : pb.edges)
        for (size_t i = 1; i < table.size(); ++i)
            EXPECT_LT(table[i - 1].token, table[i].token);
    // Unknown states are treated as nothing matched.
    EXPECT_EQ(pb.next(-1, a), 0);
    EXPECT_EQ(pb.next(99, a), 0);
    std::vector<float> logits(k_vocab, 0.0f);
    pb.apply(99, logits.data(), k_vocab, k_blank);
    pb.apply(-1, logits.data(), k_vocab, k_blank);
    EXPECT_EQ(logits, std::vector<float>(k_vocab, 0.0f));
    PhraseBoost unbuilt;
    unbuilt.apply(0, logits.data(), k_vocab, k_blank);
    EXPECT_EQ(unbuilt.next(0, a), 0);
}

TEST(PhraseBoost, BlankAndOutOfRangeTokensAreNeverWritten) {
    PhraseBoost pb;
    pb.build({{a, k_blank}, {a, b, c}, {a, 20}, {-2, b}}, 3.0f);
    const int32_t sa = pb.next(0, a);
    ASSERT_NE(sa, 0);
    EXPECT_EQ(added(pb, {a}), expect(0, {{b, 3}})); // the blank and token 20 have edges but stay put
    const int32_t sab = pb.next(sa, b);
    std::vector<float> logits(4, 0.0f);  // a vocabulary smaller than the edge tokens
    pb.apply(sab, logits.data(), 4, -1); // a negative blank excludes none
    EXPECT_EQ(logits, (std::vector<float>{-3, -3, -3, 3}));
    pb.apply(sab, logits.data(), 0, -1);
    EXPECT_EQ(logits, (std::vector<float>{-3, -3, -3, 3}));
}

} // namespace

// Biases a greedy token decoder towards phrases of token ids: an Aho-Corasick automaton whose
// states carry scores. Following a phrase earns `boost` for every token after the first, a
// completed phrase keeps what it earned and a phrase left half-way gives the earned boost back.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace velora {

class PhraseBoost {
  public:
    struct Node {
        std::vector<std::pair<int32_t, int32_t>> children; // (token, child node), sorted by token
        int32_t fail = 0;                                  // failure link
        float score = 0.0f;                                // (depth - 1) * boost, 0 at the root
        float output = 0.0f;                               // score kept when the path is left here
    };
    struct Edge {
        int32_t token;
        int32_t next;
        float delta; // logit delta for taking the token in this state
    };

    // Replaces the whole automaton; empty phrases are skipped.
    void build(const std::vector<std::vector<int32_t>> &phrases, float boost);
    // The state after `token`; the root (0) when the token has no edge or the state is unknown.
    int32_t next(int32_t state, int32_t token) const;
    // Adds the state's deltas to logits[0, n_vocab) in place; the blank logit is never changed
    // (a negative blank id excludes none).
    void apply(int32_t state, float *logits, int32_t n_vocab, int32_t blank_id) const;

    std::vector<Node> nodes;              // node 0 is the root
    std::vector<std::vector<Edge>> edges; // per node, the complete transition table, sorted by token
    float boost = 0.0f;
};

} // namespace velora

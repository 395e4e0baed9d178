/*
 * Compiles token phrases into per-state transition tables and applies them to decoder logits.
 * build() makes a trie, adds failure links breadth first, then flattens both into edges, so that
 * next() and apply() need one table and no link walking. A state is a node index and belongs to
 * the automaton that produced it; after another build() decoding has to restart at 0. The caller
 * alternates apply() on the logits with next() on the chosen token.
 */
#include "common/text/phrase_boost.h"

#include <algorithm>
#include <deque>

namespace velora {
namespace {

using Children = std::vector<std::pair<int32_t, int32_t>>;

// Needs children sorted by token, an order that build() keeps on insertion.
Children::const_iterator find_child(const Children &children, int32_t token) {
    const auto it = std::lower_bound(children.begin(), children.end(), token,
                                     [](const std::pair<int32_t, int32_t> &c, int32_t t) { return c.first < t; });
    return it != children.end() && it->first == token ? it : children.end();
}

} // namespace

void PhraseBoost::build(const std::vector<std::vector<int32_t>> &phrases, float boost_per_token) {
    nodes.assign(1, Node{});
    edges.clear();
    boost = boost_per_token;
    // Runs parallel to nodes, so both must grow together.
    std::vector<bool> terminal(1, false);

    for (const std::vector<int32_t> &phrase : phrases) {
        if (phrase.empty()) continue;
        int32_t cur = 0;
        for (int32_t token : phrase) {
            Children &children = nodes[static_cast<size_t>(cur)].children;
            const auto it = find_child(children, token);
            if (it != children.end()) {
                cur = it->second;
                continue;
            }
            const auto index = static_cast<int32_t>(nodes.size());
            const auto pos = std::lower_bound(children.begin(), children.end(), std::make_pair(token, INT32_MIN));
            // children refers into nodes, so the insertion has to come before nodes.push_back(),
            // which may reallocate and leave the reference dangling.
            children.insert(pos, {token, index});
            Node node;
            // The first token of a phrase earns nothing: with boost 2, the phrase 5 6 7 gives its
            // nodes the scores 0, 2 and 4.
            node.score = nodes[static_cast<size_t>(cur)].score + (cur != 0 ? boost : 0.0f);
            nodes.push_back(std::move(node));
            terminal.push_back(false);
            cur = index;
        }
        // A repeated phrase walks the existing path and sets the same flag again, so it does not
        // add to the boost.
        terminal[static_cast<size_t>(cur)] = true;
    }

    // Breadth-first order guarantees that a node's parent, and the shallower nodes its failure
    // link can reach, are finished before the node itself.
    std::deque<int32_t> queue;
    for (const auto &child : nodes[0].children) {
        Node &c = nodes[static_cast<size_t>(child.second)];
        c.fail = 0;
        c.output = terminal[static_cast<size_t>(child.second)] ? c.score : 0.0f;
        queue.push_back(child.second);
    }
    while (!queue.empty()) {
        const int32_t v = queue.front();
        queue.pop_front();
        for (const auto &child : nodes[static_cast<size_t>(v)].children) {
            const int32_t t = child.first;
            const int32_t c = child.second;
            int32_t f = nodes[static_cast<size_t>(v)].fail;
            // Follows failure links from the parent to the longest suffix state that can also take
            // t, ending at the root at the latest.
            for (;;) {
                const Children &fc = nodes[static_cast<size_t>(f)].children;
                if (find_child(fc, t) != fc.end() || f == 0) break;
                f = nodes[static_cast<size_t>(f)].fail;
            }
            const Children &fc = nodes[static_cast<size_t>(f)].children;
            const auto target = find_child(fc, t);
            Node &cn = nodes[static_cast<size_t>(c)];
            cn.fail = target == fc.end() || target->second == c ? 0 : target->second;
            // Inside a longer phrase the node inherits what was already secured. With boost 2 and
            // the phrases 5 6 and 5 6 7 8, the node after 5 6 7 has score 4 and output 2, so
            // leaving there costs 2.
            cn.output = terminal[static_cast<size_t>(c)] ? cn.score : nodes[static_cast<size_t>(v)].output;
            queue.push_back(c);
        }
    }

    edges.assign(nodes.size(), {});
    for (size_t i = 0; i < nodes.size(); ++i) {
        std::vector<Edge> &table = edges[i];
        const Node &ni = nodes[i];
        // Walks from the state itself down its failure chain to the root. A token already in the
        // table came from a longer match and takes precedence over the shorter one.
        for (size_t j = i;;) {
            for (const auto &child : nodes[j].children) {
                const auto pos = std::lower_bound(table.begin(), table.end(), child.first,
                                                  [](const Edge &e, int32_t t) { return e.token < t; });
                if (pos != table.end() && pos->token == child.first) continue;
                float delta = nodes[static_cast<size_t>(child.second)].score - ni.score;
                // Going through a failure link abandons the current path, so the kept output is
                // credited against the score being taken back.
                if (j != i) delta += ni.output;
                table.insert(pos, Edge{child.first, child.second, delta});
            }
            if (j == 0) break;
            j = static_cast<size_t>(nodes[j].fail);
        }
    }
}

int32_t PhraseBoost::next(int32_t state, int32_t token) const {
    if (state < 0 || static_cast<size_t>(state) >= edges.size()) return 0;
    const std::vector<Edge> &table = edges[static_cast<size_t>(state)];
    const auto it =
        std::lower_bound(table.begin(), table.end(), token, [](const Edge &e, int32_t t) { return e.token < t; });
    return it != table.end() && it->token == token ? it->next : 0;
}

void PhraseBoost::apply(int32_t state, float *logits, int32_t n_vocab, int32_t blank_id) const {
    if (logits == nullptr || state < 0 || static_cast<size_t>(state) >= edges.size()) return;
    const Node &node = nodes[static_cast<size_t>(state)];
    // What leaving to the root costs: zero or the unearned part as a negative number. It applies
    // to tokens without an edge, so the table need not list them.
    const float base = node.output - node.score;
    if (base != 0.0f && n_vocab >= 1) {
        for (int32_t i = 0; i < n_vocab; ++i)
            if (i != blank_id) logits[i] += base;
    }
    for (const Edge &e : edges[static_cast<size_t>(state)]) {
        // Phrase ids come from the caller and may lie outside the logits, so they are checked
        // before indexing.
        if (e.token < 0 || e.token >= n_vocab || e.token == blank_id) continue;
        // The loop above already added base, so it is taken out again. After 5 6 of the phrase 5 6
        // 7 with boost 2, base is -2 and the delta for 7 is 2: adding 4 leaves a net gain of 2.
        logits[e.token] += e.delta - base;
    }
}

} // namespace velora

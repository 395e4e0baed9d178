/*
 * Reads the hyper-parameters from the GGUF header and refuses values the encoder or the front end
 * cannot work with. Reading comes first, then the checks of the front-end shape, the encoder sizes
 * and the shared front-end limits; the first failure skips the rest and can leave the record
 * partly filled. The lookups used at run time rely on the order and uniqueness that reading gives
 * to the list of subsampling blocks.
 */
#include "arch/granite5_ctc/hparams.h"

#include <algorithm>

#include "common/audio/frontend_key_rows.h"
#include "common/load/key_table.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace granite5_ctc {
namespace {

constexpr const char *k_caller = "granite5_ctc";
constexpr const char *k_subsample_key = "stt.granite5_ctc.encoder.subsample_layers";
using H = Granite5CtcHParams;

using namespace key_rows;

velora_status read_subsample_layers(const gguf_context *ctx, H &hp) {
    std::vector<int> v;
    const int r = read_int32_array_kv(ctx, k_subsample_key, v);
    // Only result 2 is refused. Any other goes on with what v holds, and an empty list means that
    // no block subsamples.
    if (r == 2) return refuse_load(k_caller, "%s has wrong type", k_subsample_key);
    hp.subsample_layers.assign(v.begin(), v.end());
    // The sort serves two users: std::unique removes only neighbouring duplicates, and
    // subsamples_at does a binary search. For example {8, 4, 8} becomes {4, 8, 8} and then {4, 8}.
    std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
    // A block listed twice still halves the rate once.
    hp.subsample_layers.erase(std::unique(hp.subsample_layers.begin(), hp.subsample_layers.end()),
                              hp.subsample_layers.end());
    // Needs n_layers to be read already. With 16 layers the entries 0 to 15 pass and 16 is
    // refused.
    for (int32_t e : hp.subsample_layers)
        if (e < 0 || e >= hp.n_layers)
            return refuse_load(k_caller, "subsample_layers entry %d out of range [0, %d)", e, hp.n_layers);
    return VELORA_OK;
}

// The front end's keys, the shared ones and the stacking and delta keys of this family, in file order.
velora_status read_frontend(const gguf_context *ctx, H &hp) {
    FrontendHParams &fe = hp.frontend;
    // The shared keys are read in groups so that the family's own keys can come between them. As
    // the chain stops at the first failure, the error concerns the first bad key in that order.
    velora_status st = read_required_frontend_keys(
        ctx, {"type", "sample_rate", "num_mels", "n_fft", "win_length", "hop_length"}, k_caller, fe);
    if (st == VELORA_OK)
        st = read_required_keys(ctx,
                                {u("stt.frontend.delta_win_length", &H::delta_win_length),
                                 u("stt.frontend.stack_factor", &H::stack_factor)},
                                k_caller, hp);
    if (st == VELORA_OK) st = read_required_frontend_keys(ctx, {"window", "normalize"}, k_caller, fe);
    if (st == VELORA_OK) st = read_optional_string_kv(ctx, "stt.frontend.pad_mode", k_caller, "reflect", fe.pad_mode);
    if (st == VELORA_OK) st = read_optional_string_kv(ctx, "stt.frontend.mel_norm", k_caller, "htk", fe.mel_norm);
    if (st == VELORA_OK) st = read_required_frontend_keys(ctx, {"dither"}, k_caller, fe);
    if (st == VELORA_OK) st = read_required_f32_kv(ctx, "stt.frontend.logmel_floor_db", k_caller, hp.logmel_floor_db);
    // When the key is absent deltas count as on, which doubles the features check_frontend_shape
    // expects per frame.
    if (st == VELORA_OK) st = read_optional_bool_kv(ctx, "stt.frontend.deltas", k_caller, true, hp.deltas);
    return st;
}

velora_status read_all(const gguf_context *ctx, H &hp) {
    velora_status st = read_optional_string_kv(ctx, "stt.variant", k_caller, "", hp.variant);
    if (st == VELORA_OK)
        st = read_required_keys(
            ctx,
            {u("stt.granite5_ctc.encoder.n_layers", &H::n_layers), u("stt.granite5_ctc.encoder.hidden", &H::hidden),
             u("stt.granite5_ctc.encoder.n_heads", &H::n_heads), u("stt.granite5_ctc.encoder.head_dim", &H::head_dim),
             u("stt.granite5_ctc.encoder.intermediate", &H::intermediate),
             u("stt.granite5_ctc.encoder.input_dim", &H::input_dim),
             u("stt.granite5_ctc.encoder.output_dim", &H::output_dim),
             u("stt.granite5_ctc.encoder.conv_kernel_size", &H::conv_kernel_size),
             u("stt.granite5_ctc.encoder.conv_expansion", &H::conv_expansion),
             u("stt.granite5_ctc.encoder.context_size", &H::context_size),
             u("stt.granite5_ctc.encoder.max_pos_emb", &H::max_pos_emb),
             u("stt.granite5_ctc.encoder.self_cond_layer", &H::self_cond_layer)},
            k_caller, hp);
    // Must follow the block above, since the entries are checked against n_layers.
    if (st == VELORA_OK) st = read_subsample_layers(ctx, hp);
    if (st == VELORA_OK) st = read_required_u32_kv(ctx, "stt.granite5_ctc.blank_id", k_caller, hp.blank_id);
    if (st == VELORA_OK) st = read_frontend(ctx, hp);
    return st;
}

velora_status check_frontend_shape(const H &hp) {
    // VELORA_OK is zero, so the condition holds, and the function returns, only for a failure.
    if (velora_status st = check_frontend_only_names(
            hp.frontend, {{"normalize", "per_utterance"}, {"window", "hann_periodic"}, {"mel_norm", "htk"}}, k_caller))
        return st;
    if (hp.stack_factor != 2)
        return refuse_load(k_caller, "unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
    if (hp.delta_win_length != 3)
        return refuse_load(k_caller,
                           "unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                           "win_length=3 special case)",
                           hp.delta_win_length);
    const int d = hp.deltas ? 2 : 1;
    // The final 2 is the stack factor, already enforced above. With 80 mels and deltas the product
    // is 80 x 2 x 2 = 320, without deltas 160, and input_dim must equal it. The 64-bit start keeps
    // a large num_mels from overflowing before the comparison.
    const int64_t product = int64_t{hp.frontend.num_mels} * d * 2;
    if (product != hp.input_dim)
        return refuse_load(k_caller,
                           "frontend produces %d features (%d mel x %d delta x %d stack) but encoder.input_dim is %d",
                           static_cast<int>(product), hp.frontend.num_mels, d, 2, hp.input_dim);
    return VELORA_OK;
}

velora_status check_encoder(const H &hp) {
    // An odd kernel k pads (k - 1) / 2 frames on both sides, so 15 takes 7 and 7 and keeps the
    // length; an even one cannot be split equally.
    if (hp.conv_kernel_size % 2 == 0)
        return refuse_load(k_caller, "conv_kernel_size %d is even; SAME padding requires an odd kernel",
                           hp.conv_kernel_size);
    if (hp.context_size <= 0) return refuse_load(k_caller, "context_size must be positive, got %d", hp.context_size);
    // The upper bound is inclusive here, unlike that of the subsampling entries: n_layers itself
    // is accepted.
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers)
        return refuse_load(k_caller, "self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
    // Every width becomes a tensor dimension: none may be zero.
    if (hp.hidden < 1 || hp.n_heads < 1 || hp.head_dim < 1 || hp.intermediate < 1 || hp.output_dim < 1 ||
        hp.conv_expansion < 1 || hp.max_pos_emb < 1)
        return refuse_load(k_caller,
                           "encoder sizes must be positive (hidden %d, n_heads %d, head_dim %d, "
                           "intermediate %d, output_dim %d, conv_expansion %d, max_pos_emb %d)",
                           hp.hidden, hp.n_heads, hp.head_dim, hp.intermediate, hp.output_dim, hp.conv_expansion,
                           hp.max_pos_emb);
    // The position rows of a block reach distance context_size - 1 on either side of the table's centre.
    if (hp.context_size - 1 > hp.max_pos_emb)
        return refuse_load(k_caller, "context_size %d needs relative positions up to %d but max_pos_emb is %d",
                           hp.context_size, hp.context_size - 1, hp.max_pos_emb);
    // The blank is compared with class ids: outside the classes it would never be dropped.
    return check_token_id(k_caller, "blank_id", hp.blank_id, hp.output_dim);
}

} // namespace

// The binary search is valid only on the ascending list that read_subsample_layers leaves; code
// that fills the list in another way must sort it too.
bool subsamples_at(const Granite5CtcHParams &hp, int32_t layer) {
    return std::binary_search(hp.subsample_layers.begin(), hp.subsample_layers.end(), layer);
}

// Only the number of subsampling blocks matters here, not their positions. Each halving rounds
// down: with two blocks 101 rows give 50 and then 25, while 3 rows give 1 and then 0, because the
// second block meets a single frame. With no such block t_enc comes back unchanged.
int32_t frames_after_subsampling(const Granite5CtcHParams &hp, int32_t t_enc) {
    int32_t t = t_enc;
    for (size_t i = 0; i < hp.subsample_layers.size(); ++i) {
        if (t < 2) return 0;
        t /= 2;
    }
    return t;
}

FrontendHParams frontend_of(const Granite5CtcHParams &hp) {
    FrontendHParams fe = hp.frontend;
    // No upper band edge is read from the file, so the copy gets half the sample rate, 8000 Hz at
    // 16 kHz. The stored record stays as it was read.
    fe.f_max = static_cast<float>(hp.frontend.sample_rate) * 0.5f;
    return fe;
}

velora_status read_granite5_ctc_hparams(const gguf_context *ctx, Granite5CtcHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = read_all(ctx, hp);
    if (st == VELORA_OK) st = check_frontend_shape(hp);
    if (st == VELORA_OK) st = check_encoder(hp);
    // The mel front end's own limits: positive sizes within its bounds, hop within the window, 16 kHz.
    FrontendRules rules;
    // The band rule is turned off because the keys read above hold no band limits; frontend_of
    // derives the upper edge itself.
    rules.band = false;
    if (st == VELORA_OK) st = validate_frontend(frontend_of(hp), rules, k_caller);
    return st;
}

} // namespace granite5_ctc
} // namespace velora

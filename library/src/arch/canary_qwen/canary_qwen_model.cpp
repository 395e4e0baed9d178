/*
 * Builds the model in two phases. load_header fills the hyperparameters, audio limits, vocabulary
 * ids and prompt token lists; load_weights then reads the mel tables and the tensors and derives
 * further tensors from them. The second phase depends on the first, because front-end sizes and
 * tensor shapes come from m.hparams. The chat prompt is tokenized in the first phase, so an
 * unsuitable tokenizer fails the load and not a later run.
 */
#include "arch/canary_qwen/canary_qwen_model.h"

#include <cstring>
#include <memory>
#include <string>

#include "backend_kind.h"
#include "common/fastconformer/batch_norm_fold.h"
#include "common/load/frontend_tables.h"
#include "common/load/model_memory.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"
#include "teardown.h"
#include "weights.h"

namespace velora {
namespace canary_qwen {
namespace {

constexpr const char *k_caller = "canary_qwen";
constexpr uint32_t k_features = 0x08;

void apply_context_limits(velora_model &model, const CanaryQwenHParams &hp) {
    const fastconformer::EncoderHParams &e = hp.encoder;
    const int64_t lm_ms = canary_qwen_max_audio_ms(hp), enc_ms = encoder_max_audio_ms(hp);
    // The smaller of the two limits, where a zero drops out: encoder 400000 and decoder 140800
    // give 140800, encoder 0 gives the decoder's value and decoder 0 gives the encoder's.
    model.caps.max_audio_ms = enc_ms > 0 && (lm_ms == 0 || enc_ms < lm_ms) ? enc_ms : lm_ms;
    model.lm_context = LmContextBlock{};
    // The block is reset before this return and marked valid only after it, so unusable sizes
    // never leave values of an earlier call behind. The test also keeps the division by
    // sample_rate off zero.
    if (hp.dec_max_positions < 1 || e.subsampling_factor < 1 || e.frontend.hop_length < 1 || e.frontend.sample_rate < 1)
        return;
    LmContextBlock &b = model.lm_context;
    b.valid = true;
    b.fixed_max_audio = false;
    b.max_positions = hp.dec_max_positions;
    b.prompt_overhead_tokens = k_prompt_overhead;
    b.generation_reserve_tokens = k_generation_reserve;
    // Subsampling 8, hop 160 and 16000 Hz give 8 x 160 x 1000 / 16000 = 80 ms. The cast comes
    // first so that the whole expression is floating point and keeps fractions.
    b.ms_per_audio_token =
        static_cast<double>(e.subsampling_factor) * e.frontend.hop_length * 1000.0 / e.frontend.sample_rate;
    // The factor 2 counts keys and values. Being 64-bit and leftmost, it widens the whole product
    // before it can overflow 32 bits.
    b.kv_elements_per_position = int64_t{2} * hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers;
    b.encoder_max_audio_ms = enc_ms;
}

void install_mel(CanaryQwenModel &m, MelConfig cfg) {
    cfg.window = "hann_symmetric";
    // The dither of the checkpoint is a training-time setting; inference runs without it.
    m.mel.reset();
    m.mel.emplace(cfg);
}

velora_status read_mel_tables(const CanaryQwenModel &m, const Loader &loader, MelConfig &cfg) {
    const FrontendHParams &fe = m.hparams.encoder.frontend;
    return load_common::read_frontend_tables(loader.gguf, loader.path, fe.num_mels, fe.n_fft, fe.win_length, k_caller,
                                             cfg.filterbank, cfg.window_coeffs);
}

bool has_suffix(const char *name, const char *tail) {
    const size_t n = std::strlen(name), t = std::strlen(tail);
    // The length test comes first: with a name shorter than the tail, name + n - t would point
    // before the string.
    return n >= t && std::strcmp(name + n - t, tail) == 0;
}

// Convolution kernels of the blocks (F16 widened, the pointwise ones off the CPU only: there the sgemm
// operation reads them as they are, in F32) and the matrices of the encoder, projection and decoder
// (BF16 widened on the CPU), so that every product there runs in F32.
bool is_block_conv(const char *name, bool cpu) {
    if (std::strncmp(name, "enc.blocks.", 11) != 0) return false;
    if (has_suffix(name, ".conv.depthwise.weight")) return true;
    return !cpu && (has_suffix(name, ".conv.pointwise1.weight") || has_suffix(name, ".conv.pointwise2.weight"));
}

bool is_linear(const char *name) {
    static const char *const block_tails[] = {
        ".ff1.linear1.weight",   ".ff1.linear2.weight",     ".attn.linear_q.weight",   ".attn.linear_k.weight",
        ".attn.linear_v.weight", ".attn.linear_out.weight", ".attn.linear_pos.weight", ".ff2.linear1.weight",
        ".ff2.linear2.weight",   ".attn.q.weight",          ".attn.k.weight",          ".attn.v.weight",
        ".attn.o.weight",        ".ffn.gate.weight",        ".ffn.up.weight",          ".ffn.down.weight"};
    if (std::strcmp(name, "enc.pre_encode.out.weight") == 0 || std::strcmp(name, "enc.proj.weight") == 0 ||
        std::strcmp(name, "dec.token_embd.weight") == 0)
        return true;
    // The prefixes "enc.blocks." and "dec.blocks." are both 11 characters long. The tail list
    // below serves encoder and decoder blocks alike.
    if (std::strncmp(name, "enc.blocks.", 11) != 0 && std::strncmp(name, "dec.blocks.", 11) != 0) return false;
    for (const char *t : block_tails)
        if (has_suffix(name, t)) return true;
    return false;
}

// The rules say which conversions exist, and select says which tensors take them. The F16 rule is
// present on every backend because depthwise kernels need it everywhere; the BF16 rule is added
// for the CPU only.
llm::LoadWidening widening_for(const BackendPlan &plan) {
    llm::LoadWidening w;
    const bool cpu = plan.primary_kind == backend_kind_cpu;
    w.rules.push_back(load_common::k_widen_f16_to_f32);
    if (cpu) w.rules.push_back(load_common::k_widen_bf16_to_f32);
    // cpu is captured by value because the selector is returned and outlives this function.
    w.select = [cpu](const ggml_tensor *t) {
        // F16 is settled here by the convolution test alone, so an F16 "enc.proj.weight" is not
        // selected, while a BF16 one is selected on the CPU.
        if (t->type == GGML_TYPE_F16) return is_block_conv(t->name, cpu);
        return cpu && t->type == GGML_TYPE_BF16 && is_linear(t->name);
    };
    return w;
}

velora_status fuse_batch_norm(CanaryQwenModel &m) {
    // Uses the last backend of the plan; the empty test is needed because back() on an empty
    // vector is undefined. The derived tensors land in bn_ctx and bn_buffer, which the destructor
    // releases.
    ggml_backend_t backend = m.plan.backends.empty() ? nullptr : m.plan.backends.back();
    return fastconformer::fuse_conformer_bn_core(m.weights.encoder.blocks, m.hparams.encoder.d_model, backend,
                                                 fastconformer::k_batch_norm_eps, k_caller, m.bn_ctx, m.bn_buffer);
}

} // namespace

// load_weights compares this pointer before it casts to CanaryQwenModel. The name is qualified
// because the member arch hides the namespace's table here.
CanaryQwenModel::CanaryQwenModel() { this->arch = &velora::canary_qwen::arch; }

// The body runs before the base class is destroyed, so inherited state such as the backend plan
// still exists while the derived tensors are released.
CanaryQwenModel::~CanaryQwenModel() {
    release_derived_tensors(bn_ctx, bn_buffer);
    mel.reset();
}

void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    model.caps.translate = false;
    // The bits are OR-ed in, so features set earlier survive.
    model.features |= k_features;
}

int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams &hp) {
    const int64_t P = hp.dec_max_positions, sf = hp.encoder.subsampling_factor, hop = hp.encoder.frontend.hop_length,
                  sr = hp.encoder.frontend.sample_rate;
    const int64_t reserve = k_prompt_overhead + k_generation_reserve;
    // The reserve is 32 + 256 = 288 positions. Exactly 288 positions leave none for audio and give
    // 0.
    if (P < 1 || sf < 1 || hop < 1 || sr < 1 || P <= reserve) return 0;
    // Multiplies before dividing so that no fraction is lost early: 2048 positions with
    // subsampling 8, hop 160 and 16000 Hz give 1760 x 8 x 160 x 1000 / 16000 = 140800 ms.
    return static_cast<int64_t>(static_cast<uint64_t>(sf) * static_cast<uint64_t>(P - reserve) *
                                static_cast<uint64_t>(hop) * 1000u / static_cast<uint64_t>(sr));
}

int64_t encoder_max_audio_ms(const CanaryQwenHParams &hp) {
    const int64_t T = hp.encoder.pos_emb_max_len, sf = hp.encoder.subsampling_factor,
                  hop = hp.encoder.frontend.hop_length, sr = hp.encoder.frontend.sample_rate;
    if (T < 1 || sf < 1 || hop < 1 || sr < 1) return 0;
    // No reserve is taken off here, since the table holds audio frames only: 5000 positions with
    // subsampling 8, hop 160 and 16000 Hz give 400000 ms.
    return static_cast<int64_t>(static_cast<uint64_t>(T) * static_cast<uint64_t>(sf) * static_cast<uint64_t>(hop) *
                                1000u / static_cast<uint64_t>(sr));
}

velora_status resolve_chat_tokens(const Tokenizer &vocab, ChatTokens &chat) {
    const struct {
        const char *text;
        int32_t ChatTokens::*slot;
    } pieces[] = {{"<|im_start|>", &ChatTokens::im_start},
                  {"<|im_end|>", &ChatTokens::im_end},
                  {"user", &ChatTokens::user},
                  {"assistant", &ChatTokens::assistant}};
    // Stops at the first missing piece; slots filled before it keep their ids, and the failed slot
    // holds a negative one.
    for (const auto &p : pieces) {
        chat.*(p.slot) = vocab.find(p.text);
        if (chat.*(p.slot) < 0) return refuse_load(k_caller, "chat-template piece \"%s\" not in tokenizer", p.text);
    }
    return VELORA_OK;
}

// Needs the ids of resolve_chat_tokens, otherwise -1 would enter the prompt. A failure part way
// can leave the lists partly filled, which does no harm in load_header because the model is
// dropped with them.
velora_status build_static_prompt_segments(CanaryQwenModel &m) {
    m.prompt_prefix_ids.clear();
    m.prompt_suffix_ids.clear();
    if (!m.vocab.has_encoder())
        return refuse_load(k_caller, "tokenizer has no BPE encoder — cannot tokenize chat template at load time");
    std::vector<int32_t> ids;
    velora_status st = m.vocab.encode("user\nTranscribe the following: ", ids);
    if (st != VELORA_OK) {
        log_msg(VELORA_LOG_ERROR, "canary_qwen: prefix BPE encode failed");
        return st;
    }
    // The marker goes in by its id; only the plain text around it passes through the BPE encoder.
    m.prompt_prefix_ids.push_back(m.chat.im_start);
    m.prompt_prefix_ids.insert(m.prompt_prefix_ids.end(), ids.begin(), ids.end());
    std::vector<int32_t> &suffix = m.prompt_suffix_ids;
    suffix.push_back(m.chat.im_end);
    if ((st = m.vocab.encode("\n", ids)) != VELORA_OK) return st;
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    suffix.push_back(m.chat.im_start);
    if ((st = m.vocab.encode("assistant\n", ids)) != VELORA_OK) return st;
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    return VELORA_OK;
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // The unique_ptr frees the model on every early return, and *out is written only after all
    // checks have passed.
    auto model = std::make_unique<CanaryQwenModel>();
    velora_status st = llm::read_model_header(*model, loader, k_default_variant, apply_family_invariants);
    if (st == VELORA_OK) st = read_canary_qwen_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    CanaryQwenHParams &hp = model->hparams;
    apply_context_limits(*model, hp);
    // The vocabulary's size and special ids are copied into hp before the checks below, which take
    // them from there.
    hp.tokenizer_vocab = static_cast<int32_t>(model->vocab.size());
    hp.bos_token_id = model->vocab.bos_id;
    hp.eos_token_id = model->vocab.eos_id;
    if ((st = check_decoder_vocabulary(k_caller, hp.tokenizer_vocab, hp.dec_vocab_size, hp.eos_token_id)) != VELORA_OK)
        return st;
    if ((st = check_token_ids(hp)) != VELORA_OK) return st;
    if ((st = resolve_chat_tokens(model->vocab, model->chat)) != VELORA_OK) return st;
    if ((st = build_static_prompt_segments(*model)) != VELORA_OK) return st;
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch comparison is what makes the static_cast below valid: a model of another family is
    // refused.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    CanaryQwenModel &m = static_cast<CanaryQwenModel &>(*base);
    MelConfig cfg = mel_config(m.hparams.encoder.frontend);
    // The tables must be in cfg before install_mel, which builds the front end from it.
    if (velora_status st = read_mel_tables(m, loader, cfg)) return st;
    install_mel(m, cfg);
    velora_status st = llm::load_model_weights(
        m, loader, params, k_caller, [&] { return build_canary_qwen_weights(m.weight_ctx, m.hparams, m.weights); },
        widening_for);
    // Folding works on the encoder blocks that the load has just bound, so it cannot move ahead of
    // it. The same holds for the gate and up packing of the decoder blocks below.
    if (st == VELORA_OK) st = fuse_batch_norm(m);
    if (st != VELORA_OK) return st;
    return llm::pack_decoder_gate_up(m.plan.primary, decoder_shape(m.hparams), m.weights.dec_blocks, m.gate_up,
                                     k_caller);
}

} // namespace canary_qwen
} // namespace velora

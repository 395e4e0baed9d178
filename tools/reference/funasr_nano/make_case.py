"""The reference case of the funasr_nano family: a seeded tiny Fun-ASR-Nano in its maker's layout,
and what the PyTorch network of network.py (transformers' Qwen3ForCausalLM as the decoder) computes.

    tools/reference/run tools/reference/funasr_nano/make_case.py OUT_DIR

Writes OUT_DIR/checkpoint/ (model.pt with the "audio_encoder." and "audio_adaptor." state dict;
config.yaml with encoder_conf, audio_adaptor_conf and frontend_conf; llm/, the decoder as
transformers saves it with a byte-level BPE tokenizer.json), the input of `tools/convert
funasr_nano`, and OUT_DIR/golden.gguf with the clip ("audio"), its stacked frames ("frontend.lfr"),
the encoder and adaptor outputs ("enc.tp_norm.out", "adaptor.out"), a prompt with the adaptor's
kept rows in place of its placeholders ("dec.prompt_ids", "dec.audio_at"), the teacher-forced logits
of every prompt position ("dec.logits") and the greedy continuation ("dec.greedy"), in double
precision from the float32 weights."""
import json
import os
import sys

import numpy as np
import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, ".."))
sys.path.insert(0, os.path.join(here, "..", "..", "converters"))
import network  # noqa: E402
import sanm_network as sanm  # noqa: E402
from audio_llm_case import byte_alphabet  # noqa: E402
from seeded_case import two_tones  # noqa: E402
from gguf_writer import I32, GgufWriter  # noqa: E402

ENC = sanm.TINY_ENCODER
ADAPTOR = {"pre": 48, "llm": 32, "n_blocks": 2, "heads": 2, "d_ff": 40, "eps": 1e-5}
DEC = dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2,
           head_dim=8, rms_norm_eps=1e-6, rope_theta=1000000.0, max_position_embeddings=4096,
           tie_word_embeddings=True, hidden_act="silu")
SAMPLES = 16000
GREEDY_STEPS = 8


def vocabulary():
    alphabet = byte_alphabet()
    words = ["He", "Hello", "".join(alphabet[c] for c in " 世界".encode()), "system", "user", "assistant"]
    specials = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
    return alphabet + words, specials


def clip():
    return two_tones(SAMPLES, 13, 330, 900, 0.3, 0.5)


def write_tokenizer(path, pieces, specials):
    vocab = {p: i for i, p in enumerate(pieces)}
    added = [{"id": len(pieces) + i, "content": s, "special": True} for i, s in enumerate(specials)]
    doc = {"version": "1.0", "added_tokens": added,
           "model": {"type": "BPE", "vocab": vocab, "merges": ["H e"]}}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


def write_config(path):
    with open(path, "w", encoding="utf-8") as f:
        f.write("# a seeded tiny model for the reference check\n")
        sanm.write_conf_section(f, "encoder_conf", sanm.encoder_conf(ENC))
        sanm.write_conf_section(f, "audio_adaptor_conf", (
            ("downsample_rate", 1), ("use_low_frame_rate", "true"), ("ffn_dim", ADAPTOR["pre"]),
            ("llm_dim", ADAPTOR["llm"]), ("encoder_dim", ENC["d_model"]), ("n_layer", ADAPTOR["n_blocks"]),
            ("attention_heads", ADAPTOR["heads"])))
        sanm.write_conf_section(f, "frontend_conf", sanm.frontend_conf(ENC))


class AudioPart(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.audio_encoder = sanm.SanmEncoder(ENC["d_input"], ENC["d_model"], ENC["heads"], ENC["d_ff"],
                                              ENC["kernel"], ENC["n_blocks"], ENC["tp_blocks"])
        self.audio_adaptor = network.Adaptor(ENC["d_model"], ADAPTOR["pre"], ADAPTOR["llm"], ADAPTOR["n_blocks"],
                                             ADAPTOR["heads"], ADAPTOR["d_ff"], ADAPTOR["eps"])


def main(out_dir):
    from transformers import Qwen3Config, Qwen3ForCausalLM

    torch.manual_seed(61)
    gen = torch.Generator().manual_seed(6161)
    pieces, specials = vocabulary()
    vocab_size = len(pieces) + len(specials)
    audio_part = AudioPart()
    sanm.randomise(audio_part, gen)
    audio_part.eval()
    llm = Qwen3ForCausalLM(Qwen3Config(vocab_size=vocab_size, **DEC)).eval()
    with torch.no_grad():
        for p in llm.parameters():
            if p.dim() == 1:
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=gen))
            else:
                p.copy_(torch.randn(p.shape, generator=gen) * (0.5 if p.shape[0] == vocab_size else 0.2))

    ckpt = os.path.join(out_dir, "checkpoint")
    os.makedirs(os.path.join(ckpt, "llm"), exist_ok=True)
    torch.save(audio_part.state_dict(), os.path.join(ckpt, "model.pt"))
    write_config(os.path.join(ckpt, "config.yaml"))
    llm.save_pretrained(os.path.join(ckpt, "llm"), safe_serialization=True)
    write_tokenizer(os.path.join(ckpt, "llm", "tokenizer.json"), pieces, specials)

    audio = clip()
    lfr = sanm.stack_lfr(sanm.kaldi_fbank(audio, ENC["num_mels"]), ENC["lfr_m"], ENC["lfr_n"])
    with torch.no_grad():
        audio_part = audio_part.double()
        enc, _ = audio_part.audio_encoder(lfr.unsqueeze(0))
        adapted = audio_part.audio_adaptor(enc)[0]
        n_audio = network.audio_tokens(lfr.shape[0])
        im_start, im_end = len(pieces) + 1, len(pieces) + 2
        newline = pieces.index("\u010a")
        head = [im_start, pieces.index("user"), newline] + [ord(c) for c in "Hi"] + [pieces.index("He")]
        tail = [im_end, newline, im_start, pieces.index("assistant"), newline]
        prompt = head + [0] * n_audio + tail
        llm = llm.double()
        embeds = llm.get_input_embeddings()(torch.tensor([prompt]))
        embeds[0, len(head):len(head) + n_audio] = adapted[:n_audio]
        logits = llm(inputs_embeds=embeds).logits[0]
        greedy, seq = [], embeds
        for _ in range(GREEDY_STEPS):
            nxt = int(llm(inputs_embeds=seq).logits[0, -1].argmax())
            greedy.append(nxt)
            seq = torch.cat([seq, llm.get_input_embeddings()(torch.tensor([[nxt]]))], dim=1)

    g = GgufWriter()
    g.string("reference.source", "tools/reference/funasr_nano/make_case.py")
    g.tensor("audio", audio)
    g.tensor("frontend.lfr", lfr.numpy())
    g.tensor("enc.tp_norm.out", enc[0].numpy())
    g.tensor("adaptor.out", adapted.numpy())
    g.tensor("dec.prompt_ids", np.array(prompt, dtype=np.int32), I32)
    g.u32("dec.audio_at", len(head))
    g.u32("dec.n_audio", n_audio)
    g.tensor("dec.logits", logits.numpy())
    g.tensor("dec.greedy", np.array(greedy, dtype=np.int32), I32)
    g.write(os.path.join(out_dir, "golden.gguf"))
    print("rows", lfr.shape[0], "audio tokens", n_audio, "prompt", len(prompt), "greedy", greedy)


if __name__ == "__main__":
    main(sys.argv[1])

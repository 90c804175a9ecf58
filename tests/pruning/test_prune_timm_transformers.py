"""Calibrate, prune and run a sample of timm and transformers models.

The sample holds models whose blocks once broke the pruned model or froze
their channels: a head count shared by several reshapes, a blur filter whose
group count is its own attribute, attention outputs reshaped with sizes read
from the block's input, relative-position and outlook attention, gated
normalisation, and small BERT, DistilBERT, GPT-2, Llama, T5 and ViT
configurations. Each model is calibrated on one small batch; some labels of
every prunable group are pruned (half of them, then a random share): the
pruned model must run, give an output of the same shape and hold fewer
parameters. Pruning nothing must give exactly the original output.
"""

import random
import warnings

import pytest
import timm
import torch
import transformers

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.prune import prune_model

# name -> (timm keyword arguments, input size)
TIMM_MODELS = {
    "efficientformerv2_s0": ({}, 224),
    "tresnet_m": ({}, 64),
    "vit_relpos_small_patch16_224": ({"img_size": 32}, 32),
    "volo_d1_224": ({}, 224),
    "halonet26t": ({}, 256),
    "convnextv2_atto": ({}, 64),
    "mobilevit_xxs": ({}, 64),
    "fastvit_t8": ({}, 64),
}

_TEXT = dict(vocab_size=100, max_position_embeddings=32)
# name -> (config class, model class, config keyword arguments, input kind)
TRANSFORMERS_MODELS = {
    "bert": ("BertConfig", "BertModel", dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                                             intermediate_size=64, **_TEXT), "ids"),
    "distilbert": ("DistilBertConfig", "DistilBertModel", dict(dim=32, n_layers=2, n_heads=4, hidden_dim=64, **_TEXT),
                   "ids"),
    "gpt2": ("GPT2Config", "GPT2Model", dict(vocab_size=100, n_embd=32, n_layer=2, n_head=4, n_positions=32), "ids"),
    "llama": ("LlamaConfig", "LlamaModel", dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                                                num_key_value_heads=2, intermediate_size=64, **_TEXT), "ids"),
    "t5-encoder": ("T5Config", "T5EncoderModel", dict(vocab_size=100, d_model=32, d_kv=8, d_ff=64, num_layers=2,
                                                      num_heads=4), "ids"),
    "vit": ("ViTConfig", "ViTForImageClassification", dict(image_size=32, patch_size=8, hidden_size=32,
                                                           num_hidden_layers=2, num_attention_heads=4,
                                                           intermediate_size=64), "image"),
}

# Models that keep no prunable group, with the reason.
NO_PRUNABLE_GROUP = {
    "gpt2": (
        "its Conv1D layers flatten their input with sizes read from the input's shape, which the parser cannot "
        "tell from literals, and split the fused query-key-value output; the prunable GPT-2 attention substitute "
        "is the way to prune it"
    ),
}


def _build(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if name in TIMM_MODELS:
            kwargs, size = TIMM_MODELS[name]
            model = timm.create_model(name, pretrained=False, **kwargs)
            return model.eval(), (torch.randn(2, 3, size, size),)
        config_name, model_name, kwargs, kind = TRANSFORMERS_MODELS[name]
        config = getattr(transformers, config_name)(**kwargs)
        model = getattr(transformers, model_name)(config).eval()
    if kind == "ids":
        return model, (torch.randint(0, config.vocab_size, (2, 8)),)
    return model, (torch.randn(2, 3, config.image_size, config.image_size),)


def _main_output(output):
    if isinstance(output, torch.Tensor):
        return output
    return output.logits if hasattr(output, "logits") else output.last_hidden_state


def _n_parameters(model):
    return sum(parameter.numel() for parameter in model.parameters())


def _run(model, inputs):
    with torch.no_grad():
        return _main_output(model(*inputs))


@pytest.mark.slow
@pytest.mark.parametrize("name", list(TIMM_MODELS) + list(TRANSFORMERS_MODELS))
def test_pruned_model_runs_smaller(name):
    torch.manual_seed(0)
    model, inputs = _build(name)
    expected = _run(model, inputs)
    wessorin = calibrate_model_for_pruning(
        model,
        [inputs],
        lambda output, sample: _main_output(output).float().square().mean(),
        sample_to_n_samples=lambda sample: 2,
        sample_to_model_inputs=lambda sample: (sample, {}),
    )
    if name in NO_PRUNABLE_GROUP:
        assert not wessorin.prunable_groups
    else:
        assert wessorin.prunable_groups, "no prunable group"

    rng = random.Random(0)
    selections = [
        [label for group in wessorin.prunable_groups for label in group.labels[: len(group.labels) // 2]],
        [
            label
            for group in wessorin.prunable_groups
            for label in rng.sample(list(group.labels), rng.randint(0, len(group.labels) - 1))
        ],
    ]
    for labels in selections:
        pruned = prune_model(model=model, wessorin=wessorin, prune_labels=labels)
        assert _run(pruned, inputs).shape == expected.shape
        if labels:
            assert _n_parameters(pruned) < _n_parameters(model)
        del pruned

    assert torch.equal(_run(prune_model(model=model, wessorin=wessorin, prune_labels=[]), inputs), expected)
    assert torch.equal(_run(model, inputs), expected)

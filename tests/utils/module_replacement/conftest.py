import pytest
import timm
import torch
from transformers import GPT2Config, GPT2LMHeadModel


@pytest.fixture(scope="session")
def vit_tiny():
    return timm.create_model("vit_tiny_patch16_224", pretrained=False).eval()


def _trained_levit(name):
    torch.manual_seed(0)
    model = timm.create_model(name, pretrained=False)
    with torch.no_grad():
        for module in model.modules():
            if hasattr(module, "attention_biases"):
                module.attention_biases.normal_()
        model.train()
        for _ in range(3):
            model(torch.randn(2, 3, 224, 224))
    return model.eval()


@pytest.fixture(scope="session", params=["levit_128s", "levit_conv_128s"])
def levit(request):
    """LeViT after training-mode forwards: its batch norms hold running statistics."""
    return _trained_levit(request.param)


@pytest.fixture(scope="session", params=["sdpa", "eager"])
def gpt2(request):
    torch.manual_seed(0)
    config = GPT2Config(
        n_embd=64, n_head=4, n_layer=2, n_positions=32, vocab_size=100, bos_token_id=0, eos_token_id=0,
        attn_implementation=request.param,
    )
    return GPT2LMHeadModel(config).eval()

"""A module built with other Cython directives, compiler flags, C++ headers or cimported declarations is built afresh."""

import pytest

from build_tools import extensions as ext_cfg

NAME = "nuvra.pruning.calibrate"


def test_changed_settings_drop_the_generated_source(tmp_path, monkeypatch):
    generated = tmp_path / ext_cfg.module_source(NAME).relative_to(ext_cfg.ROOT).with_suffix(".cpp")
    generated.parent.mkdir(parents=True)
    generated.write_text("// C++")
    # No stamp yet: a build from before stamps existed is redone.
    assert ext_cfg.drop_outputs_built_with_other_settings([NAME], str(tmp_path)) == [NAME]
    assert not generated.exists()

    generated.write_text("// C++")
    ext_cfg.write_settings_stamp(NAME, str(tmp_path))
    assert ext_cfg.drop_outputs_built_with_other_settings([NAME], str(tmp_path)) == []
    assert generated.exists()

    for name, value in [("CYTHON_DIRECTIVES", {**ext_cfg.CYTHON_DIRECTIVES, "boundscheck": False}),
                        ("EXTRA_COMPILE_ARGS", ext_cfg.EXTRA_COMPILE_ARGS + ["-DNDEBUG"]),
                        ("OPTIMIZED_MODULES", frozenset([NAME]))]:
        with monkeypatch.context() as patch:
            patch.setattr(ext_cfg, name, value)
            assert ext_cfg.drop_outputs_built_with_other_settings([NAME], str(tmp_path)) == [NAME], name
        assert not generated.exists()
        generated.write_text("// C++")
        ext_cfg.write_settings_stamp(NAME, str(tmp_path))


@pytest.mark.parametrize("listing", ["native_headers", "declaration_files"])
def test_a_changed_header_or_cimported_declaration_drops_the_generated_source(tmp_path, monkeypatch, listing):
    read = tmp_path / "read.hpp"
    read.write_text("// one")
    monkeypatch.setattr(ext_cfg, listing, lambda name: [str(read)])
    generated = tmp_path / ext_cfg.module_source(NAME).relative_to(ext_cfg.ROOT).with_suffix(".cpp")
    generated.parent.mkdir(parents=True)
    generated.write_text("// C++")
    ext_cfg.write_settings_stamp(NAME, str(tmp_path))
    assert ext_cfg.drop_outputs_built_with_other_settings([NAME], str(tmp_path)) == []
    read.write_text("// two")
    assert ext_cfg.drop_outputs_built_with_other_settings([NAME], str(tmp_path)) == [NAME]
    assert not generated.exists()


def test_declarations_are_found_through_pure_python_cimports_and_declarations():
    files = ext_cfg.declaration_files("nuvra.pruning.graph_parsing.tornquist.tornquist")
    assert "src/nuvra/pruning/graph_parsing/tornquist/native_index.pxd" in files  # cimported by the source
    assert "src/nuvra/pruning/graph_parsing/tornquist/label_core.pxd" in files  # through native_index.pxd
    assert ext_cfg.declaration_files(NAME) == []


def test_a_module_made_plain_loses_the_extension_module_left_beside_its_source(tmp_path, monkeypatch):
    source = tmp_path / "nuvra" / "plain_now.py"
    source.parent.mkdir()
    source.write_text("")
    left = source.with_name("plain_now" + ext_cfg.EXTENSION_SUFFIXES[0])
    left.write_bytes(b"\0")
    compiled = source.with_name("compiled" + ext_cfg.EXTENSION_SUFFIXES[0])
    compiled.write_bytes(b"\0")
    monkeypatch.setattr(ext_cfg, "SRC", tmp_path)
    monkeypatch.setattr(ext_cfg, "plain_modules", lambda: ["nuvra.plain_now"])
    assert ext_cfg.drop_extension_modules_of_plain_modules() == [left]
    assert source.exists() and compiled.exists() and not left.exists()

"""A module built with other Cython directives or compiler flags is built afresh."""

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


def test_a_changed_native_header_drops_the_generated_source(tmp_path, monkeypatch):
    header = tmp_path / "core.hpp"
    header.write_text("// one")
    monkeypatch.setattr(ext_cfg, "native_headers", lambda name: [str(header)])
    generated = tmp_path / ext_cfg.module_source(NAME).relative_to(ext_cfg.ROOT).with_suffix(".cpp")
    generated.parent.mkdir(parents=True)
    generated.write_text("// C++")
    ext_cfg.write_settings_stamp(NAME, str(tmp_path))
    assert ext_cfg.drop_outputs_built_with_other_settings([NAME], str(tmp_path)) == []
    header.write_text("// two")
    assert ext_cfg.drop_outputs_built_with_other_settings([NAME], str(tmp_path)) == [NAME]
    assert not generated.exists()

"""Which modules of ``src/nuvra`` are compiled, and how.

Every ``.py`` file under ``src/nuvra`` is compiled by Cython (C++ mode) into
an extension module, except package initialisers and the plain modules listed
under ``[tool.nuvra.build] plain-modules`` in ``pyproject.toml``.  Besides
them, the torch C++ extensions of ``NATIVE_EXTENSIONS`` are built from their
C++ sources.  The build (``setup.py``) and the test that checks compiled
imports both read this module, so the split lives in one place.
"""

import hashlib
import json
import os
import re
import tomllib
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path
from typing import Dict, List, Sequence

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
PACKAGE = "nuvra"

# One set of directives for every compiled module.  Cython 3.0 gives the
# argument and result checks of annotated ``def`` functions that the toolkit
# relies on: exact ``int``/``str``/``tuple``/``list``/``dict`` arguments, ``None``
# only through ``Optional[...]``, checked ``str``/``tuple``/``list``/``dict``
# results, coercing ``float``.
CYTHON_DIRECTIVES: Dict[str, object] = {
    "language_level": 3,
    "binding": True,
    "annotation_typing": True,
    "embedsignature": False,
    "always_allow_keywords": True,
}

# Generated C++ is large; -O1 keeps a cold build on two cores short while the
# hot code (the tracer and the gate replay) is dominated by torch calls anyway.
OPTIMIZATION = "-O1"
EXTRA_COMPILE_ARGS: List[str] = ["-g0", "-Wno-unused-function", "-Wno-unused-variable"]
EXTRA_LINK_ARGS: List[str] = ["-g0"]
# Modules whose own loops dominate a parse (hundreds of thousands of labels
# made and united) get -O2: the parse runs about a tenth faster for a few
# seconds of build time.
OPTIMIZED_MODULES = frozenset(
    [
        "nuvra.pruning.graph_parsing.tornquist.native_index",
        "nuvra.pruning.graph_parsing.tornquist.tornquist",
        "nuvra.pruning.labels.label",
        "nuvra.tensor_trace.tracing",
        "nuvra.tensor_trace.wollevan",
    ]
)


_CIMPORT = re.compile(r"(?:cython\.cimports\.|^\s*from\s+|^\s*cimport\s+)(nuvra(?:\.\w+)+)", re.MULTILINE)


def declaration_files(name: str) -> List[str]:
    """The package's ``.pxd`` files that module ``name`` reads when it is
    built: its own and those it cimports, also through other ``.pxd`` files.

    Cython does not see the cimports of pure-Python modules
    (``from cython.cimports... import``) as dependencies, so a changed
    declaration would leave the modules that cimport it built against the old
    layout; :func:`build_settings` digests these files instead.
    """
    source = module_source(name)
    found = []
    pending = [source.with_suffix(".pxd")] + (_cimported(source) if source.is_file() else [])
    while pending:
        path = pending.pop()
        if not path.is_file() or path in found:
            continue
        found.append(path)
        pending += _cimported(path)
    return sorted(str(path.relative_to(ROOT)) for path in found)


def _cimported(path: Path) -> List[Path]:
    # The .pxd paths of the package modules a source or declaration names.
    return [SRC.joinpath(*dotted.split(".")).with_suffix(".pxd") for dotted in _CIMPORT.findall(path.read_text())]


def native_headers(name: str) -> List[str]:
    """The C++ headers beside module ``name``'s source, which its
    ``cdef extern`` declarations may include."""
    return sorted(str(path.relative_to(ROOT)) for path in module_source(name).parent.glob("*.hpp"))


# Torch C++ extensions: dotted module name -> C++ sources (from the repository
# root).  They compile against the installed torch and load after ``import
# torch``.  Floating-point contraction stays off: their kernels must round
# every operation as torch's own kernels do.  OpenMP is torch's intra-op
# thread pool, which ``at::parallel_for`` only reaches when compiled with it
# (the process then shares torch's OpenMP runtime).
NATIVE_EXTENSIONS: Dict[str, List[str]] = {
    "nuvra.quantization.qnn.fake_quantize_cpu": ["src/nuvra/quantization/qnn/csrc/fake_quantize.cpp"],
}
NATIVE_COMPILE_ARGS: List[str] = [
    "-O2",
    "-std=c++20",
    "-fopenmp",
    "-ffp-contract=off",
    "-g0",
    "-Wno-psabi",
    "-DTORCH_API_INCLUDE_EXTENSION_H",
]
NATIVE_LINK_ARGS: List[str] = ["-fopenmp", "-g0"]


def extension(name: str, sources: Sequence[str]):
    """The extension module ``name`` built from ``sources`` with the package's
    language and compiler flags."""
    from setuptools import Extension

    optimization = "-O2" if name in OPTIMIZED_MODULES else OPTIMIZATION
    headers = native_headers(name)
    return Extension(
        name,
        list(sources),
        language="c++",
        include_dirs=[str(module_source(name).parent.relative_to(ROOT))] if headers else [],
        depends=headers,
        extra_compile_args=[optimization] + EXTRA_COMPILE_ARGS,
        extra_link_args=EXTRA_LINK_ARGS,
    )


def build_settings(name: str) -> str:
    """A digest of everything besides the source that shapes module ``name``'s
    build: the Cython release, the directives, the compiler and linker flags,
    the C++ headers beside the source and the declarations it cimports. A changed digest makes the build
    redo the module (see setup.py)."""
    import Cython

    ext = extension(name, [])
    settings = {
        "cython": Cython.__version__,
        "directives": CYTHON_DIRECTIVES,
        "compile": ext.extra_compile_args,
        "link": ext.extra_link_args,
        "language": ext.language,
        "include": ext.include_dirs,
        "headers": {header: hashlib.sha256((ROOT / header).read_bytes()).hexdigest() for header in ext.depends},
        "declarations": {
            path: hashlib.sha256((ROOT / path).read_bytes()).hexdigest() for path in declaration_files(name)
        },
    }
    return hashlib.sha256(json.dumps(settings, sort_keys=True, default=str).encode()).hexdigest()


def _generated_source(name: str, build_dir: str) -> Path:
    return Path(build_dir) / module_source(name).relative_to(ROOT).with_suffix(".cpp")


def _stamp_path(name: str, build_dir: str) -> Path:
    return _generated_source(name, build_dir).with_suffix(".settings")


def drop_outputs_built_with_other_settings(names: Sequence[str], build_dir: str) -> List[str]:
    """Removes the generated C++ of every module whose settings stamp is
    missing or differs from :func:`build_settings`.

    Without its C++ a module is cythonized again, and the new C++ is newer
    than the extension module, which build_ext then recompiles.

    Returns:
        The names of the modules that will be built afresh.
    """
    stale = []
    for name in names:
        stamp = _stamp_path(name, build_dir)
        if stamp.is_file() and stamp.read_text() == build_settings(name):
            continue
        stale.append(name)
        for path in (_generated_source(name, build_dir), stamp):
            path.unlink(missing_ok=True)
    return stale


def drop_extension_modules_of_plain_modules() -> List[Path]:
    """Removes the in-place extension modules of modules that are now plain.

    A module moved to the plain list keeps the extension module an earlier
    build left beside its source, and Python imports that one first, so edits
    to the source would silently not run.

    Returns:
        The extension module files removed.
    """
    removed = []
    for name in plain_modules():
        source = module_source(name)
        for suffix in EXTENSION_SUFFIXES:
            built = source.with_name(source.stem + suffix)
            if built.is_file():
                built.unlink()
                removed.append(built)
    return removed


def write_settings_stamp(name: str, build_dir: str) -> None:
    """Records the settings module ``name`` was just built with."""
    stamp = _stamp_path(name, build_dir)
    stamp.parent.mkdir(parents=True, exist_ok=True)
    stamp.write_text(build_settings(name))


def _pyproject() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)


def plain_modules() -> List[str]:
    """Dotted names of the modules under ``src/nuvra`` that stay plain Python."""
    return list(_pyproject()["tool"]["nuvra"]["build"]["plain-modules"])


def _dotted(path: Path) -> str:
    rel = path.relative_to(SRC).with_suffix("")
    return ".".join(rel.parts)


def all_python_modules() -> List[str]:
    """Dotted names of every non-initialiser module under ``src/nuvra``."""
    names = []
    for path in sorted((SRC / PACKAGE).rglob("*.py")):
        if path.name == "__init__.py" or "__pycache__" in path.parts:
            continue
        names.append(_dotted(path))
    return names


def compiled_modules() -> List[str]:
    """Dotted names of the modules built as extension modules."""
    plain = set(plain_modules())
    return [name for name in all_python_modules() if name not in plain]


def selected_modules() -> List[str]:
    """The compiled modules to build now: all, or those whose dotted names
    start with one of the comma-separated prefixes in ``NUVRA_ONLY``."""
    return _selected(compiled_modules())


def _selected(names: List[str]) -> List[str]:
    only = os.environ.get("NUVRA_ONLY")
    if only:
        prefixes = tuple(p.strip() for p in only.split(",") if p.strip())
        names = [name for name in names if name.startswith(prefixes)]
    return names


def native_modules() -> List[str]:
    """Dotted names of the torch C++ extensions."""
    return list(NATIVE_EXTENSIONS)


def selected_native_modules() -> List[str]:
    """The torch C++ extensions to build now (see :func:`selected_modules`)."""
    return _selected(native_modules())


def _quiet_import_of_cpp_extension():
    # torch's extension helpers log a warning at import when they find no
    # CUDA toolkit; the extensions here are CPU-only, so it is noise in the
    # build's output.
    import importlib
    import logging

    import torch  # noqa: F401  (sets up torch's loggers before the level is changed)

    logger = logging.getLogger("torch.utils.cpp_extension")
    level = logger.level
    logger.setLevel(logging.ERROR)
    try:
        return importlib.import_module("torch.utils.cpp_extension")
    finally:
        logger.setLevel(level)


def native_extension(name: str):
    """The torch C++ extension ``name``, with torch's include and library
    paths; it is rebuilt when its sources or this table change."""
    CppExtension = _quiet_import_of_cpp_extension().CppExtension

    return CppExtension(
        name,
        list(NATIVE_EXTENSIONS[name]),
        extra_compile_args=NATIVE_COMPILE_ARGS + [f"-DTORCH_EXTENSION_NAME={name.rsplit('.', 1)[-1]}"],
        extra_link_args=list(NATIVE_LINK_ARGS),
        depends=[str(Path(__file__).relative_to(ROOT))],
    )


def module_source(name: str) -> Path:
    return SRC.joinpath(*name.split(".")).with_suffix(".py")

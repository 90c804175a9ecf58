"""Build script: compiles the toolkit's modules with Cython in C++ mode, and
its torch C++ extensions.

Incremental: Cython regenerates only the C++ of changed sources and build_ext
recompiles only out-of-date extensions, in parallel.  A wheel build reuses
extension modules already built in place when they are up to date.  Beside
the generated C++ of every module lies a stamp of the settings it was built
with (Cython release, directives, compiler flags); a module whose stamp is
missing or differs is generated and compiled afresh, so a changed directive
or flag never leaves a stale extension module behind.
"""

import os
import shutil
import sys

from setuptools import setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from build_tools import extensions as ext_cfg  # noqa: E402

_JOBS = int(os.environ.get("NUVRA_BUILD_JOBS", os.cpu_count() or 1))
_BUILD_DIR = "build/cython"


def _extensions():
    return _cython_extensions() + [ext_cfg.native_extension(name) for name in ext_cfg.selected_native_modules()]


def _cython_extensions():
    from Cython.Build import cythonize

    ext_cfg.drop_outputs_built_with_other_settings(ext_cfg.selected_modules(), _BUILD_DIR)
    ext_cfg.drop_extension_modules_of_plain_modules()
    modules = [
        ext_cfg.extension(name, [str(ext_cfg.module_source(name).relative_to(ext_cfg.ROOT))])
        for name in ext_cfg.selected_modules()
    ]
    if not modules:
        return []
    return cythonize(
        modules,
        build_dir=_BUILD_DIR,
        compiler_directives=ext_cfg.CYTHON_DIRECTIVES,
        nthreads=_JOBS,
        quiet=True,
    )


class ParallelBuildExt(build_ext):
    """build_ext that compiles in parallel and reuses up-to-date in-place builds."""

    def finalize_options(self):
        super().finalize_options()
        if self.parallel is None:
            self.parallel = _JOBS

    def build_extension(self, ext):
        self._build_extension(ext)
        if ext.name not in ext_cfg.NATIVE_EXTENSIONS:
            # Stamped only once built, so an interrupted build is redone.
            ext_cfg.write_settings_stamp(ext.name, _BUILD_DIR)

    def _build_extension(self, ext):
        if not self.inplace:
            target = self.get_ext_fullpath(ext.name)
            inplace = os.path.join(
                "src", *ext.name.split(".")[:-1], os.path.basename(target)
            )
            if os.path.exists(inplace) and all(
                os.path.getmtime(inplace) >= os.path.getmtime(src) for src in [*ext.sources, *ext.depends]
            ):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy2(inplace, target)
                return
        super().build_extension(ext)


class BuildPyWithoutCompiledSources(build_py):
    """Leaves the sources of compiled modules out of the wheel."""

    def find_package_modules(self, package, package_dir):
        compiled = set(ext_cfg.compiled_modules())
        return [
            entry
            for entry in super().find_package_modules(package, package_dir)
            if f"{entry[0]}.{entry[1]}" not in compiled
        ]


setup(
    ext_modules=_extensions(),
    cmdclass={"build_ext": ParallelBuildExt, "build_py": BuildPyWithoutCompiledSources},
)

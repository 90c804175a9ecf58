"""Build script: compiles the toolkit's modules with Cython in C++ mode.

Incremental: Cython regenerates only the C++ of changed sources and build_ext
recompiles only out-of-date extensions, in parallel.  A wheel build reuses
extension modules already built in place when they are up to date.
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


def _extensions():
    from Cython.Build import cythonize

    modules = [
        ext_cfg.extension(name, [str(ext_cfg.module_source(name).relative_to(ext_cfg.ROOT))])
        for name in ext_cfg.selected_modules()
    ]
    if not modules:
        return []
    return cythonize(
        modules,
        build_dir="build/cython",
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
        if not self.inplace:
            target = self.get_ext_fullpath(ext.name)
            inplace = os.path.join(
                "src", *ext.name.split(".")[:-1], os.path.basename(target)
            )
            if os.path.exists(inplace) and all(
                os.path.getmtime(inplace) >= os.path.getmtime(src) for src in ext.sources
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

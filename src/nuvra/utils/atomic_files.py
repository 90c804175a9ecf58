"""Writing files atomically: through a temporary file and one rename."""

import os
import secrets
import stat
from pathlib import Path
from typing import BinaryIO, Callable, Tuple, Union

__all__ = ["write_file_atomically"]


def write_file_atomically(path: Union[str, bytes, Path], write: Callable[[BinaryIO], None]) -> None:
    """Writes a file through a temporary file and one rename.

    ``write`` fills a new temporary file in the destination folder, which
    then replaces ``path``: a reader never sees a partly written file, and a
    failed write leaves an existing file as it was. A symbolic link is
    followed, so the file it points to is replaced and the link stays. The
    new file keeps the permission bits of the file it replaces; a new name
    gets those of a plain ``open(path, "wb")``.

    Args:
        path: The destination file (a ``str``, ``bytes`` or path-like name,
            as ``open`` takes); its folder must exist.
        write: Called once with the temporary file, open for binary writing.

    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "data.bin")
    >>> write_file_atomically(path, lambda file: file.write(b"abc"))
    >>> open(path, "rb").read()
    b'abc'
    """
    # A name given as bytes is decoded as the file system encodes names, so
    # the temporary name beside it can be built as text.
    path = os.path.realpath(os.fsdecode(path))
    folder, name = os.path.split(path)
    handle, temporary = _create_temporary_file(folder, name)
    try:
        with os.fdopen(handle, "wb") as file:
            if os.path.isfile(path):
                os.fchmod(file.fileno(), stat.S_IMODE(os.stat(path).st_mode))
            write(file)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except FileNotFoundError:
            pass
        raise


def _create_temporary_file(folder: str, name: str) -> Tuple[int, str]:
    # Mode 0o666 under the process umask, as open() gives a new file.
    while True:
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(8)}.tmp")
        try:
            return os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), temporary
        except FileExistsError:
            continue

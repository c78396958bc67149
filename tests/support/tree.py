"""What a folder holds, for comparing it before and after a run."""

import os
import stat


def snapshot(root):
    """Every entry below root, without following links: ("file", bytes),
    ("dir",), ("link", target) or ("fifo",), by path relative to root. A
    FIFO is never opened: that would wait for a writer."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                entries[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                entries[rel] = ("dir",)
            elif stat.S_ISFIFO(os.lstat(full).st_mode):
                entries[rel] = ("fifo",)
            else:
                with open(full, "rb") as f:
                    entries[rel] = ("file", f.read())
    return entries

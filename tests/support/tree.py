"""What a folder holds, for comparing it before and after a run."""

import os


def snapshot(root):
    """Every entry below root, without following links: ("file", bytes),
    ("dir",) or ("link", target), by path relative to root."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                entries[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                entries[rel] = ("dir",)
            else:
                with open(full, "rb") as f:
                    entries[rel] = ("file", f.read())
    return entries

"""The korvel command-line tool, packaged as a wheel.

The wheel installs the native `korvel` executable among the environment's scripts; this package
only finds it, for `python -m korvel` and for tools that want its path.
"""
import os
import sys
import sysconfig

__all__ = ["find_korvel_bin"]


def find_korvel_bin() -> str:
    """The path of the installed korvel executable."""
    name = "korvel"
    candidates = [sysconfig.get_path("scripts")]
    user_scheme = f"{os.name}_user"
    if user_scheme in sysconfig.get_scheme_names():
        candidates.append(sysconfig.get_path("scripts", scheme=user_scheme))
    candidates.append(os.path.join(os.path.dirname(sys.executable)))
    for folder in candidates:
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise FileNotFoundError(f"korvel executable not found in: {', '.join(candidates)}")

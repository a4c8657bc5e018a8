"""The `quorvex` command: list the devices usbmuxd sees, or hold a tunnel to one of them while
other programs use it. Also runs as ``python -m quorvex_cli``."""

from .cli import main

__all__ = ["main"]

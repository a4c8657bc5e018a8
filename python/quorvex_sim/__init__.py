"""A simulated usbmuxd with simulated iOS devices, for trying and testing quorvex without a phone.

Run it with ``python -m quorvex_sim --config FILE`` (or ``--demo``); it prints one line
``READY {json}`` when it is serving and tears everything down when its standard input closes
or it receives SIGTERM/SIGINT.
"""

from .device import SimDevice
from .simulator import Simulator

__all__ = ["SimDevice", "Simulator"]

"""One simulated device entry: identity as usbmuxd lists it, whether it is plugged in, and the
TCP ports it serves."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field
from typing import Awaitable, Callable, Dict, Optional

PortHandler = Callable[[asyncio.StreamReader, asyncio.StreamWriter], Awaitable[None]]


@dataclass
class SimDevice:
    udid: str
    device_id: int
    connection_type: str = "USB"
    product_id: Optional[int] = 4776
    # Device TCP port -> handler that takes over the usbmuxd connection after a Connect.
    ports: Dict[int, PortHandler] = field(default_factory=dict)
    # Bytes answered to ReadPairRecord (None: usbmuxd reports that it has no record).
    pair_record_data: Optional[bytes] = None
    # Services that lockdown's StartService can start, by name -> raw byte handler. The lockdown
    # component gives each a port (and TLS when asked for) when it is started.
    lockdown_services: Dict[str, PortHandler] = field(default_factory=dict)
    # Listed, reachable and announced to listeners only while attached.
    attached: bool = False
    # Set by the first attach; each later one is a new enumeration with a new device number.
    ever_attached: bool = False

    def serve_port(self, port: int, handler: PortHandler) -> None:
        self.ports[port] = handler

    def properties(self) -> dict:
        props = {"SerialNumber": self.udid, "ConnectionType": self.connection_type}
        if self.product_id is not None:
            props["ProductId"] = self.product_id
        return props

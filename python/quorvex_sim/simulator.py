"""Builds the simulated usbmuxd and its devices from a configuration dictionary.

Configuration (all keys optional):
    {"socket": "/path/usbmuxd.sock" | "tcp": "127.0.0.1:0",
     "usbmux": {"refuse_read_pair_record": false, "silent": false},
     "devices": [{"udid": "...", "device_id": 1, "connection_type": "USB", "product_id": 4776,
                  "<component>": {...}}, ...]}

Every other key of a device entry names a component module of this package (for example
"lockdown"); its ``attach(sim, device, config)`` coroutine is awaited to set the component up.
Components register their clean-up with ``sim.add_cleanup`` and publish facts in ``sim.device_info``.
"""

from __future__ import annotations

import importlib
import inspect
import os
import secrets
import shutil
import tempfile
from typing import Any, Awaitable, Callable, Dict, List, Optional, Union

from .device import SimDevice
from .usbmux import UsbmuxServer

IDENTITY_KEYS = {"udid", "device_id", "connection_type", "product_id"}
# Components whose set-up others rely on come first.
COMPONENT_ORDER = ["lockdown", "cdtunnel"]

Cleanup = Callable[[], Union[None, Awaitable[None]]]


def demo_config() -> Dict[str, Any]:
    """One device with lockdown, CoreDeviceProxy and RSD."""
    return {"devices": [{"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "queued"}}}]}


def test_udid() -> str:
    """A UDID no real device has, so files named after it never clash with real ones."""
    return "QUORVEXSIM-" + secrets.token_hex(8).upper()


class Simulator:
    def __init__(self, config: Optional[Dict[str, Any]] = None):
        self.config = config or {}
        self.devices: List[SimDevice] = []
        self.device_info: Dict[int, Dict[str, Any]] = {}
        self.endpoint = ""
        self.usbmux: Optional[UsbmuxServer] = None
        self._cleanups: List[Cleanup] = []
        self._tmpdir: Optional[str] = None

    def add_cleanup(self, fn: Cleanup) -> None:
        self._cleanups.append(fn)

    async def start(self) -> Dict[str, Any]:
        try:
            for index, entry in enumerate(self.config.get("devices", [])):
                device = SimDevice(
                    udid=entry.get("udid") or test_udid(),
                    device_id=entry.get("device_id", index + 1),
                    connection_type=entry.get("connection_type", "USB"),
                    product_id=entry.get("product_id", 4776),
                )
                self.devices.append(device)
                self.device_info[id(device)] = {"udid": device.udid, "device_id": device.device_id,
                                                "connection_type": device.connection_type}
                components = [k for k in entry if k not in IDENTITY_KEYS]
                components.sort(key=lambda k: COMPONENT_ORDER.index(k) if k in COMPONENT_ORDER else len(COMPONENT_ORDER))
                for name in components:
                    module = importlib.import_module(f"{__package__}.{name}")
                    await module.attach(self, device, entry[name] or {})
            self.usbmux = UsbmuxServer(self.devices, self.config.get("usbmux"))
            if "tcp" in self.config:
                host, _, port = str(self.config["tcp"]).rpartition(":")
                bound = await self.usbmux.start_tcp(host or "127.0.0.1", int(port or 0))
                self.endpoint = f"tcp://{host or '127.0.0.1'}:{bound}"
            else:
                path = self.config.get("socket")
                if not path:
                    self._tmpdir = tempfile.mkdtemp(prefix="quorvex-sim-")
                    path = os.path.join(self._tmpdir, "usbmuxd.sock")
                await self.usbmux.start_unix(path)
                self.endpoint = f"unix://{path}"
        except BaseException:
            await self.close()
            raise
        return self.info()

    def info(self) -> Dict[str, Any]:
        return {"socket": self.endpoint, "pid": os.getpid(),
                "devices": [self.device_info[id(d)] for d in self.devices]}

    def info_for(self, device: SimDevice) -> Dict[str, Any]:
        return self.device_info[id(device)]

    async def close(self) -> None:
        if self.usbmux is not None:
            await self.usbmux.close()
            self.usbmux = None
        while self._cleanups:
            fn = self._cleanups.pop()
            try:
                result = fn()
                if inspect.isawaitable(result):
                    await result
            except Exception:  # clean-up goes on with the rest
                pass
        if self._tmpdir:
            shutil.rmtree(self._tmpdir, ignore_errors=True)
            self._tmpdir = None

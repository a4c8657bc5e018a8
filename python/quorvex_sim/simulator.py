"""Builds the simulated usbmuxd and its devices from a configuration dictionary.

Configuration (all keys optional):
    {"socket": "/path/usbmuxd.sock" | "tcp": "127.0.0.1:0",
     "usbmux": {"refuse_read_pair_record": false, "silent": false},
     "devices": [{"udid": "...", "device_id": 1, "connection_type": "USB", "product_id": 4776,
                  "<component>": {...}}, ...]}

Every other key of a device entry names a component module of this package (for example
"lockdown"); its ``attach(sim, device, config)`` coroutine is awaited to set the component up.
Components register their clean-up with ``sim.add_cleanup`` and publish facts in ``sim.device_info``.

A device entry with "attached": false is set up but stays unplugged until attached. While the
simulator runs, ``control`` plugs devices in and out (see CONTROL_HELP); ``python -m quorvex_sim``
reads these commands from its standard input.
"""

from __future__ import annotations

import importlib
import inspect
import json
import os
import secrets
import shutil
import tempfile
from typing import Any, Awaitable, Callable, Dict, List, Optional, Union

from .device import SimDevice
from .usbmux import UsbmuxServer

IDENTITY_KEYS = {"udid", "device_id", "connection_type", "product_id", "attached"}
# Components whose set-up others rely on come first.
COMPONENT_ORDER = ["lockdown", "cdtunnel"]

Cleanup = Callable[[], Union[None, Awaitable[None]]]

CONTROL_HELP = """Commands, one per line; each is answered with one line, "OK {json}" or "ERROR text":
    attach UDID     plug the device in (a device plugged in before gets a new device number,
                    as usbmuxd numbers every enumeration anew); answers the device's facts
    detach UDID     unplug it: listeners hear "Detached" and its connections are reset
    replug UDID     detach, then attach
    add {ENTRY}     a new device from a configuration entry (JSON), plugged in unless it says
                    "attached": false; answers its facts
    info            answers what the READY line held, as it is now
A UDID that several entries share (one phone by cable and over the network) names the first."""


class ControlError(Exception):
    """A control command that cannot be carried out; its text is the answer."""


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
            self.usbmux = UsbmuxServer(self.devices, self.config.get("usbmux"))
            for entry in self.config.get("devices", []):
                await self.add_device(entry)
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

    async def add_device(self, entry: Dict[str, Any]) -> SimDevice:
        """Sets up a device of the configuration's form, its own network included, and plugs it in
        unless the entry says "attached": false."""
        numbers = {d.device_id for d in self.devices}
        number = len(self.devices) + 1
        if number in numbers:
            number = max(numbers) + 1
        device = SimDevice(
            udid=entry.get("udid") or test_udid(),
            device_id=entry.get("device_id", number),
            connection_type=entry.get("connection_type", "USB"),
            product_id=entry.get("product_id", 4776),
        )
        self.devices.append(device)
        self.device_info[id(device)] = {"udid": device.udid, "device_id": device.device_id,
                                        "connection_type": device.connection_type, "attached": False}
        components = [k for k in entry if k not in IDENTITY_KEYS]
        components.sort(key=lambda k: COMPONENT_ORDER.index(k) if k in COMPONENT_ORDER else len(COMPONENT_ORDER))
        for name in components:
            module = importlib.import_module(f"{__package__}.{name}")
            await module.attach(self, device, entry[name] or {})
        if entry.get("attached", True):
            self.attach(device)
        return device

    def attach(self, device: SimDevice) -> None:
        if device.attached:
            return
        if device.ever_attached:
            device.device_id = max(d.device_id for d in self.devices) + 1
        self.usbmux.attach(device)
        self.device_info[id(device)].update(device_id=device.device_id, attached=True)

    def detach(self, device: SimDevice) -> None:
        if not device.attached:
            return
        self.usbmux.detach(device)
        self.device_info[id(device)]["attached"] = False

    def device_by_udid(self, udid: str) -> SimDevice:
        for device in self.devices:
            if device.udid == udid:
                return device
        raise ControlError(f"no device {udid}")

    async def control(self, line: str) -> str:
        """Carries out one command of CONTROL_HELP; returns its answer line."""
        command, _, argument = line.strip().partition(" ")
        argument = argument.strip()
        try:
            if command == "info":
                return "OK " + json.dumps(self.info())
            if command == "add":
                try:
                    entry = json.loads(argument)
                except ValueError as e:
                    raise ControlError(f"add needs a JSON device entry: {e}") from None
                if not isinstance(entry, dict):
                    raise ControlError("add needs a JSON object")
                device = await self.add_device(entry)
            elif command in ("attach", "detach", "replug"):
                device = self.device_by_udid(argument)
                if command != "attach":
                    self.detach(device)
                if command != "detach":
                    self.attach(device)
            else:
                raise ControlError(f"unknown command {command!r}; commands: attach, detach, replug, add, info")
        except ControlError as e:
            return f"ERROR {e}"
        except Exception as e:  # a failing component set-up; the simulator serves on
            return f"ERROR {type(e).__name__}: {e}"
        return "OK " + json.dumps(self.info_for(device))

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

"""The tunnel service's state: which devices usbmuxd reports, and one tunnel per attached device,
started when it attaches, closed when it detaches, started anew when it ends on its own while its
device stays attached, and retried with growing delays when its start fails.

Everything here runs on one event loop; the HTTP API reads it through `snapshot_*` and waits
with `wait_tunnel` from its own threads (run_coroutine_threadsafe)."""

from __future__ import annotations

import asyncio
import logging
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

import quorvex

from . import tunnel_adapter

log = logging.getLogger("quorvex_cli.serve")

# Delays before the next start after failed ones: 1, 2, 4, ... seconds, at most this.
FIRST_RETRY_DELAY = 1.0
MAX_RETRY_DELAY = 30.0
# How often a running tunnel is checked for having ended on its own.
LIVENESS_INTERVAL = 0.25
# After usbmuxd went away, the watch is opened again after this long (doubling up to the maximum).
REWATCH_DELAY = 1.0

STARTING, UP, RETRYING = "starting", "up", "retrying"


def is_usb(connection_type: str) -> bool:
    return connection_type.lower() == "usb"


@dataclass
class DeviceSlot:
    """One device (one UDID), whatever number of usbmuxd entries it has, and its tunnel."""

    udid: str
    entries: Dict[int, str] = field(default_factory=dict)  # device_id -> connection type
    state: str = STARTING
    error: Optional[str] = None
    tunnel: Optional[quorvex.Tunnel] = None
    over_usb: bool = False  # the running tunnel's start saw a USB entry
    generation: int = 0
    started: float = 0.0
    task: Optional["asyncio.Task[None]"] = None

    def has_usb(self) -> bool:
        return any(is_usb(t) for t in self.entries.values())

    def should_move_to_usb(self) -> bool:
        """The cable came after the running tunnel started over the network."""
        return self.has_usb() and not self.over_usb


class TunnelService:
    def __init__(self, mode: str):
        self.mode = mode
        self.slots: Dict[str, DeviceSlot] = {}
        # Tunnels opened so far per UDID; kept when a device goes, so a replug counts on.
        self.generations: Dict[str, int] = {}
        # Starts after a failed start or after a tunnel ended on its own, per UDID; kept likewise.
        self.restarts: Dict[str, int] = {}
        self.changed = asyncio.Condition()

    # ---- device events ----------------------------------------------------------------------

    def attached(self, udid: str, device_id: int, connection_type: str) -> None:
        slot = self.slots.get(udid)
        if slot is None:
            slot = self.slots[udid] = DeviceSlot(udid)
            slot.entries[device_id] = connection_type
            slot.task = asyncio.ensure_future(self._keep_tunnel(slot))
            log.info("device %s attached (%s)", udid, connection_type)
            return
        slot.entries[device_id] = connection_type

    def detached(self, udid: str, device_id: int) -> None:
        slot = self.slots.get(udid)
        if slot is None:
            return
        slot.entries.pop(device_id, None)
        if slot.entries:
            return  # its tunnel over the lost entry ends on its own and is started anew
        del self.slots[udid]
        log.info("device %s detached", udid)
        if slot.task is not None:
            slot.task.cancel()
        self._notify()

    def forget_all(self) -> None:
        """usbmuxd went away: every device counts as detached."""
        for udid in list(self.slots):
            slot = self.slots[udid]
            for device_id in list(slot.entries):
                self.detached(udid, device_id)

    async def close(self) -> None:
        tasks = [slot.task for slot in self.slots.values() if slot.task is not None]
        self.slots.clear()
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    # ---- one device's tunnel ----------------------------------------------------------------

    async def _keep_tunnel(self, slot: DeviceSlot) -> None:
        delay = FIRST_RETRY_DELAY
        first = True
        try:
            while True:
                if not first:
                    self.restarts[slot.udid] = self.restarts.get(slot.udid, 0) + 1
                first = False
                self._set(slot, STARTING)
                over_usb = slot.has_usb()
                try:
                    tunnel = await tunnel_adapter.open_tunnel(slot.udid, self.mode)
                except (RuntimeError, ValueError) as e:
                    log.warning("tunnel to %s failed to start: %s; next try in %g s", slot.udid, e, delay)
                    self._set(slot, RETRYING, str(e))
                    await asyncio.sleep(delay)
                    delay = min(delay * 2, MAX_RETRY_DELAY)
                    continue
                delay = FIRST_RETRY_DELAY
                slot.tunnel, slot.over_usb = tunnel, over_usb
                slot.generation = self.generations[slot.udid] = self.generations.get(slot.udid, 0) + 1
                slot.started = time.time()
                self._set(slot, UP)
                log.info("tunnel to %s up (generation %d)", slot.udid, slot.generation)
                while tunnel.is_alive() and not slot.should_move_to_usb():
                    await asyncio.sleep(LIVENESS_INTERVAL)
                slot.tunnel = None
                await tunnel_adapter.close_tunnel(tunnel)
                if tunnel.end_reason:
                    log.info("tunnel to %s ended: %s", slot.udid, tunnel.end_reason)
        finally:
            if slot.tunnel is not None:
                await asyncio.shield(tunnel_adapter.close_tunnel(slot.tunnel))
                slot.tunnel = None

    def _set(self, slot: DeviceSlot, state: str, error: Optional[str] = None) -> None:
        slot.state, slot.error = state, error
        self._notify()

    def _notify(self) -> None:
        async def notify() -> None:
            async with self.changed:
                self.changed.notify_all()
        asyncio.ensure_future(notify())

    # ---- what the API shows -----------------------------------------------------------------

    def devices(self) -> List[Dict[str, Any]]:
        return [{"udid": slot.udid, "device_id": device_id, "connection_type": connection_type,
                 "tunnel": slot.state, "error": slot.error}
                for slot in self.slots.values() for device_id, connection_type in slot.entries.items()]

    def tunnel_info(self, udid: str) -> Optional[Dict[str, Any]]:
        slot = self.slots.get(udid)
        if slot is None or slot.state != UP or slot.tunnel is None:
            return None
        return {**slot.tunnel.connect_info(), "udid": udid, "mode": self.mode, "started": slot.started,
                "generation": slot.generation}

    def tunnels(self) -> Dict[str, Dict[str, Any]]:
        infos = {udid: self.tunnel_info(udid) for udid in self.slots}
        return {udid: info for udid, info in infos.items() if info is not None}

    async def wait_tunnel(self, udid: str, limit: float) -> Optional[Dict[str, Any]]:
        """The tunnel's object once it is up, or None after `limit` seconds."""
        async with self.changed:
            try:
                await asyncio.wait_for(self.changed.wait_for(lambda: self.tunnel_info(udid) is not None), limit)
            except asyncio.TimeoutError:
                return None
        return self.tunnel_info(udid)

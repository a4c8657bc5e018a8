"""Raw data ports on a simulated device, reached with a plain usbmuxd Connect: the simulated link
alone (usbmuxd socket and the simulator's relay), without any tunnel, for benchmarks.

Configuration: {"sink_port": 30001, "source_port": 30002}. The sink reads until the client shuts
its write side down and answers "<byte count>\\n"; the source reads "<count>\\n" and sends that
many bytes of zeros."""

from __future__ import annotations

import asyncio
from typing import Any, Dict

from .device import SimDevice

CHUNK = 1 << 20


async def _sink(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    total = 0
    while data := await reader.read(CHUNK):
        total += len(data)
    writer.write(f"{total}\n".encode())
    await writer.drain()
    writer.close()


async def _source(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    count = int((await reader.readline()).decode().strip() or 0)
    block = bytes(CHUNK)
    while count > 0:
        writer.write(block[:count])
        count -= min(count, CHUNK)
        await writer.drain()
    writer.close()


async def attach(sim, device: SimDevice, config: Dict[str, Any]) -> None:
    sink_port = int(config.get("sink_port", 30001))
    source_port = int(config.get("source_port", 30002))
    device.serve_port(sink_port, _sink)
    device.serve_port(source_port, _source)
    sim.info_for(device)["bench_link"] = {"sink_port": sink_port, "source_port": source_port}

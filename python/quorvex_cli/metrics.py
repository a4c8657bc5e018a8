"""The tunnel service's numbers in the Prometheus text format (version 0.0.4), one series per
attached device labelled by its UDID: whether its tunnel is up, its generation and restarts, and
the running tunnel's counters from Tunnel.stats()."""

from __future__ import annotations

from typing import Dict, List, Tuple

from .service import UP, TunnelService

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
PREFIX = "quorvex_tunnel_"

# (name after the prefix, type, help) for what the service knows of every attached device.
DEVICE_METRICS = [
    ("up", "gauge", "1 while the device's tunnel is up, else 0."),
    ("generation", "gauge", "Tunnels the service has opened to the device (the running one's number)."),
    ("restarts_total", "counter", "Tunnel starts after a failed start or after a tunnel ended on its own."),
]
# (key of Tunnel.stats() and name after the prefix, type, help): only for running tunnels.
STATS_METRICS = [
    ("bytes_to_device", "counter", "Bytes the running tunnel sent to the device."),
    ("bytes_from_device", "counter", "Bytes the running tunnel received from the device."),
    ("connections_open", "gauge", "Proxied connections open now (userspace mode)."),
    ("connections_total", "counter", "Proxied connections accepted (userspace mode)."),
    ("connections_refused", "counter", "Proxied connections refused (userspace mode)."),
]


def label_value(text: str) -> str:
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def render(service: TunnelService) -> str:
    """The whole exposition; runs on the service's loop."""
    series: Dict[str, List[Tuple[str, int]]] = {name: [] for name, _, _ in DEVICE_METRICS + STATS_METRICS}
    for udid, slot in sorted(service.slots.items()):
        up = slot.state == UP and slot.tunnel is not None
        series["up"].append((udid, int(up)))
        series["generation"].append((udid, slot.generation))
        series["restarts_total"].append((udid, service.restarts.get(udid, 0)))
        if up and slot.tunnel is not None:
            stats = slot.tunnel.stats()
            for key, _, _ in STATS_METRICS:
                series[key].append((udid, stats[key]))  # type: ignore[literal-required]
    lines = []
    for name, kind, text in DEVICE_METRICS + STATS_METRICS:
        lines += [f"# HELP {PREFIX}{name} {text}", f"# TYPE {PREFIX}{name} {kind}"]
        lines += [f'{PREFIX}{name}{{udid="{label_value(udid)}"}} {value}' for udid, value in series[name]]
    return "\n".join(lines) + "\n"

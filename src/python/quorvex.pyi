from typing import Dict, List, Optional

def list_devices() -> List[Dict[str, object]]:
    """List all connected iOS devices visible to usbmuxd.

    Returns a list of dicts:
      {"udid": str, "device_id": int, "connection_type": str}
    """
    ...

def start_tunnel(udid: str, mode: str = "userspace") -> "Tunnel":
    """Start a CDTunnel to the given device.

    Args:
      udid: device UDID (from list_devices)
      mode: "userspace" (default, no root) or "kernel" (requires root/admin)

    Returns a `Tunnel` object. The tunnel stays alive while you hold the object.
    Call `tunnel.close()` or let it go out of scope to tear it down.
    """
    ...

class Tunnel: ...
class AsyncioProxyPatch: ...

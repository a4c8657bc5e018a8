"""Redirects asyncio.open_connection to quorvex userspace tunnels (embedded in the extension)."""
import ipaddress

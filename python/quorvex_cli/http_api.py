"""The tunnel service's HTTP API: JSON over the standard library's threading HTTP server.

    GET /devices                 every usbmuxd entry with its device's tunnel state
    GET /tunnels                 {udid: tunnel} for every tunnel that is up
    GET /tunnels/{udid}[?wait=S] that tunnel, or 404; wait up to S seconds (0 < S <= 60) for it
    GET /metrics                 the tunnels' numbers in the Prometheus text format

Unknown paths answer 404, other methods 405, malformed requests 400, each {"error": "..."}.
Each request has a thread of its own and reads the service's state on its event loop."""

from __future__ import annotations

import asyncio
import json
import math
import socket
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Optional, Tuple
from urllib.parse import parse_qs, unquote, urlsplit

from . import metrics
from .service import TunnelService

MAX_WAIT = 60.0
# A client that sends nothing (or too slowly) is dropped after this long; it only ever holds
# its own thread.
CLIENT_TIMEOUT = 10.0
# Beyond a request's own wait, how long its thread waits for the event loop.
LOOP_MARGIN = 10.0


class ApiError(Exception):
    def __init__(self, status: HTTPStatus, message: str):
        super().__init__(message)
        self.status = status


class ApiHandler(BaseHTTPRequestHandler):
    server: "ApiServer"
    timeout = CLIENT_TIMEOUT
    protocol_version = "HTTP/1.1"

    def do_GET(self) -> None:
        try:
            if urlsplit(self.path).path == "/metrics":
                text = self.on_loop(metrics.render)
                self.send_body(HTTPStatus.OK, text.encode(), metrics.CONTENT_TYPE)
                return
            self.send_json(HTTPStatus.OK, self.route())
        except ApiError as e:
            self.send_json(e.status, {"error": str(e)})

    def __getattr__(self, name: str) -> Callable[[], None]:
        # Any other method the request line names.
        if name.startswith("do_"):
            return self.method_not_allowed
        raise AttributeError(name)

    def method_not_allowed(self) -> None:
        self.send_json(HTTPStatus.METHOD_NOT_ALLOWED, {"error": f"method {self.command} not allowed; use GET"},
                       {"Allow": "GET"})

    def send_error(self, code: int, message: Optional[str] = None, explain: Optional[str] = None) -> None:
        # What the server itself refuses (a malformed request line or headers) as JSON too, with
        # a status line even when the request line named no version (read as HTTP/0.9).
        self.close_connection = True
        if self.request_version == "HTTP/0.9":
            self.request_version = "HTTP/1.0"
        self.send_json(HTTPStatus(code), {"error": message or HTTPStatus(code).phrase})

    def route(self) -> Any:
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        parts = [unquote(p) for p in url.path.split("/")[1:]]
        if parts == ["devices"]:
            return self.on_loop(lambda service: service.devices())
        if parts == ["tunnels"]:
            return self.on_loop(lambda service: service.tunnels())
        if len(parts) == 2 and parts[0] == "tunnels" and parts[1]:
            return self.tunnel(parts[1], query)
        raise ApiError(HTTPStatus.NOT_FOUND, f"no such path: {url.path}")

    def tunnel(self, udid: str, query: dict) -> Any:
        wait = parse_wait(query)
        if wait is None:
            info = self.on_loop(lambda service: service.tunnel_info(udid))
        else:
            info = self.server.run(self.server.service.wait_tunnel(udid, wait), wait + LOOP_MARGIN)
        if info is None:
            raise ApiError(HTTPStatus.NOT_FOUND, f"no tunnel up for {udid}")
        return info

    def on_loop(self, read: Callable[[TunnelService], Any]) -> Any:
        async def call() -> Any:
            return read(self.server.service)
        return self.server.run(call(), LOOP_MARGIN)

    def send_json(self, status: HTTPStatus, body: Any, headers: Optional[dict] = None) -> None:
        self.send_body(status, json.dumps(body).encode(), "application/json", headers)

    def send_body(self, status: HTTPStatus, data: bytes, content_type: str, headers: Optional[dict] = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def log_message(self, format: str, *args: Any) -> None:
        self.server.log.debug("%s %s", self.address_string(), format % args)


def parse_wait(query: dict) -> Optional[float]:
    values = query.get("wait")
    if values is None:
        return None
    try:
        wait = float(values[-1])
    except ValueError:
        wait = math.nan
    if not 0 < wait <= MAX_WAIT:  # NaN fails too
        raise ApiError(HTTPStatus.BAD_REQUEST, f"wait must be a number of seconds above 0 and at most {MAX_WAIT:g}")
    return wait


class ApiServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address: Tuple[str, int], service: TunnelService, loop: asyncio.AbstractEventLoop, log):
        self.service = service
        self.loop = loop
        self.log = log
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, ApiHandler)

    def run(self, coro, limit: float) -> Any:
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(limit)

    @property
    def url(self) -> str:
        host, port = self.server_address[:2]
        return f"http://{'[' + host + ']' if ':' in host else host}:{port}"

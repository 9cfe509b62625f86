"""The signing nginx+Lua peer: what a user could assemble from Debian's packages instead of
sigproxy (bench/lua_peer/signing_peer.lua), on the same cores, in front of the same upstream,
with the same key and the same log lines."""

import os
import re
import subprocess

from .common import KEY_TEXT, LUA_PEER
from .peers import free_port, nginx_common, start_nginx

LUA_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lua_peer")
# The subrequest's own location: no client can name it.
ORIGIN_PREFIX = "/.origin"


def nginx_modules_path():
    """Where this nginx looks for its dynamic modules, as it was built."""
    built = subprocess.run(["nginx", "-V"], capture_output=True, text=True).stderr
    found = re.search(r"--modules-path=(\S+)", built)
    return found.group(1) if found else None


def lua_module_missing():
    """Why the peer cannot run here, or None."""
    modules = nginx_modules_path()
    if not modules or not os.path.exists(os.path.join(modules, "ngx_http_lua_module.so")):
        return "nginx's Lua module is not installed (scripts/install-deps.sh --bench)"
    return None


def write_lua_peer_config(prefix, port, upstream_port, workers, log_path):
    modules = nginx_modules_path()
    main, http_common = nginx_common(prefix, "lua-peer", workers)
    loads = (f"load_module {modules}/ndk_http_module.so;\n"
             f"load_module {modules}/ngx_http_lua_module.so;\n")
    config = loads + main + f"""http {{{http_common}
    lua_package_path "{LUA_DIR}/?.lua;;";
    init_worker_by_lua_block {{
        require("signing_peer").start("{log_path}", "{KEY_TEXT}")
    }}
    upstream origin {{
        server 127.0.0.1:{upstream_port};
        keepalive 512;
        keepalive_requests 1000000000;
        keepalive_timeout 300s;
    }}
    server {{
        listen 127.0.0.1:{port} backlog=4096 reuseport;
        location / {{
            content_by_lua_block {{
                require("signing_peer").relay("{ORIGIN_PREFIX}")
            }}
        }}
        location {ORIGIN_PREFIX}/ {{
            internal;
            proxy_pass http://origin/;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffer_size 64k;
            proxy_buffers 16 64k;
            proxy_max_temp_file_size 0;
        }}
    }}
}}
"""
    path = os.path.join(prefix, "lua-peer.conf")
    with open(path, "w") as out:
        out.write(config)
    return path


class LuaPeerRun:
    """The running peer and its log file, emptied between points as sigproxy's is."""

    def __init__(self, processes, prefix, cores, upstream_port, extra_environment=None):
        self.log_path = os.path.join(prefix, "lua-peer.log")
        with open(self.log_path, "wb"):
            pass
        port = free_port()
        config = write_lua_peer_config(prefix, port, upstream_port, len(cores), self.log_path)
        self.proxy = start_nginx(processes, "lua-peer", config, prefix, cores, port,
                                 extra_environment)
        self.proxy.name = LUA_PEER
        self.proxy.between_points = self.cut
        self.proxy.logged_bytes = self.size

    def size(self):
        try:
            return os.stat(self.log_path).st_size
        except OSError:
            return None

    def cut(self):
        try:
            os.truncate(self.log_path, 0)
        except OSError:
            pass

    def stop(self):
        self.proxy.stop()
        try:
            os.remove(self.log_path)
        except OSError:
            pass


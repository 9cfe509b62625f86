#!/usr/bin/env python3
"""Re-reads the bytes an upstream received with h11, a parser independent of the proxy's.

Each argument is a file holding the raw bytes of one upstream connection. For each file it
prints "connection <n>", then for every request it could read:

    request <method> <target> <version>
    header <name> <value hex>      (names lower-cased by h11, values hex-encoded)
    body <hex>                     (the decoded body, possibly empty)
    end

and "error <text>" when h11 refuses the bytes, or "partial" when they end inside a request.
The test decides what is acceptable; this script only reports.
"""

import sys

try:
    import h11
except ImportError:
    # Debian installs the package for its own interpreter; another python3 first on PATH may not
    # see it.
    sys.path.append("/usr/lib/python3/dist-packages")
    import h11


def report_connection(data: bytes) -> None:
    pending = data
    while pending:
        conn = h11.Connection(h11.SERVER)
        conn.receive_data(pending)
        conn.receive_data(b"")  # the upstream's recording ends here
        body = bytearray()
        try:
            while True:
                event = conn.next_event()
                if isinstance(event, h11.Request):
                    print("request", event.method.decode("latin-1"),
                          event.target.decode("latin-1"),
                          event.http_version.decode("latin-1"))
                    for name, value in event.headers:
                        print("header", name.decode("latin-1"), value.hex())
                elif isinstance(event, h11.Data):
                    body += event.data
                elif isinstance(event, h11.EndOfMessage):
                    print("body", body.hex())
                    print("end")
                    break
                elif event is h11.NEED_DATA or isinstance(event, h11.ConnectionClosed):
                    print("partial")
                    return
                elif event is h11.PAUSED:
                    print("error paused")
                    return
        except h11.ProtocolError as error:
            print("error", str(error).replace("\n", " "))
            return
        pending = bytes(conn.trailing_data[0])


def main() -> None:
    for index, path in enumerate(sys.argv[1:]):
        with open(path, "rb") as f:
            data = f.read()
        print("connection", index)
        report_connection(data)
    sys.stdout.flush()


if __name__ == "__main__":
    main()

"""What the bench's own servers share: the port they listen on is told
through a file once they listen, and they stop by themselves after a
lifetime."""

import os
import sys
import threading
import time


def serve(server, port_file, seconds, name):
    # Written under another name first, so a reader never sees half a number.
    with open(port_file + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".part", port_file)

    stopper = threading.Timer(seconds, server.shutdown)
    stopper.daemon = True
    stopper.start()
    started = time.monotonic()
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    if time.monotonic() - started >= seconds:
        print(f"{name}: time limit reached", file=sys.stderr)

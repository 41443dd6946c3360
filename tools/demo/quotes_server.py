#!/usr/bin/python3
"""A loopback quotes server for the demo: serves the sample page at the path
the program asks for, on a free port of 127.0.0.1.

Usage: quotes_server.py PORT_FILE   (the port is written there once listening)
"""
import http.server, os, sys

PATH = "/notowania/ind_warset.shtml"
PAGE = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "ind_warset.shtml"), "rb").read()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != PATH:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=iso-8859-2")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
tmp = sys.argv[1] + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, sys.argv[1])
server.serve_forever()

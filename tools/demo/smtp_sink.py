#!/usr/bin/python3
"""A loopback SMTP sink for the demo (aiosmtpd, Debian's python3-aiosmtpd):
accepts every message on a free port of 127.0.0.1 and keeps it as a file.

Usage: smtp_sink.py PORT_FILE MAIL_DIR [CERT KEY [USER PASSWORD]]
Each message becomes MAIL_DIR/N.eml: the envelope, a blank line, the content.
With CERT and KEY it offers STARTTLS with them and takes no mail without it;
with USER and PASSWORD too it takes that login (and no other) over TLS.
"""
import asyncio, os, ssl, sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

port_file, mail_dir = sys.argv[1], sys.argv[2]


class Sink:
    count = 0

    async def handle_DATA(self, server, session, envelope):
        Sink.count += 1
        head = f"MAIL FROM:<{envelope.mail_from}>\nRCPT TO:" + ", ".join(
            f"<{r}>" for r in envelope.rcpt_tos) + "\n\n"
        path = os.path.join(mail_dir, f"{Sink.count}.eml")
        # Written whole under another name first, so a reader never sees half.
        with open(path + ".tmp", "wb") as f:
            f.write(head.encode() + envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 OK"


async def main():
    os.makedirs(mail_dir, exist_ok=True)
    loop = asyncio.get_running_loop()
    tls = {}
    if len(sys.argv) > 4:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        tls = {"tls_context": context, "require_starttls": True}
    if len(sys.argv) > 6:
        login = (sys.argv[5].encode(), sys.argv[6].encode())

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = isinstance(auth_data, LoginPassword) and (auth_data.login, auth_data.password) == login
            return AuthResult(success=ok)

        tls.update(authenticator=authenticator, auth_require_tls=True)
    server = await loop.create_server(lambda: SMTP(Sink(), hostname="sink.demo", **tls), "127.0.0.1", 0)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    await server.serve_forever()


asyncio.run(main())

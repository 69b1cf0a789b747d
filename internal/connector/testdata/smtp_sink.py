#!/usr/bin/python3
# An SMTP sink for the e-mail connector's tests: STARTTLS or implicit TLS or neither, AUTH PLAIN
# for one account, every accepted message written to a file of its own in the output folder.
#   smtp_sink.py MODE PORT CERT KEY OUTDIR USER PASSWORD
# MODE: "starttls" (STARTTLS announced, AUTH only after it), "smtps" (TLS from the first byte),
# "plain" (no TLS at all; AUTH offered in the clear), "plain-any" (the same on every address).
import asyncio, os, ssl, sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, SMTP

mode, port, cert, key, outdir, user, password = sys.argv[1:8]
port = int(port)


class Handler:
    def __init__(self):
        self.n = 0

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        path = os.path.join(outdir, "msg-%d.eml" % self.n)
        with open(path + ".tmp", "wb") as f:
            f.write(("X-Rcpt: %s\r\nX-Mail-From: %s\r\nX-Auth: %s\r\nX-TLS: %s\r\n" % (
                ",".join(envelope.rcpt_tos), envelope.mail_from,
                session.authenticated, session.ssl is not None)).encode())
            f.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = mechanism == "PLAIN" and auth_data.login.decode() == user and auth_data.password.decode() == password
    with open(os.path.join(outdir, "auth.log"), "a") as f:
        f.write("%s %s tls=%s\n" % (mechanism, "ok" if ok else "refused", session.ssl is not None))
    return AuthResult(success=ok)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
clear = mode in ("plain", "plain-any")
kwargs = dict(hostname="0.0.0.0" if mode == "plain-any" else "127.0.0.1", port=port, authenticator=authenticator,
              auth_require_tls=not clear)
if mode == "starttls":
    kwargs.update(tls_context=ctx, require_starttls=True)
elif mode == "smtps":
    kwargs.update(ssl_context=ctx)
controller = Controller(Handler(), **kwargs)
controller.start()
print("ready", flush=True)
try:
    sys.stdin.read()
finally:
    controller.stop()

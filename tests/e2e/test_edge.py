"""The balancer's side facing the internet, deploy/haproxy.cfg as shipped in front of two
instances: wss:// with TLS 1.2 and 1.3 only, plain HTTP redirected to https:// unless ws:// is
switched on, limits per source address that refuse a misbehaving address with 429 and leave
everybody else alone, and a certificate replaced at run time under connected displays."""

import math
import re
import ssl
import time
import warnings

import pytest

import fleet
import support
from support import client_message, relay_event

FB_EDGE, FB_SITE = 8901, 8902
# The shipped limits (deploy/haproxy.cfg): refused admissions per 60 s, connections per 10 s.
FAIL_LIMIT, FAIL_WINDOW = 20, 60
CONN_LIMIT, CONN_WINDOW = 1000, 10
SITE = 300  # displays behind one NAT address that all reconnect at once
REFUSED, NEIGHBOUR, SITE_ADDRESS = "127.0.0.5", "127.0.0.6", "127.0.0.2"


@pytest.fixture
def edge(tmp_path, start_service, mariadb, cluster):
    """Two instances behind HAProxy; call it with the variables the test gives the file."""
    made = []

    def make(**settings):
        f = fleet.Fleet(tmp_path, start_service, mariadb, cluster)
        made.append(f)
        f.balance(f.instance("a"), f.instance("b"), **settings)
        return f
    yield make
    for f in made:
        f.close()


def upgrade(port, context, token, source=None):
    """One upgrade request on a new TLS connection; its response."""
    with fleet.Conn(port, context, source) as c:
        return c.request(support.upgrade_request(port, token))


# --- TLS ---

def tls_context(haproxy, version, ciphers=None):
    ctx = haproxy.client_context()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.1 is asked for on purpose
        ctx.minimum_version = ctx.maximum_version = version
    if ciphers:
        ctx.set_ciphers(ciphers)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    return ctx


TLS_CASES = [
    # (client offers, ciphers it offers, alert the balancer answers with or None)
    (ssl.TLSVersion.TLSv1_3, None, None),
    (ssl.TLSVersion.TLSv1_2, None, None),
    (ssl.TLSVersion.TLSv1_1, "DEFAULT:@SECLEVEL=0", "TLSV1_ALERT_PROTOCOL_VERSION"),
    # CBC suites, which OpenSSL would accept by default: refused by the cipher list.
    (ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384",
     "SSLV3_ALERT_HANDSHAKE_FAILURE"),
]
FORWARD_SECRET_AEAD = re.compile(r"^(TLS_(AES_\d+_GCM|CHACHA20_POLY1305)_SHA\d+|"
                                 r"ECDHE-(ECDSA|RSA)-(AES\d+-GCM-SHA\d+|CHACHA20-POLY1305))$")


def test_displays_connect_with_tls_1_2_or_1_3_and_http_1_1_only(edge):
    f = edge()
    haproxy = f.haproxy
    token = f.clients(1, FB_EDGE, "tls")[0][1]
    outcomes = []
    for version, ciphers, alert in TLS_CASES:
        ctx = tls_context(haproxy, version, ciphers)
        try:
            with fleet.Conn(haproxy.tls_port, ctx) as c:
                got = (c.sock.version(), c.sock.cipher()[0], c.sock.selected_alpn_protocol(),
                       c.request(support.upgrade_request(haproxy.tls_port, token)).status)
        except ssl.SSLError as e:
            got = e.reason
        outcomes.append((version.name, ciphers, got))
        if alert is not None:
            assert got == alert, outcomes
        else:
            tls_version, cipher, alpn, status = got
            assert tls_version == version.name.replace("_", "."), outcomes
            assert FORWARD_SECRET_AEAD.match(cipher) and alpn == "http/1.1" and status == 101, \
                outcomes


@pytest.mark.parametrize("plain_ws", [None, "1"])
def test_plain_port_redirects_to_https_unless_ws_is_switched_on(edge, plain_ws):
    settings = {} if plain_ws is None else {"SLIDESHOW_PLAIN_WS": plain_ws}
    f = edge(**settings)
    rows = f.clients(1, FB_EDGE, "plain")
    resp = support.http_get(f.haproxy.port, "/slideshow/connect",
                            headers={"slideshowAuth": rows[0][1]})
    if plain_ws is None:
        assert resp.status == 301, resp
        assert resp.header("Location") == \
            f"https://127.0.0.1:{f.haproxy.port}/slideshow/connect", resp
        # HAProxy answered it: the request reached no instance.
        line = support.wait_until(lambda: [x for x in f.haproxy.log().splitlines()
                                           if "GET /slideshow/connect" in x],
                                  what="the redirect logged")
        assert len(line) == 1 and " slideshow/<NOSRV> " in line[0] and " 301 " in line[0], line
    else:
        screens = f.displays(rows, port=f.haproxy.port)
        screens.wait_open()
        f.wait_held([rows[0][0]])


# --- limits per source address ---

def misuse_tokens(f, omit_token):
    """Upgrades with unknown tokens (or none) from REFUSED, one at a time, until one gets 429;
    returns the statuses in order and the 429 response."""
    port, ctx = f.haproxy.tls_port, f.haproxy.client_context()
    statuses = []
    for n in range(3 * FAIL_LIMIT):
        resp = upgrade(port, ctx, None if omit_token else f"no-such-token-{n}", source=REFUSED)
        statuses.append(resp.status)
        if resp.status == 429:
            return statuses, resp
    raise AssertionError(f"never refused: {statuses}")


def misuse_connections(f):
    """Connections from REFUSED, 50 at a time, each with a request, until some get 429;
    returns the statuses in order and the first 429 response. On the plain port HAProxy answers
    301 itself, so the flood costs little."""
    statuses = []
    while len(statuses) < 3 * CONN_LIMIT:
        conns = []
        try:
            for _ in range(50):
                conns.append(fleet.Conn(f.haproxy.port, source=REFUSED))
                conns[-1].send(b"GET / HTTP/1.1\r\nHost: slideshow\r\n\r\n")
            responses = [c.read_response() for c in conns]
        finally:
            for c in conns:
                c.close()
        statuses += [r.status for r in responses]
        refused = [r for r in responses if r.status == 429]
        if refused:
            return statuses, refused[0]
    raise AssertionError(f"never refused: {statuses[-5:]}")


MISUSE = {
    # how REFUSED misbehaves: (its answers before the limit, limit, window)
    "unknown tokens": (401, FAIL_LIMIT, FAIL_WINDOW),
    "no token": (400, FAIL_LIMIT, FAIL_WINDOW),
    "connection flood": (301, CONN_LIMIT, CONN_WINDOW),
}
TABLE_COUNTER = {FAIL_WINDOW: "gpc0_rate(60000)", CONN_WINDOW: "gpc1_rate(10000)"}


@pytest.mark.parametrize("misuse", MISUSE)
def test_a_source_over_its_limit_is_refused_and_nobody_else_is(edge, misuse):
    answer, limit, window = MISUSE[misuse]
    f = edge()
    haproxy = f.haproxy
    site = f.clients(SITE, FB_SITE, "site")
    neighbour, same_address = f.clients(2, FB_EDGE, "neighbour")

    # A site's displays all connect at once from one address while REFUSED misbehaves.
    screens = f.displays(site, source=SITE_ADDRESS)
    began = time.monotonic()
    if misuse == "connection flood":
        statuses, refusal = misuse_connections(f)
    else:
        statuses, refusal = misuse_tokens(f, omit_token=misuse == "no token")
    took = time.monotonic() - began
    assert took < window / 2, f"the misuse took {took:.1f}s: too slow to tell the limit"

    # Refused once over the limit: HAProxy's rate over the window counts every earlier
    # answer, less what of them fell in its previous period and has decayed since. (HAProxy's
    # two threads may judge two connections of a batch in either order: a little slack.)
    let_in = statuses.count(answer)
    assert set(statuses) == {answer, 429} and statuses.index(429) >= limit - 2, statuses
    assert limit <= let_in <= math.ceil(limit / (1 - took / window)) + 2, (let_in, took)
    assert refusal.header("Retry-After") == str(window), refusal
    # The stats socket's table shows the address at its limit (less what has decayed since).
    counter = haproxy.table()[f"::ffff:{REFUSED}"][TABLE_COUNTER[window]]
    since = time.monotonic() - began
    assert counter >= math.floor(limit * (1 - since / window)) - 1, (counter, since)
    # A display with a valid token from that address is refused too, within the window.
    resp = upgrade(haproxy.tls_port, haproxy.client_context(), same_address[1], source=REFUSED)
    assert resp.status == 429 and resp.header("Retry-After") == str(window), resp

    # Nobody else is touched: the site's displays are all in, each at its first try, and a
    # display from the next address connects.
    screens.wait_open(timeout=60)
    f.wait_held([cid for cid, _ in site], timeout=60)
    assert all(s.connects == 1 and not s.refusals for s in screens.screens), screens.summary()
    next_door = f.displays([neighbour], source=NEIGHBOUR)
    next_door.wait_open()
    assert not next_door.screens[0].refusals

    # Countable on the stats socket: no refused admission for the site, one denied request per
    # 429.
    table = haproxy.table()
    assert table[f"::ffff:{SITE_ADDRESS}"]["gpc0_rate(60000)"] == 0, table
    refusals = statuses.count(429) + 1  # and the valid display's
    assert int(haproxy.frontend()["dreq"]) == refusals, haproxy.frontend()
    # Logged: one httplog line per refusal, each from REFUSED and without a server.
    refused = support.wait_until(lambda: refusals_logged(haproxy, refusals),
                                 what="the refusals logged")
    refusal_line = re.compile(
        rf"^{re.escape(REFUSED)}:\d+ \[.*\] slideshow~? slideshow/<NOSRV> \S+ 429 .* PR-- ")
    assert len(refused) == refusals and all(refusal_line.match(line) for line in refused), \
        refused


def refusals_logged(haproxy, n):
    """HAProxy's log lines with status 429, once there are at least n."""
    lines = [line for line in haproxy.log().splitlines() if " 429 " in line]
    return lines if len(lines) >= n else None


# --- a certificate replaced at run time ---

def test_certificate_change_keeps_connected_displays_and_shows_new_ones_the_new_one(edge,
                                                                                  cluster):
    f = edge()
    haproxy = f.haproxy
    old = fleet.fingerprint(haproxy.cert_path)
    rows = f.clients(50, FB_EDGE, "renew")
    screens = f.displays(rows)
    screens.wait_open()
    f.wait_held([cid for cid, _ in rows])
    cluster.publish(relay_event(0, FB_EDGE, 2, "before the change"))
    screens.wait_payload(client_message(2, "before the change"))

    renewed = haproxy.ca.server_cert("renewed")
    assert fleet.fingerprint(renewed) != old
    haproxy.replace_cert(renewed)

    # Connected displays keep their sessions and their events.
    cluster.publish(relay_event(0, FB_EDGE, 2, "after the change"))
    screens.wait_payload(client_message(2, "after the change"))
    assert all(s.connects == 1 and [fleet.fingerprint(c) for c in s.certs] == [old]
               for s in screens.screens), screens.summary()
    # A display that connects now is shown the new certificate, and is served.
    newcomer = f.displays(f.clients(1, FB_EDGE, "renew-new"))
    newcomer.wait_open()
    assert [fleet.fingerprint(c) for c in newcomer.screens[0].certs] == \
        [fleet.fingerprint(renewed)]
    cluster.publish(relay_event(0, FB_EDGE, 2, "to everyone"))
    screens.wait_payload(client_message(2, "to everyone"))
    newcomer.wait_payload(client_message(2, "to everyone"))

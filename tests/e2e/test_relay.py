"""The relay: monolith events reaching the right displays with the exact outbound JSON, the
presence the service reports (status events and the Online column), and download progress."""

import json
import re
import time

import pytest

import support
from support import OP_TEXT, client_message, open_display, relay_event

FB_A, FB_B = 501, 502


class Displays:
    """Named displays of the test, each with its row and open connection."""

    def __init__(self, svc, mariadb):
        self.svc, self.db = svc, mariadb
        self.ids, self.conns = {}, {}

    def open(self, label, fb, name=None):
        name = name or f"{label}-{time.monotonic_ns()}"
        cid, token = self.db.add_client(name, fb)
        self.ids[label] = cid
        self.conns[label] = open_display(self.svc, token, name)
        return self.conns[label]

    def __getitem__(self, label):
        return self.conns[label]

    def close_all(self):
        for c in self.conns.values():
            c.close()


@pytest.fixture
def displays(svc, mariadb):
    d = Displays(svc, mariadb)
    yield d
    d.close_all()


def test_broadcast_reaches_every_display_of_the_food_bank_only(svc, displays, publish):
    a1 = displays.open("a1", FB_A)
    a2 = displays.open("a2", FB_A)
    b1 = displays.open("b1", FB_B)

    body = 'Slide <b>one</b> & "two"\n\t é 😀 \u2028x\u2029 </script>'
    publish(relay_event(0, FB_A, 2, body))
    # Written out by hand: HTML-significant characters and U+2028/U+2029 escaped, the rest as
    # UTF-8.
    want = ('{"messageType":2,"body":"Slide \\u003cb\\u003eone\\u003c/b\\u003e \\u0026 '
            '\\"two\\"\\n\\t é 😀 \\u2028x\\u2029 \\u003c/script\\u003e"}').encode()
    for d in (a1, a2):
        frame = d.next_message()
        assert frame.opcode == OP_TEXT and frame.fin
        assert frame.payload == want

    # The fan-out has queued for every match by now; b1's first message is the one sent to it.
    publish(relay_event(0, FB_B, 4, "queue for B"))
    assert b1.next_message().payload == client_message(4, "queue for B")


def test_event_for_one_client_ignores_the_food_bank(svc, displays, publish):
    a1 = displays.open("a1", FB_A)
    a2 = displays.open("a2", FB_A)
    cid = displays.ids["a2"]

    publish(relay_event(cid, FB_B, 4, "only a2"))  # fbID names another food bank
    assert a2.next_message().payload == client_message(4, "only a2")
    publish(relay_event(0, FB_A, 2, "everyone"))
    assert a1.next_message().payload == client_message(2, "everyone")
    assert a2.next_message().payload == client_message(2, "everyone")


def test_unknown_event_types_pass_through_and_own_types_are_not_delivered(svc, displays, publish):
    a1 = displays.open("a1", FB_A)
    cid = displays.ids["a1"]
    publish(relay_event(cid, FB_A, 1, json.dumps({"client_id": cid, "status": 1})))
    publish(relay_event(cid, FB_A, 5, json.dumps({"clientID": cid, "time": 1, "progress": 5})))
    publish(json.dumps({"clientID": cid, "fbID": FB_A}))          # no event
    publish(json.dumps({"clientID": cid, "fbID": FB_A, "msg": None}))
    publish("this is not json")
    publish(json.dumps({"clientID": cid, "fbID": "501", "msg": {"EventType": 2, "Message": "x"}}))
    svc.wait_msg_prefix("Error processing pubsub notification. Error ")
    # Case-insensitive keys; an unknown key is ignored; any other type is delivered as it is.
    publish(json.dumps({"CLIENTID": cid, "fbid": FB_A, "extra": [1],
                        "Msg": {"eventtype": 77, "MESSAGE": "seventy-seven"}}))
    frame = a1.next_message()
    assert frame.payload == client_message(77, "seventy-seven")
    a1.expect_silence(0.5)
    assert svc.alive


def test_connected_and_disconnected_status_and_online_column(svc, mariadb, relay):
    name = f"presence-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(name, FB_A)
    assert mariadb.online(cid) == 0
    display = open_display(svc, token, name)
    relay.wait_exact('{"clientID":%d,"fbID":%d,"msg":{"EventType":1,'
                     '"Message":"{\\"client_id\\":%d,\\"status\\":1}"}}' % (cid, FB_A, cid))
    support.wait_until(lambda: mariadb.online(cid) == 1, what="Online = 1")
    rec = svc.wait_msg(f"Client {cid} for FB {FB_A} connected!")
    assert rec["level"] == "INFO"

    display.send_frame(support.OP_CLOSE, b"\x03\xe8")
    display.close()
    relay.wait_exact('{"clientID":%d,"fbID":%d,"msg":{"EventType":1,'
                     '"Message":"{\\"client_id\\":%d,\\"status\\":-1}"}}' % (cid, FB_A, cid))
    support.wait_until(lambda: mariadb.online(cid) == 0, what="Online = 0")
    svc.wait_msg(f"Client {cid} disconnecting")


PROGRESS = re.compile(r'^\{"clientID":(\d+),"fbID":(\d+),"msg":\{"EventType":5,'
                      r'"Message":"\{\\"clientID\\":(\d+),\\"time\\":(\d+),'
                      r'\\"progress\\":([^}]+)\}"\}\}$')


@pytest.mark.parametrize("sent,published", [
    ('{\\"progress\\":150}', "100"),
    ('{\\"progress\\":-3}', "0"),
    ('{\\"progress\\":42.5}', "42.5"),
    ('{\\"Progress\\":12.5,\\"clientID\\":999}', "12.5"),  # case-insensitive; ids are the session's
])
def test_download_progress_is_published_clamped(svc, displays, relay, sent, published):
    display = displays.open("p", FB_B)
    cid = displays.ids["p"]
    before = int(time.time() * 1000)
    display.send_text('{"messageType":5,"body":"%s"}' % sent)
    message = relay.wait_for(
        lambda m: m.startswith('{"clientID":%d,' % cid) and '"EventType":5' in m)
    after = int(time.time() * 1000)
    m = PROGRESS.match(message)
    assert m, message
    assert int(m[1]) == cid and int(m[2]) == FB_B and int(m[3]) == cid
    assert before - 1000 <= int(m[4]) <= after + 1000  # clocks of one machine; whole ms
    assert m[5] == published
    assert message == ('{"clientID":%d,"fbID":%d,"msg":{"EventType":5,"Message":'
                       '"{\\"clientID\\":%d,\\"time\\":%s,\\"progress\\":%s}"}}'
                       % (cid, FB_B, cid, m[4], published))


def test_unreadable_and_ignored_client_messages_are_logged(svc, displays):
    display = displays.open("u", FB_B)
    cid = displays.ids["u"]
    cases = [
        ("not json", f"Unreadable message from slideshow client {cid}. Error "),
        ('{"messageType":"5"}', f"Unreadable message from slideshow client {cid}. Error "),
        ('{"messageType":5.0}', f"Unreadable message from slideshow client {cid}. Error "),
        ('[1,2]', f"Unreadable message from slideshow client {cid}. Error "),
        ('{"messageType":2} trailing', f"Unreadable message from slideshow client {cid}. Error "),
        ('{"messageType":5,"body":"{}"}',
         f"Bad download progress from slideshow client {cid}. Error progress missing"),
        ('{"messageType":5,"body":"{\\"progress\\":null}"}',
         f"Bad download progress from slideshow client {cid}. Error progress missing"),
        ('{"messageType":5,"body":"nope"}',
         f"Bad download progress from slideshow client {cid}. Error "),
        ('{"MessageType":2,"Body":"x"}', f"Ignoring message type 2 from slideshow client {cid}"),
        ('{"messageType":1}', f"Ignoring message type 1 from slideshow client {cid}"),
        ("null", f"Ignoring message type 0 from slideshow client {cid}"),
        ("{}", f"Ignoring message type 0 from slideshow client {cid}"),
    ]
    for text, prefix in cases:
        before = svc.count(lambda r: r.get("msg", "").startswith(prefix))
        display.send_text(text)
        rec = svc.wait_count(lambda r: r.get("msg", "").startswith(prefix), before + 1)[-1]
        assert rec["level"] == "INFO", (text, rec)
    # Binary frames are ignored without a line; the session goes on.
    mine = re.compile(rf"\b{cid}\b")
    before = svc.count(lambda r: mine.search(r.get("msg", "")))
    display.send_frame(support.OP_BINARY, b"\x00\x01binary")
    display.send_text('{"messageType":3}')
    svc.wait_msg(f"Ignoring message type 3 from slideshow client {cid}")
    new = [r["msg"] for r in svc.records() if mine.search(r.get("msg", ""))][before:]
    assert new == [f"Ignoring message type 3 from slideshow client {cid}"], new
    # Nothing is ever answered to the client.
    display.expect_silence(0.5)


def test_client_delete_delivers_then_closes_that_client_only(svc, displays, publish, relay):
    gone = displays.open("gone", FB_A)
    twin = displays.open("twin", FB_A, name=None)
    stays = displays.open("stays", FB_A)
    cid = displays.ids["gone"]

    publish(relay_event(cid, FB_A, 3, "deleted <now>"))
    frames = gone.wait_closed_without_close_frame()
    assert [f.payload for f in frames] == [client_message(3, "deleted <now>")]
    svc.wait_msg(f"Client {cid} disconnecting")
    relay.wait_exact('{"clientID":%d,"fbID":%d,"msg":{"EventType":1,'
                     '"Message":"{\\"client_id\\":%d,\\"status\\":-1}"}}' % (cid, FB_A, cid))

    # Other clients of the food bank keep their sessions and get later events.
    publish(relay_event(0, FB_A, 2, "after delete"))
    assert twin.next_message().payload == client_message(2, "after delete")
    assert stays.next_message().payload == client_message(2, "after delete")


def test_client_delete_for_the_whole_food_bank_closes_nobody(svc, displays, publish):
    a = displays.open("a", FB_B)
    publish(relay_event(0, FB_B, 3, "fb-wide delete"))
    assert a.next_message().payload == client_message(3, "fb-wide delete")
    publish(relay_event(displays.ids["a"], FB_B, 2, "still here"))
    assert a.next_message().payload == client_message(2, "still here")


def test_two_sessions_of_one_client_both_receive(svc, mariadb, publish):
    name = f"double-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(name, FB_A)
    first = open_display(svc, token, name)
    second = support.Display(svc.port, token)
    assert second.upgraded
    svc.wait_count(lambda r: r.get("msg") == f"New Client {name} Connected", 2)
    try:
        publish(relay_event(cid, 0, 2, "both"))
        assert first.next_message().payload == client_message(2, "both")
        assert second.next_message().payload == client_message(2, "both")
    finally:
        first.close()
        second.close()

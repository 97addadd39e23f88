"""The relay path under stress, against the real binary: large relay messages back to back with
small ones, and many messages of mixed sizes while displays come and go. Every message addressed
to a connected display arrives."""

import time

import pytest

import support
from support import client_message, open_display, relay_event


@pytest.fixture(scope="module")
def svc(redis_server, mariadb, start_module_slideshow):
    return start_module_slideshow(redis=redis_server, db=mariadb)


@pytest.fixture
def publish(redis_server):
    client = redis_server.client()
    return lambda payload: client.publish(support.RELAY_CHANNEL, payload)


def open_new(svc, mariadb, fb):
    name = f"stress-{fb}-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(name, fb)
    return cid, open_display(svc, token, name)


@pytest.mark.parametrize("size", [4000 * 1024, 5 * 1024 * 1024, 8 * 1024 * 1024])
def test_small_events_after_a_large_one_keep_arriving(svc, mariadb, publish, size):
    cid, d = open_new(svc, mariadb, 7001)
    other_cid, other = open_new(svc, mariadb, 7002)
    try:
        big = "x" * size
        publish(relay_event(cid, 7001, 2, big))
        publish(relay_event(cid, 7001, 2, "right after"))
        got = [d.next_message(30).payload for _ in range(2)]
        assert sorted(got, key=len) == [client_message(2, "right after"), client_message(2, big)]
        time.sleep(1)
        publish(relay_event(0, 7002, 2, "for the food bank"))
        publish(relay_event(cid, 7001, 2, "later"))
        assert other.next_message(10).payload == client_message(2, "for the food bank")
        assert d.next_message(10).payload == client_message(2, "later")
    finally:
        d.close()
        other.close()

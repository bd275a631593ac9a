import pytest

from orvex.__internal.connectors import config, errors
from orvex.__internal.connectors.exceptions import BadRequest, Forbidden, NotFound, Unauthorized, UnkownServerError

raise_if_present = getattr(errors, "__raise_request_errors_if_present")
get_messages = getattr(errors, "__get_error_messages")
UNKNOWN = "an unkown error occured in our servers. If this keeps happening, please contact us at " + config.CONTACT_EMAIL


@pytest.mark.parametrize(
    "status, body, error, message",
    [
        (401, {"detail": "x", "error": "token expired", "other": 3}, Unauthorized, "token expired"),
        (400, {"name": ["is taken.", "too long."], "size": ["must be > 0."]}, BadRequest, "is taken. too long. must be > 0. "),
        (403, {"error": {"code": 9}}, Forbidden, {"code": 9}),  # the value as it is
        (404, {}, NotFound, ""),
        (400, {"empty": [], "text": "ab"}, BadRequest, "a b "),
        (400, {"nested": {"k1": 1, "k2": 2}}, BadRequest, "k1 k2 "),
        (201, {"error": "created"}, UnkownServerError, UNKNOWN),
        (302, {"x": [1]}, UnkownServerError, UNKNOWN),  # the body is not read
        (500, 17, UnkownServerError, UNKNOWN),
        (503, None, UnkownServerError, UNKNOWN),
    ],
)
def test_status_mapping(status, body, error, message):
    with pytest.raises(error) as raised:
        raise_if_present(status, body)
    assert type(raised.value) is error
    assert raised.value.args == (message,)


@pytest.mark.parametrize("body", [{}, {"error": "ignored"}, {"field": [1]}, 17, None])
def test_200_raises_nothing(body):
    assert raise_if_present(status_code=200, response_data=body) is None


@pytest.mark.parametrize(
    "body",
    [
        {"count": 3},  # a value that can't be walked
        {"field": [None]},  # an element that is not a text
        {"field": [["nested"]]},
        ["error", "list"],  # not a map
        "no such key",
    ],
)
def test_unassemblable_bodies_fail_with_type_error_for_mapped_statuses(body):
    with pytest.raises(TypeError):
        raise_if_present(400, body)


def test_messages_follow_the_reply_key_order():
    assert get_messages({"b": ["2"], "a": ["1"]}) == "2 1 "
    assert get_messages(response_data={"error": None}) is None

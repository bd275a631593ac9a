"""Profile loader: the platform's three values reach the store in order; only null is missing."""
import pytest

from orvex.__internal.controllers.user import profile
from orvex.__internal.data.user import profile as store


@pytest.fixture(autouse=True)
def empty_store(monkeypatch):
    for name in ("user_id", "plan_name", "error_logging"):
        monkeypatch.setattr(store, name, None)


def test_load_through_the_platform(machines_platform, orvex_home):
    platform = machines_platform.platform
    from orvex.__internal.data.user import authentication as token_store

    from orvex.__internal.data import config as data_config
    from orvex.__internal.data.persistance import config as database

    data_config.ensure_system_folder()
    database.create_tables()
    token = platform.add_user("ada", "pw")
    token_store.save_authorization_token("ada", token)
    machines_platform.profiles[token] = {"user_id": 7, "plan_name": "team", "error_logging": False}
    assert profile.is_loaded() is False
    loaded = profile.get_and_save()
    assert loaded is store and (store.user_id, store.plan_name, store.error_logging) == (7, "team", False)
    assert profile.is_loaded() is True
    assert platform.requests_to("GET", "/users/profile/")[0].header("Authorization") == "Token " + token


@pytest.mark.parametrize(
    "values, loaded",
    [((1, "free", ""), True), ((1, "free", 0), True), ((1, None, True), False), ((None, "x", True), False)],
)
def test_only_null_counts_as_missing(monkeypatch, values, loaded):
    monkeypatch.setattr(profile, "user_profile", type("P", (), {"get": staticmethod(lambda: values)}))
    profile.get_and_save()
    assert profile.is_loaded() is loaded


@pytest.mark.parametrize("values", [(1, "free"), (1, "free", True, "extra")])
def test_wrong_number_of_values_stores_nothing(monkeypatch, values):
    monkeypatch.setattr(profile, "user_profile", type("P", (), {"get": staticmethod(lambda: values)}))
    with pytest.raises(ValueError):
        profile.get_and_save()
    assert (store.user_id, store.plan_name, store.error_logging) == (None, None, None)


def test_setters_are_called_once_each_in_order(monkeypatch):
    calls = []

    class Store:
        user_id = plan_name = error_logging = None

        def __getattr__(self, name):
            return lambda value: calls.append((name, value))

    store_object = Store()
    monkeypatch.setattr(profile, "user_profile_data", store_object)
    monkeypatch.setattr(profile, "user_profile", type("P", (), {"get": staticmethod(lambda: [3, "pro", True])}))
    assert profile.get_and_save() is store_object
    assert calls == [("set_id", 3), ("set_plan_name", "pro"), ("set_error_logging", True)]

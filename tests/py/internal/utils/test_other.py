import types

import pytest

from orvex.__internal.utils.other import DictionaryObject


def test_job_mapping_reads_as_attributes():
    job = {"project_id": 7, "dataset": "cars", "label_format": "yolo"}
    args = DictionaryObject(data=job)
    assert (args.project_id, args.dataset, args.label_format) == (7, "cars", "yolo")
    assert vars(args) == job
    with pytest.raises(AttributeError):
        args.field_path_name


@pytest.mark.parametrize("data", [{}, types.MappingProxyType({})])
def test_empty_mapping_gives_no_attributes(data):
    assert vars(DictionaryObject(data)) == {}


def test_copy_is_shallow_and_taken_once():
    nested = {"inner": 1}
    items = [1]
    data = {"nested": nested, "items": items}
    record = DictionaryObject(data)
    assert record.nested is nested and record.items is items
    assert record.nested["inner"] == 1  # a nested map stays a map
    record.items.append(2)
    nested["inner"] = 5
    assert data["items"] == [1, 2] and record.nested["inner"] == 5

    data["later"] = True
    record.added = True
    assert not hasattr(record, "later") and "added" not in data


def test_any_mapping_and_any_key_text():
    record = DictionaryObject(types.MappingProxyType({"my-key": 1, "class": 2, "": 3}))
    assert getattr(record, "my-key") == 1 and getattr(record, "class") == 2 and getattr(record, "") == 3


def test_is_a_plain_class_needing_its_mapping():
    assert DictionaryObject.__bases__ == (object,)
    assert DictionaryObject.__module__ == "orvex.__internal.utils.other"
    with pytest.raises(TypeError):
        DictionaryObject()
    with pytest.raises(TypeError):
        DictionaryObject({}, {})

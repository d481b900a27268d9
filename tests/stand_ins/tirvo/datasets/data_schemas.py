"""Data schemas: derive one from data, attach one to an array or a frame.

Every call is recorded; schemas are attached as given, never copied."""
import numpy as np
import pandas as pd

calls = []

_ITEM_TYPES = {"b": "boolean", "i": "integer", "u": "integer", "f": "number"}


def _item_schema(dtype):
    kind = _ITEM_TYPES.get(np.dtype(dtype).kind)
    return {"type": kind} if kind else {"tirvoType": "Any"}


def _schema_of(obj):
    if isinstance(obj, pd.DataFrame):
        rows, cols = obj.shape
        items = [_item_schema(t) for t in obj.dtypes]
        return {"type": "array", "minItems": rows, "maxItems": rows,
                "items": {"type": "array", "minItems": cols, "maxItems": cols, "items": items}}
    arr = np.asarray(obj)
    schema = _item_schema(arr.dtype)
    for extent in reversed(arr.shape):
        schema = {"type": "array", "minItems": extent, "maxItems": extent, "items": schema}
    return schema


def to_schema(obj):
    calls.append(("to_schema", obj))
    return getattr(obj, "json_schema", None) or _schema_of(obj)


class NDArrayWithSchema(np.ndarray):
    json_schema = None


def add_schema(obj, schema, recalc=False):
    calls.append(("add_schema", obj, schema, recalc))
    if schema is None and recalc:
        schema = _schema_of(obj)
    if isinstance(obj, np.ndarray):
        obj = obj.view(NDArrayWithSchema)
        obj.json_schema = schema
    elif isinstance(obj, pd.DataFrame):
        obj.attrs["json_schema"] = schema
    return obj

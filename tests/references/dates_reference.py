"""The date kernel's generic road: the same call with pandas' parser wrapped,
which turns every native reading off."""
import pandas as pd

from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations

ALL14 = ["Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp", "Year", "Month",
         "Week", "DayOfYear", "DayOfMonth", "DayOfWeek", "Hour", "Minute", "Second"]


def generic(*args, **kwargs):
    """apply_date_aggregations through the extractors."""
    original = pd.to_datetime
    pd.to_datetime = lambda x: original(x)
    try:
        return apply_date_aggregations(*args, **kwargs)
    finally:
        pd.to_datetime = original

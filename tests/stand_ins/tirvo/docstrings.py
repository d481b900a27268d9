"""Docstrings of operators: only the call record is kept."""
calls = []


def set_docstrings(operator):
    calls.append(operator)
    operator.__doc__ = operator._schemas.get("description")

import pytest


class Recorder:
    """Stands in for the settings module's logger: debug(text) only."""

    def __init__(self):
        self.lines = []

    def debug(self, *args, **kwargs):
        assert not kwargs and len(args) == 1
        self.lines.append(args[0])


@pytest.fixture
def record_lines(monkeypatch):
    """record_lines(modules) -> the list the modules' debug lines go to."""

    def attach(modules):
        rec = Recorder()
        for mod in modules:
            monkeypatch.setattr(mod, "logger", rec)
        return rec.lines

    return attach

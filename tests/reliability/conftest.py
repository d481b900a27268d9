import pytest


@pytest.fixture(scope="session")
def hypothesis_storage(tmp_path_factory):
    """One hypothesis storage directory for every fuzz script the session
    runs: the first leaves there the Unicode tables it builds, which took
    each later one a second or two (the scripts keep no example database)."""
    return str(tmp_path_factory.mktemp("hypothesis"))

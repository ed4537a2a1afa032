import attrs
import pytest


@pytest.fixture(autouse=True)
def empty_cache():
    """Every test starts and ends with an empty shape cache."""
    attrs.cache_clear()
    yield
    attrs.cache_clear()

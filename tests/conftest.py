import pytest

from leakcheck import pytest_addoption, pytest_configure, pytest_runtest_call  # noqa: F401
from varn.libs import attrs


@pytest.fixture(autouse=True)
def empty_cache():
    """Every test starts and ends with an empty shape cache."""
    attrs.cache_clear()
    yield
    attrs.cache_clear()

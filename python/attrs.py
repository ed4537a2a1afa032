"""`import attrs` as a short name for `varn.libs.attrs`, where nothing else is
named attrs.  This file hands over the very module object, so both names
share one cache.  Beside another library imported as `attrs` (a package,
which the import system prefers to this file), only the full path finds this
module: code that must work there imports `from varn.libs import attrs`."""

import sys

from varn.libs import attrs as _module

sys.modules[__name__] = _module

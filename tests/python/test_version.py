import importlib.metadata

import velnor
from velnor import _velnor


def test_one_version_from_the_package_metadata():
    # pyproject.toml holds the version; the build hands it to the extension.
    assert velnor.__version__ == _velnor.__version__ == importlib.metadata.version("velnor") == "0.1.1"

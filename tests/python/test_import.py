import _velk_core


def test_module_imports_with_its_version():
    assert _velk_core.__version__ == "0.5.0"

import dorvik


def test_module_imports():
    assert dorvik.__name__ == "dorvik"

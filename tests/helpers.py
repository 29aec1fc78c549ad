"""Stand-ins shared by several test files."""


class WithoutLoadConfig:
    """A real booster seen through an object that has no load_config."""

    def __init__(self, real):
        self.real = real

    def __getitem__(self, i):
        return self.real[i]

    def __getattr__(self, name):
        if name == "load_config":
            raise AttributeError(name)
        return getattr(self.real, name)

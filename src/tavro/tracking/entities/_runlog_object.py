"""Base class of the tracking component's entities."""


class _RunlogObject:
    """Entities expose their state as read-only properties; this base lists them."""

    @classmethod
    def _properties(cls):
        return sorted(
            name for name in dir(cls) if isinstance(getattr(cls, name, None), property)
        )

    def __iter__(self):
        for name in self._properties():
            yield name, getattr(self, name)

    def __repr__(self):
        fields = ", ".join("{}={!r}".format(name, value) for name, value in self)
        return "<{}: {}>".format(type(self).__name__, fields)

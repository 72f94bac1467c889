"""The interface of run-context providers."""

from abc import ABCMeta, abstractmethod


class RunContextProvider(metaclass=ABCMeta):
    """Supplies tags for a run when its context applies."""

    @abstractmethod
    def in_context(self):
        """Whether this provider applies to the current process."""

    @abstractmethod
    def tags(self):
        """A dict of tag keys to values for the current run."""

"""What the commands of ``python -m tavro.data_feeder`` share."""

import argparse

__all__ = ["CommandError", "whole_number"]


class CommandError(Exception):
    """Input or output that a command refuses, with the message to show."""


def whole_number(what, low=0, high=None):
    """An argparse type: a whole number from ``low`` to ``high``, refused as ``what``."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}")
        return value
    return parse

"""Train image-classification networks and track the experiments that train them."""

__version__ = "0.1.0"

"""orvex: client side of the orvex computer-vision platform."""

PACKAGE_VERSION = "0.1.0"

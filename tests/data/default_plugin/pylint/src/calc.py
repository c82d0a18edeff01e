"""Calculator."""
import os


def total(first, second):
    """Adds."""
    return first + second + undefined_name

"""The one error the converters raise for a source they cannot take."""


class SourceError(ValueError):
    """A source that the converter cannot take; the message names the file and the reason."""

"""One module per family: its cases, how to make its seeded model, and its reference side."""

"""The side-by-side benchmark kit of tools/reference/bench: a harness that runs our benchmark programs
and a reference implementation in turn, and one module per family under families/."""

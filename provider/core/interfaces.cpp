// Default bodies of the core interfaces.

// The object that carries the precompiled header other targets reuse.

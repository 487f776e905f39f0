// The source that the shared precompiled headers are built with.

// The precompiled test headers are built from this file.

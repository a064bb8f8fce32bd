// Carries the precompiled header that every test target reuses; no code of
// its own.

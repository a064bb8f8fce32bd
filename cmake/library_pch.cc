// The translation unit that builds the libraries' precompiled header
// (cmake/library_pch.h, see QUOR_LIBRARY_PCH in QuorHelpers.cmake).

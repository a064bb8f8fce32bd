// The translation unit that builds the libraries' precompiled headers
// (cmake/library_pch.h and cmake/library_json_pch.h, see QUOR_LIBRARY_PCH in
// QuorHelpers.cmake).
